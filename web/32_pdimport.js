// 待激活设备: enrolment from an Excel workbook. The gateway only turns the uploaded .xlsx into
// tables (/api/xlsx/parse); this page finds the header, recognises the columns, checks every row
// against the pending boxes and the ledger, and hands the plan to the batch screen, which enrols
// the accepted rows one by one through the ordinary enrolment.

const PI_MAX_UPLOAD = 8 * 1024 * 1024;
const PI_XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
const PI_SHARED_LABEL = "「⚠ 共用源 IP」的设备也一并激活(我已现场核对过接线)";

// Column keys and the header words that name them, in the order a header cell is offered to them.
const PI_KEYS = [
  ["mac", ["mac", "物理地址"]],
  ["bed", ["床"]],
  ["model", ["型号", "机型"]],
  ["maker", ["品牌", "厂商", "设备类型"]],
  ["sn", ["医保"]],
  ["serial", ["序列号"]],
  ["area", ["科室", "区域", "分区"]],
  ["note", ["备注"]],
];

// Column index per key of a header row. A cell serves one key; a key takes its leftmost cell.
function piColumns(cells) {
  const cols = {};
  (Array.isArray(cells) ? cells : []).forEach((cell, i) => {
    const text = pdStr(cell).replace(/\s/g, "").toLowerCase();
    if (!text) return;
    for (const [key, words] of PI_KEYS) {
      if (key in cols) continue;
      if (words.some((w) => text.includes(w))) {
        cols[key] = i;
        return;
      }
    }
  });
  return cols;
}

// The header: in each sheet in turn, the first of its first 15 rows with a MAC column and a bed
// or model column. Returns {sheet, at (row index), cols} or null.
function piFindHeader(sheets) {
  for (const sheet of Array.isArray(sheets) ? sheets : []) {
    const rows = sheet && Array.isArray(sheet.rows) ? sheet.rows : [];
    for (let i = 0; i < rows.length && i < 15; i++) {
      const cols = piColumns(rows[i]);
      if ("mac" in cols && ("bed" in cols || "model" in cols)) return {sheet: sheet, at: i, cols: cols};
    }
  }
  return null;
}

function piNormName(s) {
  return pdStr(s).replace(/\s/g, "").toLowerCase();
}

function piModelKey(s) {
  return pdStr(s).toUpperCase().replace(/[^0-9A-Z]/g, "");
}

// Maker and model as the console names them: the maker cell picks a maker of the list; the model
// cell is matched against the preset models (the maker's only, when one was picked), exactly or
// by a preset key of at least 3 characters that it begins with; the best match names the model
// and, when no maker was picked, the maker.
function piResolveMaker(makerCell, modelCell) {
  let maker = "";
  const m = piNormName(makerCell);
  if (m) {
    for (const [name] of MAKER_MODELS) {
      const n = piNormName(name);
      if (n === m || n.includes(m) || m.includes(n)) {
        maker = name;
        break;
      }
    }
  }
  let model = pdStr(modelCell).trim();
  const key = piModelKey(model);
  let best = null;
  let bestScore = 0;
  if (key) {
    for (const [name, models] of MAKER_MODELS) {
      if (maker && name !== maker) continue;
      for (const preset of models) {
        const pk = piModelKey(preset);
        const score = pk === key ? 1000 + pk.length : pk.length >= 3 && key.startsWith(pk) ? pk.length : 0;
        if (score > bestScore) {
          bestScore = score;
          best = [name, preset];
        }
      }
    }
  }
  if (best) {
    model = best[1];
    if (!maker) maker = best[0];
  }
  return {maker: maker, model: model};
}

