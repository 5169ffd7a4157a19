#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fair_shared_mutex.h"

namespace nerin {
namespace {

using namespace std::chrono;

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred, milliseconds limit = seconds(5)) {
  const auto end = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(FairSharedMutex, ReadersShareWritersExclude) {
  FairSharedMutex mu;
  mu.lock_shared();
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

// Once a writer waits, a newly arriving reader is held back until the writer has been in.
TEST(FairSharedMutex, WaitingWriterShutsOutNewReaders) {
  FairSharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    std::unique_lock w(mu);
    writerIn = true;
  });
  // The writer is queued once a fresh reader is refused.
  ASSERT_TRUE(eventually([&] {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      return false;
    }
    return true;
  }));
  EXPECT_FALSE(writerIn);
  std::atomic<bool> lateReaderIn{false};
  std::thread lateReader([&] {
    std::shared_lock r(mu);
    lateReaderIn = true;
    EXPECT_TRUE(writerIn);  // the writer went first
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(lateReaderIn);
  mu.unlock_shared();
  writer.join();
  lateReader.join();
  EXPECT_TRUE(writerIn);
  EXPECT_TRUE(lateReaderIn);
}

// Readers that overlap without pause (at any moment at least one holds the lock) must not keep
// a writer out: it gets in within a bound, and readers go on afterwards.
TEST(FairSharedMutex, WriterGetsInWhileReadersKeepArriving) {
  FairSharedMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock r(mu);
        ++reads;
        std::this_thread::sleep_for(microseconds(500));
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return reads > 50; }));
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> in{false};
    std::thread writer([&] {
      std::unique_lock w(mu);
      in = true;
    });
    const bool got = eventually([&] { return in.load(); }, milliseconds(500));
    EXPECT_TRUE(got) << "round " << round << ": the writer is starved";
    if (!got) stop = true;  // let it in, so the test ends
    writer.join();
    if (!got) break;
    const long before = reads;
    EXPECT_TRUE(eventually([&] { return reads > before + 10; })) << "readers resume";
  }
  stop = true;
  for (auto& t : readers) t.join();
}

// Two writers waiting behind a reader both get in, one after the other, before new readers.
TEST(FairSharedMutex, QueuedWritersAllGetTheirTurn) {
  FairSharedMutex mu;
  mu.lock_shared();
  std::atomic<int> inside{0};
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      std::unique_lock w(mu);
      EXPECT_EQ(++inside, 1);
      std::this_thread::sleep_for(milliseconds(5));
      --inside;
      ++done;
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(done, 0);
  mu.unlock_shared();
  for (auto& t : writers) t.join();
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

}  // namespace
}  // namespace nerin
