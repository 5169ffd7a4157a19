// 我的设备: the enrolled boxes as cards or a list, with search, filters and sorting, and per box
// its state and the actions edit, box operations, collector setup, replay, history, hardware,
// finalise number and unbind (the box tools live in 21_dv_ops.js).
// Sort, filter and view changes redraw from the last list; only the refresh asks the gateway.

const dvState = {
  devices: [],        // last /api/devices rows
  loaded: false,
  view: "cards",      // "cards" or "list"
  q: "",
  online: "",         // "", "on", "off"
  dept: "",           // "" all, "\u0000" no area, else the area name
  sort: "devid",
  frame: null,        // persistent toolbar + list + detail, kept across refreshes
  detailGen: 0,
  clockAsked: {},     // devid -> true once its box was asked for its clock (once per page life)
  boxClock: {},       // devid -> {at: box clock (Unix s), asked: browser time of the answer}
  shown: 0,           // how many of the matching boxes are drawn; more as the list scrolls
  more: null,         // the IntersectionObserver watching the list's end
};

// Boxes drawn at a time: a screenful and then some. A ward of several hundred boxes draws the
// rest as the operator scrolls, so switching to the tab and the 5-second refresh stay quick.
const DV_PAGE = 120;

const DV_SORTS = [["devid", "设备ID"], ["bed", "床号"], ["dept", "区域"], ["last", "最近上报"], ["online", "在线优先"]];
const DV_NO_DEPT = "\u0000";

// ---- pure helpers --------------------------------------------------------------------------

function dvStr(v) {
  return typeof v === "string" ? v.trim() : v === undefined || v === null ? "" : String(v).trim();
}

// The state words of one row.
function dvStateOf(d) {
  return {
    online: d.online ? "在线" : "离线",
    machine: d.machine === "on" ? "开机" : d.machine === "off" ? "关机" : "未知",
    data: d.data === "reporting" ? "上报中" : d.data === "standby" ? "待机" : "无数据",
  };
}

// Every space-separated term of q occurs in one of the row's texts (case-insensitive).
function dvMatches(d, q) {
  const terms = dvStr(q).toLowerCase().split(/\s+/).filter((t) => t);
  if (!terms.length) return true;
  const hay = [d.devid, d.bed, d.dept, d.dept_code, d.equipment_sn, d.mac, macText(d.mac), d.ip, d.dev_type, d.dev_model,
               d.machine_no, d.note]
    .map((x) => dvStr(x).toLowerCase()).join(" ");
  return terms.every((t) => hay.includes(t));
}

function dvBedNum(d) {
  const b = dvStr(d.bed);
  return /^[0-9]+$/.test(b) ? parseInt(b, 10) : Infinity;
}

// Rows as the view shows them: filtered, then sorted (ties by device id).
function dvRows(devices, v) {
  const rows = devices.filter((d) =>
    (v.online === "" || (v.online === "on") === !!d.online) &&
    (v.dept === "" || (v.dept === DV_NO_DEPT ? dvStr(d.dept) === "" : dvStr(d.dept) === v.dept)) &&
    dvMatches(d, v.q));
  const byId = (a, b) => (dvStr(a.devid) < dvStr(b.devid) ? -1 : dvStr(a.devid) > dvStr(b.devid) ? 1 : 0);
  const cmp = {
    devid: byId,
    bed: (a, b) => dvBedNum(a) - dvBedNum(b) || byId(a, b),
    dept: (a, b) => dvStr(a.dept).localeCompare(dvStr(b.dept), "zh") || dvBedNum(a) - dvBedNum(b) || byId(a, b),
    last: (a, b) => num(b.last_report) - num(a.last_report) || byId(a, b),
    online: (a, b) => (b.online ? 1 : 0) - (a.online ? 1 : 0) || byId(a, b),
  }[v.sort] || byId;
  return rows.slice().sort(cmp);
}

// Number and area code may change only while the number is provisional and not cloud-managed.
function dvEditable(meta) {
  return !!(meta && meta.sn_draft && !meta.equipment_sn_managed);
}

const DV_INPUT_KEYS = ["machine_no", "dept", "dept_code", "bed", "note", "ip", "equipment_id", "equipment_sn",
                       "dev_type", "dev_model", "serial_no", "treat_modes", "inst_id", "inst_name", "time_source"];

