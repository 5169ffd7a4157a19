// 我的设备, the tools for one box: operations on the box's own HTTP face (/api/box/op), collector
// setup (the box's start operation, then the ledger's device type and model through
// /api/mapping/collector) and replay of the box's history (/api/replay).
// What a box answers is outside input: it is shown as text, its write token never.

// The gateway gives a long-running box operation up to 150 s; the page waits a little longer.
const DV_OP_LONG_MS = 160000;
const DV_ANSWER_MAX = 64 * 1024;

// The operations an operator runs from the panel, by group. write: the operation changes the
// box (login, then a confirmation). form: what is asked before sending. long: may take minutes.
const DV_OP_GROUPS = [
  ["查看", ["probe", "state", "version", "config", "hwinfo", "diag"]],
  ["采集", ["start", "stop", "collector"]],
  ["网络与维护", ["cfg-wan", "cfg-wifi", "sta-off", "cfg-console", "cfg-access", "ota"]],
];

const DV_OPS = {
  probe: {label: "探测"},
  state: {label: "运行状态"},
  version: {label: "固件版本"},
  config: {label: "盒子配置"},
  hwinfo: {label: "硬件信息"},
  diag: {label: "盒子自检", long: true, title: "盒子自己检查一遍,最长要等 150 秒"},
  start: {label: "重启采集", write: true,
          confirm: "确定重启 {devid} 的采集程序吗?按盒子现有的采集设置重新开始,采集会中断几秒。"},
  stop: {label: "停止采集", write: true,
         confirm: "确定停止 {devid} 的采集程序吗?停止后这台机器的数据不再上报,直到重启采集。"},
  "cfg-wan": {label: "有线网口", write: true,
              hint: "盒子有线网口(WAN)的地址设置。只发送填写了的项;填错会让盒子连不上网关,请核对后再保存。",
              form: [{name: "ip", label: "IP 地址", kind: "ipv4"}, {name: "mask", label: "子网掩码", kind: "ipv4"},
                     {name: "gw", label: "网关", kind: "ipv4"}, {name: "dns", label: "DNS", kind: "text"}],
              confirm: "确定修改 {devid} 的有线网口设置吗?盒子的网络会重新连接。"},
  "cfg-wifi": {label: "Wi-Fi", write: true, hint: "盒子连接的无线网络。密码发送后即从本页清除。",
               form: [{name: "ssid", label: "无线网络名称(SSID)", kind: "text", need: true},
                      {name: "key", label: "无线密码", kind: "secret"}],
               confirm: "确定修改 {devid} 的 Wi-Fi 设置吗?盒子的无线网络会重新连接。"},
  "sta-off": {label: "关闭 Wi-Fi 上网", write: true, long: true,
              confirm: "确定关闭 {devid} 的 Wi-Fi 上网(改走有线)吗?没接网线的盒子会连不上网关。"},
  "cfg-console": {label: "调试控制台", write: true,
                  form: [{name: "on", label: "调试控制台", kind: "select", options: [["1", "打开"], ["0", "关闭"]]},
                         {name: "mins", label: "打开多久(分钟,留空用盒子默认)", kind: "int"}],
                  confirm: "确定修改 {devid} 的调试控制台吗?"},
  "cfg-access": {label: "访问限制", write: true,
                 hint: "限制后只有本网关能打开盒子的管理接口。网关会先核对自己仍能连上盒子再确认限制;核对不通过时盒子 60 秒内自动撤销。",
                 form: [{name: "on", label: "盒子管理接口", kind: "select",
                         options: [["1", "只允许本网关访问"], ["0", "取消限制"]]}],
                 confirm: "确定修改 {devid} 的访问限制吗?"},
  ota: {label: "固件升级", write: true, long: true, hint: "盒子从这个地址下载升级包并安装,升级期间不采集数据。",
        form: [{name: "url", label: "升级包地址(http:// 或 https://)", kind: "url", need: true}],
        confirm: "确定让 {devid} 升级固件吗?盒子会下载升级包并重启,期间不采集数据。"},
};

