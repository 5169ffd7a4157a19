// Which clock stamps a reading: the dialysis machine's (`ts`) or the box's (`bts`), and the
// notes kept about devices whose clocks could not be trusted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ledger/dev_meta.h"
#include "platform/clock.h"

namespace nerin::forward {

inline constexpr std::string_view kClockDevice = "device";
inline constexpr std::string_view kClockBox = "box";

// A machine clock this far from the box's is not believed.
inline constexpr int64_t kClockSuspectSkewSec = 600;

// The clock that applies to a device: its own `time_source` when that is "device" or "box",
// else "box" when the gateway's default is "box", else "device".
std::string_view effectiveSource(std::string_view devTimeSource, std::string_view gatewayDefault);

struct TimeChoice {
  std::string time;         // the chosen text, `ts` or `bts` as they are
  std::string_view clock;   // kClockDevice or kClockBox: whose time was taken
  bool suspect = false;     // device clock wanted but too far from the box's: box time taken
  bool downgrade = false;   // box clock wanted but the record had none: device time taken
  bool skewKnown = false;   // both times parsed
  int64_t skewSec = 0;      // |ts - bts| in whole seconds (truncated), when known
};

// The core of the rule, without side effects. `source` is "box" or anything else (device).
TimeChoice chooseTime(std::string_view ts, std::string_view bts, std::string_view source);

struct ClockSuspect {
  int64_t at = 0;       // Unix seconds of the last occurrence, 0 when never
  int64_t skewSec = 0;  // the skew then
};

// The in-memory notes of downgrades and clock suspects, one table per kind, each behind its
// own mutex. Empty after a restart.
class TimeSourceLog {
 public:
  explicit TimeSourceLog(const platform::Clock& clock = platform::SystemClock::instance())
      : clock_(clock) {}

  // The time of one record by the rule, noting a downgrade or a clock suspect for `dev`.
  std::string pickTS(std::string_view gatewayDefault, std::string_view dev, std::string_view ts,
                     std::string_view bts, const ledger::DevMeta& meta);

  int64_t timeDowngradeAt(const std::string& dev) const;  // 0 when never
  ClockSuspect clockSuspectOf(const std::string& dev) const;
  // Devices whose last clock-suspect note is no older than `windowSec`.
  int clockSuspectCount(int64_t windowSec) const;

 private:
  const platform::Clock& clock_;
  mutable std::mutex downMu_;  // guards downgrades_
  std::unordered_map<std::string, int64_t> downgrades_;
  mutable std::mutex suspectMu_;  // guards suspects_
  std::unordered_map<std::string, ClockSuspect> suspects_;
};

// The process-wide notes, read by the ledger view and the health snapshot.
TimeSourceLog& processTimeLog();

// RFC 3339 text rewritten as "YYYY-MM-DDTHH:MM:SSZ" in UTC (no fraction); empty stays empty,
// anything that does not parse is returned unchanged.
std::string toUTCz(std::string_view t);
// RFC 3339 text rewritten as "YYYY-MM-DD HH:MM:SS" in China Standard Time (UTC+8, no zone, no
// fraction); empty stays empty, anything that does not parse is returned unchanged.
std::string toLocal(std::string_view t);

}  // namespace nerin::forward
