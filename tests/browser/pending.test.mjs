// The pending tab in Debian's Chromium against the real binary, fake boxes and the fake vendor
// cloud: enrolment through the form, a spreadsheet import with a bad row, and the restore of a
// ledger list the cloud sends in its signed envelope. Screenshots of the import report and the
// restore screen at 1366x768 and 1920x1080 go to NERIN_SHOTS.
//
//   NERIN_BIN=build/nerin-gateway node --test tests/browser/pending.test.mjs
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync} from "node:fs";
import os from "node:os";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import vm from "node:vm";

import {chromium} from "playwright-core";

import {BIN, CHROMIUM_ARGS, FAKES, Gateway, freePort, loginInPage, sleep, spawnWithLines, stopChild, waitFor}
  from "./lib.mjs";

const SHOTS = process.env.NERIN_SHOTS || path.join(os.tmpdir(), "nerin-console-shots");
const PASS = "ward-pass-pd";
const BOX_TOKEN = "box-token-pd";
const VENDOR_TOKEN = "vt-pd-token";
const GW_ID = "GW-PD";
const SIZES = [[1366, 768], [1920, 1080]];

const mac = (n) => "fca05a00" + n.toString(16).padStart(4, "0");
const colon = (m) => m.toUpperCase().match(/../g).join(":");
const dash = (m) => m.toUpperCase().match(/../g).join("-");
const BOXES = {
  "box-f1": mac(0xf1),                                   // enrolled through the form
  "box-i1": mac(0x11), "box-i2": mac(0x12), "box-i3": mac(0x13),  // imported
  "box-r1": mac(0x21), "box-r2": mac(0x22),              // restored from the cloud's list
};

// The cloud's list of the old installation: two boxes to restore (one into an area this gateway
// already numbered differently), one enrolled by now, one record without a MAC, one box not here.
const RESTORE = {
  rev: 9, src_gw: "GW-OLD", at: 1765000100,
  items: [
    {key: colon(BOXES["box-r1"]), devid: "old-21", bed: "21", dept: "一区", dept_code: "05", sn: "SN-R1",
     dev_type: "费森尤斯", dev_model: "5008", machine_no: "M-21", treat_modes: ["HDF", "HD"], serial_no: "F-21"},
    {key: BOXES["box-r2"], devid: "old-22", bed: "22", dept: "三区", dept_code: "07", sn: "SN-R2",
     dev_type: "东丽", dev_model: "TR-8000"},
    {key: dash(BOXES["box-f1"]), devid: "old-1", bed: "30", dept: "一区", sn: "SN-OLD-F1", dev_type: "东丽",
     dev_model: "TR-8000"},
    {devid: "old-24", bed: "24", sn: "SN-24"},
    {key: colon(mac(0x99)), devid: "old-25", bed: "25", sn: "SN-25", dev_type: "东丽", dev_model: "TR-8000"},
  ],
};

// Fake boxes in one Python process: each posts one reading from its own loopback address, then
// they serve their faces until stdin closes (or five minutes pass).
const BOXES_PY = `
import json, sys, threading
sys.path.insert(0, sys.argv[1])
from fake_box import FakeBox, free_box_ip
wanted, gw, token = json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
boxes = []
try:
    for devid, mac in wanted:
        box = FakeBox(free_box_ip(), devid, mac, token, gateway_url=gw).start()
        boxes.append(box)
        status, text = box.post([box.record()])
        if status != 200:
            raise SystemExit("post of %s: %s %s" % (devid, status, text))
    print(json.dumps({b.devid: b.ip for b in boxes}), flush=True)
    t = threading.Thread(target=sys.stdin.read, daemon=True)
    t.start()
    t.join(300)
finally:
    for b in boxes:
        b.stop()
`;

