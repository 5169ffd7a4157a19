/*
 * Tests for nerin::timeutil: formatting instants as RFC 3339 text in UTC, at a fixed offset or as
 * CST date-time, and the parser that turns such text into an instant plus its offset. Formatting
 * tests pin exact strings for chosen Unix instants. Parse tests round-trip texts through
 * rfc3339Nano using the parsed offset, and a reject list covers bad shapes and out-of-range
 * fields. The last test switches the process TZ to show that localDate8 follows it.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/time_util.h"

namespace nerin::timeutil {
namespace {

using namespace std::chrono;

TEST(Time, FormatKnownInstants) {
  // rfc3339Nano drops trailing zeros from the fraction: 123 ms prints as .123, and a whole second
  // prints no fraction.
  const SysTime t = fromUnix(1781593445) + milliseconds(123);  // 2026-06-16T07:04:05.123Z
  EXPECT_EQ(rfc3339Nano(t), "2026-06-16T07:04:05.123Z");
  EXPECT_EQ(rfc3339Nano(t, kCstOffset), "2026-06-16T15:04:05.123+08:00");
  EXPECT_EQ(rfc3339Nano(t, -(5 * 3600 + 30 * 60)), "2026-06-16T01:34:05.123-05:30");
  EXPECT_EQ(rfc3339(t), "2026-06-16T07:04:05Z");
  EXPECT_EQ(rfc3339(t, kCstOffset), "2026-06-16T15:04:05+08:00");
  EXPECT_EQ(rfc3339Nano(fromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339Nano(fromUnix(0) + nanoseconds(1)), "1970-01-01T00:00:00.000000001Z");
  // An instant before the epoch still prints a positive fraction: -500 ms is 23:59:59 plus .5.
  EXPECT_EQ(rfc3339Nano(fromUnix(0) - milliseconds(500)), "1969-12-31T23:59:59.5Z");
  // CST crosses the date line of UTC.
  EXPECT_EQ(cstDateTime(fromUnix(1798761600 - 1)), "2027-01-01 07:59:59");  // 2026-12-31T23:59:59Z
  EXPECT_EQ(cstDateTime(fromUnix(0)), "1970-01-01 08:00:00");
  EXPECT_EQ(unixSeconds(fromUnix(1781593445) + milliseconds(999)), 1781593445);
  // unixSeconds rounds toward negative infinity. One millisecond before the epoch gives -1, not 0,
  // and 999 ms past a second stays in that second.
  EXPECT_EQ(unixSeconds(fromUnix(0) - milliseconds(1)), -1);
}

TEST(Time, ParseRoundTrips) {
  const char* texts[] = {
      "2026-12-16T15:04:05.123+08:00",
      "1970-01-01T00:00:00Z",
      "2000-02-29T23:59:59.999999999-05:30",
      "1969-12-31T23:59:59.5Z",
      "2026-01-01T00:00:00+14:00",
  };
  for (const char* text : texts) {
    auto p = parseRfc3339(text);
    ASSERT_TRUE(p.has_value()) << text;
    // The round trip needs the parsed offset; p->time alone would print in UTC and lose the
    // original zone text.
    EXPECT_EQ(rfc3339Nano(p->time, p->offsetSeconds), text);
  }
  // Lowercase t and z are accepted on input, and the output uses uppercase.
  auto p = parseRfc3339("2026-12-16t15:04:05.123z");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(rfc3339Nano(p->time), "2026-12-16T15:04:05.123Z");
  // The offset moves the instant, not the text.
  auto a = parseRfc3339("2026-12-16T15:04:05+08:00");
  auto b = parseRfc3339("2026-12-16T07:04:05Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->time, b->time);
  EXPECT_EQ(a->offsetSeconds, 8 * 3600);
  // Digits beyond nanoseconds are dropped.
  auto fine = parseRfc3339("2026-12-16T07:04:05.1234567891Z");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(rfc3339Nano(fine->time), "2026-12-16T07:04:05.123456789Z");
}

TEST(Time, ParseRejects) {
  // Rejected: missing zone or time, a space separator, offsets without a colon or without minutes,
  // an empty fraction, trailing text, 29 February in a non-leap year, out-of-range fields
  // including second 60 and offset 24:00, an unpadded month and a signed year.
  const char* bad[] = {
      "",
      "2026-12-16",
      "2026-12-16T15:04:05",
      "2026-12-16 15:04:05Z",
      "2026-12-16T15:04:05+0800",
      "2026-12-16T15:04:05+08",
      "2026-12-16T15:04:05.Z",
      "2026-12-16T15:04:05ZZ",
      "2026-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-12-32T00:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T23:60:00Z",
      "2026-12-16T23:59:60Z",
      "2026-12-16T15:04:05+24:00",
      "2026-1-16T15:04:05Z",
      "+2026-12-16T15:04:05Z",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parseRfc3339(text).has_value()) << text;
  }
}

TEST(Time, LocalDateFollowsTimeZone) {
  // TZ is process-wide. It is saved, changed with tzset after each setenv, and restored, or unset
  // if it was absent, before the expectations run.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::string shanghai = localDate8(fromUnix(1798761600 - 1));  // 2026-12-31T23:59:59Z
  setenv("TZ", "UTC", 1);
  tzset();
  std::string utc = localDate8(fromUnix(1798761600 - 1));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(shanghai, "20270101");
  EXPECT_EQ(utc, "20261231");
}

}  // namespace
}  // namespace nerin::timeutil
