// The console page in Debian's Chromium against the real binary: the login flow, the session
// box, the hidden settings button, the tabs (a screenshot of each), the offline view and its
// recovery. Run by CTest (browser_console) with NERIN_BIN set; screenshots go to NERIN_SHOTS.
//
//   NERIN_BIN=build/nerin-gateway node --test tests/browser/
import assert from "node:assert/strict";
import {spawn} from "node:child_process";
import {mkdirSync, mkdtempSync, rmSync, writeFileSync} from "node:fs";
import os from "node:os";
import path from "node:path";
import {after, before, describe, test} from "node:test";

import {chromium} from "playwright-core";

import {BIN, CHROMIUM_ARGS, freePort, waitFor} from "./lib.mjs";

const SHOTS = process.env.NERIN_SHOTS || path.join(os.tmpdir(), "nerin-console-shots");
const PASS = "ward-pass-7";
const SCREENS = [[1366, 768], [1920, 1080]];
const TABS = [["ov", "概览"], ["dv", "我的设备"], ["pd", "待激活设备"], ["fl", "上报日志"], ["lg", "激活日志"]];

// One gateway on 127.0.0.1:port with its files in dir; start() and stop() may repeat.
class Gateway {
  constructor(dir, port, adminPass) {
    this.dir = dir;
    this.port = port;
    this.url = `http://127.0.0.1:${port}/`;
    this.cfg = path.join(dir, "gateway.json");
    writeFileSync(this.cfg, JSON.stringify({
      listen: `127.0.0.1:${port}`, queue_dir: path.join(dir, "queue"), discover_port: -1,
      box_url_fix_off: true, admin_pass: adminPass, hospital: {adapter: "passthrough"},
    }));
    this.proc = null;
  }
  async start() {
    this.proc = spawn(BIN, ["-c", this.cfg], {cwd: this.dir, stdio: "ignore",
      env: {...process.env, no_proxy: "*", NO_PROXY: "*"}});
    await waitFor(async () => (await fetch(this.url + "status")).ok, "the gateway to serve");
  }
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const done = new Promise((r) => this.proc.once("exit", r));
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 15000);
    await done;
    clearTimeout(timer);
  }
}

describe("console page", {timeout: 240000}, () => {
  let browser, tmp;
  const gateways = [];

  before(async () => {
    assert.ok(BIN, "NERIN_BIN must point at the built nerin-gateway");
    tmp = mkdtempSync(path.join(os.tmpdir(), "nerin-browser-"));
    mkdirSync(SHOTS, {recursive: true});
    browser = await chromium.launch({executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS,
      headless: true});
  });

  after(async () => {
    if (browser) await browser.close();
    for (const g of gateways) await g.stop();
    if (tmp) rmSync(tmp, {recursive: true, force: true});
  });

  async function newGateway(name, adminPass) {
    const dir = path.join(tmp, name);
    mkdirSync(dir);
    const g = new Gateway(dir, await freePort(), adminPass);
    gateways.push(g);
    await g.start();
    return g;
  }

  test("login, tabs, hidden settings button, login again after a restart", async () => {
    const gw = await newGateway("with-pass", PASS);
    const page = await browser.newPage({viewport: {width: 1280, height: 860}});
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(gw.url);

    // A password is set: the full-screen login comes first.
    await page.locator("#login").waitFor({state: "visible"});
    await page.click("#login-submit");
    assert.equal(await page.textContent("#login-err"), "请输入管理密码");
    await page.fill("#login-pass", "wrong-pass");
    await page.click("#login-submit");
    // The gateway answers a wrong password after a pause; its refusal replaces the old text.
    await waitFor(async () => {
      const t = (await page.textContent("#login-err")).trim();
      return t !== "" && t !== "请输入管理密码";
    }, "the refusal to show");
    assert.equal(await page.isVisible("#login"), true);
    await page.fill("#login-pass", PASS);
    await page.click("#login-submit");
    await page.locator("#login").waitFor({state: "hidden"});
    await waitFor(async () => (await page.textContent("#session-box")).includes("已登录 ✓"), "the session box");

    // Every tab renders without a script error and fits the ward PC's screen and a large one
    // without sideways scrolling; one screenshot of each at each size.
    for (const [w, h] of SCREENS) {
      await page.setViewportSize({width: w, height: h});
      for (const [id, label] of TABS) {
        await page.click("#nav-" + id);
        await page.locator("#tab-" + id).waitFor({state: "visible"});
        assert.ok((await page.textContent("#nav-" + id)).startsWith(label), id);
        await page.waitForTimeout(400);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${id} at ${w}x${h} scrolls sideways by ${overflow}px`);
        await page.screenshot({path: path.join(SHOTS, `${id}-${w}x${h}.png`), fullPage: true});
      }
    }
    await page.click("#nav-ov");
    await waitFor(async () => (await page.textContent("#tab-ov")).includes("待发队列"), "the overview's counters");

    // Four quick clicks on the logo, a pause, one more: the settings button stays hidden.
    for (let i = 0; i < 4; i++) await page.click("#logo");
    await page.waitForTimeout(2000);
    await page.click("#logo");
    assert.equal(await page.isVisible("#nav-cfg"), false);
    for (let i = 0; i < 5; i++) await page.click("#logo");
    assert.equal(await page.isVisible("#nav-cfg"), true);
    for (const [w, h] of SCREENS) {
      await page.setViewportSize({width: w, height: h});
      await page.waitForTimeout(300);
      await page.screenshot({path: path.join(SHOTS, `cfg-${w}x${h}.png`), fullPage: true});
    }
    await page.click("#nav-ov");

    // Sessions live in the gateway's memory: after a restart the page asks for the password again.
    await gw.stop();
    await gw.start();
    await page.locator("#login").waitFor({state: "visible", timeout: 15000});
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("read-only without a password; offline view and recovery without a reload", async () => {
    const gw = await newGateway("read-only", "");
    const page = await browser.newPage({viewport: {width: 1280, height: 860}});
    await page.goto(gw.url);
    await waitFor(async () => (await page.textContent("#session-box")).includes("只读模式"), "read-only mode");
    assert.equal(await page.isVisible("#login"), false);

    // The gateway stops: the offline view within one refresh; it starts again: the tab returns.
    await gw.stop();
    await waitFor(async () => await page.isVisible("#offline"), "the offline view", 15000);
    assert.ok((await page.textContent("#offline")).includes("连接不上网关服务"));
    assert.ok((await page.textContent("#clock")).includes("网关连接中断"));
    await page.screenshot({path: path.join(SHOTS, "offline.png"), fullPage: true});
    await gw.start();
    await waitFor(async () => !(await page.isVisible("#offline")) && await page.isVisible("#tab-ov"),
      "the overview to come back", 15000);
    await page.close();
  });
});