// A workbook as a spreadsheet program saves it: inline strings, numbers as numbers.
const XLSX_PY = `
import json, sys, zipfile
from xml.sax.saxutils import escape
out, rows = sys.argv[1], json.loads(sys.argv[2])
def col(i):
    s = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = chr(65 + r) + s
    return s
sheet = []
for r, row in enumerate(rows, 1):
    cells = []
    for c, v in enumerate(row):
        ref = "%s%d" % (col(c), r)
        if isinstance(v, (int, float)):
            cells.append('<c r="%s"><v>%s</v></c>' % (ref, v))
        elif v != "":
            cells.append('<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, escape(v)))
    sheet.append('<row r="%d">%s</row>' % (r, "".join(cells)))
head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\\n'
main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
pkg = "http://schemas.openxmlformats.org/package/2006/relationships"
parts = {
    "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/></Types>',
    "_rels/.rels": '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>' % (pkg, rel),
    "xl/workbook.xml": '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="装机台账" sheetId="1" r:id="rId1"/>'
        '</sheets></workbook>' % (main, rel),
    "xl/_rels/workbook.xml.rels": '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/worksheet" '
        'Target="worksheets/sheet1.xml"/></Relationships>' % (pkg, rel),
    "xl/worksheets/sheet1.xml": '<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>' % (main, "".join(sheet)),
}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, head + text)
`;

