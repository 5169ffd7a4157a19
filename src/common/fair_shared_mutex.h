// A reader-writer lock that does not starve writers. glibc's std::shared_mutex lets new readers
// in while a writer waits, so a steady stream of readers (boxes asking for packages, beacon
// cycles) can keep a writer (a relocation, a transfer start) out for ever. Here a waiting
// writer closes the door: readers that arrive after it wait until it has had its turn.
//
// The price: a thread that already holds the lock for reading must never take it for reading
// again (a writer queued in between would wait for the first hold, and the second would wait for
// the writer). Take it once per call path and pass the fact down.
//
// Meets the SharedMutex requirements, so std::shared_lock and std::unique_lock work with it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace nerin {

class FairSharedMutex {
 public:
  FairSharedMutex() = default;
  FairSharedMutex(const FairSharedMutex&) = delete;
  FairSharedMutex& operator=(const FairSharedMutex&) = delete;

  void lock() {
    std::unique_lock l(mu_);
    ++writersWaiting_;
    writerCv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      writer_ = false;
    }
    // Another waiting writer goes first (readers re-check and keep waiting while one waits).
    writerCv_.notify_one();
    readerCv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock l(mu_);
    readerCv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard l(mu_);
    if (writer_ || writersWaiting_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(mu_);
      last = --readers_ == 0;
    }
    if (last) writerCv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards the three counts below
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;         // holding for reading
  int writersWaiting_ = 0;  // in lock(), not yet holding
  bool writer_ = false;     // holding for writing
};

}  // namespace nerin
