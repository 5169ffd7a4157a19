/*
 * Sends the gateway's periodic heartbeat to the vendor cloud and acts on the answer. run calls
 * beatOnce in a loop timed on the monotonic clock. beatOnce re-reads the vendor server on every
 * beat, builds a BeatQuery with a fresh challenge, sends it through sendWithFallback and records
 * the outcome text. Only a complete 2xx JSON answer goes on to the clock offset, to a clock-set
 * order and, with the same challenge, to onEnvelope. missingLogged_ and plainHttpLogged_ keep each
 * repeated condition to one log line.
 */
#include "cloud/heartbeat.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "cloud/control.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"

namespace nerin::cloud {

using namespace std::chrono;

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

// Any byte outside the unreserved set becomes '%' plus the uppercase hex of its high and low
// nibble: '&' (0x26) gives "%26" and '/' gives "%2F". Multibyte UTF-8 is escaped byte by byte.
std::string formEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encodeBeatQuery(const BeatQuery& q) {
  // The entries are listed in ascending key order and the loop keeps that order. fresh, rep and
  // run are fixed values, and name repeats the gateway id.
  const std::pair<const char*, std::string> members[] = {
      {"cn", q.challenge},
      {"dmrev", std::to_string(q.dmrev)},
      {"fresh", "0"},
      {"hosp_rev", std::to_string(q.hospRev)},
      {"id", q.gatewayId},
      {"lrrev", std::to_string(q.lrrev)},
      {"name", q.gatewayId},
      {"rep", "1"},
      {"run", "1"},
      {"t", std::to_string(q.t)},
      {"up", std::to_string(q.up)},
      {"ver", q.version},
  };
  std::string out;
  for (const auto& [k, v] : members) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += formEscape(v);
  }
  return out;
}


Heartbeat::Heartbeat(HeartbeatDeps deps) : deps_(std::move(deps)) {
  // startAt is moved onto the monotonic clock. If startAt was 5 s ago, startMono_ is mono-now
  // minus 5 s, so `up` starts at 5. A startAt in the future clamps to zero.
  const auto sinceStart =
      std::max<nanoseconds>(nanoseconds(0), deps_.clock->now() - deps_.startAt);
  startMono_ = deps_.clock->monotonicNow() - sinceStart;
}

