// 上报配置: the gateway's effective settings as /status reports them, each writable one with an
// edit form that posts its settings route. Credentials appear only in the gateway's masked form;
// what the operator types into a secret field is cleared as soon as it has been sent.

const CFG_ADAPTERS = ["passthrough", "mock", "hospital_v1", "hospital_v2"];
const CFG_TIME_SOURCES = [["device", "血透机时间(机器自身时钟)"], ["box", "采集盒时间(盒子时钟,已对时)"]];
const CFG_MIB = 1048576;

function cfgStr(v) {
  return typeof v === "string" ? v : v === undefined || v === null ? "" : String(v);
}

// Where an upstream address comes from.
function cfgSource(value, ovr) {
  if (ovr) return "控制台设置";
  return cfgStr(value) ? "配置文件" : "未设置";
}

// An address with where it comes from; an empty one that nothing sets is just "未设置".
function cfgAddr(value, source) {
  const v = cfgStr(value);
  return v ? v + "(" + source + ")" : source === "未设置" ? "未设置" : "未设置(" + source + ")";
}

function cfgOtaSource(st) {
  const from = cfgStr(st.ota_upstream_from);
  if (from === "console") return "控制台设置";
  if (from === "config") return "配置文件";
  return "跟随厂家服务器";
}

function cfgTimeText(src) {
  for (const [k, label] of CFG_TIME_SOURCES) if (k === src) return label;
  return CFG_TIME_SOURCES[0][1];
}

function cfgOnOff(v) {
  return v ? "开启" : "关闭";
}

function cfgDisk(free, total, err) {
  if (err) return ["读取磁盘空间失败:" + err, "err-text"];
  if (typeof free !== "number") return null;
  return ["剩余 " + fmtBytes(free) + " / 共 " + fmtBytes(total), free < CFG_MIB * 1024 ? "warn-text" : ""];
}

// State of the spill folder in one line with its class.
function cfgSpillState(st) {
  if (!cfgStr(st.spill_dir)) return ["未设置(只用主队列目录)", "muted"];
  if (st.spill_err) return ["异常:" + cfgStr(st.spill_err), "err-text"];
  if (st.spill_need_reenable) return ["未启用:启动时不可用,请重新保存一次", "warn-text"];
  if (st.spill_active) return ["正在使用(主盘空间不足)", "warn-text"];
  return ["待命(主盘空间充足)", "ok-text"];
}