// The edit request: the stored row's fields, overridden by the form's; the number only when it
// may be changed (a read-only number is not sent).
function dvEditBody(devid, meta, form, editable) {
  const body = {devid: devid};
  for (const k of DV_INPUT_KEYS) {
    if (meta && meta[k] !== undefined && meta[k] !== null) body[k] = meta[k];
  }
  for (const k of Object.keys(form)) body[k] = form[k];
  if (!Array.isArray(body.treat_modes)) body.treat_modes = [];
  if (!editable) delete body.equipment_sn;
  return body;
}

// ---- the tab -------------------------------------------------------------------------------

function dvNow() {
  return Date.now() / 1000 + (page.clockOffset === null ? 0 : page.clockOffset);
}

// The ledger's machine number and note, which the device list does not carry, joined into its
// rows by device id. A ledger that cannot be read leaves the rows as they are.
function dvJoinLedger(devices, ledgerRows) {
  const meta = {};
  for (const r of Array.isArray(ledgerRows) ? ledgerRows : []) {
    if (r && typeof r === "object" && r.meta && typeof r.meta === "object") meta[dvStr(r.devid)] = r.meta;
  }
  for (const d of devices) {
    const m = Object.prototype.hasOwnProperty.call(meta, dvStr(d.devid)) ? meta[dvStr(d.devid)] : null;
    d.machine_no = m ? dvStr(m.machine_no) : "";
    d.note = m ? dvStr(m.note) : "";
  }
  return devices;
}

async function renderDevices(sec, isCurrent) {
  const [res, led] = await Promise.all([api("/api/devices"), api("/api/ledger")]);
  if (!isCurrent()) return;
  if (res.status !== 200 || !res.body.ok) {
    dvState.frame = null;
    replaceKids(sec, el("div", {className: "banner bad", text: failText(res, "读取设备列表失败")}));
    return;
  }
  const devices = Array.isArray(res.body.devices) ? res.body.devices.filter((d) => d && typeof d === "object") : [];
  dvState.devices = dvJoinLedger(devices, led.status === 200 && led.body.ok ? led.body.devices : []);
  dvState.loaded = true;
  setBadge("dv", dvState.devices.length, false);
  dvDraw(sec);
  dvAskClocks(sec);
}

// An online box that has never reported a time stamp is asked once for its own clock, so the
// card can show what time the box keeps.
function dvAskClocks(sec) {
  for (const d of dvState.devices) {
    const devid = dvStr(d.devid);
    if (!devid || !d.online || dvStr(d.ts) || dvStr(d.bts) || dvState.clockAsked[devid]) continue;
    dvState.clockAsked[devid] = true;
    api("/api/box/op", {devid: devid, op: "probe"}).then((res) => {
      const at = res.status === 200 && res.body.ok ? dvBoxClockOf(res.body.body) : 0;
      if (!at) return;
      dvState.boxClock[devid] = {at: at, asked: Date.now() / 1000};
      if (page.tab === "dv" && dvState.frame && dvState.frame.root.parentNode === sec) dvDraw(sec);
    }, () => {});
  }
}

// The clock in a probe answer: a plausible Unix time in seconds (or milliseconds) under `time`
// or `now`; 0 when there is none.
function dvBoxClockOf(text) {
  let doc;
  try {
    doc = JSON.parse(typeof text === "string" ? text : "");
  } catch (e) {
    return 0;
  }
  if (!doc || typeof doc !== "object") return 0;
  for (const k of ["time", "now"]) {
    let v = doc[k];
    if (typeof v !== "number" || !isFinite(v) || v <= 0) continue;
    if (v > 1e12) v = v / 1000;
    if (v > 946684800 && v < 4102444800) return Math.floor(v);
  }
  return 0;
}

function dvSelect(value, options, onchange) {
  const s = el("select", null, options.map(([v, t]) => el("option", {value: v}, t)));
  s.value = value;
  s.addEventListener("change", () => onchange(s.value));
  return s;
}

