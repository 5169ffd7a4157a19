/*
 * Tests the metrics page by reading it back with a strict reader of the text exposition format,
 * written here. parseExposition splits a page into families keyed by metric name, each holding its
 * TYPE, HELP and samples. It records every broken rule as an error string instead of stopping. A
 * first test proves the reader refuses broken pages, so in the later tests p.ok() shows the page
 * from Metrics is well formed. Those tests build Metrics from the Fixture's sources, then look
 * values up by sample name and exact label set.
 */
#include "console/metrics.h"

#include <gtest/gtest.h>

#include "build_settings.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nerin::console {
namespace {

using namespace std::chrono_literals;

// ---- A small validating reader of the text exposition format (version 0.0.4) ----

struct Sample {
  // The full sample name, including any histogram suffix.
  std::string name;
  std::map<std::string, std::string> labels;  // values unescaped
  double value = 0;
};

// Keyed by the name on its TYPE or HELP line; _bucket, _sum and _count samples of a histogram are
// stored under the base name.
struct Family {
  std::string type;
  std::string help;
  std::vector<Sample> samples;
};

struct Parsed {
  std::map<std::string, Family> families;
  std::vector<std::string> errors;

  bool ok() const { return errors.empty(); }
  // The value of the one sample called name with exactly these labels; NaN when absent.
  double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    // All families are searched because a histogram series lives under its base family. Labels
    // must match exactly, so a sample with an extra label is not found. NaN compares unequal to
    // everything, so a missing sample fails any EXPECT_EQ.
    for (const auto& [_, f] : families) {
      for (const auto& s : f.samples) {
        if (s.name == name && s.labels == labels) return s.value;
      }
    }
    return std::nan("");
  }
};

// A name starts with a letter, underscore or colon; later characters may also be digits.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool isNameChar(char c) { return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

bool validMetricName(std::string_view n) {
  if (n.empty() || !isNameStart(n[0])) return false;
  for (char c : n)
    if (!isNameChar(c)) return false;
  return true;
}

// Label names follow the metric-name rule but may not contain a colon anywhere.
bool validLabelName(std::string_view n) {
  if (n.empty() || n[0] == ':' || !isNameStart(n[0])) return false;
  for (char c : n)
    if (!isNameChar(c) || c == ':') return false;
  return true;
}

// Accepts the three special spellings, and otherwise requires strtod to consume the whole token,
// so "1x" or a value followed by a timestamp is refused. The copy gives strtod a terminated
// buffer.
bool parseValue(std::string_view t, double* out) {
  if (t == "+Inf") return *out = INFINITY, true;
  if (t == "-Inf") return *out = -INFINITY, true;
  if (t == "NaN") return *out = NAN, true;
  if (t.empty()) return false;
  std::string s(t);
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// The family a sample name belongs to: histogram series carry a suffix.
std::string familyOf(const std::string& name, const std::map<std::string, Family>& fams) {
  // A suffix counts only when the base is already declared a histogram. After "# TYPE h
  // histogram", h_bucket maps to h, but a_count with no histogram a stays its own family. The size
  // check keeps the base from being empty.
  for (std::string_view suf : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suf.size() && name.ends_with(suf)) {
      std::string base = name.substr(0, name.size() - suf.size());
      auto it = fams.find(base);
      if (it != fams.end() && it->second.type == "histogram") return base;
    }
  }
  return name;
}

