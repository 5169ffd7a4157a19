/*
 * Builds the Prometheus text page for /metrics by calling every MetricsSources function once per
 * scrape and writing the families in a fixed order through a private Page builder. Page appends
 * each family's HELP and TYPE lines and then its samples to one string, which the caller takes at
 * the end. The helpers above it format numbers and escape text the way the format needs.
 * handleMetrics only wraps exposition() in a 200 reply.
 */
#include "console/metrics.h"

#include "build_settings.h"

#include <cmath>
#include <chrono>
#include <initializer_list>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace nerin::console {

namespace {

using Label = std::pair<std::string_view, std::string>;

// Integers are printed in plain decimal. The double overload spells NaN and the infinities the way
// the text format does, so an infinite gauge prints "+Inf".
std::string number(uint64_t v) { return fmt::format("{}", v); }
std::string number(int64_t v) { return fmt::format("{}", v); }
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // Only backslash and line feed are escaped here; a double quote stays as it is, unlike in
  // escapeLabelValue. For example, a help text holding a line break is written as the two
  // characters \n.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The page under construction. Each family is written whole (HELP, TYPE, then its samples)
// before the next begins, so its samples stay together.
class Page {
 public:
  // Writes the HELP and TYPE header lines. Calling it twice with the same name would write two
  // headers, so each family name is used once per page.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(help), name, type);
  }
  // Writes the name, then the labels as {k="v",...} in the order given with only the values
  // escaped, then a space, the value and a line feed. For example, sample("x", {{"code","429"}},
  // "3") appends x{code="429"} 3.
  void sample(std::string_view name, std::initializer_list<Label> labels,
              const std::string& value) {
    out_ += name;
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += fmt::format("{}=\"{}\"", k, escapeLabelValue(v));
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // Shorthand for a family with one unlabelled sample; T selects which number overload formats v.
  template <class T>
  void counter(std::string_view name, std::string_view help, T v) {
    family(name, "counter", help);
    sample(name, {}, number(v));
  }
  template <class T>
  void gauge(std::string_view name, std::string_view help, T v) {
    family(name, "gauge", help);
    sample(name, {}, number(v));
  }
  // Moves the buffer out, so it is meant to be called once, when the page is complete.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Turns a condition into the 0 or 1 that the yes/no gauges report.
uint64_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

// For example, a"b becomes a\"b and a trailing backslash becomes two backslashes.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

Metrics::Metrics(MetricsSources src) : src_(std::move(src)) {}

std::string Metrics::exposition() const {
  // The forwarder counts a delivery in the statistics first and in the forwarding metrics
  // last, so reading them in the opposite order never shows a batch in the per-adapter counts
  // that the totals below have not seen yet.
  const forward::ForwardMetrics::Snapshot f = src_.forward();
  // Read after the forwarding snapshot, as the comment above requires.
  const StatsSnapshot s = src_.stats();
  const queue::QueueStats q = src_.queueStats();
  const std::string adapter = src_.adapterName();
  Page p;

  // The info families carry their data in a label and always report 1. The version label comes
  // from the build settings.
  p.family("nerin_build_info", "gauge", "网关版本(值恒为 1)");
  p.sample("nerin_build_info", {{"version", build::kVersion}}, "1");
  p.family("nerin_adapter_info", "gauge", "当前使用的适配器(值恒为 1)");
  p.sample("nerin_adapter_info", {{"adapter", adapter}}, "1");
  p.gauge("nerin_start_time_seconds", "网关本次启动的时间(Unix 秒)", src_.bootTime());

  // Intake.
  p.counter("nerin_ingest_readings_received_total", "上报批次中收到的读数(含重复)", s.received);
  p.counter("nerin_ingest_readings_duplicate_total", "收到的读数中识别为重复的", s.dedup);
  p.counter("nerin_ingest_requests_accepted_total", "接受的上报请求", s.ingest.ok);
  p.family("nerin_ingest_requests_rejected_total", "counter", "拒绝的上报请求,按 HTTP 状态码");
  // One sample per byCode entry, with the code as its decimal label; a status code that has no
  // entry has no series at all.
  for (const auto& [code, n] : s.ingest.byCode) {
    p.sample("nerin_ingest_requests_rejected_total", {{"code", std::to_string(code)}}, number(n));
  }

  // The disk queue and its spill directory.
  p.gauge("nerin_queue_backlog_readings", "磁盘队列中待发的读数", q.backlog);
  p.gauge("nerin_queue_bytes", "磁盘队列中未读的字节", q.bytes);
  p.gauge("nerin_queue_segments", "磁盘队列的段文件数", q.segments);
  p.counter("nerin_queue_written_total", "写入磁盘队列的读数(含启动时已在队列中的)", q.written);
  p.counter("nerin_queue_consumed_total", "已送达并移出磁盘队列的读数", q.consumed);
  p.counter("nerin_queue_dropped_total", "因队列容量上限丢弃的未发读数", q.dropped);
  // Derived from the spill fields: configured means spillCfgDir is non-empty, and ok means
  // spillErr is empty, so a gateway with no spill directory reports spill_ok 1.
  p.gauge("nerin_queue_spill_configured", "配置了溢出目录为 1", flag(!q.spillCfgDir.empty()));
  p.gauge("nerin_queue_spill_active", "溢出目录正在使用为 1", flag(q.spillActive));
  p.gauge("nerin_queue_spill_ok", "溢出目录没有错误为 1", flag(q.spillErr.empty()));

  // Forwarding. The current adapter is always listed, so its series exist before the first
  // batch.
  std::map<std::string, forward::AdapterCounts> byAdapter = f.byAdapter;
  // Adds a default-constructed entry for the current adapter only when it is missing and leaves an
  // existing one untouched. Because std::map keeps its keys sorted, the adapters appear in the
  // same order on every scrape.
  byAdapter.try_emplace(adapter);
  p.family("nerin_forward_readings_total", "counter", "送达医院平台的读数,按适配器");
  for (const auto& [name, c] : byAdapter) {
    p.sample("nerin_forward_readings_total", {{"adapter", name}}, number(c.forwarded));
  }
  p.family("nerin_forward_failures_total", "counter", "转发失败的次数,按适配器");
  for (const auto& [name, c] : byAdapter) {
    p.sample("nerin_forward_failures_total", {{"adapter", name}}, number(c.failed));
  }
  p.family("nerin_forward_poison_skipped_total", "counter",
           "被医院连续拒绝、写入死信文件后跳过的读数,按适配器");
  for (const auto& [name, c] : byAdapter) {
    p.sample("nerin_forward_poison_skipped_total", {{"adapter", name}}, number(c.poisonSkipped));
  }
  p.counter("nerin_forward_batches_total", "成功送达的转发批次", s.forwardBt);
  p.counter("nerin_forward_skipped_total", "适配器无需发送而跳过的读数", s.skipped);
  p.counter("nerin_forward_wasted_requests_total", "并发发送中因前序失败而白发的请求", s.fwdWasted);
  p.gauge("nerin_forward_last_success_time_seconds", "最近一次成功转发的时间(Unix 秒,0 为从未)",
          s.lastSuccessAt);

  const auto& lat = f.latency;
  // The le="+Inf" bucket always equals count. Example: bounds {0.1, 0.5}, cumulative {3, 7} and
  // count 9 give the buckets 0.1→3, 0.5→7 and +Inf→9, followed by the sum and the count.
  p.family("nerin_forward_latency_seconds", "histogram", "医院平台应答转发请求的耗时(秒)");
  for (size_t i = 0; i < lat.bounds.size(); ++i) {
    p.sample("nerin_forward_latency_seconds_bucket", {{"le", number(lat.bounds[i])}},
             number(lat.cumulative[i]));
  }
  p.sample("nerin_forward_latency_seconds_bucket", {{"le", "+Inf"}}, number(lat.count));
  p.sample("nerin_forward_latency_seconds_sum", {}, number(lat.sum));
  p.sample("nerin_forward_latency_seconds_count", {}, number(lat.count));

  // Skipped when the source is unset or returns nullopt; in both cases all three rate-limit
  // families are absent from the page.
  if (src_.rateLimit) {
    if (auto rl = src_.rateLimit()) {
      p.gauge("nerin_rate_limit_per_second", "转发限速当前的每秒请求数", rl->rate);
      // The drop count is cast to the unsigned overload, and the waited duration is converted to
      // seconds as a double.
      p.counter("nerin_rate_limit_drops_total", "限速减半的次数", static_cast<uint64_t>(rl->drops));
      p.counter("nerin_rate_limit_waited_seconds_total", "限速让转发等待的总时长(秒)",
                std::chrono::duration<double>(rl->waited).count());
    }
  }

  // Device status reports.
  p.counter("nerin_status_reports_delivered_total", "送达的设备状态上报", s.statusOK);
  p.counter("nerin_status_reports_failed_total", "失败的设备状态上报", s.statusFail);
  p.gauge("nerin_status_report_duplicates", "当前重复的状态上报行数",
          static_cast<int64_t>(s.statusDup));

  // Ledger and registry.
  p.gauge("nerin_ledger_rows", "设备台账的行数", static_cast<uint64_t>(src_.mappingSize()));
  p.counter("nerin_ledger_misses_total", "转发时在台账中找不到的设备次数", src_.mappingMiss());
  // The registry is optional. pending is already a count, while enrolled and seen are collections
  // whose sizes are reported.
  if (src_.registry) {
    const forward::RegistrySnapshot reg = src_.registry();
    p.gauge("nerin_registry_enrolled_boxes", "已激活(在台账中登记)的盒子",
            static_cast<uint64_t>(reg.enrolled.size()));
    p.gauge("nerin_registry_pending_boxes", "已发现但未激活的盒子",
            static_cast<uint64_t>(reg.pending));
    p.gauge("nerin_registry_seen_boxes", "发现过的盒子(按设备号)",
            static_cast<uint64_t>(reg.seen.size()));
  }
  return p.take();
}

// The reply does not depend on anything in the request; it is always 200 with the text format's
// content type.
void Metrics::handleMetrics(const http::Request&, http::Response& res) {
  res.status = 200;
  res.setHeader("Content-Type", std::string(kMetricsContentType));
  res.body = exposition();
}

}  // namespace nerin::console
