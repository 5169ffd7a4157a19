// Helpers of the device-tab page tests: the real gateway in a temporary directory, fake boxes on
// loopback addresses of their own (tests/fakes/fake_box.py, driven from one Python process), the
// fake hospital platform, and Debian's Chromium through playwright-core.
import {spawn} from "node:child_process";
import {mkdirSync, writeFileSync} from "node:fs";
import path from "node:path";
import readline from "node:readline";

import {chromium} from "playwright-core";

import {BIN, CHROMIUM_ARGS, FAKES, freePort, stopChild as stopProcess, waitFor} from "./lib.mjs";

export {BIN, FAKES, freePort, waitFor};

// The gateway and the browser keep the same local time: replay ranges are local times.
export const TZ = "Asia/Shanghai";
const ENV = {...process.env, no_proxy: "*", NO_PROXY: "*", TZ};

export function launchBrowser() {
  return chromium.launch({executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true});
}

// Reads lines of a child's standard output one at a time.
function lineReader(stream) {
  const lines = [];
  const waiters = [];
  let closed = false;
  const rl = readline.createInterface({input: stream});
  rl.on("line", (l) => (waiters.length ? waiters.shift().resolve(l) : lines.push(l)));
  rl.on("close", () => {
    closed = true;
    while (waiters.length) waiters.shift().reject(new Error("the process ended"));
  });
  return (ms = 15000) => {
    if (lines.length) return Promise.resolve(lines.shift());
    if (closed) return Promise.reject(new Error("the process ended"));
    return new Promise((resolve, reject) => {
      const w = {resolve: (l) => { clearTimeout(t); resolve(l); }, reject: (e) => { clearTimeout(t); reject(e); }};
      const t = setTimeout(() => {
        const i = waiters.indexOf(w);
        if (i >= 0) waiters.splice(i, 1);
        reject(new Error("no answer within " + ms + " ms"));
      }, ms);
      waiters.push(w);
    });
  };
}

// One gateway on 127.0.0.1:port with its files in dir. start() and stop() may repeat; setPass
// rewrites the configuration for the next start.
export class Gateway {
  constructor(dir, port, {pass = "", token = "gw-ingest-token", hospitalUrl = ""} = {}) {
    this.dir = dir;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.url = this.base + "/";
    this.cfg = path.join(dir, "gateway.json");
    this.token = token;
    this.hospitalUrl = hospitalUrl;
    this.proc = null;
    this.setPass(pass);
  }
  setPass(pass) {
    this.pass = pass;
    writeFileSync(this.cfg, JSON.stringify({
      listen: `127.0.0.1:${this.port}`, queue_dir: path.join(this.dir, "queue"), discover_port: -1,
      box_url_fix_off: true, admin_pass: pass, token: this.token, mapping_file: path.join(this.dir, "mapping.json"),
      hospital: {adapter: "passthrough", url: this.hospitalUrl, rate_limit_max: -1, timeout_sec: 5},
    }));
  }
  async start() {
    this.proc = spawn(BIN, ["-c", this.cfg], {cwd: this.dir, stdio: "ignore", env: ENV});
    await waitFor(async () => (await fetch(this.base + "/status")).ok, "the gateway to serve");
  }
  async stop() {
    await stopProcess(this.proc, 15000);
  }
  // One console call from node: {status, body (decoded JSON or {}), cookie (a new session)}.
  async api(method, p, body, cookie) {
    const headers = {"Content-Type": "application/json"};
    if (cookie) headers.Cookie = cookie;
    const res = await fetch(this.base + p, {method, headers, body: body === undefined ? undefined : JSON.stringify(body)});
    const text = await res.text();
    let doc = {};
    try {
      doc = JSON.parse(text);
    } catch {
      doc = {};
    }
    const set = res.headers.get("set-cookie") || "";
    const m = /neringw_sess=([0-9a-f]+)/.exec(set);
    return {status: res.status, body: doc, cookie: m ? "neringw_sess=" + m[1] : ""};
  }
  async login() {
    const r = await this.api("POST", "/api/login", {pass: this.pass});
    if (r.status !== 200 || !r.cookie) throw new Error("login refused: " + JSON.stringify(r.body));
    return r.cookie;
  }
  async enrol(cookie, row) {
    const r = await this.api("POST", "/api/activate", row, cookie);
    if (r.status !== 200 || r.body.ok !== true) throw new Error("enrolment of " + row.devid + " refused: " + JSON.stringify(r.body));
  }
  async ledgerRow(devid) {
    const r = await this.api("GET", "/api/ledger");
    return (r.body.devices || []).find((d) => d.devid === devid);
  }
}