// Makers the box's collector knows, by the code the box uses (display names as in the ledger).
const DV_BRANDS = [["fresenius", "费森尤斯"], ["toray", "东丽"], ["bbraun", "贝朗"], ["wego", "威高"],
                   ["gambro", "金宝(Gambro)"], ["nipro", "尼普洛"], ["sws", "山外山"], ["jms", "JMS"],
                   ["biolight", "宝莱特"], ["wesley", "威力生"]];
const DV_SOURCES = [["real", "串口(盒子接血透机串口)"], ["netcli", "网口·盒子连机器"], ["net", "网口·机器连盒子"],
                    ["sim", "模拟数据(演示用)"], ["netsim", "网口模拟(演示用)"]];
const DV_BAUDS = ["2400", "4800", "9600", "19200", "38400", "57600", "115200"];

// ---- pure helpers --------------------------------------------------------------------------

function dvFill(text, devid) {
  return String(text).split("{devid}").join(devid);
}

// A box's answer as text: JSON indented, anything else as it came, clipped. The box's write
// token (in its configuration) is never shown.
function dvAnswerText(text) {
  let s = typeof text === "string" ? text : "";
  try {
    const doc = JSON.parse(s);
    if (doc && typeof doc === "object") {
      if (!Array.isArray(doc) && Object.prototype.hasOwnProperty.call(doc, "token")) {
        doc.token = doc.token ? "(已隐藏)" : "";
      }
      s = JSON.stringify(doc, null, 2);
    }
  } catch (e) {
    // not JSON: shown as it is
  }
  if (s.length > DV_ANSWER_MAX) s = s.slice(0, DV_ANSWER_MAX) + "\n…(已截断)";
  return s;
}

// Whether a box answer says the call went through: HTTP 2xx and, when the body is a JSON object
// with `ok`, ok = 1 (or true).
function dvBoxAccepted(res) {
  if (!res || !res.body || !res.body.ok) return false;
  const http = num(res.body.http);
  if (http < 200 || http > 299) return false;
  try {
    const doc = JSON.parse(typeof res.body.body === "string" ? res.body.body : "");
    if (doc && typeof doc === "object" && "ok" in doc) return doc.ok === 1 || doc.ok === true;
  } catch (e) {
    // a body that is not JSON: the status decides
  }
  return true;
}

function dvIPv4(s) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(s);
  return !!m && m.slice(1).every((x) => Number(x) <= 255);
}

// The parameters of a form operation from the typed values, or a string saying what is wrong.
function dvOpParams(op, values) {
  const out = {};
  for (const f of DV_OPS[op].form || []) {
    const v = dvStr(values[f.name]);
    if (!v) {
      if (f.need) return "请填写" + f.label;
      continue;
    }
    if (f.kind === "ipv4" && !dvIPv4(v)) return f.label + "格式不对,应是 4 段数字(如 192.168.1.20)";
    if (f.kind === "int" && !/^[0-9]{1,6}$/.test(v)) return f.label + "请填整数";
    if (f.kind === "url" && !/^https?:\/\/[^\s/]+/i.test(v)) return f.label + "需以 http:// 或 https:// 开头";
    out[f.name] = v;
  }
  return out;
}

function dvBrandName(code) {
  const hit = DV_BRANDS.find(([c]) => c === dvStr(code).toLowerCase());
  return hit ? hit[1] : "";
}

function dvBrandCode(name) {
  const hit = DV_BRANDS.find(([, n]) => n === dvStr(name));
  return hit ? hit[0] : "";
}

// The collector form's starting values from the box's probe answer (an object; {} when the box
// could not be read) and the ledger row.
function dvCollectorStart(probe, d) {
  const p = probe && typeof probe === "object" ? probe : {};
  let src = DV_SOURCES.some(([v]) => v === dvStr(p.src)) ? dvStr(p.src) : "real";
  const device = dvStr(p.device);
  let peer = dvStr(p.peer), port = dvStr(p.port), dev = "";
  if (device.startsWith("tcpc:")) {
    const hp = device.slice(5);
    const i = hp.lastIndexOf(":");
    if (!peer) peer = i > 0 ? hp.slice(0, i) : hp;
    if (!port && i > 0) port = hp.slice(i + 1);
  } else if (device.startsWith("tcp:")) {
    if (!port) port = device.slice(4).replace(/^.*:/, "");
  } else {
    dev = device;
  }
  const brand = dvBrandName(p.brand) ? dvStr(p.brand).toLowerCase() : dvBrandCode(d && d.dev_type);
  return {
    src: src,
    dev: dev || "/dev/ttyUSB0",
    baud: /^[0-9]+$/.test(dvStr(p.baud)) ? dvStr(p.baud) : "9600",
    peer: peer,
    port: port,
    brand: brand,
    model: dvStr(p.model) || dvStr(d && d.dev_model),
    interval: "",
  };
}