// The cards of the tab as data: [{title, rows: [[label, text, className, formKey]]}]. A row whose
// formKey is set gets an edit button (one per form, on its first row).
function cfgView(st) {
  const sw = st.service_switches && typeof st.service_switches === "object" ? st.service_switches : {};
  const spill = cfgSpillState(st);
  const queueDisk = cfgDisk(st.queue_disk_free_bytes, st.queue_disk_total_bytes, st.queue_disk_err);
  const spillDisk = cfgStr(st.spill_dir) ? cfgDisk(st.spill_disk_free_bytes, st.spill_disk_total_bytes, st.spill_disk_err) : null;
  const masked = cfgStr(st.box_ak_masked);
  return [
    {title: "上报医院", rows: [
      ["医院地址", cfgStr(st.hospital_url) || "未配置(数据只进队列,不上报)", st.hospital_url ? "" : "warn-text", "url"],
      ["接口适配", cfgStr(st.adapter) || "—", "", "adapter"],
      ["签名凭据", st.box_creds_set ? "accessKey " + (masked || "已配置") + ",secret 已配置" : masked ? "accessKey " + masked + ",secret 未配置" : "未配置",
       st.box_creds_set ? "" : "muted", "creds"],
      ["默认上报时间", cfgTimeText(cfgStr(st.time_default)), "", "time"],
    ]},
    {title: "接收与队列", rows: [
      ["单次上报体上限", fmtBytes(num(st.max_body_bytes)) + "(" + num(st.max_body_bytes) + " 字节," +
       (st.max_body_ovr ? "控制台设置" : "配置文件") + ")", "", "body"],
      ["队列目录", cfgStr(st.queue_dir) || "—", ""],
      queueDisk ? ["队列磁盘", queueDisk[0], queueDisk[1]] : null,
      ["备用队列目录", cfgStr(st.spill_dir) || "未设置", "", "spill"],
      ["备用目录状态", spill[0], spill[1]],
      ["切换水位", "主盘剩余低于 " + fmtBytes(num(st.spill_free_bytes)) + " 时写入备用目录(" +
       (st.spill_ovr ? "控制台设置" : "配置文件") + ")", ""],
      spillDisk ? ["备用磁盘", spillDisk[0], spillDisk[1]] : null,
      st.spill_note ? ["备注", cfgStr(st.spill_note), "muted"] : null,
    ]},
    {title: "出站地址", rows: [
      ["厂家服务器", cfgAddr(st.vendor_server, cfgSource(st.vendor_server, st.vendor_server_ovr)), "", "up"],
      ["证书平台", cfgAddr(st.cert_platform_url, cfgSource(st.cert_platform_url, st.cert_platform_ovr)), ""],
      ["盒子固件上游", cfgAddr(st.ota_upstream, cfgOtaSource(st)), ""],
      ["nerincert 更新源", cfgAddr(st.nerincert_source, cfgSource(st.nerincert_source, st.nerincert_source_ovr)), ""],
      ["平台共享令牌", (st.vendor_tok_set ? "已配置" : "未配置") + "(" + (st.vendor_tok_ovr ? "控制台设置" : "配置文件") + ")",
       st.vendor_tok_set ? "" : "muted", "token"],
    ]},
    {title: "网关与机构", rows: [
      ["网关编号", cfgStr(st.gateway_id) || "未设置", st.gateway_id ? "" : "muted"],
      ["机构代码", cfgStr(st.inst_id) || "未设置", st.inst_id ? "" : "muted", "org"],
      ["机构名称", cfgStr(st.inst_name) || "未设置", st.inst_name ? "" : "muted"],
    ]},
    {title: "服务开关", rows: [
      ["自动发现盒子", cfgOnOff(sw.discover_enabled), sw.discover_enabled ? "ok-text" : "muted", "switches"],
      ["设备状态上报", cfgOnOff(sw.status_report_enabled), sw.status_report_enabled ? "ok-text" : "muted"],
    ]},
  ];
}

// ---- forms ---------------------------------------------------------------------------------