describe("pending tab: enrolment, spreadsheet import, ledger restore", {timeout: 300000}, () => {
  let browser, tmp, gw, cloud, boxes, page;
  const errors = [];

  before(async () => {
    assert.ok(BIN, "NERIN_BIN must point at the built nerin-gateway");
    tmp = mkdtempSync(path.join(os.tmpdir(), "nerin-pending-"));
    mkdirSync(SHOTS, {recursive: true});

    // The cloud hands the restore list over in the envelope of its first heartbeat answer.
    cloud = await spawnWithLines("python3", [path.join(FAKES, "fake_cloud.py"), "--port", "0",
      "--vendor-token", VENDOR_TOKEN, "--max-seconds", "600"], 2);
    const cloudUrl = "http://127.0.0.1:" + cloud.lines[0].trim();
    const scripted = await fetch(cloudUrl + "/__fake/script", {method: "POST", body: JSON.stringify(
      {route: "beat", replies: [{control: {lr: RESTORE}}], default: {}, replace: true})});
    assert.equal(scripted.status, 200, await scripted.text());

    gw = new Gateway(tmp, await freePort(), {
      admin_pass: PASS, token: BOX_TOKEN, mapping_file: path.join(tmp, "mapping.json"), gateway_id: GW_ID,
      vendor_server: cloudUrl, vendor_token: VENDOR_TOKEN, vendor_pubkey: cloud.lines[1].trim(),
      hospital: {adapter: "passthrough", inst_id: "H4401"},
    }, {NERIN_CLOUD_WAIT_DIVISOR: "30", NERIN_CLOCK_SET_DRYRUN: "1"});
    await gw.start();

    boxes = await spawnWithLines("python3", ["-c", BOXES_PY, FAKES, JSON.stringify(Object.entries(BOXES)),
      gw.url + "ingest", BOX_TOKEN], 1);
    await waitFor(async () => {
      const {body} = await gw.api("/api/pending");
      return Object.keys(BOXES).every((d) => body.pending.some((r) => r.devid === d));
    }, "the boxes to be pending");
    await waitFor(async () => (await gw.api("/api/ledger/restore")).body.rev === RESTORE.rev,
      "the restore list from the cloud", 30000);

    browser = await chromium.launch({executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true});
    page = await browser.newPage({viewport: {width: 1366, height: 768}, acceptDownloads: true});
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(gw.url);
    await loginInPage(page, PASS);
    await page.click("#nav-pd");
    await page.locator("#tab-pd").waitFor({state: "visible"});
  });

  after(async () => {
    if (browser) await browser.close();
    if (boxes) {
      boxes.proc.stdin.end();
      await stopChild(boxes.proc);
    }
    if (gw) await gw.stop();
    if (cloud) await stopChild(cloud.proc);
    if (tmp) rmSync(tmp, {recursive: true, force: true});
  });

  const ledgerRow = async (devid) => (await gw.api("/api/ledger")).body.devices.find((d) => d.devid === devid);
  const shoot = async (name) => {
    for (const [w, h] of SIZES) {
      await page.setViewportSize({width: w, height: h});
      await sleep(250);
      await page.screenshot({path: path.join(SHOTS, `${name}-${w}x${h}.png`)});
    }
    await page.setViewportSize({width: 1366, height: 768});
  };
  const counts = async () => Object.fromEntries(await page.locator("#pd-batch .pb-count").evaluateAll(
    (nodes) => nodes.map((n) => [n.querySelector("span").textContent, Number(n.querySelector("b").textContent)])));
  // Holds each enrolment back a little, so that the running state can be looked at.
  const slowEnrolments = () => page.route("**/api/activate", async (r) => {
    await sleep(700);
    await r.continue();
  });

  test("the enrolment form keeps the bed to digits and lets the area code follow the area", async () => {
    await page.locator("#tab-pd tr", {hasText: "box-f1"}).getByRole("button", {name: "激活"}).click();
    const form = page.locator("#pd-act");
    await form.waitFor({state: "visible"});
    const field = (name) => form.locator(`[name=${name}]`);

    await field("bed").pressSequentially("1a2-床3");
    assert.equal(await field("bed").inputValue(), "123");
    await field("bed").pressSequentially("45");
    assert.equal(await field("bed").inputValue(), "1234", "at most four digits");
    await field("bed").fill("");
    await field("bed").pressSequentially("7");

    // No area: 00. A new area brings the next free code; clearing it brings 00 back.
    assert.equal(await field("dept_code").inputValue(), "00");
    await field("dept").pressSequentially("一区");
    assert.equal(await field("dept_code").inputValue(), "01");
    await field("dept").fill("");
    assert.equal(await field("dept_code").inputValue(), "00");
    // A typed code stays (one digit becomes two on leaving the field) until it is cleared.
    await field("dept_code").fill("");
    await field("dept_code").pressSequentially("4x");
    await field("dept").click();
    assert.equal(await field("dept_code").inputValue(), "04");
    await field("dept").pressSequentially("二区");
    assert.equal(await field("dept_code").inputValue(), "04");
    await field("dept_code").fill("");
    await field("dept").fill("一区");
    assert.equal(await field("dept_code").inputValue(), "01");

    await field("equipment_sn").pressSequentially("SN F1-中");
    assert.equal(await field("equipment_sn").inputValue(), "SNF1-");
    await field("dev_type").selectOption("费森尤斯");
    await field("dev_model").fill("4008S");
    await form.locator("button[type=submit]").click();
    await form.waitFor({state: "detached"});
    await page.locator(".notice.ok", {hasText: "已激活 box-f1"}).waitFor();
    await waitFor(async () => !(await page.locator("#tab-pd tr", {hasText: "box-f1"}).count()), "the row to go");

    const row = await ledgerRow("box-f1");
    assert.ok(row && row.activated);
    assert.deepEqual([row.meta.bed, row.meta.dept, row.meta.dept_code, row.meta.equipment_sn, row.meta.dev_type,
                      row.meta.dev_model], ["7", "一区", "01", "SNF1-", "费森尤斯", "4008S"]);
  });

  test("a workbook with a bad row: the preview, the run and the report", async () => {
    const file = path.join(tmp, "装机台账.xlsx");
    execFileSync("python3", ["-c", XLSX_PY, file, JSON.stringify([
      ["装机台账 · 三病区"],
      [],
      ["床位号", "MAC地址", "设备品牌", "透析机型号", "医保编码", "设备序列号", "科室/区域", "备注"],
      [3, colon(BOXES["box-i1"]), "", "4008S_V10", "SN-I1", "S-3", "二区", "靠窗"],
      [4, dash(BOXES["box-i2"]), "东丽", "TQS88", "SN-I2", "", "二区", ""],
      ["5床", BOXES["box-i3"], "费森尤斯", "4008S", "SN-I3", "", "二区", ""],
      [],
    ])]);

    await page.click("#pd-import");
    const batch = page.locator("#pd-batch");
    await batch.locator("input[type=file]").setInputFiles(file);
    await page.screenshot({path: path.join(SHOTS, "pd-import-pick-1366x768.png")});
    await batch.getByRole("button", {name: "上传并预检"}).click();
    await batch.locator(".pb-start").waitFor();
    assert.deepEqual(await counts(), {"认出的行": 3, "可激活": 2, "跳过": 1});
    const preview = await batch.locator(".pb-table tbody tr").allTextContents();
    assert.equal(preview.length, 3);
    assert.match(preview[0], /^4.*费森尤斯 4008S.*box-i1.*可激活/);
    assert.match(preview[1], /^5.*东丽 TQS-88.*box-i2.*可激活/);
    assert.match(preview[2], /^6.*跳过:床号须为 1~4 位纯数字$/);

    // The run: a progress bar that neither the close button nor Escape can take away.
    await slowEnrolments();
    await batch.locator(".pb-start").click();
    await batch.locator(".pb-bar").waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await batch.isVisible(), true);
    assert.equal(await batch.locator(".pb-x").isVisible(), false);
    await page.screenshot({path: path.join(SHOTS, "pd-import-running-1366x768.png")});
    await batch.getByRole("heading", {name: "从 Excel 批量激活 · 结果"}).waitFor({timeout: 20000});
    await page.unroute("**/api/activate");
    assert.deepEqual(await counts(), {"成功": 2, "失败": 0, "跳过": 1});
    assert.match(await batch.locator(".pb-reasons").textContent(), /1 行 床号须为 1~4 位纯数字/);
    await shoot("pd-import-report");

    // The CSV export: byte-order mark, quoted values, CRLF, the result of every row.
    const [download] = await Promise.all([page.waitForEvent("download"),
      batch.getByRole("button", {name: "导出结果(CSV)"}).click()]);
    assert.match(download.suggestedFilename(), /^批量激活结果-\d{14}\.csv$/);
    const csv = readFileSync(await download.path(), "utf8");
    assert.ok(csv.startsWith("\uFEFF\"行号\",\"床位\",\"MAC\",\"品牌\",\"型号\",\"医保编码\",\"序列号\",\"设备号\",\"结果\",\"说明\"\r\n"));
    const lines = csv.slice(1).split("\r\n");
    assert.equal(lines.length, 5, "header, three rows, nothing after the last line end");
    assert.equal(lines[1], `"4","3","${colon(BOXES["box-i1"])}","费森尤斯","4008S","SN-I1","S-3","box-i1","成功",""`);
    assert.equal(lines[3], `"6","5床","${colon(BOXES["box-i3"])}","费森尤斯","4008S","SN-I3","","","跳过","床号须为 1~4 位纯数字"`);

    await batch.getByRole("button", {name: "完成"}).click();
    await batch.waitFor({state: "detached"});
    const [i1, i2, i3] = await Promise.all(["box-i1", "box-i2", "box-i3"].map(ledgerRow));
    assert.deepEqual([i1.meta.bed, i1.meta.dept, i1.meta.dept_code, i1.meta.dev_type, i1.meta.dev_model, i1.meta.serial_no,
                      i1.meta.note, i1.meta.equipment_sn], ["3", "二区", "02", "费森尤斯", "4008S", "S-3", "靠窗", "SN-I1"]);
    assert.deepEqual([i2.meta.bed, i2.meta.dept_code, i2.meta.dev_type, i2.meta.dev_model], ["4", "02", "东丽", "TQS-88"]);
    assert.equal(i3, undefined, "the bad row stays pending");
    assert.ok(await page.locator("#tab-pd tr", {hasText: "box-i3"}).count());
  });

  test("the cloud's ledger list: banner, plan with area hints, restore, report", async () => {
    const banner = page.locator("#lr-banner");
    await banner.waitFor({timeout: 10000});
    const text = await banner.textContent();
    assert.match(text, /旧网关 GW-OLD/);
    assert.match(text, /共 5 台,其中 2 台正在待激活列表里/);
    assert.match(text, /还没有恢复过/);
    await shoot("pd-restore-banner");

    await page.click("#lr-open");
    const batch = page.locator("#pd-batch");
    await batch.locator(".pb-start").waitFor();
    assert.deepEqual(await counts(), {"清单里的设备": 5, "可恢复": 2, "跳过": 3});
    const rows = await batch.locator(".pb-table tbody tr").allTextContents();
    assert.match(rows[0], /box-r1.*可恢复区域号沿用本机已定的 01,不用云端记录的 05$/);
    assert.match(rows[1], /box-r2.*可恢复$/);
    assert.match(rows[2], /跳过:已激活\(本机台账里已经有这台了\)$/);
    assert.match(rows[3], /跳过:云端记录缺 MAC\(旧版前置机攒的缓存\),这台要人工激活$/);
    assert.match(rows[4], /跳过:不在待激活列表\(盒子没上电\/没上报,或这个位置换过盒子\)$/);
    await shoot("pd-restore-preview");

    await slowEnrolments();
    await batch.locator(".pb-start").click();
    await batch.locator(".pb-bar").waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await batch.isVisible(), true);
    await batch.getByRole("heading", {name: "从云端恢复台账 · 结果"}).waitFor({timeout: 20000});
    await page.unroute("**/api/activate");
    assert.deepEqual(await counts(), {"成功": 2, "失败": 0, "跳过": 3});
    await shoot("pd-restore-report");
    await batch.getByRole("button", {name: "完成"}).click();

    const [r1, r2] = await Promise.all(["box-r1", "box-r2"].map(ledgerRow));
    assert.deepEqual([r1.meta.bed, r1.meta.dept, r1.meta.dept_code, r1.meta.machine_no, r1.meta.treat_modes,
                      r1.meta.serial_no, r1.meta.dev_model, r1.meta.equipment_sn],
                     ["21", "一区", "01", "M-21", ["HD", "HDF"], "F-21", "5008", "SN-R1"]);
    assert.deepEqual([r2.meta.dept, r2.meta.dept_code, r2.meta.dev_type], ["三区", "07", "东丽"]);
    const {body} = await gw.api("/api/ledger/restore");
    assert.ok(body.done_at > 0, "the run is recorded");
    // None of the listed boxes waits any more: the banner goes by itself.
    await banner.waitFor({state: "detached", timeout: 10000});
    assert.deepEqual(errors, []);
  });
});

