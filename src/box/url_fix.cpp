/*
 * Finds boxes whose reported address is empty, points away from this gateway, never leads to a
 * heartbeat here, or misses a relocation target, and repairs them with a patch package offered as
 * an upgrade. runURLFixScan repeats scanBoxURLs, which reads each seen box's /config in parallel;
 * noteConfig then sets needFix and a reason in that box's UrlFixState. injectURLFix rewrites a
 * heartbeat's upgrade answer to offer /fixpkg, and pushFixToNoHB calls the box's /ota for the
 * "nohb" and "relocate" reasons. Both ration sends through shouldSendLocked and get packages from
 * pkgFor's cache. All state sits under mu_, and decisions are taken under the optional shared
 * service lock.
 */
#include "box/url_fix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <shared_mutex>
#include <thread>

#include "box/ssh_client.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"
#include "http/http_conventions.h"

namespace nerin::box {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr size_t kConfigMaxBody = 1 << 20;
constexpr size_t kPushMaxBody = 64 << 10;

// host:port lower-cased and trimmed, a trailing ":80" dropped.
std::string normHostPort(std::string_view hp) {
  // Example: " GW.local:80" becomes "gw.local", so a Host with and without the default port
  // compare equal; any other port is kept.
  std::string s = text::toLower(text::trim(hp));
  if (text::endsWith(s, ":80")) s.resize(s.size() - 3);
  return s;
}

// Accepts one to five digits with a value from 1 to 65535, so "0" and "65536" fail. The length cap
// keeps std::stol in range.
bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5 || !text::isDigits(p)) return false;
  const long v = std::stol(std::string(p));
  return v >= 1 && v <= 65535;
}

bool validIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (const std::string& label : text::split(h, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
  }
  return true;
}

int64_t agoSecs(platform::Clock::MonoPoint now, platform::Clock::MonoPoint then) {
  return duration_cast<seconds>(now - then).count();
}

}  // namespace

// ---- Helpers ----

bool parseVer3(std::string_view v, long long out[3]) {
  const auto parts = text::split(v, '.');
  if (parts.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (!text::isDigits(parts[i]) || parts[i].size() > 18) return false;
    out[i] = std::stoll(parts[i]);
  }
  return true;
}

// Compares numerically, so "0.2.9" is less than "0.2.10" although it sorts after it as text. If
// either side fails to parse, the answer is false.
bool ver3Less(std::string_view a, std::string_view b) {
  long long x[3], y[3];
  if (!parseVer3(a, x) || !parseVer3(b, y)) return false;
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return false;
}

std::string bumpPatchVersion(std::string_view v) {
  long long n[3];
  if (!parseVer3(v, n)) return "";
  return fmt::format("{}.{}.{}", n[0], n[1], n[2] + 1);
}

// True only when the answer offers a version newer than ver, a non-blank url, and can_upgrade
// equal to 1, either as a number (1 or 1.0) or as the string "1".
bool cloudWillUpgrade(const nlohmann::json& answer, std::string_view ver) {
  if (!answer.is_object()) return false;
  auto latest = answer.find("latest");
  if (latest == answer.end() || !latest->is_string() || !ver3Less(ver, latest->get<std::string>()))
    return false;
  auto url = answer.find("url");
  if (url == answer.end() || !url->is_string() || text::trim(url->get_ref<const std::string&>()).empty())
    return false;
  auto can = answer.find("can_upgrade");
  if (can == answer.end()) return false;
  if (can->is_number()) return can->get<double>() == 1;
  return can->is_string() && can->get<std::string>() == "1";
}

std::string hostPortOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A host is needed; a bare ":port" has none.
  if (rest.empty() || rest.front() == ':') return "";
  return std::string(rest);
}

std::string baseFromBoxURL(std::string_view url) {
  url = text::trim(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  const std::string hp = hostPortOf(url);
  if (hp.empty()) return "";
  return std::string(url.substr(0, sep)) + "://" + hp;
}

bool urlHostMatches(std::string_view url, std::string_view gwHost) {
  const std::string hp = hostPortOf(text::trim(url));
  if (hp.empty()) return false;
  return normHostPort(hp) == normHostPort(gwHost);
}

bool acceptableHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 260) return false;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string inner(host.substr(1, close - 1));
    in6_addr a{};
    if (inner.empty() || inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    std::string_view rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && validPort(rest.substr(1)));
  }
  std::string_view name = host;
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  // All digits and dots: it claims to be an IPv4 address and must be one.
  if (name.find_first_not_of("0123456789.") == std::string_view::npos)
    return validIPv4(std::string(name));
  return validHostName(name);
}