// The toolbar, list and detail area are built once per section so that the search field keeps
// its focus and text across refreshes; the list and the area choices are redrawn.
function dvFrame(sec) {
  if (dvState.frame && dvState.frame.root.parentNode === sec) return dvState.frame;
  const redraw = () => {
    dvState.shown = DV_PAGE;
    dvDraw(sec);
  };
  const search = el("input", {type: "search", value: dvState.q, placeholder: "搜索设备ID/床号/区域/医保SN/MAC/IP"});
  search.addEventListener("input", () => { dvState.q = search.value; redraw(); });
  const deptSel = el("select");
  deptSel.addEventListener("change", () => { dvState.dept = deptSel.value; redraw(); });
  const viewBtn = el("button", {type: "button", className: "plain"});
  viewBtn.addEventListener("click", () => { dvState.view = dvState.view === "cards" ? "list" : "cards"; redraw(); });
  const count = el("span", {className: "muted"});
  const toolbar = el("div", {className: "dv-bar"}, search,
    dvSelect(dvState.online, [["", "全部状态"], ["on", "在线"], ["off", "离线"]], (v) => { dvState.online = v; redraw(); }),
    deptSel,
    el("label", null, "排序 ", dvSelect(dvState.sort, DV_SORTS, (v) => { dvState.sort = v; redraw(); })),
    viewBtn, count);
  const list = el("div");
  const detail = el("div");
  const root = el("div", null, toolbar, detail, list);
  replaceKids(sec, root);
  dvState.frame = {root, list, detail, deptSel, viewBtn, count};
  return dvState.frame;
}

function dvDraw(sec) {
  const f = dvFrame(sec);
  const depts = [...new Set(dvState.devices.map((d) => dvStr(d.dept)).filter((x) => x))].sort((a, b) => a.localeCompare(b, "zh"));
  if (dvState.dept && dvState.dept !== DV_NO_DEPT && !depts.includes(dvState.dept)) depts.push(dvState.dept);
  replaceKids(f.deptSel, [el("option", {value: ""}, "全部区域"), depts.map((d) => el("option", {value: d}, d)),
                          el("option", {value: DV_NO_DEPT}, "未填区域")]);
  f.deptSel.value = dvState.dept;
  f.viewBtn.textContent = dvState.view === "cards" ? "列表视图" : "卡片视图";
  const rows = dvRows(dvState.devices, dvState);
  const online = dvState.devices.filter((d) => d.online).length;
  f.count.textContent = "共 " + dvState.devices.length + " 台,在线 " + online + " 台,显示 " + rows.length + " 台";
  if (!dvState.devices.length) {
    replaceKids(f.list, el("div", {className: "card muted", text: "还没有已激活的设备。请到「待激活设备」激活。"}));
    return;
  }
  if (!rows.length) {
    replaceKids(f.list, el("div", {className: "card muted", text: "没有符合条件的设备"}));
    return;
  }
  const now = dvNow();
  const shown = rows.slice(0, Math.max(dvState.shown, DV_PAGE));
  const rest = rows.length - shown.length;
  const more = rest > 0 ? el("div", {className: "dv-more"},
    el("button", {type: "button", className: "plain", onclick: () => dvDrawMore(sec)}, "再显示 " + Math.min(rest, DV_PAGE) + " 台(还有 " + rest + " 台)")) : null;
  replaceKids(f.list, [dvState.view === "cards" ? el("div", {className: "dv-cards"}, shown.map((d) => dvCard(d, now)))
                                                : dvTable(shown, now), more]);
  if (dvState.more) dvState.more.disconnect();
  dvState.more = null;
  if (more && typeof IntersectionObserver === "function") {
    dvState.more = new IntersectionObserver((seen) => {
      if (seen.some((e) => e.isIntersecting)) dvDrawMore(sec);
    }, {rootMargin: "400px"});
    dvState.more.observe(more);
  }
}

function dvDrawMore(sec) {
  dvState.shown = Math.max(dvState.shown, DV_PAGE) + DV_PAGE;
  dvDraw(sec);
}

function dvSnTag(d) {
  if (d.equipment_sn_managed) return el("span", {className: "dv-tag", title: "由厂家云端管理"}, "云端管理");
  if (d.sn_draft) return el("span", {className: "dv-tag warn", title: "临时号,可修改;定版后不可再改"}, "临时号");
  return el("span", {className: "dv-tag ok"}, "已定版");
}

function dvStateTags(d) {
  const s = dvStateOf(d);
  return [
    el("span", {className: "dv-tag " + (d.online ? "ok" : "off")}, s.online),
    el("span", {className: "dv-tag" + (d.machine === "on" ? " ok" : "")}, s.machine),
    el("span", {className: "dv-tag" + (d.data === "reporting" ? " ok" : d.data === "standby" ? " warn" : "")}, s.data),
    d.ip_shared ? el("span", {className: "pd-risk", title: "这台盒子的 IP 有多台盒子在用"}, "⚠ 共用IP") : null,
  ];
}

