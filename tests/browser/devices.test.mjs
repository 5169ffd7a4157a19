// The 我的设备 tab and the ward's daily flows in Debian's Chromium against the real binary, with
// fake boxes (tests/fakes/fake_box.py) on loopback addresses of their own and the fake hospital
// platform: box operations and their answers, collector setup, replay, editing and finalising a
// box, read-only mode across the devices and settings tabs, a session that ends behind the
// page's back, markup from the ledger and from a box shown as text, one setting changed, and
// screenshots of cards and list at two screen sizes into NERIN_SHOTS.
//
//   NERIN_BIN=build/nerin-gateway node --test tests/browser/devices.test.mjs
import assert from "node:assert/strict";
import {mkdirSync, mkdtempSync, rmSync} from "node:fs";
import os from "node:os";
import path from "node:path";
import {after, before, describe, test} from "node:test";

import {BIN, Gateway, TZ, freePort, launchBrowser, noticeSeen, pageLogin, reading, shotDir, startBoxes,
        startFakePlatform, waitFor} from "./lib_dv.mjs";

const SHOTS = process.env.NERIN_SHOTS || path.join(os.tmpdir(), "nerin-devices-shots");
const PASS = "ward-pass-9";
const READ_ONLY = "只读模式,无法写操作";
const XSS = "<img src=x onerror=window.__xss=1>";
// Box operations that change a box: the page must never send them without a session.
const WRITE_OPS = ["start", "stop", "sta-off", "cfg-wan", "cfg-wifi", "cfg-console", "cfg-access", "ota"];
const WRITE_ROUTES = ["/api/activate", "/api/mapping/update", "/api/mapping/delete", "/api/mapping/collector",
  "/api/device/publish", "/api/replay", "/api/org", "/api/time-default", "/api/hospital-url", "/api/adapter",
  "/api/box-creds", "/api/vendor-token", "/api/max-body", "/api/upstreams", "/api/queue-spill",
  "/api/service-switches"];

function box(n, extra = {}) {
  const nn = String(n).padStart(2, "0");
  return {devid: `bed-${nn}`, mac: `AA:BB:CC:00:00:${nn}`, token: `box-own-${nn}`, ...extra};
}