// The start operation's parameters for the collector form's values, or a string saying what is
// wrong. Only the fields of the chosen source are sent.
function dvCollectorParams(v) {
  const src = dvStr(v.src);
  if (!DV_SOURCES.some(([s]) => s === src)) return "请选择接法";
  const out = {src: src};
  const demo = src === "sim" || src === "netsim";
  if (!demo && !dvBrandName(v.brand)) return "请选择血透机厂家";
  if (dvBrandName(v.brand)) out.brand = dvStr(v.brand);
  if (dvStr(v.model)) out.model = dvStr(v.model);
  const port = dvStr(v.port);
  const portOK = /^[0-9]{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535;
  if (src === "real") {
    if (!dvStr(v.dev)) return "请填写串口设备(如 /dev/ttyUSB0)";
    if (!/^[0-9]{3,7}$/.test(dvStr(v.baud))) return "请选择波特率";
    out.dev = dvStr(v.dev);
    out.baud = dvStr(v.baud);
  } else if (src === "netcli") {
    if (!dvStr(v.peer)) return "请填写血透机的 IP 地址";
    if (!portOK) return "端口请填 1~65535";
    out.peer = dvStr(v.peer);
    out.port = port;
  } else if (src === "net") {
    if (!portOK) return "端口请填 1~65535";
    out.port = port;
  }
  const iv = dvStr(v.interval);
  if (iv) {
    if (!/^[0-9]{1,5}$/.test(iv) || Number(iv) < 1) return "采集间隔请填正整数秒";
    out.interval = iv;
  }
  return out;
}

// Local "YYYY-MM-DDTHH:MM" of a Date, as the replay request and datetime-local inputs take it.
function dvLocalDT(d) {
  return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + "T" +
         pad2(d.getHours()) + ":" + pad2(d.getMinutes());
}

// The replay request for the typed range, or a string saying what is wrong.
function dvReplayBody(devid, from, to, run) {
  const f = dvStr(from), t = dvStr(to);
  const re = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/;
  if (!re.test(f) || !re.test(t)) return "请填写起止时间";
  const norm = (x) => (x.length === 16 ? x + ":00" : x);
  if (norm(f) >= norm(t)) return "时间范围无效(起始须早于结束)";
  return {devid: devid, from: f, to: t, run: !!run};
}

// The replay answer in words.
function dvReplayText(b, run) {
  const parts = ["命中 " + num(b.matched) + " 条(治疗 " + num(b.treat) + " / 血压 " + num(b.bp) + ")"];
  if (dvStr(b.first_ts) || dvStr(b.last_ts)) parts.push("数据时间 " + (dvStr(b.first_ts) || "—") + " ~ " + (dvStr(b.last_ts) || "—"));
  if (num(b.skipped)) parts.push(num(b.skipped) + " 条时间无法识别,已跳过");
  if (run) {
    parts.push("已重新入队 " + num(b.enqueued) + " 条");
    if (typeof b.backlog === "number") parts.push("当前待发 " + b.backlog + " 条");
  }
  return parts.join(";");
}

// ---- the operations panel ------------------------------------------------------------------

// The panel shows above the list (like history and hardware) until closed; one operation at a
// time, its answer below the buttons.
function dvShowOps(devid) {
  const gen = ++dvState.detailGen;
  const d = dvState.devices.find((x) => dvStr(x.devid) === devid) || {};
  const answer = el("div", {className: "dv-answer"},
    el("p", {className: "muted", text: "选一个操作。写入类操作需要登录,执行前会再确认一次。"}));
  const buttons = [];
  const panel = {devid: devid, gen: gen, answer: answer, buttons: buttons, busy: false};
  const groups = DV_OP_GROUPS.map(([title, ops]) => el("div", {className: "dv-opgroup"},
    el("span", {className: "dv-oplbl", text: title}),
    ops.map((op) => {
      const def = op === "collector" ? {label: "配采集", write: true} : DV_OPS[op];
      const b = el("button", {type: "button", className: "plain" + (def.write ? " dv-w" : ""), title: def.title || null,
                              "data-op": op}, def.label);
      b.addEventListener("click", () => {
        if (op === "collector") dvOpenCollector(devid);
        else if (DV_OPS[op].form) dvOpenOpForm(panel, op);
        else dvRunOp(panel, op, {});
      });
      buttons.push(b);
      return b;
    })));
  dvDetail("盒子操作 " + devid, [
    el("p", {className: "muted", text: "IP " + (dvStr(d.ip) || "—") + " · MAC " + (macText(d.mac) || "—") +
                                        (d.online ? "" : " · 盒子当前离线,操作可能连不上")}),
    groups, answer]);
  dvState.ops = panel;
}

function dvPanelLive(panel) {
  return panel && panel.gen === dvState.detailGen;
}

function dvPanelBusy(panel, busy) {
  panel.busy = busy;
  for (const b of panel.buttons) b.disabled = busy;
}

// Runs one operation and shows its answer. Returns the gateway's answer (null when nothing was
// sent or the session was refused).
async function dvRunOp(panel, op, params) {
  const def = DV_OPS[op];
  if (panel.busy) return null;
  if (def.write && !mayWrite()) return null;
  if (def.write && !window.confirm(dvFill(def.confirm, panel.devid))) return null;
  dvPanelBusy(panel, true);
  const started = Date.now();
  const waiting = el("p", {className: "muted", text: "正在执行「" + def.label + "」…"});
  replaceKids(panel.answer, waiting);
  const tick = def.long ? setInterval(() => {
    waiting.textContent = "正在执行「" + def.label + "」…已等 " + Math.round((Date.now() - started) / 1000) + " 秒(最长 150 秒)";
  }, 1000) : 0;
  const body = {devid: panel.devid, op: op, params: params};
  const timeout = def.long ? DV_OP_LONG_MS : 0;
  let res = null;
  try {
    res = def.write ? await writeCall("/api/box/op", body, def.label + "失败", timeout)
                    : await api("/api/box/op", body, timeout);
  } catch (e) {
    handleError(e);
  } finally {
    clearInterval(tick);
    dvPanelBusy(panel, false);
  }
  if (!dvPanelLive(panel)) return res;
  if (!res) {
    replaceKids(panel.answer, el("p", {className: "muted", text: "「" + def.label + "」没有执行。"}));
    return null;
  }
  replaceKids(panel.answer, dvAnswerView(def.label, res));
  return res;
}

// The answer of one operation: who answered with what status, and the body as text.
function dvAnswerView(label, res) {
  const b = res.body;
  if (!b.ok) return el("p", {className: "err-text", text: label + ":" + failText(res, label + "失败")});
  const http = num(b.http);
  const good = dvBoxAccepted(res);
  return [
    el("p", {className: good ? "ok-text" : "warn-text",
             text: label + ":盒子 " + dvStr(b.ip) + " 回 HTTP " + http + (good ? "" : "(盒子没有接受)")}),
    el("pre", {className: "dv-pre", text: dvAnswerText(b.body) || "(空应答)"}),
  ];
}

// A small form for an operation with parameters; it stays open until the box accepted.
function dvOpenOpForm(panel, op) {
  if (!mayWrite()) return;
  const def = DV_OPS[op];
  const close = () => {
    const old = byId("dv-opform");
    if (old && old.parentNode) old.parentNode.removeChild(old);
  };
  close();
  const inputs = {};
  const fields = def.form.map((f) => {
    let input;
    if (f.kind === "select") {
      input = el("select", {name: f.name}, f.options.map(([v, t]) => el("option", {value: v}, t)));
    } else {
      input = el("input", {type: f.kind === "secret" ? "password" : "text", name: f.name, spellcheck: "false",
                           autocomplete: f.kind === "secret" ? "new-password" : "off"});
      if (f.kind === "int") input.setAttribute("inputmode", "numeric");
    }
    inputs[f.name] = input;
    return pdField(f.label, input);
  });
  const err = el("div", {className: "err-text"});
  const submit = el("button", {type: "submit"}, "发送到盒子");
  const wipeSecrets = () => {
    for (const f of def.form) if (f.kind === "secret") inputs[f.name].value = "";
  };
  const form = el("form", {className: "pd-form dv-opform", autocomplete: "off"},
    el("h2", {text: def.label + " · " + panel.devid}),
    def.hint ? el("p", {className: "muted", text: def.hint}) : null,
    el("div", {className: "dv-opfields"}, fields), err,
    el("div", {className: "row-end"}, el("button", {type: "button", className: "plain", onclick: close}, "取消"), submit));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    err.textContent = "";
    const values = {};
    for (const f of def.form) values[f.name] = inputs[f.name].value;
    const params = dvOpParams(op, values);
    if (typeof params === "string") {
      err.textContent = params;
      return;
    }
    submit.disabled = true;
    let res;
    try {
      res = await dvRunOp(panel, op, params);
    } finally {
      submit.disabled = false;
      if (res) wipeSecrets();
    }
    if (!res) return;
    if (dvBoxAccepted(res)) {
      close();
      notice(def.label + ":盒子已接受", "ok");
      return;
    }
    err.textContent = res.body.ok ? "盒子回 HTTP " + num(res.body.http) + ",没有接受(详情见盒子操作面板)"
                                  : failText(res, def.label + "失败");
  });
  openOverlay("dv-opform", form, close);
  const first = form.querySelector("input, select");
  if (first) first.focus();
}

