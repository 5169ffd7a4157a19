// The console page under a full ward: 500 enrolled boxes and 100 pending ones, each posting from
// its own loopback address. Measures, in Debian's Chromium through playwright-core:
//   - the page's weight (bytes of GET /);
//   - the cost of switching to 我的设备 and to 待激活设备: script, layout and style time from the
//     browser's own performance metrics (CDP Performance.getMetrics), from the click until the
//     tab shows every row, median of --runs switches each;
//   - the JS heap after a forced garbage collection, before and after --soak-minutes of the
//     page's own 5-second refreshes on 我的设备 (the page stays open; nothing else drives it).
//
//   node bench/console_bench.mjs --bin build/nerin-gateway [--runs 10] [--soak-minutes 10]
//
// Everything listens on loopback; the gateway's files live in a temporary directory removed on
// exit. Needs playwright-core in tests/browser/node_modules (scripts/setup installs it).
import {spawn} from "node:child_process";
import {mkdtempSync, rmSync, writeFileSync} from "node:fs";
import http from "node:http";
import {createRequire} from "node:module";
import os from "node:os";
import path from "node:path";
import {fileURLToPath} from "node:url";
import {parseArgs} from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "tests", "browser", "package.json"));
const {chromium} = require("playwright-core");
const {CHROMIUM_ARGS, freePort} = await import("../tests/browser/lib.mjs");

const {values: opt} = parseArgs({options: {
  bin: {type: "string", default: path.join(here, "..", "build", "nerin-gateway")},
  runs: {type: "string", default: "10"},
  "soak-minutes": {type: "string", default: "10"},
  enrolled: {type: "string", default: "500"},
  pending: {type: "string", default: "100"},
}});
const RUNS = Number(opt.runs);
const SOAK_MS = Number(opt["soak-minutes"]) * 60000;
const ENROLLED = Number(opt.enrolled);
const PENDING = Number(opt.pending);
const PASS = "bench-pass-1";
const TOKEN = "bench-token";
// One request from a chosen local address; resolves to {status, body, headers}.
function request(port, method, p, {body, headers = {}, localAddress} = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
    const req = http.request({host: "127.0.0.1", port, method, path: p, localAddress, agent: false,
      headers: {"Content-Type": "application/json", ...(data ? {"Content-Length": data.length} : {}), ...headers}},
    (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks)}));
    });
    req.setTimeout(20000, () => req.destroy(new Error("timed out: " + p)));
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

const boxAddr = (i) => `127.31.${Math.floor(i / 250)}.${(i % 250) + 1}`;
const boxId = (i) => `bench-${String(i).padStart(4, "0")}`;
const boxMac = (i) => `02:00:00:00:${((i >> 8) & 255).toString(16).padStart(2, "0")}:${(i & 255).toString(16).padStart(2, "0")}`;

async function postReading(port, i) {
  const now = new Date(Date.now() + 8 * 3600e3).toISOString().slice(0, 19) + "+08:00";
  const env = {ver: "kb/44", dev: boxId(i), batch: [{id: `${boxId(i)}-${Date.now()}`, dev: boxId(i),
    type: "status", ts: now, bts: now, port: "/dev/ttyS1", data: {state: "run"}}]};
  const res = await request(port, "POST", "/ingest", {body: env, localAddress: boxAddr(i),
    headers: {"X-Device-Id": boxId(i), "X-Token": TOKEN, "X-Box-Mac": boxMac(i).toUpperCase()}});
  if (res.status !== 200) throw new Error(`ingest for ${boxId(i)}: HTTP ${res.status} ${res.body}`);
}

