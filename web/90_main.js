// Start-up and the page frame: navigation, login, offline view, refresh timers and the clock.

const RETRY_MS = 5000;

function section(id) {
  return byId("tab-" + id);
}

function buildFrame() {
  const nav = byId("nav");
  const main = byId("main");
  for (const [id, label] of TAB_LIST) {
    const btn = el("button", {type: "button", id: "nav-" + id, onclick: () => showTab(id)}, label);
    if (id === "dv" || id === "pd") btn.appendChild(el("span", {className: "badge", id: "badge-" + id, text: "0"}));
    if (id === "cfg") btn.classList.add("hidden");
    nav.appendChild(btn);
    main.appendChild(el("section", {id: "tab-" + id, className: "hidden"}));
  }
  main.appendChild(el("section", {id: "offline", className: "hidden"},
    el("div", {className: "offline"},
      el("h2", {text: "连接不上网关服务"}),
      el("p", {text: "这台电脑暂时连不上数据网关。可能是网关服务已停止、网关电脑已关机或网线断开。"}),
      el("p", {text: "数据网关恢复后,本页会自动重新连接,无需刷新。"}),
      el("p", {className: "muted", id: "offline-next"}))));

  const streak = clickStreak(5, 1500);
  byId("logo").addEventListener("click", () => {
    if (streak(Date.now())) showTab("cfg");
  });
  byId("login-form").addEventListener("submit", submitLogin);
  byId("login-cancel").addEventListener("click", () => {
    hideLogin();
    refreshTab();
  });
  setInterval(tickClock, 1000);
  tickClock();
}

// ---- tabs and refreshing -------------------------------------------------------------------

function showTab(id) {
  if (!tabDefs[id]) return;
  if (id === "cfg") revealCfg();
  page.tab = id;
  for (const [t] of TAB_LIST) {
    byId("nav-" + t).classList.toggle("active", t === id);
    section(t).classList.toggle("hidden", t !== id || page.offline);
  }
  refreshBadges();
  refreshTab();
}

// The settings button stays visible for the rest of the page's life once revealed.
function revealCfg() {
  page.cfgShown = true;
  byId("nav-cfg").classList.remove("hidden");
}

async function refreshBadges() {
  try {
    const res = await api("/status");
    if (res.status === 200) noteStatus(res.body);
  } catch (e) {
    handleError(e);
  }
}

// Renders the current tab now and plans its next refresh. Nothing runs while offline or while
// the login form is up; a tab switch or a newer render makes an older one drop its result.
async function refreshTab() {
  clearTimeout(page.refreshTimer);
  page.refreshTimer = 0;
  if (page.offline || page.loginMode) return;
  const gen = ++page.gen;
  const id = page.tab;
  const isCurrent = () => gen === page.gen && id === page.tab && !page.offline;
  try {
    await tabDefs[id].render(section(id), isCurrent);
  } catch (e) {
    if (gen === page.gen) handleError(e);
    return;
  }
  if (gen === page.gen) scheduleRefresh();
}

function scheduleRefresh() {
  clearTimeout(page.refreshTimer);
  page.refreshTimer = 0;
  const every = tabDefs[page.tab] ? tabDefs[page.tab].every : 0;
  if (!every || page.offline || page.loginMode) return;
  page.refreshTimer = setTimeout(refreshTab, every);
}

// ---- offline -------------------------------------------------------------------------------

function handleError(e) {
  if (e instanceof GatewayUnreachable) {
    goOffline();
    return;
  }
  console.error(e);
  notice("页面出错:" + String((e && e.message) || e), "err");
}

function goOffline() {
  page.offline = true;
  page.gen++;
  clearTimeout(page.refreshTimer);
  page.refreshTimer = 0;
  for (const [t] of TAB_LIST) section(t).classList.add("hidden");
  byId("offline").classList.remove("hidden");
  byId("offline-next").textContent = "上次尝试:" + fmtTime(Math.floor(Date.now() / 1000)) + ",每 5 秒重试一次";
  tickClock();
  if (!page.retryTimer) page.retryTimer = setTimeout(() => { page.retryTimer = 0; connect(); }, RETRY_MS);
}

