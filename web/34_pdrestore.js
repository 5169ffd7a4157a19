// 待激活设备: restoring the ledger from the list the vendor cloud keeps of an earlier
// installation (/api/ledger/restore). The list is matched to the pending boxes by MAC; each item
// that can be restored is enrolled through the ordinary enrolment, one after another, under this
// gateway's own area codes. Nothing happens before the operator confirms the plan.

// What the banner shows, or null when there is nothing to restore: the list has items and at
// least one of them belongs to a pending box.
function lrBanner(restore, pending) {
  const items = restore && Array.isArray(restore.items) ? restore.items.filter((it) => it && typeof it === "object") : [];
  if (!items.length) return null;
  const byMac = pbPendingByMac(pending);
  const waiting = items.filter((it) => byMac.has(pbNormMac(it.key))).length;
  if (!waiting) return null;
  return {listed: items.length, pending: waiting, srcGw: pdStr(restore.src_gw), at: num(restore.at),
          doneAt: num(restore.done_at)};
}

function lrModes(v) {
  return Array.isArray(v) ? v.filter((m) => typeof m === "string") : [];
}

// Plans every item of the list. Returns one plan row per item, numbered from 1 in list order.
function lrPlan(items, pending, ledger) {
  const list = Array.isArray(items) ? items.map((it) => (it && typeof it === "object" ? it : {})) : [];
  const prefix = pdStr(pending.medins_prefix);
  const byMac = pbPendingByMac(pending);
  const index = pbLedgerIndex(ledger, prefix);
  const known = pbKnownCodes(pending);
  const codeOf = new Map(known);
  const taken = new Set(known.values());
  const t = (v) => pdStr(v).trim();

  // New areas get a code in list order, but only from items that can be restored: the list's own
  // code when it is free, else the smallest free one.
  for (const it of list) {
    const area = t(it.dept);
    if (!area || codeOf.has(area)) continue;
    const mac = pbNormMac(it.key);
    const box = mac ? byMac.get(mac) : null;
    if (!box || index.macs.has(mac) || !/^[0-9]{1,4}$/.test(t(it.bed)) || !/^[\x21-\x7E]{1,100}$/.test(t(it.sn)) ||
        !t(it.dev_type) || !t(it.dev_model) || box.ip_shared) continue;
    const own = t(it.dept_code);
    const code = /^[0-9]{2}$/.test(own) && own !== "00" && !taken.has(own) ? own : pbFreeCode(taken);
    if (code) taken.add(code);
    codeOf.set(area, code);
  }

  const firstMac = new Map();
  const usedBeds = new Map();
  return list.map((it, i) => {
    const n = i + 1;
    const area = t(it.dept);
    const recorded = t(it.dept_code);
    const mac = pbNormMac(it.key);
    const row = {n: n, bed: t(it.bed), mac: mac, macRaw: t(it.key), maker: t(it.dev_type), model: t(it.dev_model),
                 sn: t(it.sn), serial: t(it.serial_no), area: area, code: "00", devid: "", skip: "", hint: "",
                 body: null};
    if (area) {
      row.code = codeOf.has(area) ? codeOf.get(area) : "";
      if (row.code && row.code !== recorded) {
        row.hint = (known.has(area) ? "区域号沿用本机已定的 " : "恢复时使用未占用区域号 ") + row.code +
                   ",不用云端记录的 " + (recorded || "空号");
      }
    }
    const box = mac ? byMac.get(mac) : null;
    const bedKey = row.code + "#" + Number(row.bed);
    let occupant = null;
    if (!mac) row.skip = "云端记录缺 MAC(旧版前置机攒的缓存),这台要人工激活";
    else if (firstMac.has(mac)) row.skip = "云端清单内重复 MAC(第 " + firstMac.get(mac) + " 条已处理)";
    else if (index.macs.has(mac)) row.skip = "已激活(本机台账里已经有这台了)";
    else if (!box) row.skip = "不在待激活列表(盒子没上电/没上报,或这个位置换过盒子)";
    else if (!row.bed) row.skip = "云端记录缺床位号";
    else if (!/^[0-9]{1,4}$/.test(row.bed)) row.skip = "云端记录的床号不是 1~4 位数字";
    else if (!row.sn) row.skip = "云端记录缺医保SN,这台要人工激活时补填";
    else if (!/^[\x21-\x7E]{1,100}$/.test(row.sn)) row.skip = "云端记录的医保SN 含空格/中文或超过 100 位";
    else if (box.ip_shared) row.skip = "⚠ 与其它盒子共用源 IP,需人工核对后单台激活";
    else if (!row.maker || !row.model) row.skip = "云端记录缺品牌/型号(旧版前置机的缓存不含这两项),这台要人工激活";
    else if (!row.code) row.skip = "区域号已用满，请先核对本机区域设置";
    else if ((occupant = pbBedOccupant(index, bedKey, pdStr(box.devid), row.sn))) {
      row.skip = pbAreaPhrase(area) + "该床号已被台账设备占用(" + occupant.devid + ")";
    } else if (usedBeds.has(bedKey)) {
      row.skip = "云端清单内" + pbAreaPhrase(area) + "重复床号(第 " + usedBeds.get(bedKey) + " 条已用)";
    }
    if (mac && !firstMac.has(mac)) firstMac.set(mac, n);
    if (row.skip) return row;
    row.devid = pdStr(box.devid);
    usedBeds.set(bedKey, n);
    // As the spreadsheet import sends it, plus what the list remembers of the machine. A contested
    // address never passes here.
    row.body = {devid: row.devid, bed: row.bed, dev_type: row.maker, dev_model: row.model, serial_no: row.serial,
                note: t(it.note), confirm_shared: false, equipment_sn: row.sn, machine_no: t(it.machine_no),
                treat_modes: lrModes(it.treat_modes)};
    if (area) {
      row.body.dept = area;
      row.body.dept_code = row.code;
    }
    return row;
  });
}

