// 上报日志: the requests sent to the hospital platform (the gateway keeps the latest successes and
// failures in memory), with filters, pages and the detail of one request.

// Filters and paging survive tab switches; a reload starts from scratch.
const flView = {dev: "", dept: "", bed: "", sn: "", status: "", page: 1, size: 20, seq: 0};

const FL_SIZES = [20, 50, 100];

// The list address for the current filters; empty filters are left out.
function flQuery(v) {
  const parts = [];
  for (const k of ["dev", "dept", "bed", "sn", "status"]) {
    const s = String(v[k] || "").trim();
    if (s) parts.push(k + "=" + encodeURIComponent(s));
  }
  parts.push("page=" + Math.max(1, Math.floor(num(v.page)) || 1));
  parts.push("size=" + (num(v.size) || 20));
  return "/api/forward/logs?" + parts.join("&");
}

// The ward's words for one row's outcome: "成功", "失败 HTTP 500", "失败(无应答)".
function flOutcome(row) {
  if (row.ok) return "成功";
  return num(row.http) ? "失败 HTTP " + num(row.http) : "失败(无应答)";
}

// Where the row's device sits: "一区 3 床", "一区", "3 床" or "".
function flPlace(row) {
  const dept = row.dept ? String(row.dept) : "";
  const bed = row.bed ? String(row.bed) + " 床" : "";
  return dept && bed ? dept + " " + bed : dept || bed;
}

function flSelect(value, options, onchange) {
  const sel = el("select", {onchange: onchange});
  for (const [v, label] of options) {
    const opt = el("option", {value: v}, label);
    if (v === value) opt.selected = true;
    sel.appendChild(opt);
  }
  sel.value = value;
  return sel;
}

function flInput(value, placeholder, width) {
  return el("input", {type: "text", value: value, placeholder: placeholder,
                      style: "width:" + width + ";padding:4px 8px;font:inherit"});
}

function flFilters(body) {
  const devs = Array.isArray(body.devices) ? body.devices : [];
  const devOpts = [["", "全部设备"]];
  for (const d of devs) {
    if (d && typeof d.key === "string") devOpts.push([d.key, String(d.label || d.key)]);
  }
  // A device chosen earlier that has left the ledger stays selectable.
  if (flView.dev && !devOpts.some((o) => o[0] === flView.dev)) devOpts.push([flView.dev, flView.dev]);
  const deptOpts = [["", "全部区域"]];
  for (const d of Array.isArray(body.depts) ? body.depts : []) {
    if (typeof d === "string" && d) deptOpts.push([d, d]);
  }
  if (flView.dept && !deptOpts.some((o) => o[0] === flView.dept)) deptOpts.push([flView.dept, flView.dept]);

  const dev = flSelect(flView.dev, devOpts);
  const dept = flSelect(flView.dept, deptOpts);
  const status = flSelect(flView.status, [["", "全部结果"], ["ok", "只看成功"], ["fail", "只看失败"]]);
  const bed = flInput(flView.bed, "床号", "6em");
  const sn = flInput(flView.sn, "医保SN(部分即可)", "12em");
  const search = () => {
    flView.dev = dev.value;
    flView.dept = dept.value;
    flView.status = status.value;
    flView.bed = bed.value.trim();
    flView.sn = sn.value.trim();
    flView.page = 1;
    flView.seq = 0;
    refreshTab();
  };
  for (const input of [bed, sn]) {
    input.addEventListener("keydown", (ev) => { if (ev.key === "Enter") search(); });
  }
  const reset = () => {
    Object.assign(flView, {dev: "", dept: "", bed: "", sn: "", status: "", page: 1, seq: 0});
    refreshTab();
  };
  return el("div", {className: "card", style: "display:flex;flex-wrap:wrap;gap:8px;align-items:center"},
    dev, dept, bed, sn, status,
    el("button", {type: "button", onclick: search}, "查询"),
    el("button", {type: "button", className: "plain", onclick: reset}, "清空条件"),
    el("button", {type: "button", className: "plain", onclick: () => refreshTab()}, "刷新"));
}