async function inBatches(n, size, fn) {
  for (let i = 0; i < n; i += size) {
    await Promise.all(Array.from({length: Math.min(size, n - i)}, (_, k) => fn(i + k)));
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function metrics(cdp) {
  const {metrics: list} = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

async function main() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "nerin-console-bench-"));
  let gw = null;
  let browser = null;
  try {
    const port = await freePort();
    const cfg = path.join(dir, "gateway.json");
    writeFileSync(cfg, JSON.stringify({listen: `127.0.0.1:${port}`, token: TOKEN, admin_pass: PASS,
      queue_dir: path.join(dir, "queue"), mapping_file: path.join(dir, "mapping.json"), discover_port: -1,
      box_url_fix_off: true, hospital: {adapter: "passthrough"}}));
    gw = spawn(opt.bin, ["-c", cfg], {cwd: dir, stdio: "ignore", env: {...process.env, no_proxy: "*", NO_PROXY: "*"}});
    for (let i = 0; ; i++) {
      try {
        if ((await request(port, "GET", "/status")).status === 200) break;
      } catch {
        // not up yet
      }
      if (i > 150) throw new Error("the gateway did not start");
      await new Promise((r) => setTimeout(r, 100));
    }
    const login = await request(port, "POST", "/api/login", {body: {pass: PASS}});
    const cookie = String(login.headers["set-cookie"]).split(";")[0];

    // The ward: every box reports once from its own address; the first ENROLLED are enrolled.
    await inBatches(ENROLLED + PENDING, 20, (i) => postReading(port, i));
    await inBatches(ENROLLED, 10, async (i) => {
      const res = await request(port, "POST", "/api/activate", {headers: {Cookie: cookie},
        body: {devid: boxId(i), bed: String((i % 50) + 1), dept: `${String.fromCharCode(65 + Math.floor(i / 50))}区`,
          equipment_sn: `SN-${i}`}});
      const ans = JSON.parse(res.body.toString());
      if (!ans.ok) throw new Error(`enrol ${boxId(i)}: ${ans.msg}`);
    });

    const home = await request(port, "GET", "/");
    const weight = home.body.length;

    browser = await chromium.launch({executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true});
    const context = await browser.newContext({viewport: {width: 1366, height: 768}});
    const [name, value] = cookie.split("=");
    await context.addCookies([{name, value, url: `http://127.0.0.1:${port}/`}]);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.locator("#tab-ov").waitFor({state: "visible"});

    // A tab keeps its last drawing while hidden: rows drawn before the click are marked, and the
    // switch ends when the tab shows a full set of new ones.
    const rowsOf = {dv: "#tab-dv .dv-card", pd: "#tab-pd tbody tr"};
    // The devices tab draws its first 120 cards and the rest as the list scrolls.
    const want = {dv: Math.min(ENROLLED, 120), pd: PENDING};
    const markOld = (tab) => page.evaluate((sel) => {
      for (const e of document.querySelectorAll(sel)) e.dataset.old = "1";
    }, rowsOf[tab]);
    const full = (tab) => page.locator(rowsOf[tab] + ":not([data-old])").count().then((n) => n >= want[tab]);
    const cost = {dv: [], pd: []};
    for (let run = 0; run < RUNS; run++) {
      for (const tab of ["dv", "pd"]) {
        await page.click("#nav-ov");
        await page.locator("#tab-ov").waitFor({state: "visible"});
        await page.waitForTimeout(300);
        await markOld(tab);
        const before = await metrics(cdp);
        await page.click("#nav-" + tab);
        for (let i = 0; !(await full(tab)); i++) {
          if (i > 300) throw new Error("tab " + tab + " never showed every row");
          await page.waitForTimeout(10);
        }
        const after = await metrics(cdp);
        const d = (k) => (after[k] - before[k]) * 1000;
        cost[tab].push({script: d("ScriptDuration"), layout: d("LayoutDuration"), style: d("RecalcStyleDuration")});
      }
    }
    const sum = (c) => c.script + c.layout + c.style;
    const row = (tab) => {
      const xs = cost[tab];
      return {tab, median_ms: median(xs.map(sum)).toFixed(1), script_ms: median(xs.map((c) => c.script)).toFixed(1),
        layout_ms: median(xs.map((c) => c.layout)).toFixed(1), style_ms: median(xs.map((c) => c.style)).toFixed(1),
        max_ms: Math.max(...xs.map(sum)).toFixed(1)};
    };

    // The soak: the page sits on 我的设备 and refreshes itself every 5 seconds.
    await page.click("#nav-dv");
    await page.waitForTimeout(2000);
    await cdp.send("HeapProfiler.enable");
    const heap = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      return (await metrics(cdp)).JSHeapUsedSize;
    };
    const heap0 = await heap();
    const nodes0 = (await metrics(cdp)).Nodes;
    const samples = [];
    const end = Date.now() + SOAK_MS;
    while (Date.now() < end) {
      await page.waitForTimeout(Math.min(60000, Math.max(0, end - Date.now())));
      // Boxes keep reporting, so every refresh has something new to draw.
      await inBatches(ENROLLED, 25, (i) => postReading(port, i));
      samples.push(await heap());
    }
    const heap1 = await heap();
    const nodes1 = (await metrics(cdp)).Nodes;

    console.log(JSON.stringify({
      page_bytes: weight,
      switch: [row("dv"), row("pd")],
      soak_minutes: SOAK_MS / 60000,
      heap_start_bytes: heap0, heap_end_bytes: heap1,
      heap_samples_bytes: samples,
      dom_nodes_start: nodes0, dom_nodes_end: nodes1,
    }, null, 2));
  } finally {
    if (browser) await browser.close();
    if (gw && gw.exitCode === null) {
      const done = new Promise((r) => gw.once("exit", r));
      gw.kill("SIGTERM");
      const t = setTimeout(() => gw.kill("SIGKILL"), 15000);
      await done;
      clearTimeout(t);
    }
    rmSync(dir, {recursive: true, force: true});
  }
}

await main();