// ---- collector setup -----------------------------------------------------------------------

function dvCloseCollector() {
  const old = byId("dv-collector");
  if (old && old.parentNode) old.parentNode.removeChild(old);
}

// The collector driver of a box: how it is wired to the machine, the machine's maker and model.
// Saving restarts the box's collector with these settings and then records maker and model in
// the ledger, so that both say the same.
async function dvOpenCollector(devid) {
  if (!mayWrite()) return;
  dvCloseCollector();
  const d = dvState.devices.find((x) => dvStr(x.devid) === devid) || {};
  const status = el("p", {className: "muted", text: "正在读取盒子当前的采集设置…"});
  const seq = ++pdState.formSeq;

  const src = el("select", {name: "src"}, DV_SOURCES.map(([v, t]) => el("option", {value: v}, t)));
  const dev = el("input", {type: "text", name: "dev", spellcheck: "false", placeholder: "/dev/ttyUSB0"});
  const baud = el("select", {name: "baud"}, DV_BAUDS.map((b) => el("option", {value: b}, b)));
  const peer = el("input", {type: "text", name: "peer", spellcheck: "false", placeholder: "血透机的 IP 地址"});
  const port = el("input", {type: "text", name: "port", inputmode: "numeric", maxlength: 5});
  pdRule(port, (v) => pdDigits(v, 5));
  const brand = el("select", {name: "brand"}, el("option", {value: ""}, "未选择"),
                   DV_BRANDS.map(([c, n]) => el("option", {value: c}, n)));
  const modelList = pdDatalist("dv-cmodels-" + seq, []);
  const model = el("input", {type: "text", name: "model", list: "dv-cmodels-" + seq, placeholder: "可选或自填"});
  const interval = el("input", {type: "text", name: "interval", inputmode: "numeric", maxlength: 5,
                                placeholder: "留空用盒子默认"});
  pdRule(interval, (v) => pdDigits(v, 5));
  const fDev = pdField("串口设备", dev, "多数盒子接血透机的是 /dev/ttyUSB0");
  const fBaud = pdField("波特率", baud);
  const fPeer = pdField("血透机 IP", peer);
  const fPort = pdField("端口", port);
  const portHint = el("span", {className: "pd-hint muted"});
  fPort.appendChild(portHint);
  const shape = () => {
    const s = src.value;
    fDev.classList.toggle("hidden", s !== "real");
    fBaud.classList.toggle("hidden", s !== "real");
    fPeer.classList.toggle("hidden", s !== "netcli");
    fPort.classList.toggle("hidden", s !== "netcli" && s !== "net");
    portHint.textContent = s === "net" ? "盒子在这个端口等血透机连进来" : "血透机数据口的端口";
  };
  const models = () => replaceKids(modelList, pdMakerModels(dvBrandName(brand.value)).map((v) => el("option", {value: v})));
  src.addEventListener("change", shape);
  brand.addEventListener("change", models);
  const fill = (st) => {
    src.value = st.src;
    dev.value = st.dev;
    if (!DV_BAUDS.includes(st.baud)) baud.appendChild(el("option", {value: st.baud}, st.baud));
    baud.value = st.baud;
    peer.value = st.peer;
    port.value = st.port;
    brand.value = st.brand;
    model.value = st.model;
    interval.value = st.interval;
    shape();
    models();
  };
  fill(dvCollectorStart({}, d));

  const err = el("div", {className: "err-text"});
  const submit = el("button", {type: "submit"}, "保存并重启采集");
  const form = el("form", {className: "pd-form", autocomplete: "off"},
    el("h2", {text: "配采集 " + devid}),
    status,
    el("div", {className: "pd-grid"},
      pdField("接法", src), pdField("采集间隔(秒)", interval),
      fDev, fBaud, fPeer, fPort,
      pdField("血透机厂家", brand), pdField("型号", model, "型号决定盒子按哪种协议解析,须与机器一致")),
    modelList, err,
    el("div", {className: "row-end"},
      el("button", {type: "button", className: "plain", onclick: dvCloseCollector}, "取消"), submit));

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    err.textContent = "";
    const params = dvCollectorParams({src: src.value, dev: dev.value, baud: baud.value, peer: peer.value,
                                      port: port.value, brand: brand.value, model: model.value, interval: interval.value});
    if (typeof params === "string") {
      err.textContent = params;
      return;
    }
    if (!mayWrite()) return;
    if (!window.confirm("按新设置重启 " + devid + " 的采集程序吗?采集会中断几秒。")) return;
    submit.disabled = true;
    try {
      await dvSaveCollector(devid, params, err);
    } finally {
      submit.disabled = false;
    }
  });
  // The box's answer fills the form only while the operator has not started on it.
  let touched = false;
  form.addEventListener("input", () => { touched = true; });
  form.addEventListener("change", () => { touched = true; });
  openOverlay("dv-collector", form, dvCloseCollector);
  src.focus();

  // What the box runs now, to start from.
  let res;
  try {
    res = await api("/api/box/op", {devid: devid, op: "probe", params: {}});
  } catch (e) {
    handleError(e);
    return;
  }
  if (!form.isConnected) return;
  let probe = null;
  if (res.status === 200 && res.body.ok && num(res.body.http) === 200) {
    try {
      const doc = JSON.parse(dvStr(res.body.body));
      if (doc && typeof doc === "object" && !Array.isArray(doc)) probe = doc;
    } catch (e) {
      probe = null;
    }
  }
  if (probe && touched) {
    status.textContent = "已读到盒子当前的采集设置(你已开始填写,没有覆盖)。";
  } else if (probe) {
    fill(dvCollectorStart(probe, d));
    status.textContent = "已按盒子当前的采集设置预填。";
  } else {
    status.textContent = "读不到盒子当前的设置(" + (res.body.ok ? "盒子回 HTTP " + num(res.body.http) : failText(res, "盒子不可达")) +
                         "),请按机器的接法填写。";
    status.className = "warn-text";
  }
}