// Gives a hint only with more than two targets, and only when every target refused or every target
// timed out, with refused checked first. Example: 5 targets with 5 refused gives the firewall
// hint; 4 refused and 1 timeout gives "".
std::string reachHint(int refused, int timedOut, int targets) {
  if (targets <= 2) return "";
  if (refused >= targets)
    return fmt::format(
        "前置机→盒子 8088 全院被拒({}/{} 回 RST):盒子防火墙没放行 8088(固件 ≥0.2.66 升级即自愈)"
        "或院内网络 ACL 在拒绝——先看盒子心跳自报的 fw 字段分辨",
        refused, targets);
  if (timedOut >= targets)
    return fmt::format(
        "前置机→盒子 8088 全院超时({}/{}):前置机与盒子多半隔了 VLAN/路由不通,或盒子实际不在心跳来源 IP 上",
        timedOut, targets);
  return "";
}

// Each decoded code point that is a control character or a line or paragraph separator becomes a
// space. The result is then trimmed and cut by clipUtf8 to maxBytes.
std::string cleanReportValue(std::string_view v, size_t maxBytes) {
  std::string out;
  out.reserve(v.size());
  while (!v.empty()) {
    const text::Rune r = text::decodeRune(v);
    v.remove_prefix(r.len);
    // C0, DEL and C1 controls, and the Unicode line and paragraph separators, would break or
    // forge log lines.
    if (r.cp < 0x20 || (r.cp >= 0x7f && r.cp <= 0x9f) || r.cp == 0x2028 || r.cp == 0x2029) {
      out += ' ';
    } else {
      text::appendUtf8(out, r.cp);  // invalid bytes arrive as U+FFFD
    }
  }
  return std::string(text::clipUtf8(text::trim(out), maxBytes));
}

// ---- The fixer ----

UrlFixer::UrlFixer(UrlFixDeps deps)
    : d_(std::move(deps)),
      clock_(d_.clock != nullptr ? *d_.clock : platform::SystemClock::instance()),
      startedAt_(clock_.monotonicNow()) {}

// With the fixer off, this logs once and returns. Otherwise the first scan runs at once and
// another follows every kFixScanEvery, until the sleep (d_.sleep when set, else ctx.sleepFor)
// returns false.
void UrlFixer::runURLFixScan(const RunContext& ctx) {
  if (d_.off) {
    log::line("盒子上报地址自愈:已按配置关闭");
    return;
  }
  do {
    scanBoxURLs();
  } while (d_.sleep ? d_.sleep(ctx, kFixScanEvery) : ctx.sleepFor(kFixScanEvery));
}

void UrlFixer::scanBoxURLs() {
  struct Target {
    std::string id, ip, mac;
  };
  std::vector<Target> targets;
  // Without d_.seen there are no targets. Boxes with no IP, or whose IP is listed in
  // snap.contested, are left out.
  if (d_.seen) {
    const ledger::SeenSnapshot snap = d_.seen();
    for (const auto& [id, dev] : snap.seen) {
      if (dev.ip.empty() || snap.contested.count(dev.ip) > 0) continue;
      targets.push_back({id, dev.ip, dev.mac});
    }
  }
  {
    std::lock_guard l(mu_);
    scanned_ = static_cast<int>(targets.size());
    lastScanAt_ = clock_.monotonicNow();
  }

  // Workers share one atomic index, so each target is handled by exactly one worker. The calling
  // thread is itself a worker, so only workers-1 threads start; with no targets, nothing runs.
  // Example: 3 targets and a larger kFixScanParallel give 2 threads plus the caller.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The order per box matters: the MAC is noted before noteConfig's "nohb" test, and the push
    // reads the need and reason that checkOneBoxURL has just set.
    for (size_t i; (i = next++) < targets.size();) {
      const Target& t = targets[i];
      noteMac(t.id, t.mac);
      checkOneBoxURL(t.id, t.ip);
      pushFixToNoHB(t.id, t.ip);
    }
  };
  const size_t workers = std::min<size_t>(kFixScanParallel, targets.size());
  std::vector<std::thread> pool;
  for (size_t i = 1; i < workers; ++i) pool.emplace_back(work);
  if (workers > 0) work();
  for (auto& t : pool) t.join();

  std::string hint;
  {
    std::lock_guard l(mu_);
    int refused = 0, timedOut = 0;
    for (const auto& [id, s] : st_) {
      refused += s.reach == "refused";
      timedOut += s.reach == "timeout";
    }
    hint = reachHint(refused, timedOut, static_cast<int>(targets.size()));
    // The whole-site hint is logged only when it changes, so a steady condition is not repeated
    // every scan, and a change to empty is logged as cleared.
    if (hint == lastReachHint_) return;
    lastReachHint_ = hint;
  }
  if (hint.empty()) {
    log::line("盒子 8088 可达性:整院症状已解除(不再全院一致地拒绝/超时)");
  } else {
    log::logf("盒子 8088 可达性:{}", hint);
  }
}

