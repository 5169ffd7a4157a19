// 待激活设备: boxes the gateway has seen but that are not in the ledger yet, with what each box
// remembers about its own placement, their risk badges, and the enrolment form.

const PD_TREAT_MODES = ["HD", "HDF", "HD+HP", "HP", "HF", "SCUF", "IUF", "HFHD", "UF", "HFHD+HP", "PHF",
                        "HFR", "HDF+HP", "CRRT", "腹水回收"];
const PD_TIME_SOURCES = [["device", "血透机时间(机器自身时钟)"], ["box", "采集盒时间(盒子时钟,已对时)"]];

// The last pending answer: rows and the ledger facts the form needs.
const pdState = {
  rows: [],
  deptCodes: {},      // area name -> two-digit code
  nextCode: "",       // smallest free code, "" when all are taken
  deptOptions: [],
  medinsPrefix: "",
  timeDefault: "",
  formSeq: 0,         // unique ids for the form's data lists
};

// ---- input rules (also used by the edit form) ----------------------------------------------

function pdStr(v) {
  return typeof v === "string" ? v : v === undefined || v === null ? "" : String(v);
}

// Keeps the digits of `s`, at most `max` of them.
function pdDigits(s, max) {
  return pdStr(s).replace(/[^0-9]/g, "").slice(0, max);
}

// Keeps the printable ASCII characters (0x21 … 0x7E) of `s`, at most `max` of them.
function pdAscii(s, max) {
  return pdStr(s).replace(/[^\x21-\x7E]/g, "").slice(0, max);
}

// An area code on leaving its field: one digit becomes two (1 -> 01).
function pdPadCode(s) {
  const d = pdDigits(s, 2);
  return d.length === 1 ? "0" + d : d;
}

// The code an area name brings along: its recorded code, the next free one for a new area,
// 00 without an area.
function pdFollowCode(name, codes, next) {
  const n = pdStr(name).trim();
  if (!n) return "00";
  if (codes && Object.prototype.hasOwnProperty.call(codes, n) && typeof codes[n] === "string") return codes[n];
  return pdStr(next);
}

// The ledger members of an enrolment or edit form, from its fields (the inputs, the selects
// and the treatment-mode tick boxes).
function ledgerFormValues(f) {
  return {
    bed: f.bed.value,
    machine_no: f.machine.value.trim(),
    dept: f.dept.value.trim(),
    dept_code: f.code.value,
    equipment_sn: f.sn.value,
    dev_type: f.maker.value,
    dev_model: f.model.value.trim(),
    treat_modes: f.modes.filter((b) => b.checked).map((b) => b.value),
    time_source: f.timeSrc.value,
    note: f.note.value.trim(),
  };
}

function pdMakerModels(maker) {
  for (const [name, models] of MAKER_MODELS) if (name === maker) return models;
  return [];
}

// The form's starting values from the pending row and the box's own record.
function pdPrefill(row, st) {
  const box = row && row.box && typeof row.box === "object" ? row.box : {};
  const dept = pdStr(box.dept).trim();
  let code = pdFollowCode(dept, st.deptCodes, st.nextCode);
  let codeTyped = false;
  const known = dept && Object.prototype.hasOwnProperty.call(st.deptCodes || {}, dept);
  const snCode = deptCodeOfSN(box.equipment_sn, st.medinsPrefix);
  if (dept && !known && snCode && snCode !== "00") {
    code = snCode;
    codeTyped = true;
  }
  const modes = Array.isArray(box.treat_modes) ? box.treat_modes.map(pdStr) : [];
  return {
    bed: pdDigits(box.bed, 4),
    machine_no: pdStr(box.machine_no).trim(),
    dept: dept,
    dept_code: code,
    codeTyped: codeTyped,
    equipment_sn: pdAscii(box.equipment_sn, 100),
    dev_type: pdStr(box.dev_type).trim(),
    dev_model: pdStr(box.model).trim(),
    treat_modes: PD_TREAT_MODES.filter((m) => modes.includes(m)),
  };
}

