/*
 * Tests a status console view that renders gateway state as JSON: a status document, a health
 * snapshot, a box list, per-box history and forward logs. Fixture holds a fake clock, config with
 * overrides, queue stats, a ledger and a registry snapshot. view() wires these into StatusDeps as
 * lambdas that read the fixture's fields when called, so a test sets fields first and renders
 * after. Stats is fed ingest, forward and heartbeat events while the fake clock is moved, which
 * fixes every timestamp. Tests compare exact text where key order matters and parse with
 * nlohmann::json where only values matter.
 */
#include "console/status.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/orginfo.h"
#include "http/http.h"
#include "ledger/mapping_store.h"
#include "ledger/registry.h"

namespace nerin::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixed Unix time the fake clock starts at; "now", "last_at" and other event times in the expected
// documents equal it unless a test moves the clock.
constexpr int64_t kNow = 1700000000;

// Adds the seconds to a zero TimePoint, so at(kNow - 899) is 899 s before the fixture's start.
platform::Clock::TimePoint at(int64_t sec) {
  return platform::Clock::TimePoint{} + std::chrono::seconds(sec);
}

// Builds one ingest report for device dev with n records; types reads "treat×n" and lastBts stays
// empty unless given.
ingest::IngestReport batch(std::string dev, int n, std::string ts, std::string bts = "") {
  ingest::IngestReport r;
  r.dev = std::move(dev);
  r.records = n;
  r.lastTs = std::move(ts);
  r.lastBts = std::move(bts);
  r.types = "treat×" + std::to_string(n);
  return r;
}

// A gateway state that every view reads: configuration, overrides, queue, ledger, registry.
struct Fixture {
  // Stats below shares this clock, so each event is stamped with whatever time the test last set.
  platform::FakeClock clock{at(kNow)};
  config::Config cfg;
  // Its id and name come back as inst_id and inst_name in the status document.
  std::shared_ptr<config::OrgInfo> org = config::newOrgInfo("", "H001", "测试医院");
  std::shared_ptr<Stats> stats = std::make_shared<Stats>(clock);
  queue::QueueStats q;
  ledger::DevMetaTable ledger;
  forward::RegistrySnapshot reg;
  std::optional<forward::RateLimiter::Snapshot> rate;
  std::function<TreatTimes(const std::vector<std::string>&)> treat;

  Fixture() {
    cfg.hospital.url = "http://hosp.test/api";
    cfg.hospital.access_key = "AK0123456789abcd";
    cfg.hospital.secret = "s";
    cfg.vendor_server = "https://vendor.test";
    cfg.gateway_id = "gw-1";
    cfg.cert_platform_url = "https://cert.test";
    cfg.nerincert_source = "https://src.test";
    // With this port the expected document shows discover_enabled false.
    cfg.discover_port = -1;
    // Defaults are applied before overrides attach; max_body_bytes 2097152 in the expected
    // document comes from them, since the fixture never sets it.
    cfg.applyDefaults();
    cfg.attachOverrides(org);
    q.backlog = 3;
    q.bytes = 120;
    q.segments = 1;
    q.written = 10;
    q.consumed = 7;
    // The cursor comes back as {"seg":1,"offset":300}.
    q.cursor = {1, 300};
  }

  // Every lambda captures this, so the view must not outlive the fixture; each reads the field at
  // render time, not at view() time.
  StatusView view() {
    StatusDeps d;
    d.clock = &clock;
    d.cfg = &cfg;
    d.org = org.get();
    d.queueStats = [this] { return q; };
    d.queueDir = "/q";
    // Only "/q" has disk figures (free 100, total 200); any other path fails with "no disk".
    d.diskSpace = [](const std::string& p) -> Result<DiskSpace> {
      if (p == "/q") return DiskSpace{100, 200};
      return fail("no disk");
    };
    d.adapterName = [] { return std::string("hospital_v2"); };
    d.ledger = [this] { return ledger; };
    d.mappingSize = [this] { return ledger.size(); };
    d.mappingMiss = [] { return uint64_t{1}; };
    d.registry = [this] { return reg; };
    d.rateLimit = [this] { return rate; };
    // An empty department code becomes "00", as box bed8 shows in DevicesList.
    d.deptCode = [](const ledger::DevMeta& m) { return m.deptCode.empty() ? "00" : m.deptCode; };
    // treat is copied here, not read later, so a test must set f.treat before calling view().
    d.treatTimes = treat;
    return StatusView(stats, std::move(d));
  }
};