void UrlFixer::noteMac(const std::string& id, const std::string& mac) {
  const std::string m = ledger::normMac(mac);
  if (m.empty()) return;
  std::lock_guard l(mu_);
  st_[id].mac = m;
}

// Records the IP, then reads the box's /config. A transport error stores the classified reach; a
// non-2xx status stores reach "ok" because the box did answer; a body without a string url stores
// a parse error. None of these touches needFix, done or attempts.
void UrlFixer::checkOneBoxURL(const std::string& id, const std::string& ip) {
  {
    std::lock_guard l(mu_);
    st_[id].ip = ip;
  }
  if (!d_.client) return;
  BoxCall c;
  c.path = "/config";
  c.timeout = kFixConfigTimeout;
  c.maxBody = kConfigMaxBody;
  auto res = d_.client->call(ip, c);
  auto failed = [&](std::string err, std::string reach) {
    std::lock_guard l(mu_);
    UrlFixState& s = st_[id];
    s.lastErr = std::move(err);
    s.reach = std::move(reach);
    s.checkedAt = clock_.monotonicNow();
  };
  if (!res) {
    failed("盒子不可达: " + res.error().message, classifyNetErr(res.error()));
    return;
  }
  if (res->status < 200 || res->status > 299) {
    failed(fmt::format("/config HTTP {}", res->status), "ok");
    return;
  }
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  auto url = doc.is_object() ? doc.find("url") : doc.end();
  if (!doc.is_object() || url == doc.end() || !url->is_string()) {
    const std::string err = "/config 应答无法解析";
    failed(err, classifyNetErr(Error{err}));
    return;
  }
  noteConfig(id, text::trimCopy(url->get<std::string>()));
}

// A relocation target overrides everything: only whether the URL's host:port matches the target's
// counts. Without a target, the checks run in order: an empty URL, then a URL that differs from
// the Host used by the box's heartbeats, then a box with a MAC that never heartbeated here once
// the grace has passed. markProblem returns true only for a new or changed reason, so each problem
// is logged once. markCorrect logs a recovery only if a fix was under way.
void UrlFixer::noteConfig(const std::string& id, const std::string& url) {
  std::lock_guard l(mu_);
  UrlFixState& s = st_[id];
  s.checkedAt = clock_.monotonicNow();
  s.lastErr.clear();
  s.reach = "ok";
  s.urlSeen = url;

  auto markCorrect = [&](bool relocating) {
    if (s.needFix && !s.done) {
      if (relocating) {
        log::logf("迁址:{} 上报地址已指向新地址 {}(下发 {} 次)", id, url, s.attempts);
      } else {
        log::logf("盒子上报地址自愈:{} 已恢复上报地址 {}(下发 {} 次)", id, url, s.attempts);
      }
    }
    s.needFix = false;
    s.done = true;
    s.why.clear();
    s.attempts = 0;
  };
  auto markProblem = [&](const std::string& why) {
    const bool isNew = !s.needFix || s.why != why;
    s.needFix = true;
    s.done = false;
    s.why = why;
    return isNew;
  };

  if (!target_.empty()) {
    if (!url.empty() && urlHostMatches(url, hostPortOf(target_))) {
      markCorrect(true);
    } else if (markProblem("relocate")) {
      log::logf("迁址:{} 上报地址 {} 仍指向旧地址,准备经 OTA 下发迁址补丁 → {}", id, text::quote(url),
                target_);
    }
    return;
  }

  if (url.empty()) {
    if (markProblem("empty"))
      log::logf("盒子上报地址自愈:发现 {} 上报地址为空,准备经 OTA 下发配置补丁", id);
    return;
  }
  if (!s.gwHost.empty() && !urlHostMatches(url, s.gwHost)) {
    if (markProblem("mismatch"))
      log::logf("盒子上报地址自愈:发现 {} 上报地址 {} 指向的不是本前置机(盒子连的是 {}),准备经 OTA 下发配置补丁",
                id, url, s.gwHost);
    return;
  }
  // The grace counts from the fixer's construction, so boxes that have not yet had time to
  // heartbeat after a gateway start are not flagged.
  if (s.gwHost.empty() && !s.mac.empty() && reachMacs_.count(s.mac) == 0 &&
      clock_.monotonicNow() - startedAt_ >= d_.noHeartbeatGrace) {
    if (markProblem("nohb"))
      log::logf("盒子心跳自愈:{} 上报地址正常({})却从未心跳到本前置机,多半是心跳地址端口填错,准备主动推配置补丁",
                id, url);
    return;
  }
  markCorrect(false);
}