// ---- the list ------------------------------------------------------------------------------

function pdNow() {
  return Date.now() / 1000 + (page.clockOffset === null ? 0 : page.clockOffset);
}

function pdBadges(row) {
  const out = [];
  if (row.ip_shared) {
    const peers = Array.isArray(row.share_peers) ? row.share_peers.map(macText) : [];
    out.push(el("span", {className: "pd-risk", title: "与这些盒子共用同一 IP:" + peers.join(", ")}, "⚠ 共用IP"));
    if (peers.length) out.push(el("div", {className: "pd-peers muted", text: "另有:" + peers.join(", ")}));
  }
  if (row.no_mac) out.push(el("span", {className: "pd-risk", title: "网关不知道这台盒子的 MAC"}, "⚠ 无MAC"));
  if (row.ip_taken_by) {
    out.push(el("span", {className: "pd-risk", title: "这台盒子的地址现在被 " + macText(row.ip_taken_by) + " 使用"},
                "⚠ 已离线·地址被占用"));
  }
  return out.length ? out : el("span", {className: "muted", text: "—"});
}

function pdBoxInfo(row) {
  const box = row.box && typeof row.box === "object" ? row.box : null;
  if (!box) return el("span", {className: "muted", text: "读不到"});
  const parts = [];
  const bed = pdStr(box.bed).trim();
  const dept = pdStr(box.dept).trim();
  const maker = pdStr(box.dev_type).trim() || pdStr(box.brand).trim();
  const model = pdStr(box.model).trim();
  if (bed) parts.push("床号 " + bed);
  if (dept) parts.push("区域 " + dept);
  if (maker || model) parts.push([maker, model].filter((x) => x).join(" "));
  if (!parts.length) return el("span", {className: "muted", text: "未设置"});
  return parts.map((p) => el("div", {text: p}));
}

async function renderPending(sec, isCurrent) {
  const [res, restore] = await Promise.all([api("/api/pending"), api("/api/ledger/restore")]);
  if (!isCurrent()) return;
  if (res.status !== 200 || !res.body.ok) {
    replaceKids(sec, el("div", {className: "banner bad", text: failText(res, "读取待激活设备失败")}));
    return;
  }
  const b = res.body;
  pdState.rows = Array.isArray(b.pending) ? b.pending.filter((r) => r && typeof r === "object") : [];
  pdState.deptCodes = b.dept_codes && typeof b.dept_codes === "object" ? b.dept_codes : {};
  pdState.nextCode = pdStr(b.next_dept_code);
  pdState.deptOptions = Array.isArray(b.dept_options) ? b.dept_options.filter((x) => typeof x === "string") : [];
  pdState.medinsPrefix = pdStr(b.medins_prefix);
  pdState.timeDefault = pdStr(b.time_default);
  setBadge("pd", pdState.rows.length, true);

  const card = el("div", {className: "card"}, el("div", {className: "pd-head"},
    el("h3", {text: "待激活设备(" + pdState.rows.length + ")"}),
    el("button", {type: "button", className: "plain", id: "pd-import", onclick: openImport}, "从 Excel 批量激活")));
  const banner = restore.status === 200 && restore.body.ok ? lrBannerNode(restore.body, b) : null;
  if (!pdState.rows.length) {
    card.appendChild(el("p", {className: "muted", text: "没有待激活的设备。盒子向网关发来数据后会出现在这里。"}));
    replaceKids(sec, card);
    return;
  }
  const now = pdNow();
  const body = el("tbody");
  for (const row of pdState.rows) {
    body.appendChild(el("tr", row.ip_shared || row.ip_taken_by ? {className: "pd-hot"} : null,
      el("td", {text: pdStr(row.devid)}),
      el("td", {text: pdStr(row.ip) || "—"}),
      el("td", {text: macText(row.mac) || "—"}),
      el("td", {title: fmtTime(row.last_at)}, fmtAgo(row.last_at, now)),
      el("td", {text: fmtTime(row.first_at)}),
      el("td", null, pdBadges(row)),
      el("td", null, pdBoxInfo(row)),
      el("td", null, el("button", {type: "button", onclick: () => openAct(row)}, "激活"))));
  }
  card.appendChild(el("table", {className: "grid pd-table"},
    el("thead", null, el("tr", null,
      ["设备ID", "IP", "MAC", "最近出现", "首次出现", "风险", "盒子自带信息", ""].map((t) => el("th", {text: t})))),
    body));
  replaceKids(sec, [banner, card]);
}