function flPager(body) {
  const pages = num(body.pages);
  const cur = num(body.page) || 1;
  const go = (p) => {
    flView.page = p;
    refreshTab();
  };
  const size = flSelect(String(flView.size), FL_SIZES.map((n) => [String(n), "每页 " + n + " 条"]), (ev) => {
    flView.size = Number(ev.target.value) || 20;
    flView.page = 1;
    refreshTab();
  });
  return el("div", {style: "display:flex;gap:8px;align-items:center;margin-top:10px"},
    el("button", {type: "button", className: "plain", disabled: cur <= 1, onclick: () => go(cur - 1)}, "上一页"),
    el("span", {text: pages ? "第 " + cur + " / " + pages + " 页" : "第 0 / 0 页"}),
    el("button", {type: "button", className: "plain", disabled: cur >= pages, onclick: () => go(cur + 1)}, "下一页"),
    size);
}

function flTable(body, detailBox, isCurrent) {
  const rows = Array.isArray(body.rows) ? body.rows : [];
  if (!rows.length) {
    const filtered = ["dev", "dept", "bed", "sn", "status"].some((k) => flView[k]);
    return el("p", {className: "muted",
      text: filtered ? "没有符合条件的上报记录。" : "网关启动以来还没有向医院上报过数据。"});
  }
  const tbody = el("tbody");
  for (const r of rows) {
    const place = flPlace(r);
    tbody.appendChild(el("tr", null,
      el("td", {text: fmtTime(r.at)}),
      el("td", {className: r.ok ? "ok-text" : "err-text", text: flOutcome(r)}),
      el("td", {text: num(r.ms) + " 毫秒"}),
      el("td", {text: String(r.kind || "")}),
      el("td", null, String(r.dev || "—"), place ? el("div", {className: "muted", text: place}) : null),
      el("td", {text: r.sn ? String(r.sn) : "—"}),
      el("td", {className: r.err ? "err-text" : "muted", style: "word-break:break-all",
                text: r.err ? String(r.err) : String(r.url || "")}),
      el("td", null, el("button", {type: "button", className: "plain",
                                   onclick: () => flOpenDetail(num(r.seq), detailBox, isCurrent)}, "明细"))));
  }
  return el("table", {className: "grid"},
    el("thead", null, el("tr", null, ["时间", "结果", "耗时", "类型", "设备", "医保SN", "错误 / 地址", ""].map(
      (h) => el("th", {text: h})))),
    tbody);
}

// Copies text through a text area and the browser's copy command (the clipboard interface is not
// available to pages served over plain HTTP).
function flCopyText(text) {
  const ta = el("textarea", {style: "position:fixed;left:-9999px;top:0"});
  ta.value = text;
  document.body.appendChild(ta);
  ta.select();
  let done = false;
  try {
    done = document.execCommand("copy");
  } catch (e) {
    done = false;
  }
  document.body.removeChild(ta);
  notice(done ? "已复制" : "复制失败,请手动选中后复制", done ? "ok" : "err");
}

function flPre(text) {
  return el("pre", {style: "white-space:pre-wrap;word-break:break-all;background:#f6f8fa;padding:8px;" +
                           "border-radius:4px;margin:4px 0 10px;max-height:320px;overflow:auto",
                    text: text});
}

