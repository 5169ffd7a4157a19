#include "forward/rate_limiter.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace nerin::forward {
namespace {

using namespace std::chrono_literals;

struct Sleeps {
  std::vector<std::chrono::nanoseconds> asked;
  bool stopped = false;
  RateLimiter::SleepFn fn() {
    return [this](std::chrono::nanoseconds d) {
      asked.push_back(d);
      return !stopped;
    };
  }
};

TEST(RateLimiter, CallersQueueUpAtTheCurrentSpacing) {
  platform::FakeClock clock(platform::Clock::TimePoint{} + 1000s);
  Sleeps sleeps;
  RateLimiter lim(100, clock, sleeps.fn());
  EXPECT_EQ(lim.snapshot().rate, 5);  // starts low after every start

  // Three callers at the same instant: 0, 200 ms, 400 ms.
  EXPECT_TRUE(lim.wait());
  EXPECT_TRUE(lim.wait());
  EXPECT_TRUE(lim.wait());
  ASSERT_EQ(sleeps.asked.size(), 2u);
  EXPECT_EQ(sleeps.asked[0], 200ms);
  EXPECT_EQ(sleeps.asked[1], 400ms);
  EXPECT_EQ(lim.snapshot().waited, 600ms);

  // Once the reserved slots have passed, the next caller goes at once.
  clock.advance(1s);
  EXPECT_TRUE(lim.wait());
  EXPECT_EQ(sleeps.asked.size(), 2u);
}

TEST(RateLimiter, HalvesOnRefusalsAndClimbsAfterTenHealthySeconds) {
  platform::FakeClock clock(platform::Clock::TimePoint{} + 1000s);
  Sleeps sleeps;
  RateLimiter lim(6, clock, sleeps.fn());
  lim.observe(429);
  clock.advance(500ms);
  lim.observe(403);
  EXPECT_EQ(lim.snapshot().rate, 1.25);
  EXPECT_EQ(lim.snapshot().drops, 2);

  clock.advance(9s);
  lim.observe(200);  // 9 s since the last change: not yet
  lim.observe(503);  // server errors never count
  EXPECT_EQ(lim.snapshot().rate, 1.25);
  clock.advance(1s);
  lim.observe(404);  // a 4xx answer is a healthy link
  EXPECT_EQ(lim.snapshot().rate, 3.25);
  clock.advance(10s);
  lim.observe(201);
  clock.advance(10s);
  lim.observe(200);
  EXPECT_EQ(lim.snapshot().rate, 6);  // the ceiling

  for (int i = 0; i < 10; ++i) lim.observe(429);
  EXPECT_EQ(lim.snapshot().rate, 0.5);  // the floor
  // At 0.5/s the spacing is two seconds.
  lim.wait();
  lim.wait();
  EXPECT_EQ(sleeps.asked.back(), 2s);
}

TEST(RateLimiter, FirstHealthyAnswerOnlyStartsTheClock) {
  platform::FakeClock clock(platform::Clock::TimePoint{} + 1000s);
  Sleeps sleeps;
  RateLimiter lim(100, clock, sleeps.fn());
  clock.advance(60s);
  lim.observe(200);
  EXPECT_EQ(lim.snapshot().rate, 5);
  clock.advance(10s);
  lim.observe(200);
  EXPECT_EQ(lim.snapshot().rate, 7);
}

TEST(RateLimiter, ConfiguredCeiling) {
  platform::FakeClock clock;
  Sleeps sleeps;
  EXPECT_EQ(newRateLimiter(-1, clock, sleeps.fn()), nullptr);
  auto dflt = newRateLimiter(0, clock, sleeps.fn());
  ASSERT_NE(dflt, nullptr);
  EXPECT_EQ(dflt->snapshot().max, 100);
  EXPECT_EQ(dflt->snapshot().rate, 5);
  auto low = newRateLimiter(2, clock, sleeps.fn());
  EXPECT_EQ(low->snapshot().rate, 2);
}

TEST(RateLimiter, WaitReportsAStopDuringTheSleep) {
  platform::FakeClock clock(platform::Clock::TimePoint{} + 1000s);
  Sleeps sleeps;
  RateLimiter lim(1, clock, sleeps.fn());
  EXPECT_TRUE(lim.wait());
  sleeps.stopped = true;
  EXPECT_FALSE(lim.wait());
  EXPECT_EQ(sleeps.asked.size(), 1u);
}

}  // namespace
}  // namespace nerin::forward
