// Joins web/ into the one console page the way the build does and checks the result:
// the markers, no external resource, a script that parses and whose helpers behave.
// Run: node web/join_check.mjs [out.html]    (exit status 1 on the first failed check)
import assert from "node:assert/strict";
import {readdirSync, readFileSync, writeFileSync} from "node:fs";
import vm from "node:vm";

const dir = new URL("./", import.meta.url);
const read = (name) => readFileSync(new URL(name, dir), "utf8");
const names = readdirSync(dir).sort();
const jsNames = names.filter((n) => n.endsWith(".js"));
const cssNames = names.filter((n) => n.endsWith(".css"));

// ---- the join ----
const html = read("index.html");
const lines = html.split("\n");
assert.equal(lines.filter((l) => l === "<!--STYLE-->").length, 1, "exactly one <!--STYLE--> line");
assert.equal(lines.filter((l) => l === "<!--SCRIPT-->").length, 1, "exactly one <!--SCRIPT--> line");
for (const n of jsNames) assert.ok(!/<\/script/i.test(read(n)), n + " holds a closing script tag");
for (const n of cssNames) assert.ok(!/<\/style/i.test(read(n)), n + " holds a closing style tag");
const style = "<style>" + cssNames.map(read).join("\n") + "</style>";
const script = jsNames.map(read).join("\n");
const page = lines.map((l) => l === "<!--STYLE-->" ? style : l === "<!--SCRIPT-->" ? "<script>" + script + "</script>" : l)
  .join("\n");
if (process.argv[2]) writeFileSync(process.argv[2], page);