// The detail card of one request: outcome, address, headers, both bodies and the repeat command.
function flDetail(d, close) {
  const ev = d.ev && typeof d.ev === "object" ? d.ev : {};
  const row = d.row && typeof d.row === "object" ? d.row : ev;
  const place = flPlace(row);
  const hdrs = ev.hdrs && typeof ev.hdrs === "object" ? ev.hdrs : {};
  const names = Object.keys(hdrs).sort();
  const curl = typeof d.curl === "string" ? d.curl : "";
  return el("div", {className: "card"},
    el("div", {style: "display:flex;align-items:center;gap:8px"},
      el("h3", {style: "margin:0", text: "上报明细 #" + num(ev.seq || row.seq)}),
      el("button", {type: "button", className: "plain", style: "margin-left:auto", onclick: close}, "关闭")),
    ovKV([
      ["时间", fmtTime(ev.at || row.at)],
      ["结果", flOutcome(ev), ev.ok ? "ok-text" : "err-text"],
      ["耗时", num(ev.ms) + " 毫秒"],
      ["地址", String(ev.url || "")],
      ["类型", String(ev.kind || "")],
      ["设备", String(ev.dev || "—") + (place ? "(" + place + ")" : "")],
      row.sn ? ["医保SN", String(row.sn)] : null,
      ev.err ? ["错误", String(ev.err), "err-text"] : null,
    ]),
    el("h3", {style: "margin-top:12px", text: "请求头"}),
    names.length
      ? el("table", {className: "grid"}, el("tbody", null, names.map((n) =>
          el("tr", null, el("td", {text: n}), el("td", {style: "word-break:break-all", text: String(hdrs[n])})))))
      : el("p", {className: "muted", text: "无"}),
    el("h3", {style: "margin-top:12px", text: "发送内容"}),
    d.req_clipped ? el("p", {className: "warn-text", text: "内容太长,只保留了开头部分。"}) : null,
    flPre(String(ev.req || "")),
    el("h3", {text: "医院应答"}),
    d.resp_clipped ? el("p", {className: "warn-text", text: "内容太长,只保留了开头部分。"}) : null,
    flPre(ev.resp ? String(ev.resp) : (ev.err ? "(没有收到应答)" : "(应答为空)")),
    curl ? el("div", null,
      el("div", {style: "display:flex;align-items:center;gap:8px"},
        el("h3", {style: "margin:0", text: "重发命令"}),
        el("button", {type: "button", className: "plain", onclick: () => flCopyText(curl)}, "复制")),
      el("p", {className: "muted", text: "密钥类请求头已打码,执行前请换成真实值" +
                                          (d.req_clipped ? ";发送内容已截断,命令不能原样重发" : "") + "。"}),
      flPre(curl)) : null);
}

let flDetailGen = 0;

// Loads the detail of request `seq` into `box`. A later click or a re-render wins over an
// earlier answer.
async function flOpenDetail(seq, box, isCurrent) {
  flView.seq = seq;
  const gen = ++flDetailGen;
  const close = () => {
    flView.seq = 0;
    flDetailGen++;
    replaceKids(box, null);
  };
  replaceKids(box, el("div", {className: "card muted", text: "正在读取明细…"}));
  let res;
  try {
    res = await api("/api/forward/logs/detail?seq=" + seq);
  } catch (e) {
    if (gen === flDetailGen && isCurrent()) handleError(e);
    return;
  }
  if (gen !== flDetailGen || !isCurrent()) return;
  if (res.status === 403) {
    sessionLost();
    return;
  }
  if (res.status !== 200 || !res.body.ok) {
    replaceKids(box, el("div", {className: "banner bad"},
      el("span", {text: failText(res, "读取明细失败")}), " ",
      el("button", {type: "button", className: "plain", onclick: close}, "关闭")));
    return;
  }
  replaceKids(box, flDetail(res.body, close));
  if (typeof box.scrollIntoView === "function") box.scrollIntoView({block: "start"});
}

async function renderForwardLog(sec, isCurrent) {
  const res = await api(flQuery(flView));
  if (!isCurrent()) return;
  if (res.status === 403) {
    replaceKids(sec, el("p", {className: "muted", text: "登录后可查看上报日志。"}));
    sessionLost();
    return;
  }
  if (res.status !== 200 || !res.body.ok) {
    replaceKids(sec, el("div", {className: "banner bad", text: failText(res, "读取上报日志失败")}));
    return;
  }
  const body = res.body;
  // The gateway moves a page beyond the last one back to the last.
  if (num(body.page)) flView.page = num(body.page);
  const detailBox = el("div");
  const cap = num(body.cap);
  replaceKids(sec, [
    flFilters(body),
    detailBox,
    el("div", {className: "card"},
      el("p", {style: "margin:0 0 8px"},
        "共 " + num(body.total) + " 条:",
        el("span", {className: "ok-text", text: "成功 " + num(body.ok_n)}), ",",
        el("span", {className: num(body.fail_n) ? "err-text" : "", text: "失败 " + num(body.fail_n)}),
        el("span", {className: "muted",
          text: cap ? "(只保留最近 " + cap + " 次成功和 " + cap + " 次失败,网关重启后清零)" : ""})),
      flTable(body, detailBox, isCurrent),
      num(body.pages) > 1 || flView.size !== 20 ? flPager(body) : null),
  ]);
  if (flView.seq) flOpenDetail(flView.seq, detailBox, isCurrent);
}

defineTab("fl", {render: renderForwardLog, every: 0});
