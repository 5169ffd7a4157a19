/*
 * Decides whether a reading's time text comes from the machine's clock (`ts`) or the box's
 * (`bts`), and rewrites RFC 3339 times as UTC or UTC+8 text. effectiveSource settles a device's
 * setting against the gateway default, chooseTime applies the rule with no side effects, and
 * TimeSourceLog::pickTS wraps it and notes each downgrade or clock suspect per device. Those notes
 * sit in two maps, each under its own mutex, and are read back by timeDowngradeAt, clockSuspectOf
 * and clockSuspectCount. processTimeLog hands out the single process-wide log.
 */
#include "forward/time_source.h"

#include <chrono>

#include <fmt/format.h>

#include "common/time_util.h"

namespace nerin::forward {
namespace {

using namespace std::chrono;

// Calendar fields of `t` shifted by `offsetSec`; the fraction is cut, never rounded up.
std::string civil(timeutil::SysTime t, int offsetSec, char sep, std::string_view suffix) {
  // Flooring to whole seconds before the shift drops the fraction. For example, 23:59:59.9Z at
  // offset 28800 becomes 07:59:59 on the next day.
  auto local = floor<seconds>(t) + seconds{offsetSec};
  auto day = floor<days>(local);
  year_month_day ymd{day};
  // local minus its day start always lies in [0, 24h), so hh_mm_ss gets a plain time of day even
  // when the offset crosses midnight.
  hh_mm_ss hms{local - day};
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), suffix);
}

int64_t unixNow(const platform::Clock& c) {
  return duration_cast<seconds>(c.now().time_since_epoch()).count();
}

}  // namespace

std::string_view effectiveSource(std::string_view devTimeSource, std::string_view gatewayDefault) {
  if (devTimeSource == kClockDevice || devTimeSource == kClockBox) {
    return devTimeSource == kClockBox ? kClockBox : kClockDevice;
  }
  return gatewayDefault == kClockBox ? kClockBox : kClockDevice;
}

TimeChoice chooseTime(std::string_view ts, std::string_view bts, std::string_view source) {
  TimeChoice c;
  auto a = timeutil::parseRfc3339(ts);
  auto b = timeutil::parseRfc3339(bts);
  nanoseconds skew{0};
  if (a && b) {
    // The skew is absolute and is known only when both texts parse, so the device path below never
    // switches on an unparsable pair.
    skew = a->time > b->time ? a->time - b->time : b->time - a->time;
    c.skewKnown = true;
    c.skewSec = duration_cast<seconds>(skew).count();
  }
  if (source == kClockBox) {
    // Any non-empty bts is taken under the box rule, even one that does not parse. Only an empty
    // bts falls back to ts and marks a downgrade.
    if (!bts.empty()) {
      c.time = bts;
      c.clock = kClockBox;
    } else {
      c.time = ts;
      c.clock = kClockDevice;
      c.downgrade = true;
    }
    return c;
  }
  // The skew is compared in nanoseconds. With ts 10:00:00 and bts 10:12:00 the skew is 720 s,
  // which is at least 600, so bts is taken and marked suspect. A skew of 599.9 s keeps ts.
  if (!bts.empty() && c.skewKnown && skew >= seconds{kClockSuspectSkewSec}) {
    c.time = bts;
    c.clock = kClockBox;
    c.suspect = true;
    return c;
  }
  c.time = ts;
  c.clock = kClockDevice;
  return c;
}

std::string TimeSourceLog::pickTS(std::string_view gatewayDefault, std::string_view dev,
                                  std::string_view ts, std::string_view bts,
                                  const ledger::DevMeta& meta) {
  TimeChoice c = chooseTime(ts, bts, effectiveSource(meta.timeSource, gatewayDefault));
  // The two flags never come together, because the box path returns before the suspect check. Each
  // note overwrites the device's earlier one.
  if (c.downgrade) {
    std::lock_guard lock(downMu_);
    downgrades_[std::string(dev)] = unixNow(clock_);
  } else if (c.suspect) {
    std::lock_guard lock(suspectMu_);
    suspects_[std::string(dev)] = ClockSuspect{unixNow(clock_), c.skewSec};
  }
  return std::move(c.time);
}

int64_t TimeSourceLog::timeDowngradeAt(const std::string& dev) const {
  std::lock_guard lock(downMu_);
  auto it = downgrades_.find(dev);
  return it == downgrades_.end() ? 0 : it->second;
}

ClockSuspect TimeSourceLog::clockSuspectOf(const std::string& dev) const {
  std::lock_guard lock(suspectMu_);
  auto it = suspects_.find(dev);
  return it == suspects_.end() ? ClockSuspect{} : it->second;
}

int TimeSourceLog::clockSuspectCount(int64_t windowSec) const {
  // The cutoff is inclusive. With now 10000 and a window of 900, notes at 9100 or later count.
  int64_t cutoff = unixNow(clock_) - windowSec;
  std::lock_guard lock(suspectMu_);
  int n = 0;
  for (const auto& [dev, s] : suspects_) {
    if (s.at >= cutoff) ++n;
  }
  return n;
}

TimeSourceLog& processTimeLog() {
  static TimeSourceLog* log = new TimeSourceLog();  // never destroyed: used until exit
  return *log;
}

std::string toUTCz(std::string_view t) {
  if (t.empty()) return {};
  auto p = timeutil::parseRfc3339(t);
  // Unparsable text passes through untouched rather than being dropped.
  if (!p) return std::string(t);
  return civil(p->time, 0, 'T', "Z");
}

std::string toLocal(std::string_view t) {
  if (t.empty()) return {};
  auto p = timeutil::parseRfc3339(t);
  if (!p) return std::string(t);
  return civil(p->time, timeutil::kCstOffset, ' ', "");
}

}  // namespace nerin::forward