function goOnline() {
  if (!page.offline) return;
  page.offline = false;
  byId("offline").classList.add("hidden");
  tickClock();
}

function tickClock() {
  const c = byId("clock");
  if (page.offline) {
    c.textContent = "网关连接中断";
    c.className = "down";
    return;
  }
  c.className = "";
  const off = page.clockOffset === null ? 0 : page.clockOffset;
  c.textContent = fmtTime(Math.floor(Date.now() / 1000 + off));
}

// ---- session and login ---------------------------------------------------------------------

// Reads the session and brings the page in line: login form when one is needed (as the full
// start screen or as a dialog over the current tab), the header's session box otherwise.
async function reloadSession(mode) {
  const res = await api("/api/session");
  if (res.status === 200 && res.body.ok) page.session = res.body;
  else notice(failText(res, "读取登录状态失败"), "err");
  if (!page.session) page.session = {};
  renderSessionBox();
  if (needsLogin(page.session)) showLogin(mode);
  else if (page.loginMode) hideLogin();
}

// A read answered 403: the session ended on the server. Ask for the password again.
function sessionLost() {
  reloadSession("full").catch(handleError);
}

function renderSessionBox() {
  const box = byId("session-box");
  const s = page.session || {};
  if (!s.need_pass) {
    replaceKids(box, el("span", {className: "tag", title: "未设置管理密码:只能查看,不能修改", text: "只读模式"}));
  } else if (s.logged_in) {
    replaceKids(box, [el("span", {className: "tag ok", text: "已登录 ✓"}),
                      el("button", {type: "button", className: "plain", onclick: logout}, "退出登录")]);
  } else {
    replaceKids(box, el("button", {type: "button", onclick: () => showLogin("dialog")}, "登录"));
  }
}

function showLogin(mode) {
  page.loginMode = mode === "full" ? "full" : "dialog";
  clearTimeout(page.refreshTimer);
  page.refreshTimer = 0;
  const box = byId("login");
  box.classList.remove("hidden");
  box.classList.toggle("full", page.loginMode === "full");
  document.body.classList.toggle("locked", page.loginMode === "full");
  byId("login-cancel").classList.toggle("hidden", page.loginMode === "full");
  byId("login-err").textContent = "";
  const input = byId("login-pass");
  input.value = "";
  input.focus();
}

function hideLogin() {
  page.loginMode = "";
  byId("login").classList.add("hidden");
  document.body.classList.remove("locked");
}

async function submitLogin(ev) {
  ev.preventDefault();
  const input = byId("login-pass");
  const err = byId("login-err");
  const btn = byId("login-submit");
  if (!input.value.trim()) {
    err.textContent = "请输入管理密码";
    input.focus();
    return;
  }
  err.textContent = "";
  btn.disabled = true;
  let res;
  try {
    res = await api("/api/login", {pass: input.value});
  } catch (e) {
    err.textContent = "连接不上网关服务";
    return;
  } finally {
    btn.disabled = false;
  }
  if (res.status === 200 && res.body.ok) {
    input.value = "";
    hideLogin();
    await connect();
    return;
  }
  err.textContent = (typeof res.body.msg === "string" && res.body.msg.trim()) || "登录失败";
  input.select();
}

async function logout() {
  try {
    await api("/api/logout", {});
    await reloadSession("full");
    if (!page.loginMode) refreshTab();
  } catch (e) {
    handleError(e);
  }
}

// ---- start ---------------------------------------------------------------------------------

// Start sequence, also the offline retry: session first, then the current tab.
async function connect() {
  try {
    await reloadSession("full");
  } catch (e) {
    handleError(e);
    return;
  }
  goOnline();
  if (!page.loginMode) showTab(page.tab);
}

function boot() {
  buildFrame();
  connect();
}

// Run once the whole joined script has been evaluated (later files define what start-up uses).
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
else setTimeout(boot, 0);
