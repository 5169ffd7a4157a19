// The gateway's time: the local clock corrected by the vendor cloud's time.
//
// Every accepted heartbeat answer that carries the cloud's time gives one sample: the offset
// between the cloud's time and the local time at the midpoint of the exchange. now() adds the
// last accepted offset to the local wall clock; that corrected time is what forwarding,
// signatures and answers to boxes stamp. ClockSync is itself a platform::Clock, so it can be
// handed to any part that takes one (its monotonic time is the local one, untouched).
//
// On the cloud's order the system clock itself is set (applyClockSet): the offset then moves
// into the system clock and becomes 0. Every change is logged with the old and the new time.
//
// Locking: one reader-writer lock over the sample; written only by the heartbeat task.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "platform/clock.h"
#include "platform/clock_setter.h"

namespace nerin::cloud {

// Samples from exchanges whose round trip took longer than this are ignored.
inline constexpr int64_t kMaxSampleRttMs = 5000;
// The system clock is set only when the offset is at least this large (either way).
inline constexpr int64_t kClockSetMinMs = 2000;

class ClockSync final : public platform::Clock {
 public:
  explicit ClockSync(const platform::Clock& local) : local_(local) {}

  struct Snapshot {
    int64_t offsetMs = 0;
    int64_t rttMs = 0;
    int64_t syncedAt = 0;
    bool synced = false;
  };

  // One exchange sent at t0 and answered at t1 (local wall clock), the cloud's time serverMs
  // (Unix ms). Rejected (returns false, nothing changes) when serverMs <= 0, t1 < t0 or the
  // round trip exceeds 5000 ms.
  bool update(TimePoint t0, TimePoint t1, int64_t serverMs, int64_t syncedAtUnix);
  // The offset; 0 when not synced.
  std::chrono::milliseconds offset() const;
  // The gateway time: local now plus offset().
  TimePoint now() const override;
  MonoPoint monotonicNow() const override { return local_.monotonicNow(); }
  // Offset to 0 (the system clock now carries it); stays synced.
  void rebase();
  Snapshot snapshot() const;
  // {"offset_ms","rtt_ms","synced_at","synced"} for the status view.
  std::string snapshotJSON() const;

  const platform::Clock& local() const { return local_; }

 private:
  const platform::Clock& local_;
  mutable std::shared_mutex mu_;  // guards st_
  Snapshot st_;
};

// The cloud's clock order. Within ±2 s: nothing to do (false). Otherwise sets the system clock
// to the gateway time through `setter`, logs the old and the new time, rebases the offset and
// returns true. A failed set leaves the offset in force and returns the error.
Result<bool> applyClockSet(ClockSync& sync, platform::ClockSetter& setter);

}  // namespace nerin::cloud
