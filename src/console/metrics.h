// The counters and gauges behind /status in the Prometheus text exposition format (version
// 0.0.4), so a hospital's existing monitoring can scrape the gateway: intake, the disk queue
// and its spill directory, forwarding per adapter with a latency histogram, status reports,
// the ledger and the registry of boxes.
//
// Every figure is read through MetricsSources at scrape time, each source under its own lock;
// like /status, the page is not one atomic snapshot. Counters count since the gateway started.
//
// How to wire (gateway assembly): one forward::ForwardMetrics shared by the forwarder
// (ForwarderDeps::metrics and ::adapterName) and the sources below; the route is open like
// /status and GET only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/stats.h"
#include "forward/fwd_metrics.h"
#include "forward/fwdlog.h"
#include "forward/rate_limiter.h"
#include "http/http.h"
#include "queue/disk_queue.h"

namespace nerin::console {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Where the figures come from. The required ones must be set; an optional one left empty
// leaves its families out.
struct MetricsSources {
  std::function<StatsSnapshot()> stats;                        // required
  std::function<int64_t()> bootTime;                           // required: Stats::bootTime
  std::function<queue::QueueStats()> queueStats;               // required
  std::function<forward::ForwardMetrics::Snapshot()> forward;  // required
  std::function<std::string()> adapterName;                    // required: the adapter in use
  std::function<size_t()> mappingSize;                         // required: ledger rows
  std::function<uint64_t()> mappingMiss;                       // required: ledger misses so far
  std::function<forward::RegistrySnapshot()> registry;
  std::function<std::optional<forward::RateLimiter::Snapshot>()> rateLimit;
};

class Metrics {
 public:
  explicit Metrics(MetricsSources src);

  // GET /metrics: the exposition text, Content-Type kMetricsContentType.
  void handleMetrics(const http::Request& req, http::Response& res);
  // The page the handler answers.
  std::string exposition() const;

 private:
  MetricsSources src_;
};

// A label value as the text format writes it between double quotes: backslash, double quote
// and line feed escaped as \\, \" and \n.
std::string escapeLabelValue(std::string_view v);

}  // namespace nerin::console