// The fake hospital platform, standalone; it answers every request with success.
export async function startFakePlatform() {
  const proc = spawn("python3", [path.join(FAKES, "fake_platform.py"), "--port", "0", "--max-seconds", "600"],
                     {stdio: ["ignore", "pipe", "inherit"], env: ENV});
  const next = lineReader(proc.stdout);
  let port;
  try {
    port = Number(await next());
  } catch (e) {
    await stopProcess(proc);
    throw e;
  }
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async requests() {
      return (await fetch(url + "/__fake/requests")).json();
    },
    stop: () => stopProcess(proc),
  };
}

// Fake boxes in one Python process. Each box owns a loopback address; its face serves on
// <address>:8088 and its readings leave from <address>, so the gateway reaches the face where
// the box posted from. Commands on standard input, one JSON answer per line.
const BOX_RUNNER = String.raw`
import json, select, sys, time
sys.path.insert(0, sys.argv[1])
from fake_box import FakeBox, free_box_ip
specs, gateway, max_s = json.loads(sys.argv[2]), sys.argv[3], float(sys.argv[4])
boxes = {}
try:
    for s in specs:
        boxes[s["devid"]] = FakeBox(free_box_ip(), s["devid"], s["mac"], s["token"], gateway,
                                    placement=s.get("placement"), post_token=s.get("post_token")).start()
    print(json.dumps({d: b.ip for d, b in boxes.items()}), flush=True)
    deadline = time.monotonic() + max_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], 0.2)
        if not ready:
            continue
        line = sys.stdin.readline()
        if not line:
            break
        cmd = json.loads(line)
        box = boxes[cmd["devid"]]
        if cmd["cmd"] == "post":
            status, text = box.post(cmd["records"])
            out = {"status": status, "text": text}
        elif cmd["cmd"] == "script":
            box.script(cmd["path"], times=cmd.get("times"), **cmd["reply"])
            out = {"ok": True}
        elif cmd["cmd"] == "requests":
            out = [{k: r[k] for k in ("method", "path", "query", "token_ok")} for r in box.requests(cmd.get("path"))]
        else:
            out = {"error": "unknown command"}
        print(json.dumps(out, ensure_ascii=False), flush=True)
finally:
    for b in boxes.values():
        b.stop()
`;

export async function startBoxes(specs, gatewayIngestUrl) {
  const proc = spawn("python3", ["-c", BOX_RUNNER, FAKES, JSON.stringify(specs), gatewayIngestUrl, "600"],
                     {stdio: ["pipe", "pipe", "inherit"], env: ENV});
  const next = lineReader(proc.stdout);
  let ips;
  try {
    ips = JSON.parse(await next());
  } catch (e) {
    await stopProcess(proc);
    throw e;
  }
  let queue = Promise.resolve();
  const ask = (cmd) => {
    const p = queue.then(async () => {
      proc.stdin.write(JSON.stringify(cmd) + "\n");
      return JSON.parse(await next(20000));
    });
    queue = p.catch(() => {});
    return p;
  };
  return {
    ips,
    // Posts readings from the box's address; throws unless the gateway took them.
    async post(devid, records) {
      const r = await ask({cmd: "post", devid, records});
      if (r.status !== 200) throw new Error("ingest refused for " + devid + ": " + r.status + " " + r.text);
    },
    requests: (devid, p) => ask({cmd: "requests", devid, path: p}),
    // Overrides the box's answer on one path (fake_box.py's script: status, json, delay, reset).
    script: (devid, p, reply, times = 1) => ask({cmd: "script", devid, path: p, reply, times}),
    async stop() {
      if (proc.exitCode === null) proc.stdin.end();
      await stopProcess(proc);
    },
  };
}

// One reading as a box's collector writes it.
let seq = 0;
export function reading(devid, type = "status", ts = null, data = {state: "run"}) {
  const t = ts || new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 19) + "+08:00";
  seq++;
  return {id: `${devid}-${Date.now()}-${seq}`, dev: devid, type, ts: t, bts: t, port: "/dev/ttyS1", data};
}

// Logs the page in through its own login form (full screen or dialog).
export async function pageLogin(page, pass) {
  await page.locator("#login").waitFor({state: "visible"});
  await page.fill("#login-pass", pass);
  await page.click("#login-submit");
  await page.locator("#login").waitFor({state: "hidden"});
}

// Waits until the page shows a notice containing text.
export async function noticeSeen(page, text, ms = 10000) {
  await waitFor(async () => (await page.textContent("#notices")).includes(text), `the notice "${text}"`, ms);
}

export function shotDir(dir) {
  mkdirSync(dir, {recursive: true});
  return dir;
}
