/*
 * Paces platform requests by booked slots: wait reserves the next slot under the lock and sleeps
 * outside it, so concurrent callers line up one interval apart. observe adjusts the rate from
 * answer statuses, between a floor of 0.5/s and the ceiling, starting from the lower of the
 * ceiling and 5/s.
 */
#include "forward/rate_limiter.h"

#include <algorithm>

namespace nerin::forward {

RateLimiter::RateLimiter(double max, const platform::Clock& clock, SleepFn sleep)
    : rate_(std::min(max, 5.0)), max_(max), clock_(clock), sleep_(std::move(sleep)) {}

bool RateLimiter::wait() {
  std::chrono::nanoseconds pause{0};
  {
    std::lock_guard lock(mu_);
    // The interval comes from the current rate: at 5/s it is 200 ms.
    const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_));
    const auto now = clock_.monotonicNow();
    // On the first call, or when the booked slot has passed, the caller goes at once and the next
    // slot is booked one interval ahead.
    if (!next_ || *next_ <= now) {
      next_ = now + interval;
      return true;
    }
    // Otherwise the caller waits until the booked slot, which moves one interval further; e.g. at
    // 5/s, three callers at the same instant wait 0, 200 and 400 ms.
    pause = std::chrono::duration_cast<std::chrono::nanoseconds>(*next_ - now);
    *next_ += interval;
    waited_ += pause;
  }
  // waited_ already includes the full pause, even if the sleep is cut short.
  return sleep_(pause);
}

void RateLimiter::observe(int status) {
  std::lock_guard lock(mu_);
  const auto now = clock_.monotonicNow();
  if (status == 403 || status == 429) {
    // Halving goes 5, 2.5, 1.25, 0.625 and then stays at 0.5; resetting lastUp_ makes the next
    // rise wait a full 10 s.
    rate_ = std::max(rate_ / 2, 0.5);
    ++drops_;
    lastUp_ = now;
    return;
  }
  // 1xx and 5xx answers neither raise the rate nor start the timer.
  if (status < 200 || status > 499) return;
  // The first healthy answer only starts the 10 s timer; each later one raises the rate by 2 (up
  // to max_) once 10 s have passed.
  if (!lastUp_) {
    lastUp_ = now;
  } else if (now - *lastUp_ >= std::chrono::seconds(10)) {
    rate_ = std::min(rate_ + 2, max_);
    lastUp_ = now;
  }
}

RateLimiter::Snapshot RateLimiter::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{drops_, waited_, rate_, max_};
}

std::unique_ptr<RateLimiter> newRateLimiter(double rateLimitMax, const platform::Clock& clock,
                                            RateLimiter::SleepFn sleep) {
  // A negative ceiling gives no limiter, and 0 gives a ceiling of 100.
  if (rateLimitMax < 0) return nullptr;
  return std::make_unique<RateLimiter>(rateLimitMax == 0 ? 100 : rateLimitMax, clock,
                                       std::move(sleep));
}

}  // namespace nerin::forward