function dvLastReport(d, now) {
  const at = num(d.last_report);
  const rep = dvStr(d.rep_time);
  return el("span", {title: at ? fmtTime(at) + (rep ? ",报告时间 " + rep : "") : "没有收到过数据"},
            at ? fmtAgo(at, now) : "从未上报");
}

function dvActions(d) {
  const devid = dvStr(d.devid);
  return el("div", {className: "dv-acts"},
    el("button", {type: "button", className: "plain", onclick: () => dvOpenEdit(devid)}, "编辑"),
    el("button", {type: "button", className: "plain", onclick: () => dvShowOps(devid)}, "盒子操作"),
    el("button", {type: "button", className: "plain", onclick: () => dvOpenCollector(devid)}, "配采集"),
    el("button", {type: "button", className: "plain", onclick: () => dvOpenReplay(devid)}, "重推"),
    el("button", {type: "button", className: "plain", onclick: () => dvShowHistory(devid)}, "历史"),
    el("button", {type: "button", className: "plain", onclick: () => dvShowHw(devid)}, "硬件"),
    d.sn_draft && !d.equipment_sn_managed
      ? el("button", {type: "button", className: "plain", onclick: () => dvPublish(devid, dvStr(d.equipment_sn))}, "定版")
      : null,
    el("button", {type: "button", className: "plain danger", onclick: () => dvUnbind(devid)}, "解绑"));
}

function dvPlace(d) {
  const bed = dvStr(d.bed);
  const dept = dvStr(d.dept);
  return (dept || "未填区域") + (dvStr(d.dept_code) ? "(" + dvStr(d.dept_code) + ")" : "") + (bed ? " · " + bed + " 床" : "");
}

// Machine number and note from the ledger, one line; null when both are empty.
function dvLedgerLine(d) {
  const parts = [];
  if (dvStr(d.machine_no)) parts.push("机器编号 " + dvStr(d.machine_no));
  if (dvStr(d.note)) parts.push("备注 " + dvStr(d.note));
  return parts.length ? el("div", {className: "dv-note", text: parts.join(" · ")}) : null;
}

// The clock the box keeps, as it answered when asked (moved on by the time since).
function dvClockLine(d) {
  const c = dvState.boxClock[dvStr(d.devid)];
  if (!c) return null;
  return el("div", {className: "muted", title: "盒子还没上报过带时间的数据,这是向盒子查询到的时钟"},
            "盒子时钟 " + fmtTime(Math.floor(c.at + Date.now() / 1000 - c.asked)));
}

function dvCard(d, now) {
  const model = [dvStr(d.dev_type), dvStr(d.dev_model)].filter((x) => x).join(" ");
  return el("div", {className: "card dv-card" + (d.online ? "" : " dv-off")},
    el("div", {className: "dv-head"}, el("b", {text: dvPlace(d)}), dvSnTag(d)),
    el("div", {className: "dv-id", text: dvStr(d.devid)}),
    el("div", null, dvStateTags(d)),
    el("div", {className: "muted"}, "最近上报:", dvLastReport(d, now)),
    dvClockLine(d),
    el("div", {className: "muted", text: "医保SN " + (dvStr(d.equipment_sn) || "—")}),
    el("div", {className: "muted", text: (model || "机型未填") + " · IP " + (dvStr(d.ip) || "—") + " · MAC " + (macText(d.mac) || "—")}),
    dvLedgerLine(d),
    dvActions(d));
}

function dvTable(rows, now) {
  const body = el("tbody");
  for (const d of rows) {
    body.appendChild(el("tr", d.online ? null : {className: "dv-off"},
      el("td", null, el("div", {className: "dv-id", text: dvStr(d.devid)}), dvLedgerLine(d)),
      el("td", {text: dvPlace(d)}),
      el("td", null, dvStr(d.equipment_sn) || "—", " ", dvSnTag(d)),
      el("td", null, dvStateTags(d)),
      el("td", {className: "dv-nowrap"}, dvLastReport(d, now)),
      el("td", {className: "dv-nowrap", text: dvStr(d.ip) || "—"}),
      el("td", {className: "dv-nowrap", text: macText(d.mac) || "—"}),
      el("td", null, dvActions(d))));
  }
  return el("div", {className: "card"}, el("table", {className: "grid"},
    el("thead", null, el("tr", null,
      ["设备ID", "区域/床号", "医保SN", "状态", "最近上报", "IP", "MAC", ""].map((t) => el("th", {text: t})))),
    body));
}

