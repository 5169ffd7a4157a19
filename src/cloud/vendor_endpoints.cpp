/*
 * Chooses which vendor base URL the gateway sends to and moves between a preferred endpoint and a
 * fallback. Free functions build the fixed endpoint list from the configured base, the primary
 * host list and the fallback; newVendorPicker wraps it in a VendorPicker whose index, counters and
 * last error sit under one shared mutex. sendWithFallback drives the picker from each exchange
 * (markOK, failover, markFail), and the return probe calls vendorReachable and restore to go back
 * to index 0. activePicker and vendorEndpointsStatusJSON hide the picker whenever a console
 * override names a vendor server.
 */
#include "cloud/vendor_endpoints.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "build_settings.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"
#include "config/orginfo.h"

namespace nerin::cloud {

namespace {

// URL scheme characters: a letter first, then letters, digits, '+', '-' or '.'.
bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string vendorHostOf(std::string_view url) {
  std::string_view s = text::trim(url);
  const size_t sep = s.find("://");
  // Text without "://" or with an empty scheme is not an absolute URL.
  if (sep == std::string_view::npos || sep == 0) return {};
  for (size_t i = 0; i < sep; ++i)
    if (!schemeChar(s[i], i == 0)) return {};
  std::string_view auth = s.substr(sep + 3);
  // The authority ends at the first path, query or fragment character.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' ends any user-info, so "a@b@host" leaves "host".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host;
  // A bracketed IPv6 literal keeps its colons; only a port may follow the closing bracket.
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return {};
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  // Hosts holding whitespace or control characters are rejected.
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) return {};
  return text::toLower(host);
}

std::vector<std::string> parsePrimaryHosts(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& part : text::split(list, ',')) {
    std::string_view p = text::trim(part);
    if (p.empty()) continue;
    // Entries containing "://" are parsed as URLs and their host kept; others are taken as bare
    // host names. Entries yielding no host are dropped.
    std::string h = p.find("://") != std::string_view::npos ? vendorHostOf(p) : text::toLower(p);
    if (!h.empty()) out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::string> vendorEndpointList(const std::string& base,
                                            const std::vector<std::string>& primaryHosts,
                                            const std::string& fallback) {
  std::string b = text::trimSlash(text::trim(base));
  if (b.empty()) return {};
  std::string fb = text::trimSlash(text::trim(fallback));
  const std::string h = vendorHostOf(b);
  // A fallback is added only for a primary-host base, and never when it points at the same host,
  // which would make the second try pointless.
  if (!fb.empty() && !h.empty() &&
      std::find(primaryHosts.begin(), primaryHosts.end(), h) != primaryHosts.end() &&
      h != vendorHostOf(fb)) {
    return {b, fb};
  }
  return {b};
}

std::vector<std::string> builtinVendorEndpoints(const std::string& base) {
  return vendorEndpointList(base, parsePrimaryHosts(build::kVendorHosts), build::kVendorFallback);
}

// ---- VendorPicker ------------------------------------------------------------------------

VendorPicker::VendorPicker(std::vector<std::string> eps, const platform::Clock& clock)
    : clock_(clock), eps_(std::move(eps)) {
  // since starts at construction, so the status shows how long the preferred endpoint has been in
  // use.
  sinceAt_ = nowUnix();
}

int64_t VendorPicker::nowUnix() const { return timeutil::unixSeconds(clock_.now()); }

std::string VendorPicker::current() const {
  std::shared_lock lock(mu_);
  // Relies on the constructor's requirement that eps is not empty.
  return eps_[idx_];
}

// eps_ is const after construction, so all and preferred read it without the lock.
std::vector<std::string> VendorPicker::all() const { return eps_; }

std::string VendorPicker::preferred() const { return eps_.front(); }

std::string VendorPicker::alternate() const {
  std::shared_lock lock(mu_);
  if (eps_.size() < 2) return {};
  // With two endpoints this is the other one: idx 1 gives (1+1)%2 = 0, the preferred endpoint.
  return eps_[(idx_ + 1) % eps_.size()];
}

void VendorPicker::markOK(const std::string& ep) {
  std::unique_lock lock(mu_);
  // An answer from an endpoint that is not current leaves the last error in place.
  if (ep == eps_[idx_]) lastErr_.clear();
}

// The endpoint is ignored; every failure raises the same counter.
void VendorPicker::markFail(const std::string&, const std::string& msg) {
  std::unique_lock lock(mu_);
  ++fails_;
  lastErr_ = msg;
}

bool VendorPicker::failover(const std::string& ep, const std::string& msg) {
  // The clock is read before the lock so no clock call runs under mu_; failover and restore follow
  // the same order.
  const int64_t now = nowUnix();
  std::unique_lock lock(mu_);
  auto it = std::find(eps_.begin(), eps_.end(), ep);
  if (it == eps_.end()) return false;
  const size_t i = static_cast<size_t>(it - eps_.begin());
  // Unknown or already-current endpoints return false without counting a switch.
  if (i == idx_) return false;
  idx_ = i;
  ++switches_;
  lastErr_ = msg;
  sinceAt_ = now;
  return true;
}

bool VendorPicker::restore() {
  const int64_t now = nowUnix();
  std::unique_lock lock(mu_);
  // Already on the preferred endpoint: nothing changes and no switch is counted.
  if (idx_ == 0) return false;
  idx_ = 0;
  ++switches_;
  lastErr_.clear();
  sinceAt_ = now;
  return true;
}

void VendorPicker::markProbe() {
  const int64_t now = nowUnix();
  std::unique_lock lock(mu_);
  probeAt_ = now;
}

VendorPicker::Snapshot VendorPicker::snapshot() const {
  // All fields are copied under one shared lock, so the snapshot is consistent.
  std::shared_lock lock(mu_);
  Snapshot s;
  s.active = eps_[idx_];
  s.preferred = eps_.front();
  s.endpoints = eps_;
  s.fallback = idx_ != 0;
  s.switches = switches_;
  s.fails = fails_;
  s.since = sinceAt_;
  s.lastError = lastErr_;
  s.lastProbeAt = probeAt_;
  return s;
}

std::string VendorPicker::snapshotJSON() const {
  // The JSON is built from the copy, outside the lock.
  const Snapshot s = snapshot();
  json::Writer w;
  w.beginObject();
  w.field("active", s.active).field("preferred", s.preferred);
  w.key("endpoints").beginArray();
  for (const auto& e : s.endpoints) w.value(e);
  w.endArray();
  w.field("fallback", s.fallback).field("switches", s.switches).field("fails", s.fails);
  w.field("since", static_cast<long long>(s.since));
  if (!s.lastError.empty()) w.field("last_error", s.lastError);
  if (s.lastProbeAt > 0) w.field("last_probe_at", static_cast<long long>(s.lastProbeAt));
  w.endObject();
  return w.take();
}

std::shared_ptr<VendorPicker> newVendorPicker(const std::vector<std::string>& eps,
                                              const platform::Clock& clock) {
  // Returning null here keeps the constructor's non-empty requirement.
  if (eps.empty()) return nullptr;
  return std::make_shared<VendorPicker>(eps, clock);
}

VendorPicker* activePicker(VendorPicker* picker, const config::Config& cfg) {
  if (picker == nullptr) return nullptr;
  // A non-empty console override of the vendor server disables the picker for every caller that
  // goes through this function.
  if (cfg.overrides() && !cfg.overrides()->vendorServerOr("").empty()) return nullptr;
  return picker;
}

// ---- Exchanges ---------------------------------------------------------------------------

VendorSendOutcome sendWithFallback(
    VendorPicker* picker, const std::string& base,
    const std::function<Result<platform::HttpResponse>(const std::string& ep)>& send) {
  VendorSendOutcome out;
  out.endpoint = base;
  // The first attempt goes to base, which the caller chooses and which need not be the picker's
  // current endpoint.
  out.resp = send(base);
  if (out.resp) {
    if (picker) picker->markOK(base);
    return out;
  }
  out.err1 = out.resp.error().message;
  // Without a picker, or with a single endpoint, there is no second attempt.
  out.alt = picker ? picker->alternate() : std::string();
  if (out.alt.empty()) {
    if (picker) picker->markFail(base, out.err1);
    return out;
  }
  Result<platform::HttpResponse> second = send(out.alt);
  if (!second) {
    out.err2 = second.error().message;
    // picker is non-null here because alt is only non-empty when a picker supplied it; the failure
    // is recorded against base with the first error, while err2 stays in the outcome only.
    picker->markFail(base, out.err1);
    return out;
  }
  out.resp = std::move(second);
  out.endpoint = out.alt;
  out.viaAlternate = true;
  // switched stays false when the alternate was already current.
  out.switched = picker->failover(out.alt, out.err1);
  return out;
}

bool vendorReachable(platform::HttpClient& http, const std::string& base) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = base + "/gwupdate/manifest.json";
  req.timeout = kVendorProbeTimeout;
  // No body is read; any status below 500 (404 included) counts as reachable, while a transport
  // error does not.
  req.maxBody = 0;
  auto r = http.send(req);
  return r && r->status < 500;
}

std::string vendorEndpointsStatusJSON(const config::Config& cfg, const VendorPicker* picker) {
  // The object is left out for single-endpoint setups and whenever an override is active.
  if (picker == nullptr || cfg.vendorAllEndpoints().size() < 2) return {};
  if (cfg.overrides() && !cfg.overrides()->vendorServerOr("").empty()) return {};
  return picker->snapshotJSON();
}

void logDualLink(const config::Config& cfg) {
  const std::vector<std::string> all = cfg.vendorAllEndpoints();
  if (all.size() < 2) return;
  std::vector<std::string> rest(all.begin() + 1, all.end());
  // Shows the configured value as written, falling back to cloud_server when vendor_server is
  // empty.
  const std::string& configured = cfg.vendor_server.empty() ? cfg.cloud_server : cfg.vendor_server;
  log::logf("厂商上行双链路:主端点={} 兜底=[{}](配置原值 {} 保持不变,仅运行期提升)", all.front(),
            text::join(rest, " "), configured);
}

std::string plainHttpWarning(const std::string& vendorServer) {
  std::string_view s = text::trim(vendorServer);
  // Compared case-insensitively; the size check keeps substr within the text.
  if (s.size() < 7 || !text::iequals(s.substr(0, 7), "http://")) return {};
  return "厂商服务器为明文 http://,网关令牌(X-Gateway-Token)未加密传输;请厂商改为 https://";
}

// ---- Return probe ------------------------------------------------------------------------

bool vendorProbeOnce(const VendorProbeDeps& deps) {
  VendorPicker* picker = activePicker(deps.picker, *deps.cfg);
  if (picker == nullptr) return false;
  if (picker->all().size() < 2) return false;
  const std::string cur = picker->current();
  const std::string pref = picker->preferred();
  if (cur == pref) return false;
  // Recorded before the request, so the status shows the attempt even when the preferred endpoint
  // is still down.
  picker->markProbe();
  if (!vendorReachable(*deps.http, pref)) return false;
  // restore may return false if something else already moved the picker back; then no switch is
  // logged.
  if (!picker->restore()) return false;
  log::logf("厂商上行:主端点 {} 已恢复,切回(此前跑在兜底端点 {})", pref, cur);
  return true;
}

void runVendorProbe(const RunContext& ctx, const VendorProbeDeps& deps) {
  auto sleep = [&](std::chrono::nanoseconds d) {
    return deps.sleep ? deps.sleep(ctx, d) : ctx.sleepFor(d);
  };
  // The first tick comes only after one full interval; a false return from the sleeper ends the
  // task.
  while (sleep(deps.interval)) {
    if (ctx.cancelled()) return;
    vendorProbeOnce(deps);
  }
}

}  // namespace nerin::cloud