// Plans an import. sheets: the parse answer's sheets; pending and ledger: the answers of
// /api/pending and /api/ledger; allowShared: the tick box for boxes on a contested IP.
// Returns {error} when no header is found, else {rows} (one plan row per non-blank row).
function piPlan(sheets, pending, ledger, allowShared) {
  const head = piFindHeader(sheets);
  if (!head) return {error: "没认出表头:表里要有一列表头含「MAC」,并且有「床位」或「型号」列。"};
  const prefix = pdStr(pending.medins_prefix);
  const byMac = pbPendingByMac(pending);
  const index = pbLedgerIndex(ledger, prefix);
  const known = pbKnownCodes(pending);
  const taken = new Set(known.values());
  const newCodes = new Map();
  const codeOf = (area) => {
    if (!area) return "00";
    if (known.has(area)) return known.get(area);
    if (!newCodes.has(area)) {
      const c = pbFreeCode(taken);
      if (c) taken.add(c);
      newCodes.set(area, c);
    }
    return newCodes.get(area);
  };
  const cell = (cells, key) => (key in head.cols ? pdStr(cells[head.cols[key]]).trim() : "");

  const firstMac = new Map();
  const usedBeds = new Map();
  const usedSns = new Map();
  const rows = [];
  const all = head.sheet.rows;
  for (let i = head.at + 1; i < all.length; i++) {
    const cells = Array.isArray(all[i]) ? all[i] : [];
    if (!cells.some((c) => pdStr(c).trim())) continue;
    const macRaw = cell(cells, "mac");
    const mac = pbNormMac(macRaw);
    const area = cell(cells, "area");
    const modelCell = cell(cells, "model");
    const made = piResolveMaker(cell(cells, "maker"), modelCell);
    const row = {n: i + 1, bed: cell(cells, "bed"), mac: mac, macRaw: macRaw, maker: made.maker, model: made.model,
                 sn: cell(cells, "sn"), serial: cell(cells, "serial"), note: cell(cells, "note"), area: area,
                 code: codeOf(area), devid: "", skip: "", hint: "", body: null};
    rows.push(row);
    const box = mac ? byMac.get(mac) : null;
    const bedKey = row.code + "#" + Number(row.bed);
    const phrase = pbAreaPhrase(area);
    let occupant = null;
    if (!macRaw) row.skip = "缺 MAC";
    else if (!mac) row.skip = "MAC 格式不对(应是 12 位十六进制)";
    else if (firstMac.has(mac)) row.skip = "表内重复 MAC(第 " + firstMac.get(mac) + " 行已处理)";
    else if (index.macs.has(mac)) row.skip = "已激活(台账里已有这台)";
    else if (!box) row.skip = "不在待激活列表(盒子没上报/没上电,或 MAC 填错)";
    else if (!row.bed) row.skip = "缺床位号";
    else if (!/^[0-9]{1,4}$/.test(row.bed)) row.skip = "床号须为 1~4 位纯数字";
    else if (!row.code) row.skip = "区域号已用满(01~99),分配不出新区域号";
    else if ((occupant = pbBedOccupant(index, bedKey, pdStr(box.devid), row.sn))) {
      row.skip = phrase + "该床号已被台账设备占用(" + occupant.devid + ")";
    } else if (usedBeds.has(bedKey)) row.skip = "表内" + phrase + "重复床号(第 " + usedBeds.get(bedKey) + " 行已用)";
    else if (!modelCell) row.skip = "缺透析机型号";
    else if (!row.maker) row.skip = "型号「" + modelCell + "」认不出品牌(表里加一列「设备品牌」即可)";
    else if (!row.sn) row.skip = "缺医保编码(设备医保SN,由院方给号)";
    else if (!/^[\x21-\x7E]{1,100}$/.test(row.sn)) row.skip = "医保编码含空格/中文或超过 100 位";
    else if (index.sns.has(row.sn)) row.skip = "医保编码已被台账设备占用(" + index.sns.get(row.sn) + ")";
    else if (usedSns.has(row.sn)) row.skip = "表内重复医保编码(第 " + usedSns.get(row.sn) + " 行已用)";
    else if (box.ip_shared && !allowShared) row.skip = "⚠ 与其它盒子共用源 IP,需人工核对(勾「一并激活」可放行)";
    if (mac && !firstMac.has(mac)) firstMac.set(mac, row.n);
    if (row.skip) continue;
    row.devid = pdStr(box.devid);
    usedBeds.set(bedKey, row.n);
    usedSns.set(row.sn, row.n);
    row.body = {devid: row.devid, bed: row.bed, dev_type: row.maker, dev_model: row.model, serial_no: row.serial,
                note: row.note, confirm_shared: !!allowShared, equipment_sn: row.sn};
    if (area) {
      row.body.dept = area;
      row.body.dept_code = row.code;
    }
  }
  return {rows: rows};
}