async function dvSaveCollector(devid, params, err) {
  const res = await writeCall("/api/box/op", {devid: devid, op: "start", params: params}, "重启采集失败");
  if (!res) return;
  if (!res.body.ok) {
    err.textContent = failText(res, "重启采集失败");
    return;
  }
  if (!dvBoxAccepted(res)) {
    err.textContent = "盒子回 HTTP " + num(res.body.http) + ",没有接受新设置:" + dvAnswerText(res.body.body).slice(0, 300);
    return;
  }
  const type = dvBrandName(params.brand);
  const model = dvStr(params.model);
  if (type || model) {
    const sync = await writeCall("/api/mapping/collector", {devid: devid, dev_type: type, dev_model: model}, "同步台账失败");
    if (!sync || !sync.body.ok) {
      err.textContent = "盒子已按新设置启动采集,但台账的厂家/型号没有同步:" + (sync ? failText(sync, "同步台账失败") : "未执行");
      return;
    }
  }
  dvCloseCollector();
  notice("已按新设置重启 " + devid + " 的采集" + (type || model ? ",台账厂家/型号已同步为 " + [type, model].filter((x) => x).join(" ") : ""), "ok");
  refreshTab();
}

// ---- replay --------------------------------------------------------------------------------

function dvCloseReplay() {
  const old = byId("dv-replay");
  if (old && old.parentNode) old.parentNode.removeChild(old);
}

