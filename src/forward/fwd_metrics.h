// Forwarding figures for monitoring: how long upstream posts take (a histogram with fixed
// buckets) and what each adapter delivered, failed and skipped as poison. Kept since start, in
// memory only, and safe to use from the forwarder task, its parallel lanes and a scrape at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nerin::forward {

// Upper bounds of the latency buckets in seconds; everything slower falls into +Inf. From a
// fast LAN answer up to three times the default request time-out.
inline constexpr std::array<double, 12> kLatencyBucketsSec = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1,    2.5,   5,    10,  30};

// A histogram of durations over kLatencyBucketsSec.
class LatencyHistogram {
 public:
  struct Snapshot {
    std::vector<double> bounds;        // kLatencyBucketsSec
    std::vector<uint64_t> cumulative;  // cumulative[i]: observations of at most bounds[i] seconds
    uint64_t count = 0;                // every observation (the +Inf bucket)
    double sum = 0;                    // seconds
  };

  // A negative duration counts as zero.
  void observe(std::chrono::nanoseconds d);
  // Taken under one hold of the lock: count is always the last bucket.
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::array<uint64_t, kLatencyBucketsSec.size() + 1> counts_{};  // per bucket, not cumulative
  double sum_ = 0;
};

struct AdapterCounts {
  uint64_t forwarded = 0;      // readings the platform accepted
  uint64_t failed = 0;         // failed forwarding attempts
  uint64_t poisonSkipped = 0;  // readings dead-lettered and skipped
};

class ForwardMetrics {
 public:
  struct Snapshot {
    LatencyHistogram::Snapshot latency;
    std::map<std::string, AdapterCounts> byAdapter;
  };

  // One upstream post that got an answer.
  void observeLatency(std::chrono::nanoseconds d) { latency_.observe(d); }
  void onForwarded(std::string_view adapter, uint64_t readings);
  void onFailed(std::string_view adapter);
  void onPoisonSkipped(std::string_view adapter);

  Snapshot snapshot() const;

 private:
  LatencyHistogram latency_;
  mutable std::mutex mu_;  // guards byAdapter_; never held together with latency_'s lock
  // Adapter names come from the gateway's own list, so the table stays small.
  std::map<std::string, AdapterCounts, std::less<>> byAdapter_;

  AdapterCounts& entryLocked(std::string_view adapter);
};

}  // namespace nerin::forward
