// The gateway's own heartbeat to the vendor cloud.
//
// Every 30 seconds: GET <vendor server>/ota/check?<query> (the endpoint the boxes' update
// checks use), through the endpoint picker's fallback. A 2xx answer may carry the cloud's time
// (`now_ms`, else `now`), which feeds the clock offset; `clock_set` = 1, an order to set the
// system clock; and `sec`, a signed control envelope for this very beat's challenge, handed to
// the control handler. The beat's result ("HTTP 200", "失败: ...") goes to the statistics.
//
// A beat runs strictly after the previous one: a slow beat (two 12 s time-outs at most)
// delays the next instead of overlapping it. No lock is held during the exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/beat_answer.h"
#include "cloud/clock_sync.h"
#include "cloud/vendor_endpoints.h"
#include "common/run_context.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "forward/forwarder.h"
#include "platform/clock.h"
#include "platform/clock_setter.h"
#include "platform/http_client.h"

namespace nerin::cloud {

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// The revisions and identity a beat reports.
struct BeatQuery {
  std::string challenge;  // cn
  int64_t dmrev = 0;
  int64_t hospRev = 0;
  std::string gatewayId;  // id and name
  int64_t lrrev = 0;
  int64_t t = 0;          // local Unix seconds
  int64_t up = 0;         // whole seconds since the gateway was built
  std::string version;    // ver
};
// The query string: form encoding, keys in ascending byte order (cn dmrev fresh hosp_rev id
// lrrev name rep run t up ver).
std::string encodeBeatQuery(const BeatQuery& q);
// Form encoding of one value (space as '+', unreserved characters as they are).
std::string formEscape(std::string_view s);


struct HeartbeatDeps {
  const config::Config* cfg = nullptr;     // required: gateway_id, vendor server, token
  const config::OrgInfo* org = nullptr;    // null: no overrides store (revisions 0)
  VendorPicker* picker = nullptr;          // null: no fallback
  platform::HttpClient* http = nullptr;    // required: the shared vendor client
  const platform::Clock* clock = nullptr;  // required: the local clock (t, t0, t1)
  ClockSync* clockSync = nullptr;          // required
  platform::ClockSetter* clockSetter = nullptr;  // required
  platform::Clock::TimePoint startAt;      // when the gateway was built (for `up`)
  std::string version;                     // ver
  // The statistics' setHeartbeat. Empty: not recorded.
  std::function<void(const std::string& status)> setHeartbeat;
  // The control-envelope handler: the untrimmed `sec` text and this beat's challenge. Empty:
  // envelopes are ignored.
  std::function<void(std::string_view sec, std::string_view challenge)> onEnvelope;
  // The beat's challenge. Empty: newChallenge() of the control envelope.
  std::function<std::string()> newChallenge;
  std::chrono::nanoseconds period = kHeartbeatPeriod;
  forward::Sleeper sleep;  // empty: ctx.sleepFor
};

class Heartbeat {
 public:
  explicit Heartbeat(HeartbeatDeps deps);

  // The task: ends at once after one log line when gateway_id is empty; otherwise one beat at
  // once and one per period until ctx is cancelled.
  void run(const RunContext& ctx);

  // One beat. Returns what was recorded with setHeartbeat ("" when nothing was sent).
  std::string beatOnce();

 private:
  HeartbeatDeps deps_;
  // startAt on the monotonic clock: `up` must not jump when the wall clock is set.
  platform::Clock::MonoPoint startMono_;
  bool missingLogged_ = false;  // "no vendor server" was logged; only the task touches it
  std::string plainHttpLogged_;  // the plain-http server last warned about
};

}  // namespace nerin::cloud