// ---- history and hardware: shown above the list until closed --------------------------------

function dvDetail(title, kids) {
  const f = dvState.frame;
  if (!f) return;
  const close = el("button", {type: "button", className: "plain", onclick: () => { dvState.detailGen++; replaceKids(f.detail, []); }}, "关闭");
  replaceKids(f.detail, el("div", {className: "card dv-detail"},
    el("div", {className: "dv-head"}, el("h3", {text: title}), close), kids));
}

function dvTypesText(t) {
  if (t === undefined || t === null || t === "") return "";
  return typeof t === "object" ? JSON.stringify(t) : String(t);
}

// Bars of new readings per batch, oldest left; a batch of only duplicates shows as a grey tick.
function dvRepChart(reps, now) {
  const w = 400, h = 80, n = 20;
  const svg = svgEl("svg", {viewBox: "0 0 " + w + " " + (h + 14), width: "100%", height: h + 14, role: "img"});
  const max = Math.max(1, ...reps.map((r) => num(r.n)));
  const bw = w / n;
  reps.slice(0, n).reverse().forEach((r, i) => {
    const bh = Math.max(2, Math.round((num(r.n) / max) * h));
    const bar = svgEl("rect", {x: i * bw + 1, y: h - bh, width: bw - 2, height: bh, fill: num(r.n) > 0 ? "#1d6fa5" : "#c3cbd3"});
    bar.appendChild(svgEl("title", {}, fmtTime(num(r.at)) + ":新数据 " + num(r.n) + " 条,重复 " + num(r.dup) + " 条"));
    svg.appendChild(bar);
  });
  svg.appendChild(svgEl("text", {x: 0, y: h + 12, "font-size": 10, fill: "#6b7785"}, "最早"));
  svg.appendChild(svgEl("text", {x: w, y: h + 12, "font-size": 10, fill: "#6b7785", "text-anchor": "end"}, fmtAgo(num((reps[0] || {}).at), now)));
  return svg;
}

async function dvShowHistory(devid) {
  const gen = ++dvState.detailGen;
  dvDetail("上报历史 " + devid, el("p", {className: "muted", text: "读取中…"}));
  let res;
  try {
    res = await api("/api/box/history?devid=" + encodeURIComponent(devid));
  } catch (e) {
    handleError(e);
    return;
  }
  if (gen !== dvState.detailGen) return;
  if (res.status !== 200 || !res.body.ok) {
    dvDetail("上报历史 " + devid, el("p", {className: "err-text", text: failText(res, "读取历史失败")}));
    return;
  }
  const b = res.body;
  const now = dvNow();
  const reps = Array.isArray(b.reports) ? b.reports.filter((r) => r && typeof r === "object") : [];
  const hbs = Array.isArray(b.heartbeats) ? b.heartbeats.filter((r) => r && typeof r === "object") : [];
  const plat = Array.isArray(b.platform) ? b.platform.filter((r) => r && typeof r === "object") : [];
  const table = (head, rows) => el("table", {className: "grid"},
    el("thead", null, el("tr", null, head.map((t) => el("th", {text: t})))),
    el("tbody", null, rows.map((cells) => el("tr", null, cells.map((c) => el("td", {text: c}))))));
  dvDetail("上报历史 " + devid, [
    el("h4", {text: "最近 " + reps.length + " 批数据"}),
    reps.length ? [dvRepChart(reps, now),
                   table(["收到时间", "新数据", "重复", "机器时间", "类型"],
                         reps.map((r) => [fmtTime(num(r.at)), String(num(r.n)), String(num(r.dup)), dvStr(r.ts) || "—", dvTypesText(r.types)]))]
                : el("p", {className: "muted", text: "没有收到过数据"}),
    el("h4", {text: "最近心跳"}),
    hbs.length ? table(["时间", "IP", "版本", "运行", "开机时长"],
                       hbs.map((h) => [fmtTime(num(h.at)), dvStr(h.ip), dvStr(h.ver), dvStr(h.run), dvStr(h.up)]))
               : el("p", {className: "muted", text: "没有心跳记录"}),
    el("h4", {text: "最近转发到平台"}),
    plat.length ? table(["时间", "类型", "结果"],
                        plat.map((p) => [fmtTime(num(p.at)), dvStr(p.kind), p.ok ? "成功" : "失败" + (num(p.http) ? " HTTP " + num(p.http) : "")]))
                : el("p", {className: "muted", text: "没有转发记录"}),
  ]);
}