// One 2-record ingest, one success, one 401 failure and 2 forwarded give received 2, ok 1, fail 1,
// by_code {"401":1}, last_err "401 …" and forwarded_ok 2; one enrolled device gives
// activated_count 1.
TEST(StatusView, StatusDocumentForAFixedState) {
  Fixture f;
  f.stats->onIngest(batch("d1", 2, "T1"));
  f.stats->onIngestOK();
  f.stats->onIngestFail(401, "令牌错误", "");
  f.stats->onForwardOK(2);
  f.reg.enrolled["d1"] = "";
  f.reg.pending = 2;
  // The fields read back as drops 0, waited_ms 1500, rate_per_sec 5 and max_per_sec 100.
  f.rate = forward::RateLimiter::Snapshot{0, 1500ms, 5, 100};

  // Top-level keys are in ascending order, but queue and cursor keep their declared order
  // (backlog, bytes, segments, written, consumed, dropped). The 16-character key is masked down to
  // its last four characters.
  const std::string want =
      R"x({"activated_count":1,"adapter":"hospital_v2","box_ak_masked":"已配置(尾号 abcd)",)x"
      R"("box_creds_set":true,"cert_platform_ovr":false,"cert_platform_url":"https://cert.test",)"
      R"("cloud_at":0,"cloud_server":"","cloud_status":"","dedup":0,)"
      R"("devices":[{"dev":"d1","last_at":1700000000,"last_ts":"T1"}],)"
      R"("forward_bt":1,"forward_conc":1,"forward_fail":0,"forward_wasted":0,"forwarded_ok":2,)"
      R"("gateway_id":"gw-1","heartbeat_at":0,"heartbeat_status":"","hosp_managed_at":0,)"
      R"("hosp_rev":0,"hospital_url":"http://hosp.test/api",)"
      R"("ingest":{"by_code":{"401":1},"disk_free_bytes":100,"disk_total_bytes":200,"fail":1,)"
      R"("last_err":"401 令牌错误","last_fail_at":1700000000,"ok":1,"queue_dir":"/q"},)"
      R"("inst_id":"H001","inst_name":"测试医院","last_forward_at":0,"last_forward_err":"",)"
      R"("last_success_at":1700000000,"mapping_miss":1,"mapping_size":0,)"
      R"("max_body_bytes":2097152,"max_body_ovr":false,"nerincert_source":"https://src.test",)"
      R"("nerincert_source_ovr":false,"now":1700000000,"ops_report_at":0,"ops_report_status":"",)"
      R"("ota_upstream":"https://vendor.test","ota_upstream_from":"follow","ota_upstream_ovr":false,)"
      R"("pending_count":2,"poison_skipped":0,)"
      R"("queue":{"backlog":3,"bytes":120,"segments":1,"written":10,"consumed":7,"dropped":0,)"
      R"("cursor":{"seg":1,"offset":300}},)"
      R"("rate_limit":{"drops":0,"max_per_sec":100,"rate_per_sec":5,"waited_ms":1500},)"
      R"("received":2,"service_switches":{"discover_enabled":false,"status_report_enabled":true},)"
      R"("skipped":0,"status_report_at":0,"status_report_dup":0,"status_report_err":"",)"
      R"("status_report_fail":0,"status_report_ok":0,"time_default":"device",)"
      R"("vendor_server":"https://vendor.test","vendor_server_ovr":false,"vendor_tok_ovr":false,)"
      R"("vendor_tok_set":false,"version":")" + std::string(build::kVersion) + R"("})";
  // The handler answers 200 with the same text plus a trailing newline.
  EXPECT_EQ(f.view().statusJSON(), want);

  http::Request req;
  http::Response res;
  f.view().handleStatus(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, want + "\n");
}

