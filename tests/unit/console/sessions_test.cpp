/*
 * Tests SessionStore against a FakeClock: token creation and format, a fixed lifetime, removal and
 * clearing. It also tests the helpers that read the session cookie from a request and build the
 * set and cleared cookie strings.
 */
#include "console/sessions.h"

#include <set>

#include <gtest/gtest.h>

namespace nerin::console {
namespace {

using namespace std::chrono_literals;

TEST(SessionStore, TokensAre48LowercaseHexAndDistinct) {
  platform::FakeClock clock;
  SessionStore store(clock);
  std::set<std::string> seen;
  // Fifty tokens are checked for format, for no repeats among them, and for being valid right
  // away.
  for (int i = 0; i < 50; ++i) {
    std::string t = store.create();
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second) << "token repeated: " << t;
    EXPECT_TRUE(store.valid(t));
  }
}

TEST(SessionStore, ExpiresTwelveHoursAfterLoginWhateverTheUse) {
  platform::FakeClock clock(platform::Clock::TimePoint{} + 1000h);
  SessionStore store(clock);
  std::string t = store.create();

  // At 11 h 59 min the token is still valid; one more minute reaches exactly 12 h, the first
  // refused instant.
  clock.advance(11h + 59min);
  EXPECT_TRUE(store.valid(t));  // use does not extend the lifetime
  clock.advance(1min);
  EXPECT_FALSE(store.valid(t));  // exactly 12 hours: over
  // The expired token was removed, not just refused: turning the clock back does not revive it.
  clock.stepWall(-2h);
  EXPECT_FALSE(store.valid(t));
}

TEST(SessionStore, LifetimeIgnoresStepsOfTheWallClock) {
  platform::FakeClock clock(platform::Clock::TimePoint{} + 1000h);
  SessionStore store(clock);
  std::string t = store.create();
  clock.stepWall(13h);  // NTP or the cloud's clock order: no real time has passed
  EXPECT_TRUE(store.valid(t));
  // Validity follows advance, not stepWall: 11 h plus 1 h makes 12 real hours after login, despite
  // the 13 h and -26 h wall steps.
  clock.stepWall(-26h);
  clock.advance(11h);
  EXPECT_TRUE(store.valid(t));
  clock.advance(1h);  // twelve real hours after login, whatever the wall clock says
  EXPECT_FALSE(store.valid(t));
}

TEST(SessionStore, DestroyAndClear) {
  platform::FakeClock clock;
  SessionStore store(clock);
  std::string a = store.create(), b = store.create(), c = store.create();
  store.destroy(a);
  EXPECT_FALSE(store.valid(a));
  EXPECT_TRUE(store.valid(b));
  store.clear();
  EXPECT_FALSE(store.valid(b));
  EXPECT_FALSE(store.valid(c));
  // An empty token is never valid.
  EXPECT_FALSE(store.valid(""));
}

TEST(SessionCookie, FindsTheFirstCookieOfThatName) {
  struct Case {
    std::vector<std::string> fields;  // Cookie header fields in arrival order
    std::optional<std::string> want;
  };
  // Names must match exactly, so neringw_sess2 and xneringw_sess do not count. The first match
  // wins, within a field and across fields. Spaces around the name and value are trimmed and
  // surrounding quotes removed. An empty value comes back as an empty string, not as absent.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"other=1"}, std::nullopt},
      {{"neringw_sess2=x; xneringw_sess=y"}, std::nullopt},
      {{"neringw_sess=abc"}, "abc"},
      {{"a=1; neringw_sess=first; neringw_sess=second"}, "first"},
      {{"a=1", "neringw_sess=fromsecondfield"}, "fromsecondfield"},
      {{"neringw_sess=one", "neringw_sess=two"}, "one"},
      {{"  neringw_sess = \"quoted\" ;b=2"}, "quoted"},
      {{"neringw_sess="}, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& f : c.fields) req.headers.emplace_back("cookie", f);
    // Every case gets a non-cookie header holding the same text, to show that only cookie headers
    // are read.
    req.headers.emplace_back("X-Other", "neringw_sess=nope");
    EXPECT_EQ(findCookie(req, kSessionCookie), c.want)
        << (c.fields.empty() ? std::string("(none)") : c.fields[0]);
  }
}

TEST(SessionCookie, Attributes) {
  // Max-Age 43200 is 12 hours in seconds, the store's lifetime; the cleared cookie has an empty
  // value and Max-Age 0.
  EXPECT_EQ(sessionCookie("0123abcd"),
            "neringw_sess=0123abcd; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");
  EXPECT_EQ(clearedSessionCookie(), "neringw_sess=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace nerin::console
