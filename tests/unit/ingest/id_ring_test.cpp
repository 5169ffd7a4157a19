#include "ingest/id_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string>

namespace nerin::ingest {
namespace {

// Against a plain reference (a queue of the last ids and a set): random adds and look-ups
// with ids drawn from a small pool, so that ids come back after being forgotten and the index
// sees crowded probe runs, wrap-around and many deletions.
TEST(IdRing, MatchesAReferenceRingUnderRandomUse) {
  for (size_t capacity : {1u, 3u, 17u, 300u, 4096u}) {
    SCOPED_TRACE(capacity);
    IdRing ring(capacity);
    std::deque<std::string> order;
    std::set<std::string> present;
    std::mt19937 rng(static_cast<unsigned>(capacity) * 7919u);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(capacity) * 3 + 5);
    for (int step = 0; step < 40000; ++step) {
      // Short ids live inside the string, long ones on the heap: both kinds are checked.
      const std::string id = (step % 5 == 0 ? "a-long-record-identifier-" : "r") +
                             std::to_string(pick(rng));
      const bool expected = present.count(id) > 0;
      ASSERT_EQ(ring.contains(id), expected) << "step " << step << " id " << id;
      ASSERT_EQ(ring.add(id), !expected);
      if (!expected) {
        order.push_back(id);
        present.insert(id);
        if (order.size() > capacity) {
          present.erase(order.front());
          order.pop_front();
        }
      }
      ASSERT_EQ(ring.size(), order.size());
    }
    for (const auto& id : order) EXPECT_TRUE(ring.contains(id)) << id;
  }
}

TEST(IdRing, ForgetsTheOldestFirst) {
  IdRing ring(3);
  for (const char* id : {"a", "b", "c", "d"}) ring.add(id);
  EXPECT_FALSE(ring.contains("a"));
  EXPECT_TRUE(ring.contains("b"));
  EXPECT_TRUE(ring.contains("d"));
  ring.add("e");
  EXPECT_FALSE(ring.contains("b"));
  EXPECT_TRUE(ring.contains("c"));
  EXPECT_FALSE(ring.contains(""));  // never added
}

}  // namespace
}  // namespace nerin::ingest
