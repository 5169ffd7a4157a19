// Clock-setter seam: the one place where the gateway moves the system's wall clock (on the
// vendor cloud's clock order). Production calls clock_settime(CLOCK_REALTIME), which needs the
// CAP_SYS_TIME capability; tests put a recorder in its place and never move the real clock.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "platform/clock.h"

namespace nerin::platform {

class ClockSetter {
 public:
  virtual ~ClockSetter() = default;
  // Sets the system's wall clock to t. Safe to call from any thread.
  virtual Status setWallClock(Clock::TimePoint t) = 0;
};

// clock_settime(CLOCK_REALTIME). Error: "clock_settime: <strerror>" with errno as code.
class SystemClockSetter final : public ClockSetter {
 public:
  Status setWallClock(Clock::TimePoint t) override;
};

// Accepts every order and moves nothing: for end-to-end runs of the real binary, which must
// never move the clock of the machine running the tests (the assembly picks it only on an
// explicit test knob).
class DryRunClockSetter final : public ClockSetter {
 public:
  Status setWallClock(Clock::TimePoint) override { return ok(); }
};

// Records every order; answers with `result`; when a FakeClock is given, moves its wall clock
// as the real setter would move the system's (tests).
class RecordingClockSetter final : public ClockSetter {
 public:
  explicit RecordingClockSetter(FakeClock* clock = nullptr) : clock_(clock) {}
  Status setWallClock(Clock::TimePoint t) override {
    std::lock_guard lock(mu_);
    calls_.push_back(t);
    if (!result_) return result_;
    if (clock_ != nullptr) clock_->stepWall(t - clock_->now());
    return result_;
  }
  void failWith(std::string message) {
    std::lock_guard lock(mu_);
    result_ = fail(std::move(message));
  }
  std::vector<Clock::TimePoint> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;  // guards calls_, result_
  FakeClock* clock_;
  std::vector<Clock::TimePoint> calls_;
  Status result_;
};

}  // namespace nerin::platform