// Latencies 10 to 50 give n 5, p50 30, p95 40, max 50. A snapshot with rate 0 is omitted. An OTA
// upstream set through org shows as overridden with source "console". A 12-character key is masked
// without a suffix. Concurrency 3 with gate -1 reports 3.
TEST(StatusView, StatusOptionalMembersAndEffectiveSettings) {
  Fixture f;
  for (int v : {10, 20, 30, 40, 50}) f.stats->onForwardLatency(v);
  f.rate = forward::RateLimiter::Snapshot{0, 0ns, 0, 100};  // rate 0: left out
  ASSERT_TRUE(f.org->setUpstreams(std::nullopt, std::nullopt, std::string("https://ota.test")));
  ASSERT_TRUE(f.org->setBoxCreds("AK0123456789", "x"));
  f.cfg.hospital.concurrency = 3;
  f.cfg.hospital.conc_backlog_gate = -1;
  StatusView v = f.view();
  json doc = json::parse(v.statusJSON());
  // dump() of the parsed value sorts keys, so this checks values only; the raw-text search below
  // checks order.
  EXPECT_EQ(doc["forward_latency"].dump(), R"({"max_ms":50,"n":5,"p50_ms":30,"p95_ms":40})");
  EXPECT_FALSE(doc.contains("rate_limit"));
  EXPECT_EQ(doc["ota_upstream"], "https://ota.test");
  EXPECT_EQ(doc["ota_upstream_ovr"], true);
  EXPECT_EQ(doc["ota_upstream_from"], "console");
  EXPECT_EQ(doc["box_ak_masked"], "已配置");  // 12 characters
  EXPECT_EQ(doc["forward_conc"], 3);
  // Latency keeps its declared order in the raw text.
  EXPECT_NE(v.statusJSON().find(R"("forward_latency":{"n":5,"p50_ms":30,"p95_ms":40,"max_ms":50})"),
            std::string::npos);

  // Without a registry its members are left out.
  StatusDeps d;
  // This StatusDeps has no org, registry, rate limit, queue dir or disk lookup, so those members
  // drop out and inst_id is empty.
  d.clock = &f.clock;
  d.cfg = &f.cfg;
  d.queueStats = [&] { return f.q; };
  d.adapterName = [] { return std::string("mock"); };
  d.ledger = [] { return ledger::DevMetaTable{}; };
  d.mappingSize = [] { return size_t{0}; };
  d.mappingMiss = [] { return uint64_t{0}; };
  // d is copied, not moved, and f.stats is shared with the fixture's view.
  StatusView bare(f.stats, d);
  json b = json::parse(bare.statusJSON());
  EXPECT_FALSE(b.contains("activated_count"));
  EXPECT_FALSE(b.contains("pending_count"));
  EXPECT_FALSE(b["ingest"].contains("queue_dir"));
  EXPECT_EQ(b["inst_id"], "");
}

// Each row is configured concurrency, backlog gate, queue backlog and expected forward_conc.
// Concurrency 1 or -2 gives 1 even at backlog 99999. Concurrency 0 with gate 0 gives 1 up to
// backlog 1999 and 4 from 2000. Concurrency 6 with gate 10 gives 1 at backlog 9 and 6 at 10. Gate
// -1 with concurrency 0 gives 4 even at backlog 0.
TEST(StatusView, ForwardConcurrency) {
  struct Case {
    int conc;
    int64_t gate;
    uint64_t backlog;
    int want;
  };
  const Case cases[] = {
      {1, 0, 99999, 1},  {-2, 0, 99999, 1}, {0, 0, 1999, 1},    {0, 0, 2000, 4},
      {6, 0, 5000, 6},   {6, 10, 9, 1},     {6, 10, 10, 6},     {0, -1, 0, 4},
  };
  // A fresh fixture per row, so no setting carries over between cases.
  for (const auto& c : cases) {
    Fixture f;
    f.cfg.hospital.concurrency = c.conc;
    f.cfg.hospital.conc_backlog_gate = c.gate;
    f.q.backlog = c.backlog;
    EXPECT_EQ(json::parse(f.view().statusJSON())["forward_conc"], c.want)
        << c.conc << " " << c.gate << " " << c.backlog;
  }
}

// Keys of 13 or more characters show their last four; 12 or fewer show only the label; an empty
// key gives an empty string.
TEST(StatusView, MaskKey) {
  EXPECT_EQ(maskKey("ABCDEFGHIJKLMNOP"), "已配置(尾号 MNOP)");
  EXPECT_EQ(maskKey("ABCDEFGHIJKLM"), "已配置(尾号 JKLM)");
  EXPECT_EQ(maskKey("ABCDEFGHIJKL"), "已配置");
  EXPECT_EQ(maskKey("A"), "已配置");
  EXPECT_EQ(maskKey(""), "");
}