// ---- nothing from outside the ward's LAN ----
const external = [
  /\b(?:src|href|action|poster|data|srcset)\s*=\s*["']?\s*(?:https?:)?\/\//gi,  // markup attributes
  /url\(\s*["']?\s*(?:https?:)?\/\//gi,                                        // CSS url()
  /@import/gi,
  /<link\b/gi,
  /\bimport\s*\(/g,                                                            // dynamic import
  /\bimportScripts\s*\(/g,
];
for (const re of external) assert.deepEqual(page.match(re), null, "external reference: " + re);
// fetch() and XHR only ever get relative paths.
assert.deepEqual(script.match(/fetch\(\s*["'`]https?:/g), null, "fetch of an absolute address");
// Every text the page shows from the API goes in as text: no markup sinks at all.
assert.deepEqual(script.match(/\.(?:innerHTML|outerHTML)\b|insertAdjacentHTML|document\.write/g), null,
                 "markup sink in the script");

// ---- the joined script parses as one classic script and its helpers behave ----
new vm.Script(script, {filename: "console.js"});

const timers = [];
const fetchCalls = [];
let fetchAnswer = null;
const ctx = vm.createContext({
  // Start-up waits for DOMContentLoaded; it never fires here, so nothing touches the DOM.
  document: {readyState: "loading", addEventListener() {}},
  setTimeout: (f, ms) => { timers.push(ms); return timers.length; },
  clearTimeout() {},
  AbortController,
  console,
  fetch: async (path, init) => {
    fetchCalls.push({path, init});
    if (fetchAnswer instanceof Error) throw fetchAnswer;
    return {status: fetchAnswer.status, text: async () => fetchAnswer.text};
  },
});
vm.runInContext(script, ctx, {filename: "console.js"});
const run = (code) => vm.runInContext(code, ctx);

// The request function: GET without a body, POST of the JSON body with one; JSON content type
// on both; {} for an answer that is not a JSON object; network failure as its own error.
const cases = [
  // [body, answer status, answer text, expected method, expected body sent, expected decoded]
  [undefined, 200, '{"ok":true,"n":1}', "GET", undefined, {ok: true, n: 1}],
  [{pass: "x"}, 403, '{"ok":false,"msg":"m"}', "POST", '{"pass":"x"}', {ok: false, msg: "m"}],
  [{}, 404, "404 page not found", "POST", "{}", {}],
  [undefined, 200, "null", "GET", undefined, {}],
  [undefined, 502, "", "GET", undefined, {}],
];
for (const [body, status, text, method, sent, decoded] of cases) {
  fetchAnswer = {status, text};
  ctx.__body = body;
  const res = await run("api('/api/x', __body)");
  const call = fetchCalls.at(-1);
  assert.equal(call.path, "/api/x");
  assert.equal(call.init.method, method);
  assert.equal(call.init.headers["Content-Type"], "application/json");
  assert.equal(call.init.body, sent);
  assert.equal(res.status, status);
  assert.deepEqual(JSON.parse(JSON.stringify(res.body)), decoded, text);
}
fetchAnswer = new TypeError("Failed to fetch");
const unreachable = await run("api('/status').then(() => 'answered', (e) => e instanceof GatewayUnreachable)");
assert.equal(unreachable, true, "a network failure rejects with GatewayUnreachable");

// Failure text: the answer's msg, else the word with the status.
assert.equal(run("failText({status: 500, body: {}}, '保存失败')"), "保存失败 HTTP 500");
assert.equal(run("failText({status: 400, body: {ok: false, msg: ' 床号非法 '}}, '保存失败')"), "床号非法");

// Logo clicks: five within 1.5 s of each other reveal; a pause of 2 s restarts the count.
const clicks = (times) => JSON.parse(run("(() => { const c = clickStreak(5, 1500); return JSON.stringify(" +
                                          JSON.stringify(times) + ".map((t) => c(t))); })()"));
assert.deepEqual(clicks([0, 1000, 2000, 3000, 4000]), [false, false, false, false, true]);
assert.deepEqual(clicks([0, 100, 200, 300, 2300, 2400]), [false, false, false, false, false, false]);
assert.deepEqual(clicks([0, 100, 200, 300, 2300, 2400, 2500, 2600, 2700]).at(-1), true);
assert.deepEqual(clicks([0, 1501, 3002, 4503, 6004]).includes(true), false);

// Forward history buckets: events land in their slot; slots older than a full ring's oldest
// event count as not covered instead of as zero.
const now = 100000;
ctx.__ev = (ats) => ats.map((at) => ({at}));
const b = JSON.parse(JSON.stringify(run(`ovBuckets(__ev([${now - 30}, ${now - 10}, ${now - 3590}]),
                                                   __ev([${now - 5}, ${now - 7200}]), 200, ${now}, 60, 30)`)));
assert.equal(b.length, 30);
assert.deepEqual([b[29].ok, b[29].fail, b[0].ok, b[0].fail], [2, 1, 1, 0]);
assert.equal(b.reduce((s, x) => s + x.ok + x.fail, 0), 4, "the event of two hours ago is outside");
assert.ok(b.every((x) => x.covered));
const full = Array.from({length: 200}, (_, i) => now - 600 + i);  // ring full, oldest 10 min ago
ctx.__full = full.map((at) => ({at}));
const c = JSON.parse(JSON.stringify(run(`ovBuckets(__full, [], 200, ${now}, 60, 30)`)));
assert.deepEqual(c.map((x) => x.covered), Array.from({length: 30}, (_, i) => i >= 25));

// Start-up is deferred until the whole joined script ran (later files define what it uses).
assert.deepEqual(fetchCalls.filter((c) => c.path === "/api/session"), []);

// Enrolment form rules: what typing keeps, the area code on leaving its field and the code that
// follows the area name, the prefill from a box's own record.
const pdRun = (code) => JSON.parse(JSON.stringify(run(code)));
for (const [input, want] of [["12a3 4", "1234"], ["床7", "7"], ["0789", "0789"], ["", ""]]) {
  assert.equal(pdRun(`pdDigits(${JSON.stringify(input)}, 4)`), want, "bed " + input);
}
assert.equal(pdRun("pdDigits('3x45', 2)"), "34");
for (const [input, want] of [["1", "01"], ["07", "07"], ["", ""], ["a9", "09"]]) {
  assert.equal(pdRun(`pdPadCode(${JSON.stringify(input)})`), want, "area code " + input);
}
assert.equal(pdRun("pdAscii('SN 1\u533b-\t~!', 100)"), "SN1-~!");
assert.equal(pdRun("pdAscii('x'.repeat(120), 100)").length, 100);
ctx.__codes = {"A区": "01", "B区": "03"};
for (const [name, want] of [[" A区 ", "01"], ["C区", "02"], ["", "00"], ["  ", "00"], ["constructor", "02"]]) {
  assert.equal(pdRun(`pdFollowCode(${JSON.stringify(name)}, __codes, "02")`), want, "area " + name);
}
assert.equal(pdRun("pdFollowCode('D区', __codes, '')"), "", "no free code left");
assert.equal(pdRun("deptCodeOfSN(' 4401031234 ', '4401')"), "03");
assert.equal(pdRun("deptCodeOfSN('4401X31234', '4401')"), "");
assert.equal(pdRun("deptCodeOfSN('031234', '')"), "");
assert.equal(pdRun("macText('001a2b3c4d5e')"), "00:1A:2B:3C:4D:5E");
const pdPre = pdRun(`pdPrefill({devid: "b1", box: {bed: "床12", dept: "A区", machine_no: " M3 ", equipment_sn: "S N",
                            dev_type: "东丽", model: "TR-8000", treat_modes: ["HDF", "HD", "xx"]}},
                           {deptCodes: __codes, nextCode: "02", medinsPrefix: ""})`);
assert.deepEqual(pdPre, {bed: "12", machine_no: "M3", dept: "A区", dept_code: "01", codeTyped: false, equipment_sn: "SN",
                       dev_type: "东丽", dev_model: "TR-8000", treat_modes: ["HD", "HDF"]});
const pdPreNew = pdRun(`pdPrefill({box: {dept: "新区", equipment_sn: "4401051234"}},
                              {deptCodes: __codes, nextCode: "02", medinsPrefix: "4401"})`);
assert.deepEqual([pdPreNew.dept_code, pdPreNew.codeTyped], ["05", true], "a new area takes the code inside its number");
assert.deepEqual(pdRun("pdPrefill({devid: 'b2'}, {deptCodes: {}, nextCode: '01', medinsPrefix: ''})").dept_code, "00");
assert.equal(run("tabDefs.pd.every"), 3000, "the pending tab is its own, refreshed every 3 s");

// Forward log list address: empty filters left out, the rest encoded; page and size always sent.
const flCases = [
  [{}, "/api/forward/logs?page=1&size=20"],
  [{dev: " dev-1 ", dept: "一区", bed: "007", sn: "a&b", status: "fail", page: 3, size: 50},
   "/api/forward/logs?dev=dev-1&dept=%E4%B8%80%E5%8C%BA&bed=007&sn=a%26b&status=fail&page=3&size=50"],
  [{dept: "  ", page: 0, size: 100}, "/api/forward/logs?page=1&size=100"],
];
for (const [view, want] of flCases) {
  ctx.__v = view;
  assert.equal(run("flQuery(__v)"), want);
}
assert.deepEqual(["flOutcome({ok: true, http: 200})", "flOutcome({ok: false, http: 502})",
                  "flOutcome({ok: false, http: 0, err: 'timeout'})"].map(run),
                 ["成功", "失败 HTTP 502", "失败(无应答)"]);

// Ledger: the effective area code (own code, else the one inside an old generated number, else
// 00) and MAC display.
const codeCases = [
  [{dept_code: "07", equipment_sn: "4401030001"}, "4401", "07"],
  [{dept_code: "7", equipment_sn: "4401030001"}, "4401", "03"],
  [{equipment_sn: "4401030001"}, "", "00"],
  [{equipment_sn: "44010300012"}, "4401", "00"],
  [{equipment_sn: "440103000a"}, "4401", "00"],
  [{equipment_sn: "4401"}, "4401", "00"],
  [{}, "4401", "00"],
];
for (const [meta, prefix, want] of codeCases) {
  ctx.__m = meta;
  ctx.__p = prefix;
  assert.equal(run("lgDeptCode(__m, __p)"), want, JSON.stringify(meta));
}
assert.deepEqual(["fca05a199698", "FCA05A19969", "fc:a0:5a:19:96:98", ""].map((m) => run("macText(" + JSON.stringify(m) + ")")),
                 ["FC:A0:5A:19:96:98", "FCA05A19969", "fc:a0:5a:19:96:98", ""]);
ctx.__d = {devid: "box-7", mac: "fca05a199698", meta: {dept: "血透一区", bed: "12", equipment_sn: "SN-9"}};
assert.deepEqual(["", "  ", "一区 12", "FC:A0", "sn-9 box", "一区 13"].map((q) => run("lgMatches(__d, " + JSON.stringify(q) + ")")),
                 [true, true, true, true, true, false]);

// Device tab: filters, search and sorting over the cached list; the edit request keeps the stored
// fields and leaves a read-only number out.
ctx.__devs = [
  {devid: "b3", bed: "12", dept: "一区", online: true, last_report: 300, mac: "fca05a199698", equipment_sn: "SN-3"},
  {devid: "b1", bed: "7", dept: "二区", online: false, last_report: 500},
  {devid: "b2", bed: "", dept: "", online: true, last_report: 0, ip: "10.0.0.9"},
  {devid: "b4", bed: "07", dept: "一区", online: false, last_report: 100},
];
const dvCases = [
  [{}, ["b1", "b2", "b3", "b4"]],
  [{sort: "bed"}, ["b1", "b4", "b3", "b2"]],
  [{sort: "last"}, ["b1", "b3", "b4", "b2"]],
  [{sort: "online"}, ["b2", "b3", "b1", "b4"]],
  [{online: "on"}, ["b2", "b3"]],
  [{online: "off", dept: "一区"}, ["b4"]],
  [{dept: "\u0000"}, ["b2"]],
  [{q: "FC:A0:5A"}, ["b3"]],
  [{q: " 一区  12 "}, ["b3"]],
  [{q: "sn-3 b1"}, []],
  [{q: "10.0.0"}, ["b2"]],
];
for (const [v, want] of dvCases) {
  ctx.__v = Object.assign({online: "", dept: "", q: "", sort: "devid"}, v);
  assert.deepEqual(pdRun("dvRows(__devs, __v).map((d) => d.devid)"), want, JSON.stringify(v));
}
assert.equal(run("__devs.map((d) => d.devid).join()"), "b3,b1,b2,b4", "sorting leaves the cached list alone");
assert.deepEqual([{sn_draft: true}, {sn_draft: true, equipment_sn_managed: true}, {sn_draft: false}, null].map(
  (m) => run("dvEditable(" + JSON.stringify(m) + ")")), [true, false, false, false]);
ctx.__meta = {bed: "3", dept: "一区", dept_code: "01", equipment_sn: "OLD", serial_no: "S9", inst_id: "H1",
              treat_modes: ["HD"], sn_draft: false, sn_pub_at: 5};
ctx.__form = {bed: "4", dept: "二区", equipment_sn: "NEW", treat_modes: ["HDF"]};
const ro = pdRun("dvEditBody('b1', __meta, __form, false)");
assert.equal("equipment_sn" in ro, false, "a read-only number is not sent");
assert.deepEqual([ro.devid, ro.bed, ro.dept, ro.serial_no, ro.inst_id, ro.dept_code, ro.treat_modes, "sn_pub_at" in ro],
                 ["b1", "4", "二区", "S9", "H1", "01", ["HDF"], false]);
assert.equal(pdRun("dvEditBody('b1', __meta, __form, true)").equipment_sn, "NEW");
assert.deepEqual(pdRun("dvStateOf({online: true, machine: 'off', data: 'standby'})"), {online: "在线", machine: "关机", data: "待机"});
assert.deepEqual(pdRun("dvStateOf({machine: '', data: 'none'})"), {online: "离线", machine: "未知", data: "无数据"});
assert.equal(run("tabDefs.dv.every"), 5000, "the device tab is its own, refreshed every 5 s");

// Settings tab: its own render, the request body each form sends (pairs, integers, only the
// changed upstreams and switches), and the masked view of the credentials.
assert.equal(run("tabDefs.cfg.render === renderCfg"), true, "the settings tab is its own");
const cfgCases = [
  // [form, typed values, starting values, expected body or refusal text]
  ["creds", {access_key: " AK-1 ", secret: ""}, {}, "accessKey 与 secret 必须成对填写(或都留空=清空)"],
  ["creds", {access_key: "", secret: " s "}, {}, "accessKey 与 secret 必须成对填写(或都留空=清空)"],
  ["creds", {access_key: "  ", secret: ""}, {}, {access_key: "", secret: ""}],
  ["creds", {access_key: " AK-1 ", secret: " s2 "}, {}, {access_key: "AK-1", secret: "s2"}],
  ["body", {bytes: ""}, {}, {bytes: 0}],
  ["body", {bytes: " 4096 "}, {}, {bytes: 4096}],
  ["body", {bytes: "4k"}, {}, "请填整数字节数"],
  ["body", {bytes: "-1"}, {}, "请填整数字节数"],
  ["spill", {dir: " /mnt/d/q ", free_mb: "64"}, {}, {dir: "/mnt/d/q", free_mb: 64, force: false}],
  ["spill", {dir: "", free_mb: ""}, {}, {dir: "", free_mb: 0, force: false}],
  ["spill", {dir: "/q", free_mb: "1.5"}, {}, "水位请填整数 MB"],
  ["url", {url: " http://h/api "}, {}, {url: "http://h/api"}],
  ["url", {url: ""}, {}, {url: ""}],
  ["token", {token: " t-1 "}, {}, {token: "t-1"}],
  ["time", {source: "box"}, {}, {source: "box"}],
  ["org", {inst_id: " H1 ", inst_name: " 一院 "}, {}, {inst_id: "H1", inst_name: "一院"}],
  ["up", {vendor_server: "http://v", cert_platform_url: "", ota_upstream: "http://o/ ", nerincert_source: ""},
   {vendor_server: "http://v", cert_platform_url: "http://c", ota_upstream: "", nerincert_source: ""},
   {cert_platform_url: "", ota_upstream: "http://o/"}],
  ["up", {vendor_server: "http://v ", cert_platform_url: "", ota_upstream: "", nerincert_source: ""},
   {vendor_server: "http://v", cert_platform_url: "", ota_upstream: "", nerincert_source: ""}, "没有改动"],
  ["switches", {discover_enabled: true, status_report_enabled: true},
   {discover_enabled: false, status_report_enabled: true}, {discover_enabled: true}],
  ["switches", {discover_enabled: false, status_report_enabled: true},
   {discover_enabled: false, status_report_enabled: true}, "没有改动"],
];
for (const [key, values, start, want] of cfgCases) {
  ctx.__v = values;
  ctx.__s = start;
  assert.deepEqual(pdRun(`cfgBody(${JSON.stringify(key)}, __v, __s)`), want, key + " " + JSON.stringify(values));
}
// Every form posts to its own route; none starts with a credential filled in.
assert.deepEqual(pdRun("Object.keys(CFG_FORMS).map((k) => CFG_FORMS[k].route).sort()"),
                 ["/api/adapter", "/api/box-creds", "/api/hospital-url", "/api/max-body", "/api/org", "/api/queue-spill",
                  "/api/service-switches", "/api/time-default", "/api/upstreams", "/api/vendor-token"]);
ctx.__st = {box_ak_masked: "AK-NEW-…Q7RS", box_creds_set: true, vendor_tok_set: true, vendor_tok_ovr: true,
            max_body_bytes: 4096, max_body_ovr: true, spill_dir: "/mnt/d/q", spill_free_bytes: 67108864,
            spill_need_reenable: true, spill_ok: false, vendor_server: "http://v", vendor_server_ovr: false,
            cert_platform_url: "http://c", cert_platform_ovr: true, ota_upstream: "", ota_upstream_from: "follow",
            service_switches: {discover_enabled: false, status_report_enabled: true}, time_default: "box"};
assert.deepEqual(pdRun("cfgStart('creds', __st)"), {access_key: "", secret: ""});
assert.deepEqual(pdRun("cfgStart('token', __st)"), {token: ""});
assert.deepEqual(pdRun("cfgStart('spill', __st)"), {dir: "/mnt/d/q", free_mb: "64"});
assert.deepEqual(pdRun("cfgStart('body', __st)"), {bytes: "4096"});
const cfgRows = {};
for (const card of pdRun("cfgView(__st)")) for (const r of card.rows) if (r) cfgRows[r[0]] = r;
assert.equal(cfgRows["签名凭据"][1], "accessKey AK-NEW-…Q7RS,secret 已配置");
assert.equal(cfgRows["平台共享令牌"][1], "已配置(控制台设置)");
assert.equal(cfgRows["备用目录状态"][1], "未启用:启动时不可用,请重新保存一次");
assert.equal(cfgRows["厂家服务器"][1], "http://v(配置文件)");
assert.equal(cfgRows["证书平台"][1], "http://c(控制台设置)");
assert.equal(cfgRows["盒子固件上游"][1], "未设置(跟随厂家服务器)");
assert.equal(cfgRows["nerincert 更新源"][1], "未设置");
assert.equal(cfgRows["默认上报时间"][1], "采集盒时间(盒子时钟,已对时)");
assert.deepEqual(["url", "adapter", "creds", "time", "body", "spill", "up", "token", "org", "switches"].sort(),
                 Object.values(cfgRows).map((r) => r[3]).filter(Boolean).sort(), "one edit button per form");

console.log("ok: " + jsNames.length + " scripts, " + cssNames.length + " style sheets, " +
            Buffer.byteLength(page) + " bytes");