// key -> {title, route, hint, fields: [{name, label, kind: text|secret|select|check|int, options,
// value(st)}], body(values) -> request body or a string saying what is wrong}.
const CFG_FORMS = {
  url: {
    title: "医院地址", route: "/api/hospital-url",
    hint: "留空则只把数据存进队列,暂不上报。",
    fields: [{name: "url", label: "地址(http:// 或 https://)", kind: "text", value: (st) => cfgStr(st.hospital_url)}],
    body: (v) => ({url: v.url.trim()}),
  },
  adapter: {
    title: "接口适配", route: "/api/adapter",
    fields: [{name: "adapter", label: "适配器", kind: "select", options: CFG_ADAPTERS.map((a) => [a, a]),
              value: (st) => cfgStr(st.adapter)}],
    body: (v) => ({adapter: v.adapter}),
  },
  creds: {
    title: "签名凭据", route: "/api/box-creds",
    hint: "accessKey 与 secret 成对填写;都留空则清空凭据。",
    fields: [{name: "access_key", label: "accessKey", kind: "text", value: () => ""},
             {name: "secret", label: "secret", kind: "secret", value: () => ""}],
    body: (v) => {
      const ak = v.access_key.trim(), sec = v.secret.trim();
      if (!ak !== !sec) return "accessKey 与 secret 必须成对填写(或都留空=清空)";
      return {access_key: ak, secret: sec};
    },
  },
  token: {
    title: "平台共享令牌", route: "/api/vendor-token",
    hint: "留空则清空令牌。",
    fields: [{name: "token", label: "令牌", kind: "secret", value: () => ""}],
    body: (v) => ({token: v.token.trim()}),
  },
  time: {
    title: "默认上报时间", route: "/api/time-default",
    fields: [{name: "source", label: "取值", kind: "select", options: CFG_TIME_SOURCES,
              value: (st) => cfgStr(st.time_default) === "box" ? "box" : "device"}],
    body: (v) => ({source: v.source}),
  },
  body: {
    title: "单次上报体上限", route: "/api/max-body",
    hint: "512~8388608 字节;留空或 0 则恢复配置文件的值。",
    fields: [{name: "bytes", label: "字节数", kind: "int", value: (st) => st.max_body_ovr ? String(num(st.max_body_bytes)) : ""}],
    body: (v) => {
      const n = cfgInt(v.bytes);
      return n === null ? "请填整数字节数" : {bytes: n};
    },
  },
  spill: {
    title: "备用队列目录", route: "/api/queue-spill",
    hint: "另一块磁盘上的目录;主盘剩余空间低于水位时新数据写到这里。目录留空则关闭。",
    fields: [{name: "dir", label: "目录", kind: "text", value: (st) => cfgStr(st.spill_dir)},
             {name: "free_mb", label: "水位(MB,64~102400)", kind: "int",
              value: (st) => String(Math.round(num(st.spill_free_bytes) / CFG_MIB) || 500)}],
    body: (v) => {
      const n = cfgInt(v.free_mb);
      return n === null ? "水位请填整数 MB" : {dir: v.dir.trim(), free_mb: n, force: false};
    },
  },
  up: {
    title: "出站地址", route: "/api/upstreams",
    hint: "只发送改动过的地址;清空一项则回到配置文件的地址。",
    fields: [{name: "vendor_server", label: "厂家服务器", kind: "text", value: (st) => cfgStr(st.vendor_server)},
             {name: "cert_platform_url", label: "证书平台", kind: "text", value: (st) => cfgStr(st.cert_platform_url)},
             {name: "ota_upstream", label: "盒子固件上游", kind: "text",
              value: (st) => st.ota_upstream_ovr ? cfgStr(st.ota_upstream) : ""},
             {name: "nerincert_source", label: "nerincert 更新源", kind: "text", value: (st) => cfgStr(st.nerincert_source)}],
    body: (v, start) => {
      const out = {};
      for (const k of ["vendor_server", "cert_platform_url", "ota_upstream", "nerincert_source"]) {
        if (v[k].trim() !== start[k].trim()) out[k] = v[k].trim();
      }
      return Object.keys(out).length ? out : "没有改动";
    },
  },
  org: {
    title: "网关级机构", route: "/api/org",
    fields: [{name: "inst_id", label: "机构代码", kind: "text", value: (st) => cfgStr(st.inst_id)},
             {name: "inst_name", label: "机构名称", kind: "text", value: (st) => cfgStr(st.inst_name)}],
    body: (v) => ({inst_id: v.inst_id.trim(), inst_name: v.inst_name.trim()}),
  },
  switches: {
    title: "服务开关", route: "/api/service-switches",
    fields: [{name: "discover_enabled", label: "自动发现盒子", kind: "check",
              value: (st) => !!(st.service_switches && st.service_switches.discover_enabled)},
             {name: "status_report_enabled", label: "设备状态上报", kind: "check",
              value: (st) => !!(st.service_switches && st.service_switches.status_report_enabled)}],
    body: (v, start) => {
      const out = {};
      for (const k of ["discover_enabled", "status_report_enabled"]) if (v[k] !== start[k]) out[k] = v[k];
      return Object.keys(out).length ? out : "没有改动";
    },
  },
};

// "" -> 0, digits -> their value, anything else -> null.
function cfgInt(s) {
  const t = cfgStr(s).trim();
  if (!t) return 0;
  return /^[0-9]{1,12}$/.test(t) ? Number(t) : null;
}

// The starting values of a form from the status answer.
function cfgStart(key, st) {
  const out = {};
  for (const f of CFG_FORMS[key].fields) out[f.name] = f.value(st);
  return out;
}

// Request body for a form's values, or a string naming what is wrong.
function cfgBody(key, values, start) {
  return CFG_FORMS[key].body(values, start);
}

function cfgCloseForm() {
  const old = byId("cfg-edit");
  if (old) old.parentNode.removeChild(old);
}