bool UrlFixer::shouldSend(const std::string& id) {
  std::lock_guard l(mu_);
  return shouldSendLocked(id, clock_.monotonicNow());
}

// The caller holds mu_, and each refusal leaves its reason in noSend. After kFixMaxAttempts sends,
// the box waits kFixPause from its last send, then the count restarts; between sends kFixCooldown
// must pass. A pass counts the attempt and stamps lastSend before anything is sent.
bool UrlFixer::shouldSendLocked(const std::string& id, Mono now) {
  if (d_.off) return false;
  auto it = st_.find(id);
  // An id the scan never saw gets an entry only to carry the refusal reason.
  if (it == st_.end()) {
    st_[id].noSend = "巡检从未读到该 id(键可能与已见表对不上)";
    return false;
  }
  UrlFixState& s = it->second;
  if (!s.needFix) {
    s.noSend = "巡检未判定需要修(url 非空或读取失败)";
    return false;
  }
  if (s.done) {
    s.noSend = "已确认修复";
    return false;
  }
  if (s.attempts >= kFixMaxAttempts) {
    const auto since = s.lastSend ? now - *s.lastSend : kFixPause;
    if (since < kFixPause) {
      const double left = std::chrono::duration<double, std::ratio<60>>(kFixPause - since).count();
      s.noSend = fmt::format("已下发 {} 次未见恢复,停手中({:.0f} 分钟后再试一轮)", s.attempts, left);
      return false;
    }
    log::logf("盒子上报地址自愈:{} 停手满 30m0s,重置重试计数再给一轮", id);
    s.attempts = 0;
  }
  if (s.lastSend && now - *s.lastSend < kFixCooldown) {
    s.noSend = fmt::format("冷却中(距上次下发 {}s)", agoSecs(now, *s.lastSend));
    return false;
  }
  s.noSend.clear();
  ++s.attempts;
  s.lastSend = now;
  if (s.attempts < kFixMaxAttempts) {
    log::logf("盒子上报地址自愈:向 {} 下发配置补丁(第 {} 次)", id, s.attempts);
  } else {
    log::logf("盒子上报地址自愈:{} 已下发 {} 次仍未见恢复,停手(需人工查看该盒 nerindiscover/uci)", id,
              s.attempts);
  }
  return true;
}

void UrlFixer::setNoSend(const std::string& id, std::string why) {
  std::lock_guard l(mu_);
  st_[id].noSend = std::move(why);
}

// Prefers the heartbeat's own Host, so the box is pointed at the address it reached. Otherwise it
// uses advertiseAddr without a trailing slash, which may be empty.
std::string UrlFixer::fixBase(const std::string& host) const {
  if (acceptableHostHeader(host)) return "http://" + host;
  return text::trimSlash(d_.advertiseAddr);
}

