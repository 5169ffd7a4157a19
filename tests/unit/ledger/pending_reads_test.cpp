/*
 * Tests the pool that reads box ledgers for a list of device ids. A gated fake reader blocks every
 * read until the test opens it and counts how many reads run at once. A fake clock drives the
 * cache lifetime and the list deadline. Each test starts readAll on another thread and waits until
 * the reader reports blocked reads. It then advances the clock or opens the gate, and checks the
 * rows, call counts and reads still in flight.
 */
#include "ledger/pending_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace nerin::ledger {
namespace {

using namespace std::chrono_literals;

// A reader whose reads wait until released, counting how many run at once.
struct GatedReader {
  // Guards every field below. The condition variable wakes both the test waiting for running reads
  // and the reads waiting for the gate.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, maxRunning = 0, calls = 0;

  // Each call counts itself, raises maxRunning and blocks until release(), or for at most 10 s so
  // a failing test still ends. Ids starting with "bad" fail; any other id returns a ledger whose
  // bed is the id, so each row can be matched to its id.
  BoxLedgerReader fn() {
    return [this](const std::string& devid) -> Result<BoxLedger> {
      std::unique_lock lock(mu);
      ++calls;
      maxRunning = std::max(maxRunning, ++running);
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return open; });
      --running;
      if (devid.starts_with("bad")) return fail("盒子不可达");
      BoxLedger b;
      b.bed = devid;
      return b;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // True once n reads are blocked at the gate at the same moment; false after 5 s.
  bool waitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return running >= n; });
  }
};

// ids(3) gives d0, d1 and d2.
std::vector<std::string> ids(int n, const std::string& prefix = "d") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(PendingReads, PoolBoundsReadsAndCacheServesRepeats) {
  GatedReader reader;
  platform::FakeClock clock;
  PendingReads reads(reader.fn(), clock, {.workers = 3, .ttl = 15s});
  auto list = std::async(std::launch::async, [&] { return reads.readAll(ids(20)); });
  ASSERT_TRUE(reader.waitRunning(3));
  std::this_thread::sleep_for(50ms);  // give a fourth read the chance to start (it must not)
  // With three workers and the gate shut, exactly three reads are in flight.
  EXPECT_EQ(reads.inFlightForTest(), 3u);
  reader.release();
  auto rows = list.get();
  ASSERT_EQ(rows.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rows[i]);
    EXPECT_EQ(rows[i]->bed, "d" + std::to_string(i));
  }
  EXPECT_EQ(reader.maxRunning, 3);
  EXPECT_EQ(reader.calls, 20);

  // Within the cache time nothing is read again; afterwards everything is.
  clock.advance(10s);
  EXPECT_EQ(reads.readAll(ids(20)), rows);
  EXPECT_EQ(reader.calls, 20);
  // 10 s plus 6 s is 16 s, past the 15 s lifetime, so all 20 are read again: 20 + 20 = 40 calls.
  clock.advance(6s);
  EXPECT_EQ(reads.readAll(ids(20)), rows);
  EXPECT_EQ(reader.calls, 40);
}

TEST(PendingReads, ListWaitsAtMostTheDeadlineAndSlowReadsFillTheCache) {
  GatedReader reader;
  platform::FakeClock clock;
  PendingReads reads(reader.fn(), clock, {.workers = 2, .deadline = 4s, .poll = 5ms});
  auto list = std::async(std::launch::async, [&] { return reads.readAll({"a", "bad", "c"}); });
  ASSERT_TRUE(reader.waitRunning(2));
  // The deadline runs on the fake clock, so wall time alone never ends the list.
  EXPECT_EQ(list.wait_for(100ms), std::future_status::timeout);
  clock.advance(4s);
  ASSERT_EQ(list.wait_for(5s), std::future_status::ready);
  for (const auto& r : list.get()) EXPECT_FALSE(r);  // nothing finished in time

  // The reads go on; a later list gets their results (a failure as no box) without a new read.
  reader.release();
  // With two workers, the third read starts only after the gate opens and a worker is free.
  for (int i = 0; i < 200 && reader.calls < 3; ++i) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 200 && reads.inFlightForTest() > 0; ++i) std::this_thread::sleep_for(5ms);
  auto again = reads.readAll({"a", "bad", "c"});
  ASSERT_TRUE(again[0]);
  EXPECT_FALSE(again[1]);
  ASSERT_TRUE(again[2]);
  EXPECT_EQ(reader.calls, 3);
}

TEST(PendingReads, QueueBoundLeavesTheRestUnread) {
  GatedReader reader;
  platform::FakeClock clock;
  PendingReads reads(reader.fn(), clock,
                     {.workers = 1, .maxQueued = 4, .deadline = 1s, .poll = 5ms});
  auto list = std::async(std::launch::async, [&] { return reads.readAll(ids(50)); });
  ASSERT_TRUE(reader.waitRunning(1));
  clock.advance(1s);
  ASSERT_EQ(list.wait_for(5s), std::future_status::ready);
  reader.release();
  for (int i = 0; i < 400 && reads.inFlightForTest() + 0 > 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(reader.mu);
  // One worker takes one id and the queue holds four, so at most 5 of the 50 ids are ever read.
  EXPECT_LE(reader.calls, 5);  // one picked up at once, four waiting at most
}

}  // namespace
}  // namespace nerin::ledger