// Unlike the status document, the snapshot keeps a fixed declared key order (version, adapter,
// backlog, …). A fractional rate of 2.5 is kept as is, and vendor_active is the configured vendor
// server because nothing overrides it.
TEST(StatusView, HealthSnapshotRecord) {
  Fixture f;
  f.stats->onForwardFail("HTTP 502");
  f.stats->onStatusReport(0, 0, 2, "");
  f.reg.enrolled["d1"] = "";
  f.reg.pending = 4;
  f.rate = forward::RateLimiter::Snapshot{1, 20ms, 2.5, 100};
  EXPECT_EQ(f.view().healthSnapshot(),
            R"({"version":")" + std::string(build::kVersion) + R"(","adapter":"hospital_v2","backlog":3,"queue_bytes":120,)"
            R"("dropped":0,"forwarded_ok":0,"forward_fail":1,"poison_skipped":0,)"
            R"("last_forward_err":"HTTP 502","last_success_at":0,"activated":1,"pending":4,)"
            R"("status_report_dup":2,)"
            R"("rate_limit":{"drops":1,"max_per_sec":100,"rate_per_sec":2.5,"waited_ms":20},)"
            R"("fwd_conc":1,"fwd_wasted":0,)"
            R"("ingest":{"disk_free_bytes":100,"disk_total_bytes":200,"fail":0,"ok":0,"queue_dir":"/q"},)"
            R"("vendor_active":"https://vendor.test"})");
}

// The box list: a box whose devid changed (same MAC), online and machine windows.
TEST(StatusView, DevicesList) {
  // Only ids in reg.enrolled are listed, so "unenrolled" is left out and two rows remain.
  Fixture f;
  f.ledger["bed7"].bed = "7";
  f.ledger["bed7"].dept = "一病区";
  f.ledger["bed7"].deptCode = "01";
  f.ledger["bed7"].timeSource = "box";
  f.ledger["bed8"].bed = "8";
  f.ledger["unenrolled"].bed = "9";
  f.reg.enrolled["bed7"] = "aabbccddeeff";
  f.reg.enrolled["bed8"] = "";
  // bed7 reported under its old id 899 s ago and under its new id 1000 s ago.
  f.reg.seen["bed7"] = {"aabbccddeeff", "", kNow - 91, 0};
  // bed7's own entry has no IP, so the listed IP comes from the entry keyed by its MAC.
  f.reg.seen["aabbccddeeff"] = {"aabbccddeeff", "10.0.0.7", kNow - 95, 0};
  f.reg.seen["old7"] = {"aabbccddeeff", "10.0.0.7", kNow - 500, 0};
  f.reg.seen["bed8"] = {"", "10.0.0.8", kNow - 90, 0};
  // bed8's IP is contested, which sets ip_shared on its row.
  f.reg.contestedIPs = {"10.0.0.8"};
  // bed7 reports at kNow - 1000 and old7 at kNow - 899; the newer time becomes bed7's last_report,
  // with old7's empty ts and its bts.
  f.clock.set(at(kNow - 1000));
  f.stats->onIngest(batch("bed7", 1, "2026-01-01T00:00:00+08:00", "2026-01-01T00:00:05+08:00"));
  f.clock.set(at(kNow - 899));
  f.stats->onIngest(batch("old7", 1, "", "2026-01-01T00:10:00+08:00"));
  // The heartbeat puts bed8 in the online window and gives its row run 1 and src "real".
  f.clock.set(at(kNow - 30));
  f.stats->onHeartbeat("bed8", "10.0.0.8", "v", "1", "1", "real");
  f.clock.set(at(kNow));
  // The keys must match this exact order (enrolled id, MAC, old id); any other call gets kNow -
  // 901 and 0.
  f.treat = [](const std::vector<std::string>& keys) {
    // bed7's aliases: every other device id seen from its MAC.
    if (keys == std::vector<std::string>{"bed7", "aabbccddeeff", "old7"})
      return TreatTimes{kNow - 100, kNow - 180};
    return TreatTimes{kNow - 901, 0};
  };

  const std::string text = f.view().devicesJSON();
  json doc = json::parse(text);
  EXPECT_EQ(doc["ok"], true);
  // bed7 was last seen 91 s ago and is offline; bed8 at 90 s is online, so a box seen exactly at
  // the 90-second edge still counts.
  EXPECT_EQ(doc["online_window"], 90);
  // Stats was built at kNow, so boot_at is kNow.
  EXPECT_EQ(doc["boot_at"], kNow);
  EXPECT_EQ(doc["time_default"], "device");
  ASSERT_EQ(doc["devices"].size(), 2u);
  const json& b7 = doc["devices"][0];
  EXPECT_EQ(b7["devid"], "bed7");
  EXPECT_EQ(b7["last_seen"], kNow - 91);
  EXPECT_EQ(b7["online"], false);
  EXPECT_EQ(b7["ip"], "10.0.0.7");  // from the MAC's entry
  EXPECT_EQ(b7["last_report"], kNow - 899);  // the newer of the two device ids
  EXPECT_EQ(b7["ts"], "");
  EXPECT_EQ(b7["bts"], "2026-01-01T00:10:00+08:00");
  EXPECT_EQ(b7["machine"], "on");
  EXPECT_EQ(b7["run"], -1);
  EXPECT_EQ(b7["data"], "reporting");
  EXPECT_EQ(b7["dept_code"], "01");
  EXPECT_EQ(b7["mac"], "aabbccddeeff");
  EXPECT_EQ(b7["no_mac"], false);
  EXPECT_EQ(b7["rep_time"], "2026-01-01T00:10:00+08:00");
  // bed7's ledger row says "box", so the reported time is the box time bts.
  EXPECT_EQ(b7["rep_src"], "box");
  EXPECT_FALSE(b7.contains("ip_shared"));

  const json& b8 = doc["devices"][1];
  EXPECT_EQ(b8["devid"], "bed8");
  EXPECT_EQ(b8["online"], true);
  EXPECT_EQ(b8["run"], 1);
  EXPECT_EQ(b8["src"], "real");
  EXPECT_EQ(b8["machine"], "off");  // online, running, no recent report
  EXPECT_EQ(b8["data"], "none");
  EXPECT_EQ(b8["ip_shared"], true);
  EXPECT_EQ(b8["no_mac"], true);
  EXPECT_EQ(b8["dept_code"], "00");
  EXPECT_FALSE(b8.contains("rep_time"));
  // Rows and the answer are written with their keys in ascending order.
  EXPECT_EQ(text.rfind(R"({"boot_at":1700000000,"devices":[{"bed":"7","bts":)", 0), 0u) << text;
}

// Checks id validation, alias merging through the shared MAC and newest-first ordering of reports,
// heartbeats and platform events.
TEST(StatusView, BoxHistory) {
  Fixture f;
  f.reg.enrolled["bed7"] = "aabbccddeeff";
  f.reg.seen["bed7"] = {"aabbccddeeff", "", kNow, 0};
  f.reg.seen["old7"] = {"aabbccddeeff", "", kNow, 0};
  f.reg.seen["other"] = {"001122334455", "", kNow, 0};
  f.stats->onIngest(batch("old7", 1, "a"));
  // The 1 s step makes old7's report older than bed7's, so "b" comes before "a".
  f.clock.advance(1s);
  f.stats->onIngest(batch("bed7", 2, "b"));
  f.stats->onIngest(batch("other", 3, "c"));
  // The heartbeat is keyed by the MAC and still shows in bed7's history.
  f.stats->onHeartbeat("aabbccddeeff", "10.0.0.7", "v1", "1", "5", "");
  auto ev = [](std::string dev, std::string kind) {
    forward::FwdEvent e;
    e.dev = std::move(dev);
    e.kind = std::move(kind);
    e.ok = true;
    return e;
  };
  f.stats->recordForwardEvent(ev("old7", "box-treat"));
  f.stats->recordForwardEvent(ev("bed7", "box-status"));
  f.stats->recordForwardEvent(ev("other", "box-treat"));

  StatusView v = f.view();
  // An id with an inner space or an empty id is rejected; old7 is valid but not enrolled, so it
  // gets the ledger message.
  EXPECT_EQ(v.boxHistoryJSON("bad id"), R"({"msg":"devid 非法","ok":false})");
  EXPECT_EQ(v.boxHistoryJSON(""), R"({"msg":"devid 非法","ok":false})");
  EXPECT_EQ(v.boxHistoryJSON("old7"), R"x({"msg":"设备不在台账(仅已激活设备可查)","ok":false})x");

  // Surrounding spaces are trimmed. "other" has a different MAC, so its report and event are
  // excluded.
  json doc = json::parse(v.boxHistoryJSON(" bed7 "));
  EXPECT_EQ(doc["devid"], "bed7");
  ASSERT_EQ(doc["reports"].size(), 2u);
  EXPECT_EQ(doc["reports"][0]["ts"], "b");
  EXPECT_EQ(doc["reports"][1]["ts"], "a");
  ASSERT_EQ(doc["heartbeats"].size(), 1u);
  EXPECT_EQ(doc["heartbeats"][0]["ip"], "10.0.0.7");
  ASSERT_EQ(doc["platform"].size(), 2u);
  // Events get seq 1, 2, 3 in recording order; seq 2 first means newest first. box-treat goes to
  // platform_data and box-status to platform_status.
  EXPECT_EQ(doc["platform"][0]["seq"], 2);
  EXPECT_EQ(doc["platform_data"].size(), 1u);
  EXPECT_EQ(doc["platform_status"].size(), 1u);
  EXPECT_EQ(doc["cap"], 20);
  EXPECT_EQ(doc["platform_cap"], 20);

  http::Request req;
  // The handler reads devid from the raw query string.
  req.rawQuery = "devid=bed7";
  http::Response res;
  v.handleBoxHistory(req, res);
  EXPECT_EQ(json::parse(res.body)["ok"], true);
}

// Two events for d1, failed then succeeded, get seq 1 and 2 and are split into failed and success
// lists with cap 200. Outer keys are ascending, while each event keeps its declared field order.
TEST(StatusView, ForwardHistoryAndLogRoutes) {
  Fixture f;
  forward::FwdEvent e;
  e.ok = false;
  e.dev = "d1";
  e.kind = "treat";
  e.at = kNow;
  f.stats->recordForwardEvent(e);
  e.ok = true;
  f.stats->recordForwardEvent(e);
  StatusView v = f.view();
  EXPECT_EQ(v.forwardHistoryJSON(),
            R"({"cap":200,"failed":[{"seq":1,"at":1700000000,"ok":false,"http":0,"ms":0,"url":"",)"
            R"("kind":"treat","dev":"d1","req":"","resp":"","err":""}],"ok":true,)"
            R"("success":[{"seq":2,"at":1700000000,"ok":true,"http":0,"ms":0,"url":"","kind":"treat",)"
            R"("dev":"d1","req":"","resp":"","err":""}]})");

  http::Request req;
  // Filters to failed events only: total 1, and the row is seq 1.
  req.rawQuery = "status=fail";
  http::Response res;
  v.handleForwardLogs(req, res);
  json doc = json::parse(res.body);
  EXPECT_EQ(doc["total"], 1);
  EXPECT_EQ(doc["rows"][0]["seq"], 1);

  // The detail route looks up one event by seq.
  req.rawQuery = "seq=2";
  http::Response det;
  v.handleForwardLogDetail(req, det);
  json d = json::parse(det.body);
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["ev"]["seq"], 2);
}

}  // namespace
}  // namespace nerin::console