std::string Heartbeat::beatOnce() {
  const config::Config& cfg = *deps_.cfg;
  // The server is read on every beat, so setting it at run time starts the beats without a
  // restart. While it is empty, nothing is sent or recorded.
  const std::string base = cfg.vendorServer();
  if (base.empty()) {
    if (!missingLogged_) {
      log::line("未配 vendor_server,网关暂不上报厂商心跳(在控制台「出站上游」填上即自动开始,无需重启)");
      missingLogged_ = true;
    }
    return {};
  }
  if (missingLogged_) {
    log::line("已配 vendor_server,恢复厂商心跳");
    missingLogged_ = false;
  }
  // The warning is logged once per plain-http base. A different plain-http base logs again, and a
  // secure base clears the memory so that a return to the same plain-http base is warned about
  // again.
  if (std::string warn = plainHttpWarning(base); !warn.empty() && plainHttpLogged_ != base) {
    log::logf("厂商心跳:{}({})", warn, base);
    plainHttpLogged_ = base;
  } else if (warn.empty()) {
    plainHttpLogged_.clear();
  }

  const config::OrgInfo& org = config::orgInfoOr(deps_.org);
  const platform::Clock& clock = *deps_.clock;
  BeatQuery q;
  // The challenge is kept in q so that the envelope check at the end uses the exact value this
  // query carried.
  q.challenge = deps_.newChallenge ? deps_.newChallenge() : newChallenge();
  q.dmrev = org.devMetaRevNow();
  q.hospRev = org.managedRev();
  q.gatewayId = cfg.gateway_id;
  q.lrrev = org.ledgerRevNow();
  const auto now = clock.now();
  q.t = timeutil::unixSeconds(now);
  q.up = duration_cast<seconds>(clock.monotonicNow() - startMono_).count();
  q.version = deps_.version;
  const std::string query = encodeBeatQuery(q);

  VendorPicker* picker = activePicker(deps_.picker, cfg);
  platform::Clock::TimePoint t0, t1;
  // Each call sets t0 and t1, so after sendWithFallback they describe the last exchange this
  // lambda made.
  auto send = [&](const std::string& ep) {
    platform::HttpRequest req;
    req.method = "GET";
    req.url = ep + "/ota/check?" + query;
    req.timeout = kVendorTimeout;
    req.maxBody = kVendorMaxBody;
    t0 = clock.now();
    const auto m0 = clock.monotonicNow();
    auto r = deps_.http->send(req);
    // The round trip on the monotonic clock: a wall-clock step during the exchange must not
    // turn into an offset.
    t1 = t0 + (clock.monotonicNow() - m0);
    return r;
  };
  VendorSendOutcome out = sendWithFallback(picker, base, send);
  auto record = [&](const std::string& text) {
    if (deps_.setHeartbeat) deps_.setHeartbeat(text);
    return text;
  };
  if (!out.resp) {
    if (out.alt.empty()) return record("失败: " + out.err1);
    return record(fmt::format("失败: {}(兜底 {} 也不通: {})", out.err1, out.alt, out.err2));
  }
  if (out.switched) {
    log::logf("厂商上行:主端点 {} 不通({}),已切到兜底端点 {} 完成本次心跳", base, out.err1, out.alt);
  }
  const platform::HttpResponse& resp = *out.resp;
  const std::string text = record(fmt::format("HTTP {}", resp.status));
  // A non-2xx status ends the beat after "HTTP n" has been recorded.
  if (resp.status < 200 || resp.status > 299) return text;
  if (resp.bodyBytes > resp.body.size()) return text;  // cut at the limit: not JSON
  std::optional<BeatAnswer> ans = parseBeatAnswer(resp.body);
  if (!ans) return text;

  deps_.clockSync->update(t0, t1, ans->serverMs, timeutil::unixSeconds(clock.now()));
  if (ans->clockSet) {
    Result<bool> r = applyClockSet(*deps_.clockSync, *deps_.clockSetter);
    if (!r) {
      log::logf("云端下发时钟同步,校准系统时钟失败: {}", r.error().message);
    } else if (*r) {
      log::line("云端下发时钟同步,已校准系统时钟");
    } else {
      log::line("云端下发时钟同步:偏差 <2s,无需动系统时钟");
    }
  }
  // An envelope is handled only after the clock work, and only when `sec` is non-empty and a
  // handler is set.
  if (!ans->sec.empty() && deps_.onEnvelope) deps_.onEnvelope(ans->sec, q.challenge);
  return text;
}

void Heartbeat::run(const RunContext& ctx) {
  // gateway_id is checked once, at task start, unlike the vendor server, which is checked on every
  // beat.
  if (deps_.cfg->gateway_id.empty()) {
    log::line("未配 gateway_id,跳过网关自身心跳");
    return;
  }
  const platform::Clock& clock = *deps_.clock;
  while (!ctx.cancelled()) {
    const auto m0 = clock.monotonicNow();
    beatOnce();
    const auto spent = clock.monotonicNow() - m0;
    // The beat's own duration is taken out of the period. With a 30 s period, a 7 s beat sleeps 23
    // s, and a 40 s beat starts the next at once. A false return from the sleep ends the task.
    const auto wait = std::max<nanoseconds>(nanoseconds(0), deps_.period - spent);
    const bool slept = deps_.sleep ? deps_.sleep(ctx, wait) : ctx.sleepFor(wait);
    if (!slept) return;
  }
}

}  // namespace nerin::cloud