Parsed parseExposition(std::string_view text) {
  Parsed p;
  auto err = [&](size_t line, const std::string& what) {
    p.errors.push_back("line " + std::to_string(line) + ": " + what);
  };
  // An empty page also fails here.
  if (text.empty() || text.back() != '\n') p.errors.push_back("no final line feed");
  // current is the family being read. When a line of another family appears, current moves into
  // finished, and any later line for a finished family is an error, which keeps each family
  // contiguous.
  std::set<std::string> finished;  // families whose samples have ended
  std::set<std::string> series;    // name + labels seen
  std::string current;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // A last line without a line feed is still read; pos then ends one past the text and the loop
    // stops.
    pos = nl + 1;
    ++lineNo;
    // This reader refuses blank lines anywhere.
    if (line.empty()) {
      err(lineNo, "empty line");
      continue;
    }
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // The character after "# " tells HELP from TYPE; both prefixes are seven characters long.
      const bool help = line[2] == 'H';
      std::string_view rest = line.substr(7);
      size_t sp = rest.find(' ');
      std::string name(rest.substr(0, sp));
      std::string_view arg = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      if (!validMetricName(name)) err(lineNo, "bad metric name " + name);
      // Metadata is out of place if its family has ended, or if it names a family that already has
      // samples while another family is current.
      if (finished.contains(name) || (!current.empty() && current != name && p.families.contains(name) &&
                                      !p.families[name].samples.empty())) {
        err(lineNo, "metadata after the samples of " + name);
      }
      if (current != name && !current.empty()) finished.insert(current);
      current = name;
      Family& f = p.families[name];
      if (help) {
        if (!f.help.empty()) err(lineNo, "second HELP for " + name);
        for (size_t i = 0; i < arg.size(); ++i) {
          if (arg[i] == '\\' && (i + 1 >= arg.size() || (arg[i + 1] != '\\' && arg[i + 1] != 'n')))
            err(lineNo, "bad escape in HELP");
          if (arg[i] == '\\') ++i;
        }
        f.help = std::string(arg);
        if (f.help.empty()) err(lineNo, "empty HELP");
      } else {
        // A repeated TYPE, or a TYPE after the family's samples, is refused, and a counter must
        // carry the _total suffix.
        if (!f.type.empty()) err(lineNo, "second TYPE for " + name);
        if (!f.samples.empty()) err(lineNo, "TYPE after samples of " + name);
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.contains(std::string(arg))) err(lineNo, "bad type " + std::string(arg));
        f.type = std::string(arg);
        if (f.type == "counter" && !name.ends_with("_total")) err(lineNo, "counter without _total: " + name);
      }
      continue;
    }
    // Only HELP and TYPE may start with '#'.
    if (line[0] == '#') {
      err(lineNo, "stray comment");
      continue;
    }
    // A sample: name [{labels}] value.
    Sample s;
    size_t i = 0;
    while (i < line.size() && isNameChar(line[i])) ++i;
    s.name = std::string(line.substr(0, i));
    if (!validMetricName(s.name)) {
      err(lineNo, "bad sample name");
      continue;
    }
    bool bad = false;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t ns = i;
        while (i < line.size() && line[i] != '=') ++i;
        std::string lname(line.substr(ns, i - ns));
        if (!validLabelName(lname)) bad = true;
        // Each value must open with a quote right after '='; i += 2 steps over both.
        if (i + 1 >= line.size() || line[i + 1] != '"') {
          bad = true;
          break;
        }
        i += 2;
        std::string val;
        bool closed = false;
        // Reads up to the closing quote, unescaping backslash, quote and n; any other escape marks
        // the line bad. A raw quote ends the value early. In x"y, the y then stands where a comma
        // or brace belongs, and the line is refused.
        while (i < line.size()) {
          char c = line[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            if (i >= line.size()) break;
            char e = line[i++];
            if (e == '\\') val += '\\';
            else if (e == '"') val += '"';
            else if (e == 'n') val += '\n';
            else bad = true;
          } else {
            val += c;
          }
        }
        if (!closed) {
          bad = true;
          break;
        }
        // The same label name twice on one sample is refused.
        if (!s.labels.emplace(lname, val).second) bad = true;
        if (i < line.size() && line[i] == ',') ++i;
        else if (i < line.size() && line[i] != '}') {
          bad = true;
          break;
        }
      }
      // Reaching the end of the line before '}' is bad; otherwise the brace is stepped over.
      if (i >= line.size()) bad = true;
      else ++i;  // '}'
    }
    // Exactly one space must separate the name or label group from the value.
    if (bad || i >= line.size() || line[i] != ' ') {
      err(lineNo, "bad labels or separator: " + std::string(line));
      continue;
    }
    if (!parseValue(line.substr(i + 1), &s.value)) {
      err(lineNo, "bad value: " + std::string(line));
      continue;
    }
    const std::string fam = familyOf(s.name, p.families);
    auto it = p.families.find(fam);
    // HELP alone does not admit samples; the family needs a TYPE.
    if (it == p.families.end() || it->second.type.empty()) {
      err(lineNo, "sample without TYPE: " + s.name);
      continue;
    }
    // Moving to another family closes the current one; coming back to a closed family is the
    // split-family error.
    if (fam != current) {
      if (finished.contains(fam)) err(lineNo, "samples of " + fam + " are split");
      if (!current.empty()) finished.insert(current);
      current = fam;
    }
    // The key is the name plus the labels, which std::map keeps sorted, each joined by the 0x1f
    // character. The same name and labels twice is a duplicate series.
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "\x1f" + k + "=" + v;
    if (!series.insert(key).second) err(lineNo, "duplicate series " + s.name);
    it->second.samples.push_back(std::move(s));
  }

  // Histograms: buckets cumulative and ascending, ending at +Inf, equal to _count; a _sum.
  for (const auto& [name, f] : p.families) {
    // A family created only by a HELP line has no type.
    if (f.type.empty()) p.errors.push_back(name + ": HELP without TYPE");
    if (f.type != "histogram") continue;
    // Samples are walked in page order. Each bucket's le must exceed the previous one, and its
    // count must not drop below the previous count. count and inf start as NaN, and NaN never
    // equals anything, so a missing _count or a missing +Inf bucket fails the equality check
    // below.
    double lastLe = -INFINITY, lastCount = 0, count = NAN, inf = NAN;
    bool sum = false;
    for (const auto& s : f.samples) {
      if (s.name == name + "_bucket") {
        auto le = s.labels.find("le");
        double b = 0;
        if (le == s.labels.end() || !parseValue(le->second, &b)) {
          p.errors.push_back(name + ": bucket without le");
          continue;
        }
        if (b <= lastLe) p.errors.push_back(name + ": buckets not ascending");
        if (s.value < lastCount) p.errors.push_back(name + ": buckets not cumulative");
        lastLe = b;
        lastCount = s.value;
        if (std::isinf(b)) inf = s.value;
      } else if (s.name == name + "_count") {
        count = s.value;
      } else if (s.name == name + "_sum") {
        sum = true;
      } else {
        // Any other sample inside a histogram family, including the bare base name, is refused.
        p.errors.push_back(name + ": stray sample " + s.name);
      }
    }
    if (!std::isinf(lastLe)) p.errors.push_back(name + ": last bucket is not +Inf");
    if (!(count == inf)) p.errors.push_back(name + ": _count differs from the +Inf bucket");
    if (!sum) p.errors.push_back(name + ": no _sum");
  }
  return p;
}

