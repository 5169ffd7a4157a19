// Console core: the request function, the session, the write guard and small DOM helpers.
// Everything the gateway answers is outside input (box ids, notes, error texts): it goes into
// the page as text nodes only, never as markup.

// What the page holds in memory; a reload starts from scratch.
const page = {
  session: null,      // answer of /api/session
  tab: "ov",          // current tab id
  offline: false,     // last request failed at the network level
  loginMode: "",      // "" (hidden), "full" (start screen) or "dialog" (asked by a write)
  gen: 0,             // bumps on every render start; late answers of older renders are dropped
  refreshTimer: 0,
  retryTimer: 0,
  clockOffset: null,  // gateway clock minus browser clock, seconds (from /status `now`)
  cfgShown: false,    // settings tab revealed
};

const REQUEST_TIMEOUT_MS = 20000;

// Thrown by api() when the gateway cannot be reached; the page switches to its offline view.
class GatewayUnreachable extends Error {
  constructor(cause) {
    super("连接不上网关服务");
    this.cause = cause;
  }
}

// The one request function. Every call sends Content-Type application/json; with a body it is
// a POST of the JSON-encoded body, without one a GET. Resolves to {status, body}, body being the
// decoded JSON or {} when the answer is not JSON. Rejects with GatewayUnreachable only when no
// HTTP answer arrived. timeoutMs: for the few calls the gateway itself may take longer to answer
// (a box operation may run 150 s); REQUEST_TIMEOUT_MS otherwise.
async function api(path, body, timeoutMs) {
  const init = {
    method: body === undefined ? "GET" : "POST",
    headers: {"Content-Type": "application/json"},
    credentials: "same-origin",
    cache: "no-store",
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  const ctl = typeof AbortController === "function" ? new AbortController() : null;
  let timer = 0;
  if (ctl) {
    init.signal = ctl.signal;
    timer = setTimeout(() => ctl.abort(), timeoutMs > 0 ? timeoutMs : REQUEST_TIMEOUT_MS);
  }
  let resp, text;
  try {
    resp = await fetch(path, init);
    text = await resp.text();
  } catch (e) {
    throw new GatewayUnreachable(e);
  } finally {
    clearTimeout(timer);
  }
  return {status: resp.status, body: parseAnswer(text)};
}

// Decoded JSON object of an answer, or {} for anything else (an HTML error page, plain text,
// a bare number): callers read keys without guarding against null.
function parseAnswer(text) {
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === "object" ? v : {};
  } catch (e) {
    return {};
  }
}

// The text of a refused operation: the answer's msg, else the failure word with the status.
function failText(res, word) {
  const msg = res && res.body && typeof res.body.msg === "string" ? res.body.msg.trim() : "";
  return msg || word + " HTTP " + (res ? res.status : 0);
}

// ---- session -------------------------------------------------------------------------------

function needsLogin(s) {
  return !!(s && s.need_pass && !s.logged_in);
}

// The write guard: true when a write may go ahead. In read-only mode it says so; when a login is
// needed it opens the login dialog instead of acting.
function mayWrite() {
  const s = page.session || {};
  if (!s.need_pass) {
    notice("只读模式,无法写操作", "err");
    return false;
  }
  if (!s.logged_in) {
    showLogin("dialog");
    return false;
  }
  return true;
}

// Runs one write through the guard. A 403 means the session ended on the server meanwhile (or the
// gateway dropped its password): the session is read again and the password asked for. Answers
// with ok false are shown as a notice. Returns the answer, or null when nothing was sent or the
// request was refused.
async function writeCall(path, body, failWord, timeoutMs) {
  if (!mayWrite()) return null;
  let res;
  try {
    res = await api(path, body === undefined ? {} : body, timeoutMs);
  } catch (e) {
    handleError(e);
    return null;
  }
  if (res.status === 403) {
    await reloadSession("dialog");
    if (!needsLogin(page.session)) notice(failText(res, failWord), "err");
    return null;
  }
  if (!res.body.ok) notice(failText(res, failWord), "err");
  return res;
}

// ---- DOM helpers ---------------------------------------------------------------------------

function byId(id) {
  return document.getElementById(id);
}

// el("td", {className: "x", title: t, onclick: f}, child, "text", ...): strings become text
// nodes; null and false children are skipped.
function el(tag, props) {
  const node = document.createElement(tag);
  if (props) {
    for (const k of Object.keys(props)) {
      const v = props[k];
      if (v === undefined || v === null) continue;
      if (k === "text") node.textContent = String(v);
      else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
      else if (k === "className" || k === "title" || k === "type" || k === "disabled" || k === "value") node[k] = v;
      else node.setAttribute(k, String(v));
    }
  }
  for (let i = 2; i < arguments.length; i++) appendKid(node, arguments[i]);
  return node;
}

function appendKid(node, kid) {
  if (kid === null || kid === undefined || kid === false) return;
  if (Array.isArray(kid)) {
    for (const k of kid) appendKid(node, k);
    return;
  }
  node.appendChild(typeof kid === "object" ? kid : document.createTextNode(String(kid)));
}