// ---- the upload ----------------------------------------------------------------------------

// Posts a file as it is (the one request that is not JSON). Same answer shape and network
// failure as api().
async function piUpload(path, file) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 3 * REQUEST_TIMEOUT_MS);
  let resp, text;
  try {
    resp = await fetch(path, {method: "POST", body: file, credentials: "same-origin", cache: "no-store",
                              headers: {"Content-Type": PI_XLSX_TYPE}, signal: ctl.signal});
    text = await resp.text();
  } catch (e) {
    throw new GatewayUnreachable(e);
  } finally {
    clearTimeout(timer);
  }
  return {status: resp.status, body: parseAnswer(text)};
}

// Reads /api/pending and /api/ledger for a plan; null (after a notice) when either fails.
async function pdPlanInputs() {
  const [p, l] = await Promise.all([api("/api/pending"), api("/api/ledger")]);
  if (p.status !== 200 || !p.body.ok) {
    notice(failText(p, "读取待激活设备失败"), "err");
    return null;
  }
  if (l.status !== 200 || !l.body.ok) {
    notice(failText(l, "读取台账失败"), "err");
    return null;
  }
  return {pending: p.body, ledger: l.body};
}

// ---- the screen ----------------------------------------------------------------------------

function piTemplateLink() {
  return el("a", {href: "/api/import-template.xlsx", download: "", className: "pb-link"}, "下载导入模板");
}

// The first step: pick the workbook, then check it.
function openImport() {
  if (!mayWrite()) return;
  const panel = pbPanel("从 Excel 批量激活", true);
  const file = el("input", {type: "file", accept: ".xlsx,application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                            name: "xlsx"});
  const shared = el("input", {type: "checkbox", name: "allow_shared"});
  const err = el("div", {className: "err-text"});
  const go = el("button", {type: "submit"}, "上传并预检");
  const form = el("form", {className: "pi-form", autocomplete: "off"},
    el("ol", {className: "pi-steps"},
      el("li", null, piTemplateLink(), ",一台盒子填一行:床位号、MAC地址、透析机型号、医保编码必填。"),
      el("li", null, "盒子要先上电,出现在「待激活设备」列表里才能激活。"),
      el("li", null, "选好填写的 .xlsx 文件,先预检;确认预检清单后才会真正激活。")),
    el("label", {className: "pd-field"}, el("span", {className: "pd-lbl", text: "Excel 文件(.xlsx,最大 8MB)"}), file),
    el("label", {className: "pi-check"}, shared, " " + PI_SHARED_LABEL),
    err,
    el("div", {className: "row-end"}, el("button", {type: "button", className: "plain", onclick: pbClose}, "取消"), go));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    err.textContent = "";
    const f = file.files && file.files[0];
    if (!f) {
      err.textContent = "请先选择 .xlsx 文件";
      return;
    }
    if (f.size > PI_MAX_UPLOAD) {
      err.textContent = "文件超过 8MB 上限";
      return;
    }
    if (!mayWrite()) return;
    go.disabled = true;
    go.textContent = "正在读取…";
    try {
      await piCheck(f, shared.checked, err);
    } catch (e) {
      handleError(e);
    } finally {
      go.disabled = false;
      go.textContent = "上传并预检";
    }
  });
  appendKid(panel, form);
  file.focus();
}

async function piCheck(f, allowShared, err) {
  const res = await piUpload("/api/xlsx/parse", f);
  if (res.status === 403) {
    await reloadSession("dialog");
    if (!needsLogin(page.session)) err.textContent = failText(res, "上传失败");
    return;
  }
  if (res.status !== 200 || !res.body.ok) {
    err.textContent = failText(res, "上传失败");
    return;
  }
  const inputs = await pdPlanInputs();
  if (!inputs) return;
  const plan = piPlan(res.body.sheets, inputs.pending, inputs.ledger, allowShared);
  if (plan.error) {
    err.textContent = plan.error;
    return;
  }
  pbPreview({title: "从 Excel 批量激活", numLabel: "行号", unit: "行", what: "激活", csvPrefix: "批量激活结果-",
             intro: el("p", {className: "muted", text: "文件:" + f.name + (allowShared ? " · 共用源 IP 的设备也一并激活" : "")}),
             rows: plan.rows});
}