// Returns true when it rewrote the answer. It records the Host, and for an id that is a MAC that
// the box heartbeats here, before the early return that yields to a real cloud upgrade. It then
// offers ver with its patch number raised by one and points url at base/fixpkg with the package's
// sha256, so the box fetches the patch as an upgrade.
bool UrlFixer::injectURLFix(nlohmann::json& answer, const std::string& id, const std::string& ver,
                            const std::string& host) {
  std::shared_lock<FairSharedMutex> service;
  if (d_.serviceMu != nullptr) service = std::shared_lock(*d_.serviceMu);
  if (guarded() || d_.off || id.empty()) return false;
  if (!answer.is_object()) answer = nlohmann::json::object();

  {
    std::lock_guard l(mu_);
    // Only a host that could serve as a base is remembered: it is compared with report
    // addresses and handed to the certificate installation as the box's way here.
    if (acceptableHostHeader(host)) st_[id].gwHost = host;
    if (const std::string m = ledger::normMac(id); !m.empty()) reachMacs_.insert(m);
  }
  if (cloudWillUpgrade(answer, ver)) {
    setNoSend(id, "云端本轮有真固件升级,让路");
    return false;
  }
  const std::string offered = bumpPatchVersion(ver);
  if (offered.empty()) {
    setNoSend(id, "心跳未带合法版本号(ver=" + ver + ")");
    return false;
  }
  const std::string base = fixBase(host);
  if (base.empty()) {
    setNoSend(id, "advertise_addr 与心跳 Host 都为空,给不出可达地址");
    return false;
  }
  auto pkg = pkgFor(base);
  if (!pkg) {
    setNoSend(id, "补丁包生成失败: " + pkg.error().message);
    return false;
  }
  // This check comes last, so an attempt is counted only when a package is ready to offer.
  if (!shouldSend(id)) return false;
  answer["latest"] = offered;
  answer["url"] = text::trimSlash(base) + "/fixpkg";
  answer["sha256"] = pkg->sum;
  answer["can_upgrade"] = 1;
  return true;
}

bool UrlFixer::baseIsThisGateway(const std::string& base) const {
  const std::string hp = hostPortOf(base);
  std::string host, port;
  if (!http::splitHostPort(hp, host, port)) {
    host = hp;
    port = "80";
  }
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!validPort(port) || !d_.listenPort || std::stoi(port) != d_.listenPort()) return false;
  if (!d_.localAddrs) return false;
  const auto locals = d_.localAddrs();
  return std::find(locals.begin(), locals.end(), host) != locals.end();
}

// Pushes only to boxes that need a fix for "nohb" or "relocate"; the other reasons rely on
// injectURLFix at heartbeat time. The base comes from the URL the box itself reports and must name
// this gateway. The box is then told through /ota to fetch base/fixpkg.
void UrlFixer::pushFixToNoHB(const std::string& id, const std::string& ip) {
  std::string base;
  {
    // The decision is taken under the service lock, so no relocation or transfer change is
    // half-seen; the call to the box (up to 90 s) is made after it is released, so a writer
    // is never held up by a slow box. The package the box then fetches is built at fetch time
    // under the lock again, so a change in between still gives the box the right package.
    std::shared_lock<FairSharedMutex> service;
    if (d_.serviceMu != nullptr) service = std::shared_lock(*d_.serviceMu);
    if (guarded() || d_.off) return;
    std::string url;
    {
      std::lock_guard l(mu_);
      auto it = st_.find(id);
      if (it == st_.end()) return;
      const UrlFixState& s = it->second;
      if (!s.needFix || s.done || (s.why != "nohb" && s.why != "relocate")) return;
      url = s.urlSeen;
    }
    base = baseFromBoxURL(url);
    if (base.empty()) {
      setNoSend(id, "上报地址解析不出前置机地址(" + url + "),无法主动推包");
      return;
    }
    // The box fetches whatever base it is told: only ever name this gateway.
    if (!baseIsThisGateway(base)) {
      setNoSend(id, "上报地址 " + base + " 不是本机地址与监听端口,不主动推包");
      return;
    }
    auto pkg = pkgFor(base);
    if (!pkg) {
      setNoSend(id, "补丁包生成失败: " + pkg.error().message);
      return;
    }
    // The attempt is counted here, under the service lock, even if the call below fails.
    if (!shouldSend(id)) return;
  }
  if (!d_.client) return;
  BoxCall c;
  c.path = "/ota";
  c.query = {{"url", base + "/fixpkg"}};
  c.timeout = kFixPushTimeout;
  c.maxBody = kPushMaxBody;
  auto res = d_.client->call(ip, c);
  if (!res) {
    setNoSend(id, "主动推包失败: " + res.error().message);
    log::logf("盒子心跳自愈:{} 主动推包失败 {}", id, res.error().message);
    return;
  }
  if (res->status == 403) {
    setNoSend(id, "盒子拒绝写请求(403),推包入口不通");
    log::logf("盒子心跳自愈:{} 推包被拒(403),该盒 write_authed 不认本机 IP", id);
    return;
  }
  // Any reply other than 403, whatever its status, counts as delivered: the refusal reason is
  // cleared and up to 120 bytes of the body are logged.
  setNoSend(id, "");
  log::logf("盒子心跳自愈:{} 已主动推配置补丁({}),盒子回执 {}:{}", id, base, res->status,
            text::clipUtf8(text::trim(res->body), 120));
}