// Sends a box's treatment and blood-pressure records of a time range to the hospital platform
// again. Counting first shows what a run would send; the run itself asks for confirmation.
function dvOpenReplay(devid) {
  if (!mayWrite()) return;
  dvCloseReplay();
  const now = new Date();
  const dayStart = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const from = el("input", {type: "datetime-local", name: "from", step: 1, value: dvLocalDT(dayStart)});
  const to = el("input", {type: "datetime-local", name: "to", step: 1, value: dvLocalDT(now)});
  const quick = (label, hours) => el("button", {type: "button", className: "plain", onclick: () => {
    const end = new Date();
    to.value = dvLocalDT(end);
    from.value = dvLocalDT(hours ? new Date(end.getTime() - hours * 3600000)
                                 : new Date(end.getFullYear(), end.getMonth(), end.getDate()));
  }}, label);
  const result = el("div", {className: "dv-replay-result"});
  const err = el("div", {className: "err-text"});
  const countBtn = el("button", {type: "button", className: "plain"}, "先统计条数");
  const runBtn = el("button", {type: "submit"}, "开始重推");
  let busy = false;
  const go = async (run) => {
    if (busy) return;
    err.textContent = "";
    const body = dvReplayBody(devid, from.value, to.value, run);
    if (typeof body === "string") {
      err.textContent = body;
      return;
    }
    if (!mayWrite()) return;
    if (run && !window.confirm("把 " + devid + " 在 " + body.from.replace("T", " ") + " ~ " + body.to.replace("T", " ") +
                               " 之间已转发过的治疗和血压数据重新发送给医院平台吗?")) return;
    busy = true;
    countBtn.disabled = runBtn.disabled = true;
    const started = Date.now();
    const what = run ? "正在重推" : "正在统计";
    const waiting = el("p", {className: "muted", text: what + "…"});
    replaceKids(result, waiting);
    const tick = setInterval(() => { waiting.textContent = what + "…已用 " + Math.round((Date.now() - started) / 1000) + " 秒"; }, 1000);
    let res;
    try {
      res = await writeCall("/api/replay", body, run ? "重推失败" : "统计失败", DV_OP_LONG_MS);
    } finally {
      clearInterval(tick);
      busy = false;
      countBtn.disabled = runBtn.disabled = false;
    }
    if (!res) {
      replaceKids(result, el("p", {className: "muted", text: run ? "没有重推。" : "没有统计。"}));
      return;
    }
    if (!res.body.ok) {
      replaceKids(result, el("p", {className: "err-text", text: failText(res, run ? "重推失败" : "统计失败")}));
      return;
    }
    replaceKids(result, el("p", {className: run ? "ok-text" : "", text: (run ? "重推完成:" : "统计结果:") + dvReplayText(res.body, run)}));
    if (run) notice("已重推 " + devid + " 的 " + num(res.body.enqueued) + " 条数据", "ok");
  };
  countBtn.addEventListener("click", () => go(false));
  const form = el("form", {className: "pd-form", autocomplete: "off"},
    el("h2", {text: "重推历史数据 " + devid}),
    el("p", {className: "muted", text: "把这台设备在时间段内已经转发过的治疗和血压数据,再发送给医院平台一次。" +
                                        "只含仍保存在网关队列里的数据;重推过的数据不会再被重推。时间按网关电脑的本地时间。"}),
    el("div", {className: "pd-grid"}, pdField("起始时间", from), pdField("结束时间", to)),
    el("div", {className: "dv-acts"}, quick("今天", 0), quick("最近 1 小时", 1), quick("最近 24 小时", 24)),
    result, err,
    el("div", {className: "row-end"},
      el("button", {type: "button", className: "plain", onclick: dvCloseReplay}, "关闭"), countBtn, runBtn));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    go(true);
  });
  openOverlay("dv-replay", form, dvCloseReplay);
  from.focus();
}
