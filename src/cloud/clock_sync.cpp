/*
 * Implements ClockSync's sample store and the clock-set order. update turns one heartbeat exchange
 * into an offset under the write lock, while offset, now and snapshot read under the shared lock.
 * applyClockSet moves a large offset into the system clock, then rebases so now() stops adding it.
 */
#include "cloud/clock_sync.h"

#include <mutex>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/time_util.h"

namespace nerin::cloud {

using namespace std::chrono;

bool ClockSync::update(TimePoint t0, TimePoint t1, int64_t serverMs, int64_t syncedAtUnix) {
  if (serverMs <= 0 || t1 < t0) return false;
  const int64_t rtt = duration_cast<milliseconds>(t1 - t0).count();
  if (rtt > kMaxSampleRttMs) return false;
  // Example: sent at local 1000 ms, answered at 1200, server says 5100; midpoint 1100, offset
  // +4000.
  const TimePoint mid = t0 + (t1 - t0) / 2;
  const int64_t midMs = duration_cast<milliseconds>(mid.time_since_epoch()).count();
  std::unique_lock lock(mu_);
  st_.offsetMs = serverMs - midMs;
  st_.rttMs = rtt;
  st_.syncedAt = syncedAtUnix;
  st_.synced = true;
  return true;
}

milliseconds ClockSync::offset() const {
  std::shared_lock lock(mu_);
  return st_.synced ? milliseconds(st_.offsetMs) : milliseconds(0);
}

platform::Clock::TimePoint ClockSync::now() const { return local_.now() + offset(); }

void ClockSync::rebase() {
  std::unique_lock lock(mu_);
  st_.offsetMs = 0;
}

ClockSync::Snapshot ClockSync::snapshot() const {
  std::shared_lock lock(mu_);
  return st_;
}

std::string ClockSync::snapshotJSON() const {
  const Snapshot s = snapshot();
  json::Writer w;
  w.beginObject()
      .field("offset_ms", static_cast<long long>(s.offsetMs))
      .field("rtt_ms", static_cast<long long>(s.rttMs))
      .field("synced_at", static_cast<long long>(s.syncedAt))
      .field("synced", s.synced)
      .endObject();
  return w.take();
}

Result<bool> applyClockSet(ClockSync& sync, platform::ClockSetter& setter) {
  const int64_t d = sync.offset().count();
  // 1999 ms either way is left alone; exactly 2000 or -2000 sets the clock.
  if (d > -kClockSetMinMs && d < kClockSetMinMs) return false;
  const auto before = sync.local().now();
  const auto target = before + milliseconds(d);
  if (Status st = setter.setWallClock(target); !st) return std::unexpected(st.error());
  // Rebased only after a successful set; otherwise now() would add the offset on top of a clock
  // that already carries it.
  sync.rebase();
  log::logf("时钟校准:系统时钟由 {} 改为 {}(CST,偏差 {} ms)",
            timeutil::rfc3339Nano(time_point_cast<milliseconds>(before), timeutil::kCstOffset),
            timeutil::rfc3339Nano(time_point_cast<milliseconds>(target), timeutil::kCstOffset), d);
  return true;
}

}  // namespace nerin::cloud