Result<FixPkg> UrlFixer::pkgFor(const std::string& baseIn) {
  const std::string base = text::trimSlash(baseIn);
  auto unsafe = [](const std::string& s) { return s.find_first_of("'\r\n") != std::string::npos; };
  if (base.empty() || unsafe(base)) return fail("网关地址非法: {}", text::quote(base));
  std::string target;
  {
    std::lock_guard l(mu_);
    target = target_;
  }
  const std::string key = target.empty() ? base : base + "|" + target;
  {
    std::lock_guard l(mu_);
    for (auto it = pkgs_.begin(); it != pkgs_.end(); ++it) {
      if (it->key != key) continue;
      pkgs_.splice(pkgs_.begin(), pkgs_, it);
      return pkgs_.front().pkg;
    }
  }
  Result<FixPkg> pkg;
  if (target.empty()) {
    pkg = makePatchPkg(urlFixScript(base), "urlfix");
  } else {
    if (unsafe(target)) return fail("迁址地址非法: {}", text::quote(target));
    pkg = makePatchPkg(relocateScript(base, target), "relocate");
  }
  if (!pkg) return pkg;
  std::lock_guard l(mu_);
  // The target may have changed while building: then this package is not cached.
  if (target != target_) return pkg;
  if (std::none_of(pkgs_.begin(), pkgs_.end(), [&](const CacheEntry& e) { return e.key == key; })) {
    pkgs_.push_front({key, *pkg});
    if (pkgs_.size() > kFixPkgCacheMax) pkgs_.pop_back();
  }
  return pkg;
}

// Looks the argument up as an id first, unnormalised. Then it takes the first id in key order
// whose normalised form or noted MAC equals the normalised MAC. Returns "" when no match has a
// recorded Host.
std::string UrlFixer::reachHostOf(const std::string& mac) const {
  const std::string m = ledger::normMac(mac);
  std::lock_guard l(mu_);
  if (auto it = st_.find(mac); it != st_.end() && !it->second.gwHost.empty()) return it->second.gwHost;
  if (m.empty()) return "";
  for (const auto& [id, s] : st_) {
    // A box that checks in under its MAC may spell it in any accepted form.
    if ((ledger::normMac(id) == m || s.mac == m) && !s.gwHost.empty()) return s.gwHost;
  }
  return "";
}

std::optional<UrlFixState> UrlFixer::state(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = st_.find(id);
  if (it == st_.end()) return std::nullopt;
  return it->second;
}

uint64_t UrlFixer::pkgHits() const {
  std::lock_guard l(mu_);
  return pkgHits_;
}

std::vector<FixReport> UrlFixer::reports() const {
  std::lock_guard l(mu_);
  return {reports_.begin(), reports_.end()};
}

std::vector<std::string> UrlFixer::cachedPkgKeys() const {
  std::lock_guard l(mu_);
  std::vector<std::string> keys;
  for (const CacheEntry& e : pkgs_) keys.push_back(e.key);
  return keys;
}

std::string UrlFixer::relocateTarget() const {
  std::lock_guard l(mu_);
  return target_;
}

