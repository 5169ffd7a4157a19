#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ledger/registry.h"

namespace nerin::ledger {
namespace {

// The batch look-up must pick the same box as the one-at-a-time rule in every situation the
// rule distinguishes: a takeover, one inside the fresh window, a box that moved to another
// address under a second device id, an explicit MAC, and boxes without MAC or sighting.
TEST(Registry, TakenByManyMatchesOneAtATime) {
  const int64_t t0 = 1765000000;
  platform::FakeClock clock{platform::Clock::TimePoint(std::chrono::seconds(t0))};
  SeenRegistry reg("", clock);
  auto at = [&](int64_t dt) {
    clock.set(platform::Clock::TimePoint(std::chrono::seconds(t0 + dt)));
  };
  reg.noteSeen("a", "ingest", "192.168.1.50", "aa0000000001");
  reg.noteSeen("m", "ingest", "192.168.1.70", "aa0000000005");
  reg.noteSeen("nomac", "ingest", "192.168.1.50", "");
  at(100);
  reg.noteSeen("soon", "ingest", "192.168.1.70", "aa0000000006");  // within 180 s of m
  at(200);
  reg.noteSeen("b", "ingest", "192.168.1.50", "aa0000000002");
  reg.noteSeen("c", "ingest", "192.168.1.60", "aa0000000003");
  at(300);
  reg.noteSeen("c2", "ota", "192.168.1.61", "aa0000000003");  // c moved to .61
  at(600);
  reg.noteSeen("z", "ingest", "192.168.1.50", "aa0000000009");
  reg.noteSeen("y", "ingest", "192.168.1.60", "aa0000000008");

  std::vector<std::pair<std::string, std::string>> pairs{{"a", ""},
                                                         {"b", ""},
                                                         {"c", ""},
                                                         {"c2", ""},
                                                         {"m", ""},
                                                         {"soon", ""},
                                                         {"nomac", ""},
                                                         {"ghost", ""},
                                                         {"ghost", "AA:00:00:00:00:01"},
                                                         {"b", "aa0000000001"},
                                                         {"y", ""},
                                                         {"z", ""}};
  std::vector<std::string> one;
  for (const auto& [d, m] : pairs) one.push_back(reg.ipTakenBy(d, m));
  EXPECT_EQ(reg.ipTakenByMany(pairs), one);
  // The situation is not trivial: several boxes have been displaced.
  EXPECT_EQ(one[0], "aa0000000009");
  EXPECT_EQ(one[1], "aa0000000009");
  EXPECT_EQ(one[2], "");  // c's fresh address is .61 now, where nobody followed it
  EXPECT_EQ(one[4], "");
  EXPECT_EQ(one[8], "aa0000000009");
}

}  // namespace
}  // namespace nerin::ledger
