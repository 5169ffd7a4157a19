// 激活日志: the device ledger as a table (every row, enrolled or not), with a search box and the
// export of the ledger as an Excel workbook.

// The search text survives tab switches; a reload starts from scratch.
const lgView = {q: ""};

// Area code a row effectively has: its own two-digit code, else the one inside an insurance number
// of the old generated form (institution prefix + six digits, the first two the area), else 00.
function lgDeptCode(meta, prefix) {
  const own = String(meta.dept_code || "").trim();
  if (/^\d\d$/.test(own)) return own;
  return deptCodeOfSN(meta.equipment_sn, prefix) || "00";
}

// The serial number's state in the ward's words.
function lgSnState(meta) {
  if (meta.equipment_sn_managed) return ["云端托管", "muted"];
  if (meta.sn_draft) return ["临时", "warn-text"];
  if (meta.sn_pub_at) return ["已定版", "ok-text"];
  return ["", ""];
}

// True when the row matches every white-space separated word of the search text.
function lgMatches(d, q) {
  const words = String(q || "").toLowerCase().split(/\s+/).filter((w) => w);
  if (!words.length) return true;
  const m = d.meta && typeof d.meta === "object" ? d.meta : {};
  const hay = [d.devid, macText(d.mac), d.mac, d.ip, m.dept, m.bed, m.machine_no, m.equipment_sn, m.dev_type,
               m.dev_model, m.serial_no, m.note].map((x) => String(x || "").toLowerCase()).join("\n");
  return words.every((w) => hay.indexOf(w) >= 0);
}

function lgTag(text, cls, title) {
  return el("span", {className: cls || "warn-text", title: title, style: "margin-left:6px;white-space:nowrap",
                     text: text});
}

function lgRow(d, body, now) {
  const m = d.meta && typeof d.meta === "object" ? d.meta : {};
  const code = lgDeptCode(m, body.medins_prefix);
  const [snState, snCls] = lgSnState(m);
  const peers = Array.isArray(d.share_peers) ? d.share_peers.map(macText).join("、") : "";
  const brand = [m.dev_type, m.dev_model].filter((x) => x).map(String).join(" ");
  const reported = num(d.last_report_at);
  return el("tr", null,
    el("td", null, String(d.devid || ""),
      d.activated ? null : lgTag("未激活", "muted", "台账里有这一行,但网关没有它的激活记录")),
    el("td", {text: (m.dept ? String(m.dept) : "未填区域") + "(" + code + ")"}),
    el("td", {text: m.bed ? String(m.bed) : "—"}),
    el("td", {text: m.machine_no ? String(m.machine_no) : "—"}),
    el("td", null, m.equipment_sn ? String(m.equipment_sn) : "—",
      snState ? lgTag(snState, snCls, m.sn_pub_at ? "定版于 " + fmtTime(m.sn_pub_at) : null) : null),
    el("td", {text: brand || "—"}),
    el("td", {text: m.serial_no ? String(m.serial_no) : "—"}),
    el("td", {text: d.mac ? macText(d.mac) : "—"}),
    el("td", null, d.ip ? String(d.ip) : "—",
      d.ip_shared ? lgTag("⚠ 共用IP", "warn-text", peers ? "同一地址上还有:" + peers : null) : null,
      d.no_mac ? lgTag("⚠ 无MAC", "warn-text") : null,
      d.ip_taken_by ? lgTag("⚠ 已离线·地址被占用", "err-text", "现在用这个地址的是 " + String(d.ip_taken_by)) : null),
    el("td", {text: d.activated_at ? fmtTime(d.activated_at) : "—"}),
    el("td", reported ? {title: fmtTime(reported) + (d.last_ts ? ",机器时间 " + String(d.last_ts) : "")} : null,
      reported ? fmtAgo(reported, now) : "从未",
      num(d.clock_suspect_at) ? lgTag("⚠ 时钟可疑", "warn-text",
        "偏差 " + num(d.clock_skew_sec) + " 秒(" + fmtTime(d.clock_suspect_at) + ")") : null),
    el("td", {style: "word-break:break-all", text: m.note ? String(m.note) : ""}));
}

// Downloads the ledger workbook; the gateway names the file.
function lgExport() {
  const a = el("a", {href: "/api/ledger.xlsx", download: "", style: "display:none"});
  document.body.appendChild(a);
  a.click();
  document.body.removeChild(a);
}

function lgTable(devices, body, tbody) {
  const now = Date.now() / 1000 + (page.clockOffset === null ? 0 : page.clockOffset);
  const shown = devices.filter((d) => d && typeof d === "object" && lgMatches(d, lgView.q));
  replaceKids(tbody, shown.length
    ? shown.map((d) => lgRow(d, body, now))
    : el("tr", null, el("td", {colSpan: 12, className: "muted", text: "没有符合搜索的设备。"})));
  return shown.length;
}

async function renderLedger(sec, isCurrent) {
  const res = await api("/api/ledger");
  if (!isCurrent()) return;
  if (res.status !== 200 || !res.body.ok) {
    replaceKids(sec, el("div", {className: "banner bad", text: failText(res, "读取激活日志失败")}));
    return;
  }
  const body = res.body;
  const devices = Array.isArray(body.devices) ? body.devices : [];
  const enrolled = devices.filter((d) => d && d.activated).length;
  const exportBtn = el("button", {type: "button", onclick: lgExport}, "导出 Excel");
  const summary = el("span", {text: "台账共 " + devices.length + " 台,已激活 " + enrolled + " 台"});
  const refresh = el("button", {type: "button", className: "plain", onclick: () => refreshTab()}, "刷新");
  const bar = (kids) => el("div", {className: "card", style: "display:flex;flex-wrap:wrap;gap:8px;align-items:center"},
    summary, kids, el("span", {style: "margin-left:auto"}), refresh, exportBtn);
  if (!devices.length) {
    replaceKids(sec, [bar(null), el("div", {className: "card"},
      el("p", {className: "muted", text: "台账里还没有设备。盒子上电后会出现在「待激活设备」里,激活后显示在这里。"}))]);
    return;
  }
  const tbody = el("tbody");
  const count = el("span", {className: "muted"});
  const search = el("input", {type: "text", value: lgView.q, placeholder: "搜索设备号、床号、区域、医保SN、MAC…",
                              style: "width:22em;padding:4px 8px;font:inherit"});
  const redraw = () => {
    lgView.q = search.value;
    const n = lgTable(devices, body, tbody);
    count.textContent = lgView.q.trim() ? "找到 " + n + " 台" : "";
  };
  search.addEventListener("input", redraw);
  redraw();
  const tools = bar([search, count]);
  replaceKids(sec, [tools, el("div", {className: "card", style: "overflow-x:auto"},
    el("table", {className: "grid"},
      el("thead", null, el("tr", null, ["设备号", "区域(区域号)", "床号", "机号", "医保SN", "品牌型号", "机身序列号",
                                        "MAC", "IP", "激活时间", "最近上报", "备注"].map((h) => el("th", {text: h})))),
      tbody))]);
}

defineTab("lg", {render: renderLedger, every: 0});
