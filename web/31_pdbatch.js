// 待激活设备: the batch screen shared by the spreadsheet import and the ledger restore. It shows
// the plan (what will be enrolled and why the rest is skipped), runs the enrolments one after
// another behind a progress bar that cannot be closed meanwhile, and ends with a report that can
// be saved as CSV. Nothing is enrolled before the operator starts the run.
//
// A plan row: {n, bed, mac (12 hex digits or ""), macRaw, maker, model, sn, serial, devid,
// skip (reason, "" when accepted), hint, body (the /api/activate request of an accepted row)}.
// The run adds result ("成功", "失败", "未执行") and msg.

// 12 lower-case hexadecimal digits of a MAC in any notation; "" when it is not one.
function pbNormMac(s) {
  const mac = pdStr(s).replace(/[^0-9a-fA-F]/g, "").toLowerCase();
  return mac.length === 12 ? mac : "";
}

// The words a skip reason uses for the area of a row.
function pbAreaPhrase(area) {
  return area ? "区域「" + area + "」内" : "未填区域的设备里";
}

// The area code a ledger row counts in: its own two-digit code, else the one inside an
// insurance number of the old generated form, else 00.
function pbEffCode(meta, prefix) {
  const own = pdStr(meta.dept_code).trim();
  if (/^[0-9]{2}$/.test(own)) return own;
  return deptCodeOfSN(meta.equipment_sn, prefix) || "00";
}

// What a plan needs to know of the ledger: MACs of enrolled boxes, beds by area key (code + "#"
// + bed as a number) and insurance numbers of enrolled rows.
function pbLedgerIndex(ledger, prefix) {
  const macs = new Map();
  const beds = new Map();
  const sns = new Map();
  const devices = ledger && Array.isArray(ledger.devices) ? ledger.devices : [];
  for (const d of devices) {
    if (!d || typeof d !== "object") continue;
    const devid = pdStr(d.devid);
    const meta = d.meta && typeof d.meta === "object" ? d.meta : {};
    const mac = pbNormMac(d.mac);
    if (mac && !macs.has(mac)) macs.set(mac, devid);
    const bed = pdStr(meta.bed).trim();
    const sn = pdStr(meta.equipment_sn).trim();
    if (/^[0-9]+$/.test(bed)) {
      const key = pbEffCode(meta, prefix) + "#" + Number(bed);
      if (!beds.has(key)) beds.set(key, []);
      beds.get(key).push({devid: devid, sn: sn, activated: !!d.activated});
    }
    if (d.activated && sn && !sns.has(sn)) sns.set(sn, devid);
  }
  return {macs: macs, beds: beds, sns: sns};
}

// The ledger row holding bed key `key`, or null. The box's own row never counts, and neither does
// an unenrolled row that carries the same insurance number (an old row of this very machine).
function pbBedOccupant(index, key, devid, sn) {
  for (const o of index.beds.get(key) || []) {
    if (o.devid === devid) continue;
    if (!o.activated && sn && o.sn === sn) continue;
    return o;
  }
  return null;
}

// Pending boxes by MAC (the first row of a MAC wins).
function pbPendingByMac(pending) {
  const byMac = new Map();
  for (const r of pending && Array.isArray(pending.pending) ? pending.pending : []) {
    if (!r || typeof r !== "object") continue;
    const mac = pbNormMac(r.mac);
    if (mac && !byMac.has(mac)) byMac.set(mac, r);
  }
  return byMac;
}

// The known areas of this gateway and their codes (two digits, 00 left out).
function pbKnownCodes(pending) {
  const known = new Map();
  const codes = pending && pending.dept_codes && typeof pending.dept_codes === "object" ? pending.dept_codes : {};
  for (const name of Object.keys(codes)) {
    const code = pdStr(codes[name]).trim();
    if (/^[0-9]{2}$/.test(code) && code !== "00") known.set(name, code);
  }
  return known;
}

// The smallest of 01 … 99 that `taken` (a Set) does not hold, "" when none is left.
function pbFreeCode(taken) {
  for (let i = 1; i <= 99; i++) {
    const c = pad2(i);
    if (!taken.has(c)) return c;
  }
  return "";
}