// The reader above refuses what a scraper would refuse: without this, the page checks below
// could pass on a reader that accepts anything.
TEST(ExpositionReader, RefusesBrokenPages) {
  struct Case {
    const char* name;
    const char* page;
  };
  // Only the passing page below uses hist; each broken case writes its own header.
  const char* hist =
      "# HELP h x\n# TYPE h histogram\n";
  // Each case is named after the rule it breaks.
  const Case cases[] = {
      {"no TYPE", "# HELP a_total x\na_total 1\n"},
      {"two TYPEs", "# TYPE a_total counter\n# TYPE a_total counter\na_total 1\n"},
      {"counter without _total", "# TYPE a counter\na 1\n"},
      {"raw quote in a label", "# TYPE a gauge\na{l=\"x\"y\"} 1\n"},
      {"unknown escape", "# TYPE a gauge\na{l=\"x\\t\"} 1\n"},
      {"split family", "# TYPE a gauge\na{l=\"1\"} 1\n# TYPE b gauge\nb 1\na{l=\"2\"} 1\n"},
      {"duplicate series", "# TYPE a gauge\na 1\na 2\n"},
      {"bad value", "# TYPE a gauge\na one\n"},
      {"no final line feed", "# TYPE a gauge\na 1"},
      {"buckets not cumulative",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n"},
      {"count differs",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
      {"no +Inf", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseExposition(c.page).ok());
  }
  // Buckets 1 then 2 are cumulative, the last is +Inf, and _count 2 equals the +Inf bucket, so a
  // correct histogram passes.
  std::string good = std::string(hist) +
                     "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1.5\nh_count 2\n";
  Parsed p = parseExposition(good);
  EXPECT_TRUE(p.ok()) << ::testing::PrintToString(p.errors);
}

TEST(Metrics, LabelValuesAreEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\n", "\\\\n"},  // a backslash before an n is not a line feed
      {"医院", "医院"},
  };
  // Backslash, quote and line feed are escaped; non-ASCII text passes through unchanged.
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeLabelValue(in), want) << in;
}