describe("devices tab", {timeout: 300000}, () => {
  let browser, tmp;
  const cleanups = [];

  before(async () => {
    assert.ok(BIN, "NERIN_BIN must point at the built nerin-gateway");
    tmp = mkdtempSync(path.join(os.tmpdir(), "nerin-devices-"));
    shotDir(SHOTS);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    for (const stop of cleanups.reverse()) await stop().catch(() => {});
    if (tmp) rmSync(tmp, {recursive: true, force: true});
  });

  // A gateway with a password, fake boxes posting one reading each (those named in `enrol`
  // enrolled), and optionally the fake platform as its hospital.
  async function ward(name, {boxes = [], enrol = [], platform = false, pass = PASS} = {}) {
    const dir = path.join(tmp, name);
    mkdirSync(dir);
    let plat = null;
    if (platform) {
      plat = await startFakePlatform();
      cleanups.push(() => plat.stop());
    }
    const gw = new Gateway(dir, await freePort(), {pass, hospitalUrl: plat ? plat.url + "/hosp/" : ""});
    cleanups.push(() => gw.stop());
    await gw.start();
    let fleet = null;
    if (boxes.length) {
      fleet = await startBoxes(boxes.map((b) => ({...b, post_token: gw.token})), gw.base + "/ingest");
      cleanups.push(() => fleet.stop());
      // A box marked untimed posts a reading without any time stamp.
      for (const b of boxes) await fleet.post(b.devid, [b.untimed ? {...reading(b.devid), ts: "", bts: ""} : reading(b.devid)]);
    }
    const cookie = pass ? await gw.login() : "";
    for (const row of enrol) await gw.enrol(cookie, row);
    return {gw, fleet, plat, cookie};
  }

  // A page with the gateway's local time; dialogs are accepted unless page.nextDialog says
  // "dismiss"; every dialog's text is kept in page.dialogs.
  async function openPage(gw, viewport = {width: 1366, height: 900}) {
    const context = await browser.newContext({viewport, timezoneId: TZ, locale: "zh-CN"});
    const page = await context.newPage();
    page.errors = [];
    page.dialogs = [];
    page.nextDialog = "accept";
    page.on("pageerror", (e) => page.errors.push(String(e)));
    page.on("dialog", async (d) => {
      page.dialogs.push(d.message());
      if (page.nextDialog === "dismiss") await d.dismiss();
      else await d.accept();
    });
    await page.goto(gw.url);
    return page;
  }

  async function devicesTab(page) {
    await page.click("#nav-dv");
    await page.locator("#tab-dv .dv-bar").waitFor();
  }

  function card(page, devid) {
    return page.locator(".dv-card", {hasText: devid});
  }

  async function openOps(page, devid) {
    await card(page, devid).getByRole("button", {name: "盒子操作"}).click();
    await page.locator(".dv-detail h3", {hasText: "盒子操作 " + devid}).waitFor();
  }

  async function runOp(page, op) {
    await page.click(`.dv-detail [data-op="${op}"]`);
  }

  async function answerHas(page, text, ms = 15000) {
    await waitFor(async () => (await page.textContent(".dv-answer")).includes(text), `the answer to show "${text}"`, ms);
    return page.textContent(".dv-answer");
  }

  test("box operations, collector setup and replay against a fake box", async () => {
    const b = box(1, {placement: {bed: "1", dept: "一区", brand: "fresenius", model: "4008S"}});
    const {gw, fleet, plat} = await ward("ops", {
      boxes: [b], platform: true,
      enrol: [{devid: b.devid, bed: "1", dept: "一区", equipment_sn: "SN-0001"}]});
    // History to replay: two records inside the window, one outside, all forwarded first.
    await fleet.post(b.devid, [reading(b.devid, "treat", "2026-12-16T08:10:00+08:00"),
                               reading(b.devid, "bp", "2026-12-16T08:20:00+08:00"),
                               reading(b.devid, "treat", "2026-12-16T08:40:00+08:00")]);
    await waitFor(async () => (await gw.api("GET", "/status")).body.queue.backlog === 0, "the backlog to drain");

    const page = await openPage(gw);
    await pageLogin(page, PASS);
    await devicesTab(page);
    await openOps(page, b.devid);

    // Reading operations: the box's answer as text, its write token never.
    await runOp(page, "version");
    assert.match(await answerHas(page, "2.6.1"), /固件版本:盒子 127\.77\.\d+\.\d+ 回 HTTP 200/);
    await runOp(page, "config");
    const cfgText = await answerHas(page, "(已隐藏)");
    assert.ok(!cfgText.includes(b.token), "the box's token stays off the page");

    // A slow operation: the page waits as long as the gateway does instead of giving up.
    await fleet.script(b.devid, "/diag", {delay: 24});
    await runOp(page, "diag");
    await answerHas(page, "已等");
    await answerHas(page, "serial ok", 60000);
    assert.equal(await page.isVisible("#offline"), false);

    // A changing operation asks first; declined, nothing reaches the box.
    page.nextDialog = "dismiss";
    await runOp(page, "stop");
    await waitFor(async () => page.dialogs.length === 1, "the confirmation");
    assert.match(page.dialogs[0], /确定停止 bed-01 的采集程序吗/);
    assert.deepEqual(await fleet.requests(b.devid, "/stop"), []);
    page.nextDialog = "accept";
    await runOp(page, "stop");
    await answerHas(page, '"running": 0');
    const stops = await fleet.requests(b.devid, "/stop");
    assert.equal(stops.length, 1);
    assert.equal(stops[0].token_ok, true, "the gateway signs the call with the box's token");

    // A form operation: checked in the page before it is sent.
    await runOp(page, "cfg-wan");
    await page.fill('#dv-opform input[name="ip"]', "192.168.1.300");
    await page.click("#dv-opform button[type=submit]");
    await waitFor(async () => (await page.textContent("#dv-opform .err-text")).includes("IP 地址格式不对"), "the form's refusal");
    await page.fill('#dv-opform input[name="ip"]', "192.168.1.30");
    await page.fill('#dv-opform input[name="mask"]', "255.255.255.0");
    await page.click("#dv-opform button[type=submit]");
    await noticeSeen(page, "有线网口:盒子已接受");
    const wan = await fleet.requests(b.devid, "/cfg/wan");
    assert.deepEqual(wan.map((r) => r.query), [{ip: "192.168.1.30", mask: "255.255.255.0", token: b.token}]);

    // Collector setup: prefilled from what the box runs, then start + ledger maker and model.
    await runOp(page, "collector");
    const form = page.locator("#dv-collector");
    await waitFor(async () => (await form.textContent()).includes("已按盒子当前的采集设置预填"), "the prefill");
    assert.deepEqual([await form.locator("[name=src]").inputValue(), await form.locator("[name=dev]").inputValue(),
                      await form.locator("[name=baud]").inputValue(), await form.locator("[name=brand]").inputValue(),
                      await form.locator("[name=model]").inputValue()],
                     ["real", "/dev/ttyS1", "9600", "fresenius", "4008S"]);
    await form.locator("[name=src]").selectOption("netcli");
    await form.locator("button[type=submit]").click();
    await waitFor(async () => (await form.locator(".err-text").textContent()).includes("请填写血透机的 IP 地址"), "the missing peer");
    await form.locator("[name=src]").selectOption("real");
    await form.locator("[name=brand]").selectOption("toray");
    await form.locator("[name=model]").fill("TR-8000");
    await form.locator("[name=baud]").selectOption("19200");
    await form.locator("button[type=submit]").click();
    await noticeSeen(page, "台账厂家/型号已同步为 东丽 TR-8000");
    const starts = await fleet.requests(b.devid, "/start");
    assert.deepEqual(starts.map((r) => r.query),
                     [{src: "real", dev: "/dev/ttyS1", baud: "19200", brand: "toray", model: "TR-8000", token: b.token}]);
    const row = await gw.ledgerRow(b.devid);
    assert.deepEqual([row.meta.dev_type, row.meta.dev_model], ["东丽", "TR-8000"]);
    await waitFor(async () => (await card(page, b.devid).textContent()).includes("东丽 TR-8000"), "the card's new model");

    // Replay: count, then run; the platform gets exactly the two records again, marked.
    await card(page, b.devid).getByRole("button", {name: "重推"}).click();
    const rp = page.locator("#dv-replay");
    await rp.locator("[name=from]").fill("2026-12-16T08:30:00");
    await rp.locator("[name=to]").fill("2026-12-16T08:00:00");
    await rp.getByRole("button", {name: "先统计条数"}).click();
    await waitFor(async () => (await rp.locator(".err-text").textContent()).includes("时间范围无效(起始须早于结束)"), "the range refusal");
    await rp.locator("[name=from]").fill("2026-12-16T08:00:00");
    await rp.locator("[name=to]").fill("2026-12-16T08:30:00");
    await rp.getByRole("button", {name: "先统计条数"}).click();
    await waitFor(async () => (await rp.locator(".dv-replay-result").textContent()).includes("命中 2 条(治疗 1 / 血压 1)"), "the count");
    const before = (await plat.requests()).length;
    await rp.getByRole("button", {name: "开始重推"}).click();
    await waitFor(async () => (await rp.locator(".dv-replay-result").textContent()).includes("已重新入队 2 条"), "the run");
    assert.match(page.dialogs.at(-1), /重新发送给医院平台吗/);
    await waitFor(async () => {
      const sent = (await plat.requests()).slice(before).map((r) => r.body).join("\n");
      return (sent.match(/"rp":1/g) || []).length === 2;
    }, "the replayed records at the platform");

    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("read-only mode: every write button of the devices and settings tabs refuses", async () => {
    const b = box(2);
    const {gw} = await ward("read-only", {boxes: [b], enrol: [{devid: b.devid, bed: "2", equipment_sn: "SN-0002"}]});
    // The same ledger without a password.
    await gw.stop();
    gw.setPass("");
    await gw.start();

    const page = await openPage(gw);
    const sent = [];
    page.on("request", (r) => {
      if (r.method() !== "POST") return;
      const p = new URL(r.url()).pathname;
      if (WRITE_ROUTES.includes(p)) sent.push(p);
      if (p === "/api/box/op" && WRITE_OPS.includes(JSON.parse(r.postData() || "{}").op)) sent.push(r.postData());
    });
    await waitFor(async () => (await page.textContent("#session-box")).includes("只读模式"), "read-only mode");
    await devicesTab(page);
    await card(page, b.devid).waitFor();
    await openOps(page, b.devid);

    const refuses = async (what, click) => {
      await page.evaluate(() => document.getElementById("notices").replaceChildren());
      await click();
      await noticeSeen(page, READ_ONLY).catch((e) => { throw new Error(what + ": " + e.message); });
      assert.equal(await page.locator(".pd-overlay").count(), 0, what + " opened a form");
    };
    const cardButtons = ["编辑", "配采集", "重推", "定版", "解绑"];
    for (const name of cardButtons) {
      await refuses(name, () => card(page, b.devid).getByRole("button", {name, exact: true}).click());
    }
    for (const op of [...WRITE_OPS, "collector"]) {
      await refuses(op, () => runOp(page, op));
    }
    // Reading a box needs no session.
    await runOp(page, "version");
    await answerHas(page, "HTTP 200");

    // Settings: five quick clicks on the logo; every edit button refuses without opening a form.
    for (let i = 0; i < 5; i++) await page.click("#logo");
    await page.locator("#tab-cfg .cfg-edit").first().waitFor();
    const edits = page.locator("#tab-cfg .cfg-edit");
    const n = await edits.count();
    assert.ok(n >= 10, "an edit button for each setting form");
    for (let i = 0; i < n; i++) {
      await page.evaluate(() => document.getElementById("notices").replaceChildren());
      await edits.nth(i).click();
      await noticeSeen(page, READ_ONLY).catch((e) => { throw new Error("setting " + i + ": " + e.message); });
      assert.equal(await page.locator("#cfg-edit").count(), 0, "setting " + i + " opened its form");
    }

    assert.deepEqual(sent, [], "no write left the page");
    assert.deepEqual(page.dialogs, [], "nothing asked for confirmation");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a session ended behind the page: the write gets 403, the page asks again, then it works", async () => {
    const b = box(3);
    const {gw, fleet} = await ward("expiry", {boxes: [b], enrol: [{devid: b.devid, bed: "3", equipment_sn: "SN-0003"}]});
    const page = await openPage(gw);
    await pageLogin(page, PASS);
    await devicesTab(page);
    await openOps(page, b.devid);

    const sess = (await page.context().cookies()).find((c) => c.name === "neringw_sess");
    assert.ok(sess, "the page holds a session");
    const out = await gw.api("POST", "/api/logout", {}, "neringw_sess=" + sess.value);
    assert.equal(out.status, 200);

    const answers = [];
    page.on("response", (r) => {
      if (new URL(r.url()).pathname === "/api/box/op") answers.push(r.status());
    });
    await runOp(page, "stop");
    await page.locator("#login").waitFor({state: "visible"});
    assert.equal(await page.locator("#login.full").count(), 0, "a dialog over the tab, not the start screen");
    assert.deepEqual(answers, [403]);
    assert.deepEqual(await fleet.requests(b.devid, "/stop"), []);
    await answerHas(page, "没有执行");

    await pageLogin(page, PASS);
    await runOp(page, "stop");
    await answerHas(page, '"running": 0');
    assert.deepEqual(answers, [403, 200]);
    assert.equal((await fleet.requests(b.devid, "/stop")).length, 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("editing a box, finalising its number, and the read-only number afterwards", async () => {
    const {gw} = await ward("edit", {enrol: [{devid: "bed-04", bed: "4", dept: "二区", equipment_sn: "SN-0004"}]});
    const page = await openPage(gw);
    await pageLogin(page, PASS);
    await devicesTab(page);
    const updates = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/mapping/update") updates.push(JSON.parse(r.postData()));
    });

    // Provisional: number and area code may change; typing keeps to the rules.
    await card(page, "bed-04").getByRole("button", {name: "编辑", exact: true}).click();
    const f = page.locator("#dv-edit");
    assert.equal(await f.locator("[name=equipment_sn]").isEditable(), true);
    assert.equal(await f.locator("[name=dept_code]").isEditable(), true);
    await f.locator("[name=bed]").fill("");
    await f.locator("[name=bed]").pressSequentially("12a345");
    assert.equal(await f.locator("[name=bed]").inputValue(), "1234", "four digits at most, letters dropped");
    await f.locator("[name=bed]").fill("");
    await f.locator("[name=bed]").pressSequentially("1a4");
    await f.locator("[name=equipment_sn]").fill("");
    await f.locator("[name=equipment_sn]").pressSequentially("SN 0004-B");
    assert.equal(await f.locator("[name=equipment_sn]").inputValue(), "SN0004-B");
    await f.getByRole("button", {name: "保存"}).click();
    await noticeSeen(page, "已保存 bed-04");
    let row = await gw.ledgerRow("bed-04");
    assert.deepEqual([row.meta.bed, row.meta.equipment_sn, row.meta.sn_draft], ["14", "SN0004-B", true]);

    // Finalising asks first, then the number is fixed.
    await card(page, "bed-04").getByRole("button", {name: "定版"}).click();
    await noticeSeen(page, "已定版 bed-04");
    assert.match(page.dialogs.at(-1), /定版后设备医保SN 不能再修改/);
    await waitFor(async () => (await card(page, "bed-04").textContent()).includes("已定版"), "the finalised tag");
    assert.equal(await card(page, "bed-04").getByRole("button", {name: "定版"}).count(), 0);
    row = await gw.ledgerRow("bed-04");
    assert.equal(row.meta.sn_draft ?? false, false);
    assert.ok(row.meta.sn_pub_at > 0);

    // Finalised: number and area code are read-only and the number is not sent; the bed still changes.
    await card(page, "bed-04").getByRole("button", {name: "编辑", exact: true}).click();
    assert.equal(await f.locator("[name=equipment_sn]").isEditable(), false);
    assert.equal(await f.locator("[name=dept_code]").isEditable(), false);
    assert.ok((await f.textContent()).includes("已定版,不能修改"));
    await f.locator("[name=bed]").fill("15");
    await f.getByRole("button", {name: "保存"}).click();
    await noticeSeen(page, "已保存 bed-04");
    assert.equal(updates.length, 2);
    assert.equal(updates[0].equipment_sn, "SN0004-B");
    assert.equal("equipment_sn" in updates[1], false, "a read-only number is not sent");
    row = await gw.ledgerRow("bed-04");
    assert.deepEqual([row.meta.bed, row.meta.equipment_sn, row.meta.dept_code], ["15", "SN0004-B", "01"]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("markup in a ledger note and in a box's own bed is shown as text", async () => {
    const enrolled = box(5, {placement: {bed: XSS, dept: XSS}});
    const pending = box(6, {placement: {bed: XSS}});
    const {gw} = await ward("markup", {boxes: [enrolled, pending],
                                       enrol: [{devid: enrolled.devid, bed: "5", equipment_sn: "SN-0005", note: XSS}]});
    const page = await openPage(gw);
    await pageLogin(page, PASS);
    await devicesTab(page);

    await waitFor(async () => (await card(page, enrolled.devid).textContent()).includes("备注 " + XSS), "the note on the card");
    await page.getByRole("button", {name: "列表视图"}).click();
    await waitFor(async () => (await page.locator("#tab-dv table.grid").textContent()).includes("备注 " + XSS), "the note in the list");
    await page.getByRole("button", {name: "卡片视图"}).click();
    await openOps(page, enrolled.devid);
    await runOp(page, "probe");
    await answerHas(page, `"bed": "${XSS}"`);
    await card(page, enrolled.devid).getByRole("button", {name: "编辑", exact: true}).click();
    assert.equal(await page.locator("#dv-edit [name=note]").inputValue(), XSS);
    await page.locator("#dv-edit").getByRole("button", {name: "取消"}).click();

    await page.click("#nav-pd");
    await waitFor(async () => (await page.textContent("#tab-pd")).includes("床号 " + XSS), "the box's own bed in the pending list");

    assert.equal(await page.locator("#tab-pd").getByText(XSS).first().isVisible(), true);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator("img").count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a setting changed in the settings tab shows its new value", async () => {
    const {gw} = await ward("setting");
    const page = await openPage(gw);
    await pageLogin(page, PASS);
    for (let i = 0; i < 5; i++) await page.click("#logo");
    const row = page.locator("#tab-cfg dd", {hasText: "血透机时间(机器自身时钟)"});
    await row.getByRole("button", {name: "修改"}).click();
    await page.locator("#cfg-edit select").selectOption("box");
    await page.locator("#cfg-edit button[type=submit]").click();
    await noticeSeen(page, "已保存");
    await waitFor(async () => (await page.textContent("#tab-cfg")).includes("采集盒时间(盒子时钟,已对时)"), "the new value");
    assert.equal((await gw.api("GET", "/status")).body.time_default, "box");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a long ward draws in steps as the list scrolls, and a search still finds every box", async () => {
    const enrol = Array.from({length: 150}, (_, i) => ({devid: `ward-${String(i).padStart(3, "0")}`,
      bed: String(i + 1), dept: "大区", equipment_sn: `SN-L${i}`}));
    const {gw} = await ward("long", {enrol});
    const page = await openPage(gw);
    await pageLogin(page, PASS);
    await devicesTab(page);
    const cards = page.locator("#tab-dv .dv-card");
    await waitFor(async () => (await cards.count()) === 120, "the first 120 cards");
    assert.match(await page.textContent("#tab-dv .dv-more"), /还有 30 台/);
    await page.locator("#tab-dv .dv-more").scrollIntoViewIfNeeded();
    await waitFor(async () => (await cards.count()) === 150, "the rest after scrolling");
    assert.equal(await page.locator("#tab-dv .dv-more").count(), 0);
    // The last box is beyond the first step, yet a search finds it at once.
    await page.fill("#tab-dv input[type=search]", "ward-149");
    await waitFor(async () => (await cards.count()) === 1, "the search result");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("screenshots of cards and list at 1366x768 and 1920x1080", async () => {
    const online = [box(11, {placement: {bed: "11"}}), box(12), box(13, {untimed: true})];
    const enrol = [
      {devid: "bed-11", bed: "11", dept: "血透一区", equipment_sn: "H0042010011", dev_type: "费森尤斯", dev_model: "4008S",
       machine_no: "FX-11", note: "靠窗,机器 2019 年购入"},
      {devid: "bed-12", bed: "12", dept: "血透一区", equipment_sn: "H0042010012", dev_type: "东丽", dev_model: "TR-8000"},
      {devid: "bed-13", bed: "13", dept: "血透二区", equipment_sn: "H0042020013", dev_type: "贝朗", dev_model: "G9"},
      {devid: "spare-a1", bed: "21", dept: "血透二区", equipment_sn: "H0042020021"},
      {devid: "spare-a2", bed: "22", dept: "血透二区", equipment_sn: "H0042020022", dev_type: "威高", dev_model: "DBB-27C"},
      {devid: "fc-a0-5a-19-96-98-long-device-id", bed: "1", equipment_sn: "H0042000001"},
    ];
    const {gw} = await ward("shots", {boxes: online, enrol});
    const page = await openPage(gw, {width: 1366, height: 768});
    await pageLogin(page, PASS);
    await devicesTab(page);
    await card(page, "spare-a2").waitFor();
    // A box that never reported a time stamp is asked for its clock once.
    await waitFor(async () => /盒子时钟 \d{4}-\d{2}-\d{2} /.test(await card(page, "bed-13").textContent()), "the box's clock");
    assert.equal((await card(page, "bed-12").textContent()).includes("盒子时钟"), false);
    for (const [w, h] of [[1366, 768], [1920, 1080]]) {
      await page.setViewportSize({width: w, height: h});
      await page.waitForTimeout(300);
      await page.screenshot({path: path.join(SHOTS, `dv-cards-${w}x${h}.png`), fullPage: true});
      await page.getByRole("button", {name: "列表视图"}).click();
      await page.locator("#tab-dv table.grid").waitFor();
      await page.screenshot({path: path.join(SHOTS, `dv-list-${w}x${h}.png`), fullPage: true});
      // No row of the list runs out of the page sideways.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the list is ${overflow}px wider than ${w}px`);
      await page.getByRole("button", {name: "卡片视图"}).click();
    }
    await openOps(page, "bed-11");
    await runOp(page, "probe");
    await answerHas(page, "HTTP 200");
    await page.screenshot({path: path.join(SHOTS, "dv-ops-1920x1080.png"), fullPage: true});
    await card(page, "bed-11").getByRole("button", {name: "配采集"}).click();
    await waitFor(async () => (await page.textContent("#dv-collector")).includes("预填"), "the collector form");
    await page.screenshot({path: path.join(SHOTS, "dv-collector-1920x1080.png")});
    await page.locator("#dv-collector").getByRole("button", {name: "取消"}).click();
    await card(page, "bed-11").getByRole("button", {name: "重推"}).click();
    await page.screenshot({path: path.join(SHOTS, "dv-replay-1920x1080.png")});
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
