/*
 * Sets the system wall clock by converting the time point to a timespec and passing it to
 * clock_settime on CLOCK_REALTIME.
 */
#include "platform/clock_setter.h"

#include <cerrno>
#include <ctime>

namespace nerin::platform {

Status SystemClockSetter::setWallClock(Clock::TimePoint t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Times before 1970 leave a negative remainder. Borrowing a second keeps tv_nsec within
  // 0..999999999. Example: −1.5 s → tv_sec −2, tv_nsec 500000000.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return failErrno("clock_settime", errno);
  return ok();
}

}  // namespace nerin::platform
