// The forward rate limiter: paces requests to the hospital platform. It starts low (at most 5
// requests per second), halves its rate on every 403 or 429, and climbs by 2 per 10 s of healthy
// answers up to its ceiling. Callers queue up at the current spacing. Shared by all forwarding
// lanes and by any other sender to the platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace nerin::forward {

class RateLimiter {
 public:
  // Sleeps for d; returns false when the sleep was cut short because the gateway is stopping
  // (bind it to RunContext::sleepFor).
  using SleepFn = std::function<bool(std::chrono::nanoseconds)>;

  struct Snapshot {
    int64_t drops = 0;                   // rate halvings so far
    std::chrono::nanoseconds waited{0};  // total time callers were told to wait
    double rate = 0;                     // requests per second now
    double max = 0;                      // ceiling
  };

  // max: the ceiling in requests per second (> 0). The clock and sleep are the seams tests
  // replace; the clock must outlive the limiter.
  RateLimiter(double max, const platform::Clock& clock, SleepFn sleep);

  // Takes the next slot, sleeping until it comes. Returns false when the sleep ended early
  // because the gateway is stopping (the caller must not send then).
  bool wait();
  // Adapts the rate to an answer's status: 403/429 halve it (not below 0.5/s); other answers
  // from 200 to 499 raise it by 2 once 10 s have passed since the last change; 5xx do nothing.
  void observe(int status);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;  // guards every field below; never held across the sleep
  double rate_;
  double max_;
  std::optional<platform::Clock::MonoPoint> next_;
  std::optional<platform::Clock::MonoPoint> lastUp_;
  int64_t drops_ = 0;
  std::chrono::nanoseconds waited_{0};
  const platform::Clock& clock_;
  SleepFn sleep_;
};

// The limiter for the configured ceiling `hospital.rate_limit_max`: none (nullptr, nothing
// waits) when it is negative, a ceiling of 100 when it is 0.
std::unique_ptr<RateLimiter> newRateLimiter(double rateLimitMax, const platform::Clock& clock,
                                            RateLimiter::SleepFn sleep);

}  // namespace nerin::forward