function cfgOpenForm(key, st) {
  // Like every write button: no form to fill in when the change could not be sent.
  if (!mayWrite()) return;
  cfgCloseForm();
  const def = CFG_FORMS[key];
  const start = cfgStart(key, st);
  const inputs = {};
  const fields = def.fields.map((f) => {
    let input;
    if (f.kind === "select") {
      input = el("select", null, f.options.map(([v, label]) => el("option", {value: v}, label)));
      input.value = start[f.name];
    } else if (f.kind === "check") {
      input = el("input", {type: "checkbox"});
      input.checked = !!start[f.name];
      inputs[f.name] = input;
      return el("label", {className: "cfg-check"}, input, " " + f.label);
    } else {
      input = el("input", {type: f.kind === "secret" ? "password" : "text", value: start[f.name],
                           autocomplete: f.kind === "secret" ? "new-password" : "off", spellcheck: "false"});
      if (f.kind === "int") input.setAttribute("inputmode", "numeric");
    }
    inputs[f.name] = input;
    return el("label", {className: "cfg-field"}, el("span", {className: "cfg-lbl", text: f.label}), input);
  });
  const err = el("div", {className: "err-text"});
  const saveBtn = el("button", {type: "submit"}, "保存");
  const forceBtn = el("button", {type: "button", className: "hidden"}, "仍然继续");
  const read = () => {
    const v = {};
    for (const f of def.fields) v[f.name] = f.kind === "check" ? !!inputs[f.name].checked : cfgStr(inputs[f.name].value);
    return v;
  };
  // Typed secrets leave the page once they are on their way.
  const wipeSecrets = () => {
    for (const f of def.fields) if (f.kind === "secret") inputs[f.name].value = "";
  };
  let pendingForce = null;
  const send = async (body) => {
    saveBtn.disabled = forceBtn.disabled = true;
    err.textContent = "";
    let res;
    try {
      res = await writeCall(def.route, body, "保存失败");
    } finally {
      wipeSecrets();
      saveBtn.disabled = forceBtn.disabled = false;
    }
    if (!res) return;
    if (res.body.ok) {
      cfgCloseForm();
      notice("已保存", "ok");
      refreshTab();
      return;
    }
    err.textContent = failText(res, "保存失败");
    if (res.body.need_force === true) {
      pendingForce = Object.assign({}, body, {force: true});
      forceBtn.classList.remove("hidden");
    }
  };
  forceBtn.addEventListener("click", () => {
    if (!pendingForce) return;
    const body = pendingForce;
    pendingForce = null;
    forceBtn.classList.add("hidden");
    send(body);
  });
  const form = el("form", {className: "cfg-form", autocomplete: "off"},
    el("h2", {text: def.title}),
    def.hint ? el("p", {className: "muted", text: def.hint}) : null,
    fields, err,
    el("div", {className: "row-end"},
      el("button", {type: "button", className: "plain", onclick: cfgCloseForm}, "取消"), forceBtn, saveBtn));
  form.addEventListener("input", () => {
    pendingForce = null;
    forceBtn.classList.add("hidden");
  });
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const body = cfgBody(key, read(), start);
    if (typeof body === "string") {
      err.textContent = body;
      wipeSecrets();
      return;
    }
    send(body);
  });
  const overlay = el("div", {id: "cfg-edit", className: "cfg-overlay"}, form);
  overlay.addEventListener("keydown", (ev) => { if (ev.key === "Escape") cfgCloseForm(); });
  document.body.appendChild(overlay);
  const first = form.querySelector("input, select");
  if (first) first.focus();
}

function cfgCard(card, st) {
  const dl = el("dl", {className: "kv"});
  for (const r of card.rows) {
    if (!r) continue;
    dl.appendChild(el("dt", {text: r[0]}));
    const key = r[3];
    dl.appendChild(el("dd", r[2] ? {className: r[2]} : null, r[1],
      key ? el("button", {type: "button", className: "plain cfg-edit", onclick: () => cfgOpenForm(key, st)}, "修改") : null));
  }
  return el("div", {className: "card"}, el("h3", {text: card.title}), dl);
}

async function renderCfg(sec, isCurrent) {
  const res = await api("/status");
  if (!isCurrent()) return;
  if (res.status !== 200) {
    replaceKids(sec, el("div", {className: "banner bad", text: failText(res, "读取网关状态失败")}));
    return;
  }
  const st = res.body;
  noteStatus(st);
  replaceKids(sec, [
    el("p", {className: "muted", text: "修改后立即生效,无需重启服务。"}),
    cfgView(st).map((c) => cfgCard(c, st)),
  ]);
}

defineTab("cfg", {render: renderCfg, every: 0});