// Group key of a reason: row numbers, names in quotes and device ids give way to "…", so that
// the same reason for different rows is counted once.
function pbReasonKey(reason) {
  return pdStr(reason)
    .replace(/第 [0-9]+ (行|条)/g, "第 … $1")
    .replace(/(区域|型号)「[^」]*」/g, "$1「…」")
    .replace(/占用\([^)]*\)/g, "占用(…)");
}

// Skip reasons grouped, most frequent first (ties in order of first appearance): [[key, count]].
function pbGroupReasons(rows) {
  const counts = new Map();
  for (const r of rows) {
    if (!r.skip) continue;
    const k = pbReasonKey(r.skip);
    counts.set(k, (counts.get(k) || 0) + 1);
  }
  return Array.from(counts.entries()).sort((a, b) => b[1] - a[1]);
}

function pbMacShown(row) {
  return row.mac ? macText(row.mac) : pdStr(row.macRaw);
}

function pbResult(row) {
  return row.skip ? "跳过" : row.result || "";
}

function pbNote(row) {
  return row.skip || row.msg || row.hint || "";
}

// The report as CSV: UTF-8 with a byte-order mark, every value quoted, CRLF line ends.
function pbCsv(rows) {
  const q = (v) => '"' + pdStr(v).replace(/"/g, '""') + '"';
  const lines = [["行号", "床位", "MAC", "品牌", "型号", "医保编码", "序列号", "设备号", "结果", "说明"]];
  for (const r of rows) {
    lines.push([r.n, r.bed, pbMacShown(r), r.maker, r.model, r.sn, r.serial, r.devid, pbResult(r), pbNote(r)]);
  }
  return "\uFEFF" + lines.map((l) => l.map(q).join(",")).join("\r\n") + "\r\n";
}

// Local date and time as 14 digits.
function pbStamp(d) {
  return d.getFullYear() + pad2(d.getMonth() + 1) + pad2(d.getDate()) + pad2(d.getHours()) +
         pad2(d.getMinutes()) + pad2(d.getSeconds());
}

function pbDownload(name, text) {
  const url = URL.createObjectURL(new Blob([text], {type: "text/csv;charset=utf-8"}));
  const a = el("a", {href: url, download: name, style: "display:none"});
  document.body.appendChild(a);
  a.click();
  document.body.removeChild(a);
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// ---- the run -------------------------------------------------------------------------------

// Enrols the accepted rows one after another through send(body) -> {status, body} (api by
// default). A refusal fails its row only. A 403 (the session ended) or a lost gateway stops the
// run: the rows left are marked as not run. Returns "", "login" or "offline".
async function pbRun(rows, onStep, send) {
  const post = send || ((body) => api("/api/activate", body));
  const todo = rows.filter((r) => !r.skip);
  let stopped = "";
  for (let i = 0; i < todo.length; i++) {
    const row = todo[i];
    if (stopped) {
      row.result = "未执行";
      row.msg = stopped === "login" ? "登录已失效,没有执行" : "连不上网关,没有执行";
      continue;
    }
    if (onStep) onStep(i, todo.length, row);
    let res;
    try {
      res = await post(row.body);
    } catch (e) {
      if (!(e instanceof GatewayUnreachable)) throw e;
      stopped = "offline";
      row.result = "失败";
      row.msg = "连接不上网关服务,这一台是否已激活请到「激活日志」核对";
      continue;
    }
    if (res.status === 403) {
      stopped = "login";
      row.result = "未执行";
      row.msg = failText(res, "登录已失效");
      continue;
    }
    if (res.body.ok) {
      row.result = "成功";
      row.msg = row.hint || "";
    } else {
      row.result = "失败";
      row.msg = failText(res, "激活失败");
    }
  }
  if (onStep) onStep(todo.length, todo.length, null);
  return stopped;
}

// ---- the screen ----------------------------------------------------------------------------

const pbState = {running: false};

function pbUnloadGuard(ev) {
  ev.preventDefault();
  ev.returnValue = "";
}

function pbClose() {
  if (pbState.running) return;
  const old = byId("pd-batch");
  if (old && old.parentNode) old.parentNode.removeChild(old);
}

// The overlay's panel, made empty (a new overlay when none is open).
function pbPanel(title, narrow) {
  let overlay = byId("pd-batch");
  if (!overlay) overlay = openOverlay("pd-batch", el("div", {className: "pb-panel"}), pbClose);
  const panel = overlay.firstChild;
  panel.className = "pb-panel" + (narrow ? " pb-narrow" : "");
  replaceKids(panel, el("div", {className: "pb-head"}, el("h2", {text: title}),
    el("button", {type: "button", className: "plain pb-x", title: "关闭", onclick: pbClose}, "×")));
  return panel;
}

function pbCount(label, n, cls) {
  return el("div", {className: "pb-count" + (cls ? " " + cls : "")}, el("b", {text: String(n)}), el("span", {text: label}));
}

function pbTable(job, rows, report) {
  const head = [job.numLabel, "床位", "MAC", "品牌 / 型号", "医保编码", "设备号"].concat(report ? ["结果", "说明"] : ["预检结论"]);
  const body = el("tbody");
  for (const r of rows) {
    const brand = [r.maker, r.model].filter((x) => x).join(" ");
    let verdict;
    if (report) {
      const res = pbResult(r);
      const cls = res === "成功" ? "ok-text" : res === "失败" ? "err-text" : "muted";
      verdict = [el("td", {className: cls, text: res}), el("td", {className: "pb-why", text: pbNote(r)})];
    } else if (r.skip) {
      verdict = el("td", {className: "pb-why"}, el("span", {className: "muted", text: "跳过:"}), r.skip);
    } else {
      verdict = el("td", {className: "pb-why"}, el("span", {className: "ok-text", text: "可" + job.what}),
                   r.hint ? el("div", {className: "warn-text", text: r.hint}) : null);
    }
    body.appendChild(el("tr", r.skip ? {className: "pb-skip"} : null,
      el("td", {text: String(r.n)}),
      el("td", {text: pdStr(r.bed) || "—"}),
      el("td", {className: "pb-mac", text: pbMacShown(r) || "—"}),
      el("td", {text: brand || "—"}),
      el("td", {className: "pb-sn", text: pdStr(r.sn) || "—"}),
      el("td", {className: "pb-dev", text: pdStr(r.devid) || "—"}),
      verdict));
  }
  return el("div", {className: "pb-scroll"},
    el("table", {className: "grid pb-table"}, el("thead", null, el("tr", null, head.map((h) => el("th", {text: h})))), body));
}

// Shows the plan of a job and lets the operator start it.
// job: {title, numLabel ("行号"/"序号"), unit ("行"/"条"), what ("激活"/"恢复"), intro (nodes),
//       csvPrefix, rows, afterRun: async () => void (optional)}
function pbPreview(job) {
  const rows = job.rows;
  const ok = rows.filter((r) => !r.skip).length;
  const panel = pbPanel(job.title);
  const counts = el("div", {className: "pb-counts"},
    pbCount(job.unit === "行" ? "认出的行" : "清单里的设备", rows.length),
    pbCount("可" + job.what, ok, "ok"),
    pbCount("跳过", rows.length - ok, rows.length - ok ? "warn" : ""));
  const reasons = pbGroupReasons(rows);
  const kids = [job.intro || null, counts];
  if (!ok) {
    kids.push(el("div", {className: "banner bad", text: job.what === "恢复"
      ? "没有可以恢复的设备。跳过的原因见下表,需要的话请到待激活列表里逐台激活。"
      : "没有可以激活的行。请按下表的跳过原因改好表格,再导入一次。"}));
  } else {
    kids.push(el("p", {className: "muted", text: "确认无误后点「开始" + job.what + "」,系统会一台一台地激活;" +
      "跳过的" + (job.unit === "行" ? "行" : "设备") + "不会改动。执行中请不要关闭本页。"}));
  }
  if (reasons.length) kids.push(pbReasonList(reasons, job.unit));
  kids.push(pbTable(job, rows, false));
  const start = el("button", {type: "button", className: "pb-start"}, "开始" + job.what + "(" + ok + " 台)");
  start.addEventListener("click", () => pbStart(job));
  kids.push(el("div", {className: "row-end pb-foot"},
    el("button", {type: "button", className: "plain", onclick: pbClose}, ok ? "取消" : "关闭"),
    ok ? start : null));
  appendKid(panel, kids);
}

function pbReasonList(reasons, unit) {
  return el("div", {className: "pb-reasons"}, el("span", {className: "pd-lbl", text: "跳过原因"}),
    el("ul", null, reasons.map(([why, n]) => el("li", null, el("b", {text: n + " " + unit}), " ", why))));
}

async function pbStart(job) {
  if (pbState.running || !mayWrite()) return;
  pbState.running = true;
  window.addEventListener("beforeunload", pbUnloadGuard);
  const overlay = byId("pd-batch");
  if (overlay) overlay.classList.add("pb-busy");
  const panel = pbPanel(job.title, true);
  const bar = el("div", {className: "pb-fill"});
  const track = el("div", {className: "pb-bar", role: "progressbar", "aria-valuemin": 0, "aria-valuemax": 100}, bar);
  const step = el("div", {className: "pb-step"});
  appendKid(panel, [el("p", {text: "正在逐台" + job.what + ",完成前请不要关闭或刷新本页。"}), track, step]);
  let stopped = "";
  try {
    stopped = await pbRun(job.rows, (i, total, row) => {
      const pct = total ? Math.round((i / total) * 100) : 100;
      bar.style.width = pct + "%";
      track.setAttribute("aria-valuenow", String(pct));
      step.textContent = row
        ? "第 " + (i + 1) + " / " + total + " 台:" + pdStr(row.devid) + "(" + job.numLabel + " " + row.n + ")"
        : "已完成 " + total + " / " + total + " 台";
    });
    if (job.afterRun) await job.afterRun();
  } catch (e) {
    if (!(e instanceof GatewayUnreachable)) notice("页面出错:" + String((e && e.message) || e), "err");
  } finally {
    pbState.running = false;
    window.removeEventListener("beforeunload", pbUnloadGuard);
    if (overlay) overlay.classList.remove("pb-busy");
  }
  pbReport(job);
  refreshBadges();
  if (stopped === "login") reloadSession("dialog").catch(handleError);
  else if (stopped === "offline") goOffline();
  else refreshTab();
}

function pbReport(job) {
  const rows = job.rows;
  const n = (res) => rows.filter((r) => pbResult(r) === res).length;
  const panel = pbPanel(job.title + " · 结果");
  const notRun = n("未执行");
  const kids = [el("div", {className: "pb-counts"},
    pbCount("成功", n("成功"), "ok"),
    pbCount("失败", n("失败"), n("失败") ? "bad" : ""),
    pbCount("跳过", n("跳过"), n("跳过") ? "warn" : ""),
    notRun ? pbCount("未执行", notRun, "bad") : null)];
  if (notRun) kids.push(el("div", {className: "banner bad", text: "执行中断,有 " + notRun + " 台没有执行。处理好后可以再来一次,已激活的会自动跳过。"}));
  const reasons = pbGroupReasons(rows);
  if (reasons.length) {
    kids.push(el("p", {className: "muted", text: job.what === "恢复"
      ? "跳过的设备请在待激活列表里逐台激活。"
      : "跳过和失败的行改好后可以再导入一次,已激活的会自动跳过。"}));
    kids.push(pbReasonList(reasons, job.unit));
  }
  kids.push(pbTable(job, rows, true));
  const csv = el("button", {type: "button", className: "plain"}, "导出结果(CSV)");
  csv.addEventListener("click", () => pbDownload(job.csvPrefix + pbStamp(new Date()) + ".csv", pbCsv(rows)));
  kids.push(el("div", {className: "row-end pb-foot"}, csv, el("button", {type: "button", onclick: pbClose}, "完成")));
  appendKid(panel, kids);
}