// ---- the enrolment form --------------------------------------------------------------------

function pdField(label, input, hint) {
  return el("label", {className: "pd-field"}, el("span", {className: "pd-lbl", text: label}), input,
            hint ? el("span", {className: "pd-hint muted", text: hint}) : null);
}

// Keeps an input within a rule while typing, with the caret at the end of what was kept.
function pdRule(input, rule) {
  input.addEventListener("input", () => {
    const v = rule(input.value);
    if (v !== input.value) input.value = v;
  });
}

function pdDatalist(id, values) {
  return el("datalist", {id: id}, values.map((v) => el("option", {value: v})));
}

function pdCloseForm() {
  const old = byId("pd-act");
  if (old && old.parentNode) old.parentNode.removeChild(old);
}

// Opens the enrolment form for one pending row, prefilled from the box's own record.
function openAct(row) {
  pdCloseForm();
  const st = pdState;
  const pre = pdPrefill(row, st);
  const seq = ++st.formSeq;
  const devid = pdStr(row.devid);

  const bed = el("input", {type: "text", value: pre.bed, inputmode: "numeric", maxlength: 4, name: "bed"});
  pdRule(bed, (v) => pdDigits(v, 4));
  const machine = el("input", {type: "text", value: pre.machine_no, maxlength: 64, name: "machine_no"});
  const dept = el("input", {type: "text", value: pre.dept, list: "pd-depts-" + seq, name: "dept"});
  const code = el("input", {type: "text", value: pre.dept_code, inputmode: "numeric", maxlength: 2, name: "dept_code"});
  let codeTyped = pre.codeTyped;
  pdRule(code, (v) => pdDigits(v, 2));
  code.addEventListener("input", () => { codeTyped = code.value !== ""; });
  code.addEventListener("blur", () => { code.value = pdPadCode(code.value); });
  dept.addEventListener("input", () => {
    if (!codeTyped) code.value = pdFollowCode(dept.value, st.deptCodes, st.nextCode);
  });
  const sn = el("input", {type: "text", value: pre.equipment_sn, maxlength: 100, name: "equipment_sn",
                          placeholder: "按院方给的编号填写"});
  pdRule(sn, (v) => pdAscii(v, 100));

  const maker = el("select", {name: "dev_type"}, el("option", {value: ""}, "未选择"),
                   MAKER_MODELS.map(([name]) => el("option", {value: name}, name)));
  if (pre.dev_type && !MAKER_MODELS.some(([name]) => name === pre.dev_type)) {
    maker.appendChild(el("option", {value: pre.dev_type}, pre.dev_type));
  }
  maker.value = pre.dev_type;
  const modelList = pdDatalist("pd-models-" + seq, pdMakerModels(pre.dev_type));
  const model = el("input", {type: "text", value: pre.dev_model, list: "pd-models-" + seq, name: "dev_model",
                             placeholder: "可选或自填"});
  maker.addEventListener("change", () => {
    replaceKids(modelList, pdMakerModels(maker.value).map((v) => el("option", {value: v})));
  });

  const defLabel = (PD_TIME_SOURCES.find(([v]) => v === st.timeDefault) || [null, ""])[1];
  const timeSrc = el("select", {name: "time_source"},
    el("option", {value: ""}, "跟随网关默认" + (defLabel ? "(当前:" + defLabel + ")" : "")),
    PD_TIME_SOURCES.map(([v, t]) => el("option", {value: v}, t)));
  const note = el("input", {type: "text", name: "note"});

  const modes = PD_TREAT_MODES.map((m) => {
    const box = el("input", {type: "checkbox", value: m});
    box.checked = pre.treat_modes.includes(m);
    return box;
  });

  // Shared IP: a warning and a tick box, shown for a row known to be contested or when the
  // gateway asks for confirmation.
  const confirm = el("input", {type: "checkbox", name: "confirm_shared"});
  const sharedText = el("p");
  const shared = el("div", {className: "banner bad hidden"}, sharedText,
                    el("label", null, confirm, " 我已到现场核对,床位和机型确属这台盒子,仍要激活"));
  const showShared = (peers) => {
    const list = (Array.isArray(peers) ? peers : []).map(macText).filter((x) => x);
    sharedText.textContent = "⚠ 这台盒子与另 " + list.length + " 台盒子共用同一 IP(" + (pdStr(row.ip) || "—") +
      "),疑似串接或插错 LAN 口" + (list.length ? ":" + list.join(", ") : "") + "。请先核对再激活。";
    shared.classList.remove("hidden");
  };
  if (row.ip_shared) showShared(row.share_peers);

  const err = el("div", {className: "err-text"});
  const submit = el("button", {type: "submit"}, "激活");
  const form = el("form", {className: "pd-form", autocomplete: "off"},
    el("h2", {text: "激活设备 " + devid}),
    el("p", {className: "muted", text: "IP " + (pdStr(row.ip) || "—") + " · MAC " + (macText(row.mac) || "未知") +
                                        (row.box ? " · 已按盒子自带信息预填,可修改" : "")}),
    shared,
    el("div", {className: "pd-grid"},
      pdField("床号", bed, "1~4 位数字"),
      pdField("机器编号", machine),
      pdField("区域", dept, "留空表示不分区域"),
      pdField("区域号", code, "2 位数字,随区域自动带出"),
      pdField("设备医保SN", sn, "院方给的编号,最多 100 位"),
      pdField("厂家", maker),
      pdField("型号", model),
      pdField("时间来源", timeSrc),
      pdField("备注", note)),
    el("div", {className: "pd-modes"}, el("span", {className: "pd-lbl", text: "治疗模式"}),
       modes.map((box) => el("label", null, box, box.value))),
    pdDatalist("pd-depts-" + seq, st.deptOptions),
    modelList,
    err,
    el("div", {className: "row-end"},
      el("button", {type: "button", className: "plain", onclick: pdCloseForm}, "取消"),
      submit));

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    err.textContent = "";
    code.value = pdPadCode(code.value);
    if (!/^[0-9]{1,4}$/.test(bed.value)) {
      err.textContent = "床号必填,且只能是 1~4 位数字";
      bed.focus();
      return;
    }
    if (!sn.value) {
      err.textContent = "请填写设备医保SN";
      sn.focus();
      return;
    }
    if (!shared.classList.contains("hidden") && !confirm.checked) {
      err.textContent = "请先勾选确认";
      return;
    }
    const body = Object.assign({devid: devid, confirm_shared: confirm.checked},
      ledgerFormValues({bed, machine, dept, code, sn, maker, model, modes, timeSrc, note}),
      {ip: pdStr(row.ip)});
    const res = await sendForm(submit, "/api/activate", body, "激活失败");
    if (!res) return;
    if (!res.body.ok) {
      err.textContent = failText(res, "激活失败");
      if (res.body.need_confirm) showShared(res.body.share_peers);
      return;
    }
    pdCloseForm();
    notice("已激活 " + devid + ",设备医保SN " + pdStr(res.body.medins_sn), "ok");
    refreshBadges();
    refreshTab();
  });

  openOverlay("pd-act", form, pdCloseForm);
  bed.focus();
}

defineTab("pd", {render: renderPending, every: 3000});
