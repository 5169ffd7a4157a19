// Shared pieces of the page tests: the Chromium flags, free ports, waiting, the real gateway as a
// child process, and the Python fakes as child processes that say where they listen on stdout.
import {spawn} from "node:child_process";
import {writeFileSync} from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import {fileURLToPath} from "node:url";

export const BIN = process.env.NERIN_BIN;
export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const FAKES = path.join(REPO, "tests/fakes");
// Flags for a closed network: no background connections, no component updates.
export const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const NO_PROXY = {no_proxy: "*", NO_PROXY: "*"};

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns something truthy (and returns that); throws after ms.
export async function waitFor(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what + (last ? ": " + last.message : ""));
    await sleep(100);
  }
}

// Stops a child: SIGTERM, SIGKILL after `ms`. Resolves when it has exited.
export async function stopChild(proc, ms = 10000) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const done = new Promise((r) => proc.once("exit", r));
  proc.kill("SIGTERM");
  const timer = setTimeout(() => proc.kill("SIGKILL"), ms);
  await done;
  clearTimeout(timer);
}

// Starts a child and resolves with it and its first `lines` lines of stdout (within ms).
export function spawnWithLines(cmd, args, lines, opts = {}, ms = 20000) {
  return new Promise((resolve, reject) => {
    const proc = spawn(cmd, args, {stdio: ["pipe", "pipe", "inherit"], ...opts, env: {...process.env, ...NO_PROXY, ...opts.env}});
    const got = [];
    const rl = readline.createInterface({input: proc.stdout});
    const timer = setTimeout(() => {
      proc.kill("SIGKILL");
      reject(new Error(cmd + " " + args.join(" ") + ": no start-up lines within " + ms + " ms"));
    }, ms);
    proc.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(cmd + " exited (" + code + ") before it was ready"));
    });
    rl.on("line", (line) => {
      got.push(line);
      if (got.length === lines) {
        clearTimeout(timer);
        proc.removeAllListeners("exit");
        resolve({proc, lines: got});
      }
    });
  });
}

// One gateway on 127.0.0.1:port with its files in dir; start() and stop() may repeat.
export class Gateway {
  constructor(dir, port, config = {}, env = {}) {
    this.dir = dir;
    this.port = port;
    this.url = `http://127.0.0.1:${port}/`;
    this.cfg = path.join(dir, "gateway.json");
    this.env = env;
    writeFileSync(this.cfg, JSON.stringify({
      listen: `127.0.0.1:${port}`, queue_dir: path.join(dir, "queue"), discover_port: -1,
      box_url_fix_off: true, hospital: {adapter: "passthrough"}, ...config,
    }));
    this.proc = null;
  }
  async start() {
    this.proc = spawn(BIN, ["-c", this.cfg], {cwd: this.dir, stdio: "ignore",
      env: {...process.env, ...NO_PROXY, ...this.env}});
    await waitFor(async () => (await fetch(this.url + "status")).ok, "the gateway to serve");
  }
  async stop() {
    await stopChild(this.proc, 15000);
  }
  // GET (no body) or POST (JSON body) to the gateway's API; resolves to {status, body}.
  async api(p, body, cookie) {
    const headers = {"Content-Type": "application/json"};
    if (cookie) headers.Cookie = cookie;
    const res = await fetch(this.url + p.replace(/^\//, ""), body === undefined ? {headers}
      : {method: "POST", headers, body: JSON.stringify(body)});
    const text = await res.text();
    let parsed = {};
    try {
      parsed = JSON.parse(text);
    } catch {
      // not JSON
    }
    return {status: res.status, body: parsed};
  }
}

// Logs in through the page's login form (full screen or dialog).
export async function loginInPage(page, pass) {
  await page.locator("#login").waitFor({state: "visible"});
  await page.fill("#login-pass", pass);
  await page.click("#login-submit");
  await page.locator("#login").waitFor({state: "hidden"});
}