async function dvShowHw(devid) {
  const gen = ++dvState.detailGen;
  dvDetail("硬件信息 " + devid, el("p", {className: "muted", text: "读取中…"}));
  let res;
  try {
    res = await api("/api/box/hw?devid=" + encodeURIComponent(devid));
  } catch (e) {
    handleError(e);
    return;
  }
  if (gen !== dvState.detailGen) return;
  if (res.status !== 200 || !res.body.ok) {
    dvDetail("硬件信息 " + devid, el("p", {className: "err-text", text: failText(res, "读取硬件信息失败")}));
    return;
  }
  const hw = res.body.hw;
  dvDetail("硬件信息 " + devid, hw === null || hw === undefined
    ? el("p", {className: "muted", text: "盒子还没有上报过硬件信息"})
    : [el("p", {className: "muted", text: "上报时间 " + fmtTime(num(res.body.at))}),
       el("pre", {className: "dv-pre", text: JSON.stringify(hw, null, 2)})]);
}

// ---- writes --------------------------------------------------------------------------------

async function dvPublish(devid, sn) {
  if (!mayWrite()) return;
  if (!window.confirm("定版后设备医保SN 不能再修改。确定把 " + devid + " 的医保SN " + (sn || "") + " 定版吗?")) return;
  const res = await writeCall("/api/device/publish", {devid: devid}, "定版失败");
  if (!res || !res.body.ok) return;
  notice("已定版 " + devid + ",设备医保SN " + dvStr(res.body.equipment_sn), "ok");
  refreshTab();
}

async function dvUnbind(devid) {
  if (!mayWrite()) return;
  if (!window.confirm("确定解绑 " + devid + " 吗?它的台账记录会删除,盒子若还在上报会回到「待激活设备」。")) return;
  const res = await writeCall("/api/mapping/delete", {devid: devid}, "解绑失败");
  if (!res || !res.body.ok) return;
  notice("已解绑 " + devid, "ok");
  refreshBadges();
  refreshTab();
}

function dvCloseEdit() {
  const old = byId("dv-edit");
  if (old && old.parentNode) old.parentNode.removeChild(old);
}