// ---- The page after known events ----

constexpr char kHostileAdapter[] = "hosp\"x\\y\nz} 1\nnerin_fake 2";

// Holds the state the source lambdas read. sources() captures this, so the lambdas see later
// changes to the fields and must not outlive the Fixture.
struct Fixture {
  platform::FakeClock clock{platform::Clock::TimePoint{} + std::chrono::seconds(1700000000)};
  Stats stats{clock};
  forward::ForwardMetrics fwd;
  queue::QueueStats q;
  forward::RegistrySnapshot reg;
  std::string adapter = "hospital_v2";
  // Left empty, it keeps the rate-limit families off the page.
  std::optional<forward::RateLimiter::Snapshot> rate;

  MetricsSources sources() {
    MetricsSources s;
    s.stats = [this] { return stats.snapshot(); };
    s.bootTime = [this] { return stats.bootTime(); };
    s.queueStats = [this] { return q; };
    s.forward = [this] { return fwd.snapshot(); };
    s.adapterName = [this] { return adapter; };
    // These constants show up as nerin_ledger_rows 12 and nerin_ledger_misses_total 5.
    s.mappingSize = [] { return size_t{12}; };
    s.mappingMiss = [] { return uint64_t{5}; };
    s.registry = [this] { return reg; };
    s.rateLimit = [this] { return rate; };
    return s;
  }
  Parsed scrape() {
    Metrics m(sources());
    Parsed p = parseExposition(m.exposition());
    // Every scrape is checked by the reader; a failure prints the errors and the whole page.
    EXPECT_TRUE(p.ok()) << ::testing::PrintToString(p.errors) << "\n" << m.exposition();
    return p;
  }
};

// A report of n readings, dup of them duplicates, for one device.
ingest::IngestReport batch(const std::string& dev, int n, int dup) {
  ingest::IngestReport r;
  r.dev = dev;
  r.records = n;
  r.duplicates = dup;
  r.types = "treat×" + std::to_string(n);
  return r;
}

TEST(Metrics, FreshGatewayListsEveryFamilyAtZero) {
  Fixture fx;
  Parsed p = fx.scrape();
  // The info series carry their data in labels and always have the value 1.
  EXPECT_EQ(p.value("nerin_build_info", {{"version", build::kVersion}}), 1);
  EXPECT_EQ(p.value("nerin_adapter_info", {{"adapter", "hospital_v2"}}), 1);
  EXPECT_EQ(p.value("nerin_start_time_seconds"), 1700000000);
  EXPECT_EQ(p.value("nerin_ingest_readings_received_total"), 0);
  // The adapter in use has its series before the first batch.
  EXPECT_EQ(p.value("nerin_forward_readings_total", {{"adapter", "hospital_v2"}}), 0);
  EXPECT_EQ(p.value("nerin_forward_latency_seconds_count"), 0);
  EXPECT_EQ(p.value("nerin_forward_latency_seconds_bucket", {{"le", "+Inf"}}), 0);
  EXPECT_EQ(p.families.at("nerin_forward_latency_seconds").type, "histogram");
  EXPECT_EQ(p.families.at("nerin_queue_written_total").type, "counter");
  EXPECT_EQ(p.families.at("nerin_queue_backlog_readings").type, "gauge");
  // With no spill directory set, spill_configured is 0 and spill_ok is 1.
  EXPECT_EQ(p.value("nerin_queue_spill_configured"), 0);
  EXPECT_EQ(p.value("nerin_queue_spill_ok"), 1);
  // No rejection yet: the family is declared with no series; no rate limiter: left out.
  EXPECT_TRUE(p.families.at("nerin_ingest_requests_rejected_total").samples.empty());
  EXPECT_FALSE(p.families.contains("nerin_rate_limit_drops_total"));
}