// The target is compared without a trailing slash, so setting the same one again changes nothing.
// A new target, or "" to end relocation, clears the package cache and every box's fix progress, so
// the next scan judges each box afresh; the seen URL, Host, IP and reach are kept.
void UrlFixer::setRelocate(const std::string& targetIn, platform::Clock::TimePoint at) {
  const std::string target = text::trimSlash(targetIn);
  std::lock_guard l(mu_);
  if (target == target_) return;
  target_ = target;
  targetAt_ = at;
  pkgs_.clear();
  for (auto& [id, s] : st_) {
    s.attempts = 0;
    s.needFix = false;
    s.done = false;
    s.why.clear();
    s.noSend.clear();
    s.lastSend.reset();
  }
}

// A box counts as fixed when it is done without needing a fix, and as stuck when it needs a fix
// and has used kFixMaxAttempts sends. reach_hint is computed against the size of the last scan,
// and last_scan_ago is -1 before the first scan.
void UrlFixer::writeReport(json::Writer& w) const {
  std::lock_guard l(mu_);
  const Mono now = clock_.monotonicNow();
  int need = 0, fixed = 0, stuck = 0, refused = 0, timedOut = 0;
  std::map<std::string, int> reach;
  for (const auto& [id, s] : st_) {
    need += s.needFix;
    fixed += !s.needFix && s.done;
    stuck += s.needFix && s.attempts >= kFixMaxAttempts;
    if (!s.reach.empty()) ++reach[s.reach];
    refused += s.reach == "refused";
    timedOut += s.reach == "timeout";
  }
  w.beginObject();
  w.field("enabled", !d_.off);
  w.field("need", need);
  w.field("fixed", fixed);
  w.field("stuck", stuck);
  w.key("reach").beginObject();
  for (const auto& [k, n] : reach) w.field(k, n);
  w.endObject();
  w.key("reach_map").beginObject();
  for (const auto& [id, s] : st_) {
    if (!s.reach.empty()) w.field(id, s.reach);
  }
  w.endObject();
  w.field("reach_hint", reachHint(refused, timedOut, scanned_));
  w.field("pkg_hits", static_cast<unsigned long long>(pkgHits_));
  w.field("scanned", scanned_);
  w.field("last_scan_ago", lastScanAt_ ? agoSecs(now, *lastScanAt_) : int64_t{-1});
  w.key("boxes").beginArray();
  size_t rows = 0;
  for (const auto& [id, s] : st_) {  // std::map: sorted by id
    if (!s.needFix && s.attempts == 0 && s.lastErr.empty()) continue;
    // Writes at most kFixBoxesShown boxes, and lists only boxes with a need, an attempt or an
    // error.
    if (rows++ == kFixBoxesShown) break;
    w.beginObject();
    w.field("id", id);
    w.field("attempts", s.attempts);
    w.field("need_fix", s.needFix);
    w.field("done", s.done);
    if (!s.why.empty()) w.field("why", s.why);
    if (!s.ip.empty()) w.field("ip", s.ip);
    if (!s.urlSeen.empty()) w.field("url_seen", s.urlSeen);
    if (!s.lastErr.empty()) w.field("last_err", s.lastErr);
    if (!s.reach.empty()) w.field("reach", s.reach);
    if (!s.noSend.empty()) w.field("no_send", s.noSend);
    if (s.lastSend) w.field("last_send_ago", agoSecs(now, *s.lastSend));
    if (s.checkedAt) w.field("checked_ago", agoSecs(now, *s.checkedAt));
    w.endObject();
  }
  w.endArray();
  w.key("reports").beginArray();
  const size_t from = reports_.size() > kFixReportsShown ? reports_.size() - kFixReportsShown : 0;
  for (size_t i = from; i < reports_.size(); ++i) {
    const FixReport& r = reports_[i];
    w.beginObject();
    w.field("at", static_cast<long long>(r.at));
    w.field("ip", r.ip);
    if (!r.id.empty()) w.field("id", r.id);
    w.field("rc", r.rc);
    if (!r.msg.empty()) w.field("msg", r.msg);
    w.endObject();
  }
  w.endArray();
  if (!target_.empty()) {
    w.key("relocate");
    writeRelocateLocked(w);
  }
  w.endObject();
}

std::string UrlFixer::reportJSON() const {
  json::Writer w;
  writeReport(w);
  return w.take();
}