// The edit form reads the stored row from the ledger, so fields the device list does not carry
// (machine number, treatment modes, note …) are sent back unchanged.
async function dvOpenEdit(devid) {
  if (!mayWrite()) return;
  let res;
  try {
    res = await api("/api/ledger");
  } catch (e) {
    handleError(e);
    return;
  }
  if (res.status !== 200 || !res.body.ok) {
    notice(failText(res, "读取台账失败"), "err");
    return;
  }
  const b = res.body;
  const row = (Array.isArray(b.devices) ? b.devices : []).find((d) => d && dvStr(d.devid) === devid);
  if (!row) {
    notice("该设备不在台账中", "err");
    return;
  }
  const meta = row.meta && typeof row.meta === "object" ? row.meta : {};
  const codes = b.dept_codes && typeof b.dept_codes === "object" ? b.dept_codes : {};
  const next = pdStr(b.next_dept_code);
  const editable = dvEditable(meta);
  dvCloseEdit();
  const seq = ++pdState.formSeq;

  const bed = el("input", {type: "text", value: pdDigits(meta.bed, 4), inputmode: "numeric", maxlength: 4, name: "bed"});
  pdRule(bed, (v) => pdDigits(v, 4));
  const machine = el("input", {type: "text", value: pdStr(meta.machine_no), maxlength: 64, name: "machine_no"});
  const dept = el("input", {type: "text", value: pdStr(meta.dept), list: "dv-depts-" + seq, name: "dept"});
  const code = el("input", {type: "text", value: lgDeptCode(meta, pdStr(b.medins_prefix)), inputmode: "numeric",
                            maxlength: 2, name: "dept_code"});
  const sn = el("input", {type: "text", value: pdStr(meta.equipment_sn), maxlength: 100, name: "equipment_sn"});
  if (editable) {
    let codeTyped = false;
    pdRule(code, (v) => pdDigits(v, 2));
    code.addEventListener("input", () => { codeTyped = code.value !== ""; });
    code.addEventListener("blur", () => { code.value = pdPadCode(code.value); });
    dept.addEventListener("input", () => {
      if (!codeTyped) code.value = pdFollowCode(dept.value, codes, next);
    });
    pdRule(sn, (v) => pdAscii(v, 100));
  } else {
    code.readOnly = true;
    sn.readOnly = true;
  }
  const lockHint = editable ? null : meta.equipment_sn_managed ? "由厂家云端管理,不能修改" : "已定版,不能修改";

  const makerNow = pdStr(meta.dev_type).trim();
  const maker = el("select", {name: "dev_type"}, el("option", {value: ""}, "未选择"),
                   MAKER_MODELS.map(([name]) => el("option", {value: name}, name)));
  if (makerNow && !MAKER_MODELS.some(([name]) => name === makerNow)) maker.appendChild(el("option", {value: makerNow}, makerNow));
  maker.value = makerNow;
  const modelList = pdDatalist("dv-models-" + seq, pdMakerModels(makerNow));
  const model = el("input", {type: "text", value: pdStr(meta.dev_model), list: "dv-models-" + seq, name: "dev_model",
                             placeholder: "可选或自填"});
  maker.addEventListener("change", () => {
    replaceKids(modelList, pdMakerModels(maker.value).map((v) => el("option", {value: v})));
  });
  const defLabel = (PD_TIME_SOURCES.find(([v]) => v === pdStr(b.time_default)) || [null, ""])[1];
  const timeSrc = el("select", {name: "time_source"},
    el("option", {value: ""}, "跟随网关默认" + (defLabel ? "(当前:" + defLabel + ")" : "")),
    PD_TIME_SOURCES.map(([v, t]) => el("option", {value: v}, t)));
  timeSrc.value = PD_TIME_SOURCES.some(([v]) => v === meta.time_source) ? meta.time_source : "";
  const note = el("input", {type: "text", value: pdStr(meta.note), name: "note"});
  const had = Array.isArray(meta.treat_modes) ? meta.treat_modes.map(pdStr) : [];
  const modes = PD_TREAT_MODES.map((m) => {
    const box = el("input", {type: "checkbox", value: m});
    box.checked = had.includes(m);
    return box;
  });

  const err = el("div", {className: "err-text"});
  const submit = el("button", {type: "submit"}, "保存");
  const form = el("form", {className: "pd-form", autocomplete: "off"},
    el("h2", {text: "编辑设备 " + devid}),
    el("div", {className: "pd-grid"},
      pdField("床号", bed, "1~4 位数字"),
      pdField("机器编号", machine),
      pdField("区域", dept, "留空表示不分区域"),
      pdField("区域号", code, lockHint || "2 位数字,随区域自动带出"),
      pdField("设备医保SN", sn, lockHint || "院方给的编号,最多 100 位"),
      pdField("厂家", maker),
      pdField("型号", model),
      pdField("时间来源", timeSrc),
      pdField("备注", note)),
    el("div", {className: "pd-modes"}, el("span", {className: "pd-lbl", text: "治疗模式"}),
       modes.map((box) => el("label", null, box, box.value))),
    pdDatalist("dv-depts-" + seq, Array.isArray(b.dept_options) ? b.dept_options.filter((x) => typeof x === "string") : []),
    modelList,
    err,
    el("div", {className: "row-end"},
      el("button", {type: "button", className: "plain", onclick: dvCloseEdit}, "取消"),
      submit));

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    err.textContent = "";
    if (editable) code.value = pdPadCode(code.value);
    if (!/^[0-9]{1,4}$/.test(bed.value)) {
      err.textContent = "床号只能是 1~4 位数字";
      bed.focus();
      return;
    }
    const body = dvEditBody(devid, meta,
      ledgerFormValues({bed, machine, dept, code, sn, maker, model, modes, timeSrc, note}), editable);
    const res2 = await sendForm(submit, "/api/mapping/update", body, "保存失败");
    if (!res2) return;
    if (!res2.body.ok) {
      err.textContent = failText(res2, "保存失败");
      return;
    }
    dvCloseEdit();
    notice("已保存 " + devid, "ok");
    refreshTab();
  });

  openOverlay("dv-edit", form, dvCloseEdit);
  bed.focus();
}

defineTab("dv", {render: renderDevices, every: 5000});
