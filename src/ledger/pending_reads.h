// Reads of the boxes' own placements for the pending list. A fixed pool of workers makes the
// reads, so a flood of pending device ids cannot start unbounded outbound work; results (and
// failures) are kept for a short while, so a console that refreshes the list does not read
// every box again; and a list waits at most a fixed time in all, after which rows whose read
// has not finished are listed as unreadable while their reads go on and fill the cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger/box_ledger.h"
#include "platform/clock.h"

namespace nerin::ledger {

class PendingReads {
 public:
  struct Options {
    size_t workers = 8;  // reads in flight at most
    // Device ids waiting for a worker at most; ids beyond are not read for this list.
    size_t maxQueued = 1024;
    // How long a result counts as current (a failure too, so a dead box is not read again on
    // every refresh).
    std::chrono::milliseconds ttl{15000};
    // The longest a list waits for its reads in all: one read time-out.
    std::chrono::milliseconds deadline{4000};
    // How often a waiting list looks at the clock (only matters with a clock that does not
    // follow real time, as in tests).
    std::chrono::milliseconds poll{25};
    // Remembered results at most; expired ones are dropped first when above.
    size_t maxCached = 20000;
  };

  // reader runs on the pool's threads without any lock held here. The clock must outlive this
  // object.
  PendingReads(BoxLedgerReader reader, const platform::Clock& clock, Options opts);
  PendingReads(BoxLedgerReader reader, const platform::Clock& clock)
      : PendingReads(std::move(reader), clock, Options{}) {}
  // Stops the workers; reads already running finish first.
  ~PendingReads();
  PendingReads(const PendingReads&) = delete;
  PendingReads& operator=(const PendingReads&) = delete;

  // The placement of each device id (nullopt: unreadable, or not read in time), in the order
  // given. Waits at most the deadline.
  std::vector<std::optional<BoxLedger>> readAll(const std::vector<std::string>& devids);

  // Forgets a cached result (after an enrolment or unbinding changed what the box would say).
  void forget(const std::string& devid);

  size_t inFlightForTest() const;

 private:
  struct Entry {
    std::optional<BoxLedger> value;
    platform::Clock::MonoPoint at;
    bool done = false;    // value and at are set
    bool queued = false;  // waiting for or held by a worker
  };

  void workerLoop();
  // REQUIRES: mu_ held.
  bool freshLocked(const Entry& e, platform::Clock::MonoPoint now) const;
  // REQUIRES: mu_ held.
  void pruneLocked(platform::Clock::MonoPoint now);

  const BoxLedgerReader reader_;
  const platform::Clock& clock_;
  const Options opts_;

  mutable std::mutex mu_;         // guards everything below
  std::condition_variable work_;  // queue_ grew or stopping_ set
  std::condition_variable done_;  // some read finished
  std::map<std::string, Entry> cache_;
  std::deque<std::string> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nerin::ledger