// ---- the screen ----------------------------------------------------------------------------

// The banner above the pending list; null when there is nothing to restore.
function lrBannerNode(restore, pending) {
  const b = lrBanner(restore, pending);
  if (!b) return null;
  const btn = el("button", {type: "button", id: "lr-open"}, "查看并恢复");
  btn.addEventListener("click", () => openRestore().catch(handleError));
  const from = b.srcGw ? "旧网关 " + b.srcGw : "原来的网关";
  return el("div", {className: "banner lr-banner", id: "lr-banner"},
    el("div", {className: "lr-text"},
      el("b", {text: "可以从云端恢复设备台账"}),
      el("div", {text: "云端保存了" + from + "的台账(" + fmtTime(b.at) + " 生成),共 " + b.listed + " 台," +
                       "其中 " + b.pending + " 台正在待激活列表里,可以按原来的床位、区域和医保SN 重新激活。"}),
      el("div", {className: "muted", text: b.doneAt ? "上次恢复:" + fmtTime(b.doneAt) : "还没有恢复过"})),
    btn);
}

async function openRestore() {
  const [r, inputs] = await Promise.all([api("/api/ledger/restore"), pdPlanInputs()]);
  if (!inputs) return;
  if (r.status !== 200 || !r.body.ok) {
    notice(failText(r, "读取云端台账失败"), "err");
    return;
  }
  const list = r.body;
  const rows = lrPlan(list.items, inputs.pending, inputs.ledger);
  const from = pdStr(list.src_gw) ? "旧网关 " + pdStr(list.src_gw) : "原来的网关";
  pbPreview({title: "从云端恢复台账", numLabel: "序号", unit: "条", what: "恢复", csvPrefix: "台账恢复结果-",
             intro: el("p", {className: "muted", text: "云端清单来自" + from + ",生成于 " + fmtTime(num(list.at)) +
                                                   "。区域号以本机已有的为准;同一源 IP 上有多台盒子的不会自动恢复。"}),
             rows: rows,
             afterRun: async () => {
               try {
                 await api("/api/ledger/restore", {});
               } catch (e) {
                 // only the time of the last run; the report matters more
               }
             }});
}