// The caller holds mu_. Boxes with no URL, Host or error yet are not counted. A box stays pending
// until both its reported URL and its heartbeat Host match the target's host:port. all_done needs
// at least one box and none pending, and at most 60 pending rows are written.
void UrlFixer::writeRelocateLocked(json::Writer& w) const {
  const std::string thp = hostPortOf(target_);
  struct Row {
    const std::string* id;
    const UrlFixState* s;
    bool urlOk, hbOk;
  };
  std::vector<Row> pending;
  int total = 0, urlOk = 0, hbOk = 0;
  for (const auto& [id, s] : st_) {
    if (s.urlSeen.empty() && s.gwHost.empty() && s.lastErr.empty()) continue;
    ++total;
    const bool u = urlHostMatches(s.urlSeen, thp);
    const bool h = !s.gwHost.empty() && normHostPort(s.gwHost) == normHostPort(thp);
    urlOk += u;
    hbOk += h;
    if (!(u && h)) pending.push_back({&id, &s, u, h});
  }
  w.beginObject();
  w.field("target", target_);
  w.field("total", total);
  w.field("url_ok", urlOk);
  w.field("hb_ok", hbOk);
  w.field("all_done", total > 0 && pending.empty());
  w.key("pending").beginArray();
  for (size_t i = 0; i < pending.size() && i < 60; ++i) {
    const Row& r = pending[i];
    w.beginObject();
    w.field("id", *r.id);
    w.field("url_ok", r.urlOk);
    w.field("hb_ok", r.hbOk);
    w.field("attempts", r.s->attempts);
    if (!r.s->urlSeen.empty()) w.field("url_seen", r.s->urlSeen);
    if (!r.s->gwHost.empty()) w.field("gw_host", r.s->gwHost);
    if (!r.s->ip.empty()) w.field("ip", r.s->ip);
    if (!r.s->lastErr.empty()) w.field("last_err", r.s->lastErr);
    if (!r.s->noSend.empty()) w.field("no_send", r.s->noSend);
    w.endObject();
  }
  w.endArray();
  if (const int64_t since = timeutil::unixSeconds(targetAt_); since != 0) w.field("since", static_cast<long long>(since));
  w.endObject();
}

// ---- Routes ----

void UrlFixer::handleFixPkg(const http::Request& req, http::Response& res) {
  // Answers 409 while guarded and 404 when off. The package is built under the service lock for
  // the Host this fetch arrived on, so it matches the current relocation target even if that
  // changed after the offer.
  std::shared_lock<FairSharedMutex> service;
  if (d_.serviceMu != nullptr) service = std::shared_lock(*d_.serviceMu);
  if (guarded()) {
    http::writeText(res, 409, kMsgFixTransfer);
    return;
  }
  if (d_.off) {
    http::writeText(res, 404, kMsgFixOff);
    return;
  }
  auto pkg = pkgFor(fixBase(std::string(req.header("Host"))));
  if (!pkg) {
    http::writeText(res, 500, "补丁包生成失败: " + pkg.error().message);
    return;
  }
  uint64_t hits;
  {
    std::lock_guard l(mu_);
    hits = ++pkgHits_;
  }
  log::logf("盒子上报地址自愈:{} 来取配置补丁包(累计 {} 次)", http::clientIP(req), hits);
  res.status = 200;
  res.setHeader("Content-Type", "application/gzip");
  res.body = std::move(pkg->body);
}

// The query values are cleaned before logging, and id, rc and msg are cut to 40, 16 and 120 bytes.
// Only the newest kFixReportsKept reports are kept, and the answer is always 204 with no body.
void UrlFixer::handleFixReport(const http::Request& req, http::Response& res) {
  FixReport r;
  r.at = timeutil::unixSeconds(clock_.now());
  r.ip = http::clientIP(req);
  r.id = cleanReportValue(req.query("id"), 40);
  r.rc = cleanReportValue(req.query("rc"), 16);
  r.msg = cleanReportValue(req.query("msg"), 120);
  log::logf("盒子上报地址自愈:{}({}) 回报 rc={} {}", r.ip, r.id, r.rc, r.msg);
  {
    std::lock_guard l(mu_);
    reports_.push_back(std::move(r));
    while (reports_.size() > kFixReportsKept) reports_.pop_front();
  }
  res.status = 204;
  res.body.clear();
}

}  // namespace nerin::box