TEST(Metrics, ValuesFollowTheEvents) {
  Fixture fx;
  // Received readings add up across batches, 5 + 3 = 8, and the 1 duplicate is counted separately.
  fx.stats.onIngest(batch("dev-A", 5, 1));
  fx.stats.onIngest(batch("dev-B", 3, 0));
  fx.stats.onIngestOK();
  fx.stats.onIngestOK();
  // Rejections are counted per status code, giving two 401s and one 413.
  fx.stats.onIngestFail(413, "Payload Too Large", "");
  fx.stats.onIngestFail(401, "Unauthorized", "token");
  fx.stats.onIngestFail(401, "Unauthorized", "token");
  // Three onForwardOK calls give batches_total 3. The last comes 10 s after the start, so
  // last_success_time is 1700000010.
  fx.stats.onForwardOK(4);
  fx.stats.onForwardOK(3);
  fx.stats.onForwardSkip();
  fx.stats.onForwardWasted(2);
  fx.stats.onStatusReport(3, 1, 2, "");
  fx.clock.advance(10s);
  fx.stats.onForwardOK(1);

  fx.fwd.onForwarded("hospital_v2", 4);
  fx.fwd.onForwarded("hospital_v2", 3);
  fx.fwd.onFailed("hospital_v2");
  // Counts stay under the adapter they were recorded for, so passthrough keeps its series after
  // the switch, and hospital_v2 shows poison_skipped 0.
  fx.fwd.onForwarded("passthrough", 1);  // before an adapter switch
  fx.fwd.onPoisonSkipped("passthrough");
  for (auto d : {3ms, 7ms, 40ms, 2000ms, 45000ms}) fx.fwd.observeLatency(d);
  fx.fwd.observeLatency(std::chrono::nanoseconds(5'000'000));  // exactly on a bound: that bucket

  fx.q.backlog = 7;
  fx.q.bytes = 1234;
  fx.q.segments = 2;
  fx.q.written = 10;
  fx.q.consumed = 3;
  // A configured spill directory that has an error gives spill_configured 1 and spill_ok 0.
  fx.q.spillCfgDir = "/mnt/spill";
  fx.q.spillErr = "磁盘已拔出";
  fx.reg.enrolled = {{"dev-A", "aabbccddeeff"}};
  fx.reg.seen["dev-A"] = {};
  fx.reg.seen["dev-B"] = {};
  fx.reg.pending = 1;
  // waited is exposed in seconds: 1500 ms becomes 1.5.
  fx.rate = forward::RateLimiter::Snapshot{.drops = 2, .waited = 1500ms, .rate = 12.5, .max = 50};

  Parsed p = fx.scrape();
  const std::pair<const char*, double> scalars[] = {
      {"nerin_ingest_readings_received_total", 8},
      {"nerin_ingest_readings_duplicate_total", 1},
      {"nerin_ingest_requests_accepted_total", 2},
      {"nerin_forward_batches_total", 3},
      {"nerin_forward_skipped_total", 1},
      {"nerin_forward_wasted_requests_total", 2},
      {"nerin_forward_last_success_time_seconds", 1700000010},
      {"nerin_status_reports_delivered_total", 3},
      {"nerin_status_reports_failed_total", 1},
      {"nerin_status_report_duplicates", 2},
      {"nerin_queue_backlog_readings", 7},
      {"nerin_queue_bytes", 1234},
      {"nerin_queue_segments", 2},
      {"nerin_queue_written_total", 10},
      {"nerin_queue_consumed_total", 3},
      {"nerin_queue_dropped_total", 0},
      {"nerin_queue_spill_configured", 1},
      {"nerin_queue_spill_active", 0},
      {"nerin_queue_spill_ok", 0},
      {"nerin_ledger_rows", 12},
      {"nerin_ledger_misses_total", 5},
      {"nerin_registry_enrolled_boxes", 1},
      {"nerin_registry_pending_boxes", 1},
      {"nerin_registry_seen_boxes", 2},
      {"nerin_rate_limit_per_second", 12.5},
      {"nerin_rate_limit_drops_total", 2},
      {"nerin_rate_limit_waited_seconds_total", 1.5},
  };
  for (const auto& [name, want] : scalars) EXPECT_EQ(p.value(name), want) << name;

  EXPECT_EQ(p.value("nerin_ingest_requests_rejected_total", {{"code", "401"}}), 2);
  EXPECT_EQ(p.value("nerin_ingest_requests_rejected_total", {{"code", "413"}}), 1);
  EXPECT_EQ(p.value("nerin_forward_readings_total", {{"adapter", "hospital_v2"}}), 7);
  EXPECT_EQ(p.value("nerin_forward_failures_total", {{"adapter", "hospital_v2"}}), 1);
  EXPECT_EQ(p.value("nerin_forward_poison_skipped_total", {{"adapter", "hospital_v2"}}), 0);
  EXPECT_EQ(p.value("nerin_forward_readings_total", {{"adapter", "passthrough"}}), 1);
  EXPECT_EQ(p.value("nerin_forward_poison_skipped_total", {{"adapter", "passthrough"}}), 1);

  // The latencies are 3, 5, 7 and 40 ms, then 2 s and 45 s. The counts are cumulative: 0.005 holds
  // 3 and 5 ms (2), 0.01 adds 7 ms (3), 0.05 adds 40 ms (4), and 2.5 adds 2 s (5). Only +Inf holds
  // 45 s (6), and the sum is 0.003+0.005+0.007+0.04+2+45 = 47.055.
  const std::pair<const char*, double> buckets[] = {
      {"0.005", 2}, {"0.01", 3}, {"0.025", 3}, {"0.05", 4}, {"1", 4},
      {"2.5", 5},   {"10", 5},   {"30", 5},    {"+Inf", 6},
  };
  for (const auto& [le, want] : buckets) {
    EXPECT_EQ(p.value("nerin_forward_latency_seconds_bucket", {{"le", le}}), want) << le;
  }
  EXPECT_EQ(p.value("nerin_forward_latency_seconds_count"), 6);
  EXPECT_NEAR(p.value("nerin_forward_latency_seconds_sum"), 47.055, 1e-9);
}