const SVG_NS = "http://www.w3.org/2000/svg";

function svgEl(tag, attrs, text) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const k of Object.keys(attrs || {})) node.setAttribute(k, String(attrs[k]));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function replaceKids(node, kids) {
  while (node.firstChild) node.removeChild(node.firstChild);
  appendKid(node, kids);
}

// A short message at the top of the page that goes away by itself.
function notice(text, kind) {
  const box = byId("notices");
  if (!box) return;
  const n = el("div", {className: "notice" + (kind ? " " + kind : ""), text: text});
  box.appendChild(n);
  while (box.childNodes.length > 4) box.removeChild(box.firstChild);
  setTimeout(() => { if (n.parentNode) n.parentNode.removeChild(n); }, kind === "err" ? 6000 : 3500);
}

// ---- formatting ----------------------------------------------------------------------------

function pad2(n) {
  return (n < 10 ? "0" : "") + n;
}

// Unix seconds as local "YYYY-MM-DD HH:MM:SS"; "—" for 0 or nothing.
function fmtTime(sec) {
  if (!sec || typeof sec !== "number") return "—";
  const d = new Date(sec * 1000);
  return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " +
         pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

// How long ago `sec` was, seen from `now` (both Unix seconds).
function fmtAgo(sec, now) {
  if (!sec || typeof sec !== "number") return "从未";
  const d = Math.max(0, Math.round(now - sec));
  if (d < 60) return d + " 秒前";
  if (d < 3600) return Math.floor(d / 60) + " 分钟前";
  if (d < 86400) return Math.floor(d / 3600) + " 小时前";
  return Math.floor(d / 86400) + " 天前";
}

function fmtBytes(n) {
  if (typeof n !== "number" || !(n >= 0)) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
}

function num(v) {
  return typeof v === "number" && isFinite(v) ? v : 0;
}

// ---- logo: five quick clicks reveal the settings tab ---------------------------------------

// Returns click(tMs) -> true on the click that completes `need` clicks, each within `gapMs` of
// the one before. A slower click starts a new count.
function clickStreak(need, gapMs) {
  let count = 0;
  let last = -Infinity;
  return function (t) {
    count = t - last <= gapMs ? count + 1 : 1;
    last = t;
    if (count >= need) {
      count = 0;
      last = -Infinity;
      return true;
    }
    return false;
  };
}

// ---- tabs ----------------------------------------------------------------------------------

// Navigation buttons in display order. The settings tab's button is hidden until revealed.
const TAB_LIST = [
  ["ov", "概览"],
  ["dv", "我的设备"],
  ["pd", "待激活设备"],
  ["fl", "上报日志"],
  ["lg", "激活日志"],
  ["cfg", "上报配置"],
];

// id -> {render(section, isCurrent) -> Promise, every: refresh period in ms (0: none)}.
const tabDefs = {};

function defineTab(id, def) {
  tabDefs[id] = def;
}

// Keeps what every /status answer tells the frame: the gateway clock, the badges, the gateway id.
function noteStatus(st) {
  if (!st || typeof st !== "object") return;
  if (typeof st.now === "number" && st.now > 0) page.clockOffset = st.now - Date.now() / 1000;
  setBadge("dv", st.activated_count, false);
  setBadge("pd", st.pending_count, true);
  const gw = byId("gw-id");
  if (gw) gw.textContent = st.gateway_id ? String(st.gateway_id) : "";
}

function setBadge(tab, count, hot) {
  const b = byId("badge-" + tab);
  if (!b) return;
  const n = typeof count === "number" ? count : 0;
  b.textContent = String(n);
  b.className = "badge" + (hot && n > 0 ? " hot" : "");
}

// 001a2b3c4d5e -> 00:1A:2B:3C:4D:5E; anything else unchanged.
function macText(mac) {
  const m = mac == null ? "" : String(mac);
  return /^[0-9a-fA-F]{12}$/.test(m) ? m.toUpperCase().match(/../g).join(":") : m;
}

// The area code carried inside an older generated insurance number: prefix + six digits, the
// first two of them the code. "" when the number has another form.
function deptCodeOfSN(sn, prefix) {
  const s = (sn == null ? "" : String(sn)).trim();
  const p = prefix == null ? "" : String(prefix);
  if (!p || s.length <= p.length || !s.startsWith(p)) return "";
  const rest = s.slice(p.length);
  return /^[0-9]{6}$/.test(rest) ? rest.slice(0, 2) : "";
}

// A form's write: its send button stays disabled while the request runs. Returns what
// writeCall returns.
async function sendForm(button, path, body, failWord) {
  button.disabled = true;
  try {
    return await writeCall(path, body, failWord);
  } finally {
    button.disabled = false;
  }
}

// Shows a form in a modal overlay above the page (Escape closes it through close).
function openOverlay(id, form, close) {
  const overlay = el("div", {id: id, className: "pd-overlay"}, form);
  overlay.addEventListener("keydown", (ev) => { if (ev.key === "Escape") close(); });
  document.body.appendChild(overlay);
  return overlay;
}