namespace nerin::console {
namespace {

// Builds a real SeenRegistry and Mapping in a per-process temp directory and checks that
// registrySnapshotOf copies seen entries, the enrolled map and the pending count.
TEST(StatusView, RegistrySnapshotOfTheRealRegistry) {
  auto dir = std::filesystem::temp_directory_path() /
             ("nerin-status-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  platform::FakeClock clock(at(kNow));
  {
    ledger::Mapping mapping((dir / "mapping.json").string());
    ledger::SeenRegistry reg("", clock);
    // A MAC given as "AA:BB:CC:DD:EE:FF" appears in the snapshot as "aabbccddeeff".
    reg.noteSeen("old7", "ingest", "10.0.0.7", "AA:BB:CC:DD:EE:FF");
    reg.noteSeen("bed7", "ingest", "10.0.0.7", "aabbccddeeff");
    // noteData sets lastDataAt, checked below as kNow.
    reg.noteData("bed7");
    reg.noteSeen("loose", "ota", "10.0.0.9", "001122334455");
    ledger::DevMeta row;
    row.bed = "7";
    ASSERT_TRUE(reg.activate("bed7", row, mapping));

    forward::RegistrySnapshot snap = registrySnapshotOf(reg);
    ASSERT_EQ(snap.seen.size(), 3u);
    EXPECT_EQ(snap.seen["old7"].mac, "aabbccddeeff");
    EXPECT_EQ(snap.seen["bed7"].ip, "10.0.0.7");
    EXPECT_EQ(snap.seen["bed7"].lastAt, kNow);
    EXPECT_EQ(snap.seen["bed7"].lastDataAt, kNow);
    EXPECT_EQ(snap.enrolled, (std::map<std::string, std::string>{{"bed7", "aabbccddeeff"}}));
    EXPECT_EQ(snap.pending, 1u);  // old7 shares the enrolled MAC; only "loose" waits
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nerin::console
