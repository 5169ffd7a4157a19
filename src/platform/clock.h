// Time seam: code that waits or stamps times takes a Clock so tests can drive time.
//
// Two times: the wall clock (now) stamps what people and peers read, and it can step, by NTP
// or by the vendor cloud's clock order; the monotonic clock (monotonicNow) only moves forward
// at the pace of real time and measures intervals: pacing, back-offs, session lifetimes,
// latencies. An interval measured on the wall clock stalls or ends early when the clock steps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nerin::platform {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using MonoPoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual MonoPoint monotonicNow() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  MonoPoint monotonicNow() const override { return std::chrono::steady_clock::now(); }
  static const SystemClock& instance() {
    static const SystemClock c;
    return c;
  }
};

// Clocks that move only when told to (tests). advance lets time pass (both clocks move);
// stepWall moves the wall clock alone, as NTP or a clock order would; set moves the wall clock
// to t, and lets the time in between pass when t is later.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  MonoPoint monotonicNow() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void set(TimePoint t) {
    std::lock_guard lock(mu_);
    if (t > now_) mono_ += t - now_;
    now_ = t;
  }
  // REQUIRES: d >= 0 (the monotonic clock never goes back).
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    mono_ += d;
  }
  void stepWall(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;  // guards now_, mono_
  TimePoint now_;
  MonoPoint mono_{std::chrono::hours(1)};
};

}  // namespace nerin::platform
