/*
 * Runs a fixed pool of worker threads that take device ids from queue_, call the reader without
 * mu_, and store each result in cache_ with the monotonic time it finished. readAll returns fresh
 * cached results directly and queues the ids not already queued. It then waits on done_, in slices
 * of at most opts_.poll, until each queued row has a result finished after the list began or the
 * deadline passes. Entry.queued marks ids a worker still owes, so pruning and forget leave those
 * entries in place, and an id is queued at most once at a time.
 */
#include "ledger/pending_reads.h"

#include <algorithm>

namespace nerin::ledger {

PendingReads::PendingReads(BoxLedgerReader reader, const platform::Clock& clock, Options opts)
    : reader_(std::move(reader)), clock_(clock), opts_(opts) {
  // At least one worker even when workers is 0; otherwise queued ids would never be read and every
  // list would wait the full deadline.
  const size_t n = std::max<size_t>(1, opts_.workers);
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { workerLoop(); });
}

PendingReads::~PendingReads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Dropping the queue makes workers exit at their next wake-up instead of draining it; only
    // reads already running finish.
    queue_.clear();
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

bool PendingReads::freshLocked(const Entry& e, platform::Clock::MonoPoint now) const {
  // An entry whose read has not finished is never fresh. With ttl 15000 ms, a result finished at t
  // = 10 s is fresh until just before t = 25 s.
  return e.done && now - e.at < opts_.ttl;
}

void PendingReads::pruneLocked(platform::Clock::MonoPoint now) {
  // Pruning runs only above maxCached and removes only entries that are neither queued nor fresh,
  // so the cache can stay above the limit when all of them are.
  if (cache_.size() <= opts_.maxCached) return;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (!it->second.queued && !freshLocked(it->second, now)) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

void PendingReads::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping is checked before the queue, so ids still queued are never read.
    if (stopping_) return;
    std::string devid = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    std::optional<BoxLedger> value;
    // An empty reader or a failed read is cached as nullopt, so a failure is remembered for the
    // ttl like a result.
    if (reader_) {
      if (auto r = reader_(devid); r) value = std::move(*r);
    }
    // The time is taken after the read, so `at` is the finish time that readAll compares with its
    // own start.
    const auto now = clock_.monotonicNow();
    lock.lock();
    --running_;
    Entry& e = cache_[devid];
    e.value = std::move(value);
    e.at = now;
    e.done = true;
    e.queued = false;
    done_.notify_all();
  }
}

std::vector<std::optional<BoxLedger>> PendingReads::readAll(
    const std::vector<std::string>& devids) {
  std::vector<std::optional<BoxLedger>> out(devids.size());
  const auto start = clock_.monotonicNow();
  const auto deadline = start + opts_.deadline;
  std::vector<size_t> waiting;  // indexes of rows whose read is in progress
  {
    std::unique_lock lock(mu_);
    pruneLocked(start);
    bool queuedAny = false;
    for (size_t i = 0; i < devids.size(); ++i) {
      // operator[] creates a default entry (not done, not queued) for an id never seen; such an
      // entry is prunable until it is queued.
      Entry& e = cache_[devids[i]];
      if (freshLocked(e, start)) {
        out[i] = e.value;
        continue;
      }
      if (!e.queued) {
        // With the queue full, the row stays nullopt and is not waited for; a later list can queue
        // it.
        if (queue_.size() >= opts_.maxQueued) continue;  // not read for this list
        e.queued = true;
        queue_.push_back(devids[i]);
        queuedAny = true;
      }
      waiting.push_back(i);
    }
    if (queuedAny) work_.notify_all();
    // A read counts for this list when it finished after the list began.
    while (!waiting.empty()) {
      std::erase_if(waiting, [&](size_t i) {
        auto it = cache_.find(devids[i]);
        if (it == cache_.end() || !it->second.done || it->second.queued) return false;
        // Results that finished before this list began do not count for it, even if one is
        // present.
        if (it->second.at < start) return false;
        out[i] = it->second.value;
        return true;
      });
      if (waiting.empty()) break;
      const auto now = clock_.monotonicNow();
      if (now >= deadline) break;
      // Waiting at most poll per round notices a test clock that advances without any read
      // finishing.
      auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, opts_.poll);
      done_.wait_for(lock, slice);
    }
  }
  return out;
}

void PendingReads::forget(const std::string& devid) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(devid);
  if (it != cache_.end() && !it->second.queued) cache_.erase(it);
}

size_t PendingReads::inFlightForTest() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace nerin::ledger
