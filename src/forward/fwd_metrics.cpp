/*
 * Records how long upstream posts take in a fixed-bucket histogram and keeps per-adapter counts of
 * delivered readings, failures and poison skips, each behind its own mutex. Snapshots turn the
 * per-bucket counts into cumulative ones and copy the adapter table, so a scrape can read while
 * the forwarder and its lanes keep writing.
 */
#include "forward/fwd_metrics.h"

#include <algorithm>

namespace nerin::forward {

void LatencyHistogram::observe(std::chrono::nanoseconds d) {
  // A negative duration is clamped to 0, so it lands in the first bucket.
  const double sec = std::max(0.0, std::chrono::duration<double>(d).count());
  // The first bound at or above the value; past the last one: the +Inf bucket.
  const size_t i = static_cast<size_t>(
      std::lower_bound(kLatencyBucketsSec.begin(), kLatencyBucketsSec.end(), sec) -
      kLatencyBucketsSec.begin());
  // The bucket is found before locking; e.g. 0.03 s gives index 3 (bound 0.05), and 31 s runs past
  // the end to index 12, the extra +Inf slot.
  std::lock_guard lock(mu_);
  ++counts_[i];
  sum_ += sec;
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
  Snapshot s;
  s.bounds.assign(kLatencyBucketsSec.begin(), kLatencyBucketsSec.end());
  std::lock_guard lock(mu_);
  uint64_t acc = 0;
  for (size_t i = 0; i < kLatencyBucketsSec.size(); ++i) {
    acc += counts_[i];
    s.cumulative.push_back(acc);
  }
  // The loop stops before the +Inf slot, so adding it makes count every observation: per-bucket
  // counts 2 in the first bucket and 1 in +Inf give a last cumulative of 2 and a count of 3.
  s.count = acc + counts_.back();
  s.sum = sum_;
  return s;
}

AdapterCounts& ForwardMetrics::entryLocked(std::string_view adapter) {
  auto it = byAdapter_.find(adapter);
  // An adapter's first use creates a zeroed entry; the std::less<> comparator lets find take the
  // string_view without building a string.
  if (it == byAdapter_.end()) it = byAdapter_.emplace(std::string(adapter), AdapterCounts{}).first;
  return it->second;
}

void ForwardMetrics::onForwarded(std::string_view adapter, uint64_t readings) {
  std::lock_guard lock(mu_);
  entryLocked(adapter).forwarded += readings;
}

void ForwardMetrics::onFailed(std::string_view adapter) {
  std::lock_guard lock(mu_);
  ++entryLocked(adapter).failed;
}

void ForwardMetrics::onPoisonSkipped(std::string_view adapter) {
  std::lock_guard lock(mu_);
  ++entryLocked(adapter).poisonSkipped;
}

ForwardMetrics::Snapshot ForwardMetrics::snapshot() const {
  Snapshot s;
  // The latency snapshot is taken before mu_ is locked, so the two locks are never held at once.
  s.latency = latency_.snapshot();
  std::lock_guard lock(mu_);
  s.byAdapter.insert(byAdapter_.begin(), byAdapter_.end());
  return s;
}

}  // namespace nerin::forward
