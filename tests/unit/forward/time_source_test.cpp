/*
 * Checks how a record's time is chosen between the device's own timestamp and the box clock's, and
 * how times are rewritten as UTC or local text. chooseTime is tested as a pure function over a
 * table of cases, and effectiveSource maps a source setting to "box" or "device".
 * TimeSourceLog::pickTS is driven with a fake clock to show that it notes a downgrade or a suspect
 * clock for each device ID, stamped in the clock's seconds. clockSuspectCount then counts the
 * suspects inside a window ending at that clock.
 */
#include "forward/time_source.h"

#include <gtest/gtest.h>

namespace nerin::forward {
namespace {

// The device time for every case; +08:00 puts it at 00:00:00Z, so a box time of 00:02:00Z is 120 s
// away.
constexpr std::string_view kTs = "2026-12-16T08:00:00+08:00";

TEST(RecordTime, ChooseTime) {
  struct Case {
    std::string_view bts, source, want, clock;
    bool suspect, downgrade, skewKnown;
    int64_t skew;
  };
  const Case cases[] = {
      // The box clock is wanted: its time when there is one, else a downgrade to the device's.
      {"2026-12-16T00:02:00Z", "box", "2026-12-16T00:02:00Z", "box", false, false, true, 120},
      {"", "box", kTs, "device", false, true, false, 0},
      // The device clock is wanted: believed unless it is 600 s or more from the box's.
      {"2026-12-16T00:11:00Z", "device", "2026-12-16T00:11:00Z", "box", true, false, true, 660},
      {"2026-12-16T00:09:00Z", "device", kTs, "device", false, false, true, 540},
      {"2026-12-16T00:10:00Z", "device", "2026-12-16T00:10:00Z", "box", true, false, true, 600},
      {"2026-12-16T00:09:59.999999999Z", "device", kTs, "device", false, false, true, 599},
      {"2026-12-15T23:49:59.5Z", "device", "2026-12-15T23:49:59.5Z", "box", true, false, true, 600},
      {"yesterday", "device", kTs, "device", false, false, false, 0},
      {"", "device", kTs, "device", false, false, false, 0},
      // Anything but "box" counts as the device clock.
      {"2026-12-16T01:00:00Z", "", "2026-12-16T01:00:00Z", "box", true, false, true, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bts) + " / " + std::string(c.source));
    // skewSec is a whole number of seconds with the fraction cut off, so 599.999999999 s gives 599
    // and stays under the 600 s limit, while 600.5 s gives 600 and is suspect.
    TimeChoice got = chooseTime(kTs, c.bts, c.source);
    EXPECT_EQ(got.time, c.want);
    EXPECT_EQ(got.clock, c.clock);
    EXPECT_EQ(got.suspect, c.suspect);
    EXPECT_EQ(got.downgrade, c.downgrade);
    EXPECT_EQ(got.skewKnown, c.skewKnown);
    EXPECT_EQ(got.skewSec, c.skew);
  }
  // No device time to compare against: the device's (empty) text stands.
  EXPECT_EQ(chooseTime("", "2026-12-16T00:10:00Z", "device").time, "");
}

// Only the exact text "box" counts as box; an empty first argument takes the second, and an
// unknown second gives "device".
TEST(RecordTime, EffectiveSource) {
  EXPECT_EQ(effectiveSource("box", "device"), "box");
  EXPECT_EQ(effectiveSource("device", "box"), "device");
  EXPECT_EQ(effectiveSource("", "box"), "box");
  EXPECT_EQ(effectiveSource("BOX", "device"), "device");
  EXPECT_EQ(effectiveSource("", "anything"), "device");
}

// The fake clock starts at 1000000 s; each note stores the clock's seconds at the moment of the
// call.
TEST(RecordTime, PickTSNotesDowngradesAndSuspects) {
  platform::FakeClock clock(platform::Clock::TimePoint{std::chrono::seconds{1000000}});
  TimeSourceLog log(clock);
  ledger::DevMeta boxRow, plainRow;
  boxRow.timeSource = "box";

  // The row is set to box but no box time came with the record, so the device text is returned and
  // a downgrade is noted for "A".
  EXPECT_EQ(log.pickTS("device", "A", kTs, "", boxRow), kTs);
  EXPECT_EQ(log.timeDowngradeAt("A"), 1000000);

  clock.advance(std::chrono::seconds{50});
  EXPECT_EQ(log.pickTS("device", "B", kTs, "2026-12-16T00:11:00Z", plainRow), "2026-12-16T00:11:00Z");
  EXPECT_EQ(log.clockSuspectOf("B").at, 1000050);
  EXPECT_EQ(log.clockSuspectOf("B").skewSec, 660);

  // A 540 s skew is believed, and nothing is noted for "C"; "B" was suspect, not downgraded.
  EXPECT_EQ(log.pickTS("device", "C", kTs, "2026-12-16T00:09:00Z", plainRow), kTs);
  EXPECT_EQ(log.clockSuspectOf("C").at, 0);
  EXPECT_EQ(log.timeDowngradeAt("C"), 0);
  EXPECT_EQ(log.timeDowngradeAt("B"), 0);

  clock.advance(std::chrono::seconds{100});
  // At 1000150, B's note from 1000050 is exactly 100 s old: a 100 s window counts it and a 99 s
  // window does not.
  EXPECT_EQ(log.clockSuspectCount(100), 1);
  EXPECT_EQ(log.clockSuspectCount(99), 0);
}

TEST(RecordTime, UtcAndLocalFormatting) {
  struct Case {
    std::string_view in, utc, local;
  };
  // Local text here is eight hours ahead of UTC; text with no offset, or that cannot be read,
  // comes back unchanged from both functions.
  const Case cases[] = {
      {"2026-12-16T08:30:00+08:00", "2026-12-16T00:30:00Z", "2026-12-16 08:30:00"},
      {"2026-12-16T00:30:00Z", "2026-12-16T00:30:00Z", "2026-12-16 08:30:00"},
      // Fractions are cut, never rounded up across a second, a day or a year.
      {"2026-12-31T20:59:59.999-05:00", "2027-01-01T01:59:59Z", "2027-01-01 09:59:59"},
      {"2026-12-16T08:30:00", "2026-12-16T08:30:00", "2026-12-16T08:30:00"},
      {"garbage", "garbage", "garbage"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUTCz(c.in), c.utc) << c.in;
    EXPECT_EQ(toLocal(c.in), c.local) << c.in;
  }
}

}  // namespace
}  // namespace nerin::forward