// The name contains a quote, a backslash, a line feed, a closing brace and a second line shaped
// like a sample. Escaping must keep all of it inside the label value.
TEST(Metrics, HostileAdapterNameStaysInsideItsLabel) {
  Fixture fx;
  fx.adapter = kHostileAdapter;
  fx.fwd.onForwarded(kHostileAdapter, 2);
  Metrics m(fx.sources());
  const std::string page = m.exposition();
  Parsed p = parseExposition(page);
  ASSERT_TRUE(p.ok()) << ::testing::PrintToString(p.errors) << "\n" << page;
  // The name comes back whole from its label and injected no series of its own.
  EXPECT_EQ(p.value("nerin_forward_readings_total", {{"adapter", kHostileAdapter}}), 2);
  EXPECT_EQ(p.value("nerin_adapter_info", {{"adapter", kHostileAdapter}}), 1);
  EXPECT_FALSE(p.families.contains("nerin_fake"));
  // The raw text is checked as well, so no line of the page begins with the embedded sample name.
  EXPECT_EQ(page.find("\nnerin_fake"), std::string::npos);
}

TEST(Metrics, HandlerAnswersTheTextFormat) {
  Fixture fx;
  Metrics m(fx.sources());
  http::Request req;
  req.method = "GET";
  req.path = "/metrics";
  http::Response res;
  m.handleMetrics(req, res);
  EXPECT_EQ(res.status, 200);
  // The header names version 0.0.4 of the text format, the version the reader above follows.
  EXPECT_EQ(res.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(parseExposition(res.body).ok());
}

}  // namespace
}  // namespace nerin::console