// The plans behind the two batch screens, run on the page's own scripts (joined as the build joins
// them) against hand-made answers of /api/pending and /api/ledger.
describe("pending tab: import and restore plans", () => {
  const web = new URL("../../web/", import.meta.url);
  const script = readdirSync(web).filter((n) => n.endsWith(".js")).sort()
    .map((n) => readFileSync(new URL(n, web), "utf8")).join("\n");
  const ctx = vm.createContext({document: {readyState: "loading", addEventListener() {}}, setTimeout, clearTimeout,
                                console});
  vm.runInContext(script, ctx);
  // Plain copies: values from the other realm do not deepEqual this realm's.
  const run = (code, vars = {}) => {
    Object.assign(ctx, vars);
    return JSON.parse(JSON.stringify(vm.runInContext(code, ctx)));
  };
  const M = (i) => "fca05a0000" + String(i).padStart(2, "0");
  const pendingOf = (ids, codes = {}, extra = {}) => ({
    pending: ids.map((i) => ({devid: "box-" + i, mac: M(i), ip: "10.0.0." + i, ...(extra[i] || {})})),
    dept_codes: codes, medins_prefix: "4401"});
  const ledgerRow = (devid, meta, extra = {}) => ({devid, mac: "", activated: false, meta, ...extra});

  test("import: header under a title, columns by their words, makers and models, area codes", () => {
    const sheets = [
      {name: "说明", rows: [["随便写点什么"], ["MAC", "备注"]]},  // a MAC column alone is no header
      {name: "台账", rows: [
        ["三病区装机表"], [],
        ["序号", "设备 类型", "物理地址", "机型", "床 位", "医保 编码", "区域", "序列号", "备注", "MAC(旧)"],
        ["1", "", M(1), "4008S_V10", "1", "Y1", "甲", "", "n1"],
        ["2", "gambro", M(2), "ak 98", "2", "Y2", "甲"],
        ["3", "", M(3), "TQS88", "3", "Y3", "乙"],
        ["4", "宝莱特", M(4), "X-1", "4", "Y4", "一区"],
        ["  ", ""],
        ["5", "", M(5), "", "5", "Y5", ""],
      ]},
    ];
    const plan = run("piPlan(__s, __p, {devices: []}, false)", {__s: sheets, __p: pendingOf([1, 2, 3, 4, 5], {"一区": "01"})});
    assert.deepEqual(plan.rows.map((r) => [r.n, r.maker, r.model, r.code, r.skip]), [
      [4, "费森尤斯", "4008S", "02", ""],
      [5, "金宝(Gambro)", "AK98", "02", ""],
      [6, "东丽", "TQS-88", "03", ""],
      [7, "宝莱特", "X-1", "01", ""],
      [9, "", "", "00", "缺透析机型号"],
    ]);
    assert.deepEqual(plan.rows[0].body, {devid: "box-1", bed: "1", dev_type: "费森尤斯", dev_model: "4008S", serial_no: "",
      note: "n1", confirm_shared: false, equipment_sn: "Y1", dept: "甲", dept_code: "02"});
    assert.equal("dept" in plan.rows[3].body && plan.rows[3].body.dept_code, "01");
    assert.deepEqual(run("piPlan([{name: 'x', rows: [['MAC', '备注']]}], __p, {}, false)"), {
      error: "没认出表头:表里要有一列表头含「MAC」,并且有「床位」或「型号」列。"});
  });

  test("import: every skip reason, first match wins", () => {
    const head = ["床位号", "MAC地址", "设备品牌", "透析机型号", "医保编码", "科室/区域"];
    const codes = {};
    for (let i = 1; i <= 98; i++) codes["区" + i] = String(i).padStart(2, "0");
    const pending = pendingOf([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13], codes, {13: {ip_shared: true}});
    pending.pending.push({devid: "box-x", mac: M(20)});
    const ledger = {devices: [
      ledgerRow("done-1", {bed: "1", dept: "区1", dept_code: "01", equipment_sn: "SN-D"}, {mac: M(20), activated: true}),
      ledgerRow("old-2", {bed: "02", dept: "区2", dept_code: "02", equipment_sn: "SN-OLD"}),
      ledgerRow("old-3", {bed: "3", dept: "区3", equipment_sn: "4401030001"}),
    ]};
    const rows = [head,
      ["1", "FC:A0:5A", "东丽", "TR-8000", "A", ""],     // 3
      ["1", "", "东丽", "TR-8000", "A", ""],             // 4
      ["1", M(1), "东丽", "TR-8000", "A", "区5"],         // 5 accepted
      ["2", M(1), "东丽", "TR-8000", "B", ""],           // 6
      ["2", M(20), "东丽", "TR-8000", "B", ""],          // 7
      ["2", M(30), "东丽", "TR-8000", "B", ""],          // 8
      ["", M(2), "东丽", "TR-8000", "B", ""],            // 9
      ["12345", M(3), "东丽", "TR-8000", "B", ""],       // 10
      ["2", M(4), "东丽", "TR-8000", "B", "新区"],        // 11: 99 goes to this new area
      ["2", M(5), "东丽", "TR-8000", "B", "又一区"],      // 12
      ["2", M(6), "东丽", "TR-8000", "B", "区2"],         // 13
      ["2", M(7), "东丽", "TR-8000", "SN-OLD", "区2"],    // 14 the old row of this very machine
      ["3", M(8), "东丽", "TR-8000", "C", "区3"],         // 15
      ["1", M(9), "东丽", "TR-8000", "C", "区5"],         // 16
      ["4", M(10), "", "X-9", "C", ""],                 // 17
      ["5", M(11), "东丽", "TR-8000", "S N", ""],         // 18
      ["6", M(12), "东丽", "TR-8000", "SN-D", ""],        // 19
      ["7", M(12).toUpperCase(), "东丽", "TR-8000", "A", ""],  // 20
      ["8", M(13), "东丽", "TR-8000", "E", ""],           // 21
    ];
    const plan = run("piPlan([{name: 's', rows: __r}], __p, __l, false)", {__r: rows, __p: pending, __l: ledger});
    assert.deepEqual(plan.rows.map((r) => r.n + " " + r.skip), [
      "2 MAC 格式不对(应是 12 位十六进制)",
      "3 缺 MAC",
      "4 ",
      "5 表内重复 MAC(第 4 行已处理)",
      "6 已激活(台账里已有这台)",
      "7 不在待激活列表(盒子没上报/没上电,或 MAC 填错)",
      "8 缺床位号",
      "9 床号须为 1~4 位纯数字",
      "10 ",
      "11 区域号已用满(01~99),分配不出新区域号",
      "12 区域「区2」内该床号已被台账设备占用(old-2)",
      "13 ",
      "14 区域「区3」内该床号已被台账设备占用(old-3)",
      "15 表内区域「区5」内重复床号(第 4 行已用)",
      "16 型号「X-9」认不出品牌(表里加一列「设备品牌」即可)",
      "17 医保编码含空格/中文或超过 100 位",
      "18 医保编码已被台账设备占用(done-1)",
      "19 表内重复 MAC(第 18 行已处理)",
      "20 ⚠ 与其它盒子共用源 IP,需人工核对(勾「一并激活」可放行)",
    ]);
    // The tick box lets a contested box through and says so in its request.
    const shared = run("piPlan([{name: 's', rows: __r}], __p, __l, true).rows.at(-1)");
    assert.deepEqual([shared.skip, shared.body.confirm_shared], ["", true]);
  });

  test("restore: this gateway's area codes win, new areas keep a free code of their own", () => {
    const item = (i, extra = {}) => ({key: M(i).toUpperCase().match(/../g).join(":"), bed: String(i), dept: "二楼A",
      dept_code: "02", sn: "SN-" + i, dev_type: "费森尤斯", dev_model: "4008S", ...extra});
    const rows = run("lrPlan(__i, __p, {devices: []})", {__p: pendingOf([1, 2, 3, 4], {"二楼A": "01", "旧区": "02"}),
      __i: [item(1, {machine_no: "M1", treat_modes: ["HD", 5]}), item(2, {dept: "三楼"}), item(3, {dept: "四楼", dept_code: "07"}),
            item(4, {dept: "", dept_code: "05"})]});
    assert.deepEqual(rows.map((r) => [r.devid, r.code, r.hint, r.skip]), [
      ["box-1", "01", "区域号沿用本机已定的 01,不用云端记录的 02", ""],
      ["box-2", "03", "恢复时使用未占用区域号 03,不用云端记录的 02", ""],
      ["box-3", "07", "", ""],
      ["box-4", "00", "", ""],
    ]);
    assert.deepEqual(rows[0].body, {devid: "box-1", bed: "1", dev_type: "费森尤斯", dev_model: "4008S", serial_no: "",
      note: "", confirm_shared: false, equipment_sn: "SN-1", machine_no: "M1", treat_modes: ["HD"], dept: "二楼A",
      dept_code: "01"});
    assert.equal("dept" in rows[3].body, false);

    // Codes go only to items that can be restored, and run out.
    const codes = {};
    for (let i = 1; i <= 98; i++) codes["区" + i] = String(i).padStart(2, "0");
    const out = run("lrPlan(__i, __p, {devices: []})", {__p: pendingOf([1, 2, 3], codes),
      __i: [item(1, {dept: "甲", sn: ""}), item(2, {dept: "乙"}), item(3, {dept: "丙"})]});
    assert.deepEqual(out.map((r) => [r.code, r.skip]), [
      ["", "云端记录缺医保SN,这台要人工激活时补填"], ["99", ""], ["", "区域号已用满，请先核对本机区域设置"]]);
  });

  test("restore: every skip reason, in order; the banner", () => {
    const item = (i, extra = {}) => ({key: M(i), bed: String(i), dept: "二楼A", sn: "SN-" + i, dev_type: "东丽",
      dev_model: "TR-8000", ...extra});
    const pending = pendingOf([1, 2, 3, 4, 5, 6, 7, 8, 9, 12], {"二楼A": "01"}, {7: {ip_shared: true}});
    const ledger = {devices: [
      ledgerRow("old-1", {dept: "二楼A", dept_code: "01", bed: "09", equipment_sn: "SN-X"}),
      ledgerRow("box-10", {dept: "二楼A", dept_code: "01", bed: "30"}, {mac: M(10), activated: true}),
      ledgerRow("old-8", {dept: "二楼A", dept_code: "01", bed: "8", equipment_sn: "SN-8"}),
    ]};
    const items = [{bed: "1", sn: "S"}, item(1), item(1, {bed: "2"}), item(10), item(11), item(2, {bed: ""}),
      item(3, {bed: "12345"}), item(4, {sn: ""}), item(5, {sn: "SN 5"}), item(6, {sn: "SN-" + "9".repeat(98)}), item(7),
      item(8, {dev_model: ""}), item(9), item(12, {bed: "01"}), item(8)];
    const rows = run("lrPlan(__i, __p, __l)", {__i: items, __p: pending, __l: ledger});
    assert.deepEqual(rows.map((r) => r.skip), [
      "云端记录缺 MAC(旧版前置机攒的缓存),这台要人工激活",
      "",
      "云端清单内重复 MAC(第 2 条已处理)",
      "已激活(本机台账里已经有这台了)",
      "不在待激活列表(盒子没上电/没上报,或这个位置换过盒子)",
      "云端记录缺床位号",
      "云端记录的床号不是 1~4 位数字",
      "云端记录缺医保SN,这台要人工激活时补填",
      "云端记录的医保SN 含空格/中文或超过 100 位",
      "云端记录的医保SN 含空格/中文或超过 100 位",
      "⚠ 与其它盒子共用源 IP,需人工核对后单台激活",
      "云端记录缺品牌/型号(旧版前置机的缓存不含这两项),这台要人工激活",
      "区域「二楼A」内该床号已被台账设备占用(old-1)",
      "云端清单内区域「二楼A」内重复床号(第 2 条已用)",
      "云端清单内重复 MAC(第 12 条已处理)",
    ]);
    assert.deepEqual(run("pbGroupReasons(__r)", {__r: rows}).slice(0, 3), [
      ["云端清单内重复 MAC(第 … 条已处理)", 2], ["云端记录的医保SN 含空格/中文或超过 100 位", 2],
      ["云端记录缺 MAC(旧版前置机攒的缓存),这台要人工激活", 1]]);

    const list = {rev: 3, src_gw: "GW-OLD", at: 1765000000, done_at: 0, items: [item(1), item(10), {bed: "3"}]};
    assert.deepEqual(run("lrBanner(__list, __p)", {__list: list}), {listed: 3, pending: 1, srcGw: "GW-OLD", at: 1765000000,
                                                                    doneAt: 0});
    assert.equal(run("lrBanner(__list, {pending: []})"), null);
    assert.equal(run("lrBanner({rev: 0, items: null}, __p)"), null);
  });

  test("the run: one enrolment at a time, a refusal fails its row only, a lost session stops it", async () => {
    ctx.__rows = [{n: 1, body: {devid: "a"}, skip: ""}, {n: 2, skip: "x"}, {n: 3, body: {devid: "b"}, skip: ""},
                  {n: 4, body: {devid: "c"}, skip: ""}, {n: 5, body: {devid: "d"}, skip: ""}];
    const calls = [];
    let inFlight = 0;
    ctx.__send = async (body) => {
      assert.equal(inFlight++, 0, "never two at once");
      calls.push(body.devid);
      await sleep(5);
      inFlight--;
      if (body.devid === "b") return {status: 200, body: {ok: false, msg: "该设备已激活过,勿重复激活"}};
      if (body.devid === "c") return {status: 403, body: {ok: false, msg: "未登录或会话已过期,请先登录"}};
      return {status: 200, body: {ok: true, medins_sn: "S"}};
    };
    const stopped = await vm.runInContext("pbRun(__rows, null, __send)", ctx);
    assert.equal(stopped, "login");
    assert.deepEqual(calls, ["a", "b", "c"]);
    assert.deepEqual(run("__rows.map((r) => [r.n, pbResult(r), pbNote(r)])"), [
      [1, "成功", ""], [2, "跳过", "x"], [3, "失败", "该设备已激活过,勿重复激活"],
      [4, "未执行", "未登录或会话已过期,请先登录"], [5, "未执行", "登录已失效,没有执行"]]);
    assert.equal(run("pbCsv(__rows.slice(0, 1))"),
                 "\uFEFF\"行号\",\"床位\",\"MAC\",\"品牌\",\"型号\",\"医保编码\",\"序列号\",\"设备号\",\"结果\",\"说明\"\r\n" +
                 "\"1\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"成功\",\"\"\r\n");
  });
});
