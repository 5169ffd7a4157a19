// The operations tracker (sessions, minutes, window, state file and its retried save) and the
// operations report (body, token header, fallback).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/ops_report.h"
#include "cloud/ops_tracker.h"
#include "cloud/vendor_endpoints.h"
#include "common/fs.h"
#include "common/time_util.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "platform/clock.h"
#include "unit/cloud/vendor_test_util.h"

namespace nerin::cloud {
namespace {

using namespace std::chrono;
using testing::ScopedLog;
using testing::ScriptedHttp;

// Parses an RFC 3339 stamp into a clock time point for the tests, and records a test failure
// naming the text if it does not parse.
platform::Clock::TimePoint at(const char* rfc3339) {
  auto p = timeutil::parseRfc3339(rfc3339);
  EXPECT_TRUE(p) << rfc3339;
  return p->time;
}

// The receive time used as "now" in most tests. With the +08:00 date, the reports treat 2025-12-16
// as today and 2025-12-15 as yesterday.
const auto kNoon = at("2025-12-16T12:00:00+08:00");

// A unique scratch directory under the system temp directory, removed together with its contents
// when the object goes out of scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer, which
    // std::string::data() provides.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ops-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const char* name) const { return (path / name).string(); }
};

// The sessions and minutes of each case are derived as follows. Minutes run from the first to the
// last reading of a session: 10:00 to 10:20 gives 20. A gap over 30 minutes opens a new session:
// 10:20 to 11:00 is 40, so the lone 11:00 reading adds a session but no minutes. 23:50 opens a
// session on the 15th with 0 minutes, and its 00:10 continuation credits the 20 minutes to the
// 16th. 16:10Z is 00:10 on the China date, and 16:10 to 16:39:30 is 29.5 minutes.
TEST(OpsTracker, SessionsAndMinutes) {
  struct Case {
    const char* name;
    std::vector<const char*> ts;
    // OpsDevDay is compared as {sessions, minutes}, matching the "sessions"/"minutes" keys in the
    // encoded state.
    std::map<std::string, OpsDevDay> want;  // date -> day of box "d1"
  } cases[] = {
      {"one session",
       {"2025-12-16T10:00:00+08:00", "2025-12-16T10:10:00+08:00", "2025-12-16T10:20:00+08:00"},
       {{"2025-12-16", {1, 20}}}},
      {"gap starts a second session",
       {"2025-12-16T10:00:00+08:00", "2025-12-16T10:10:00+08:00", "2025-12-16T10:20:00+08:00",
        "2025-12-16T11:00:00+08:00"},
       {{"2025-12-16", {2, 20}}}},
      {"exactly 30 minutes still one session",
       {"2025-12-16T10:00:00+08:00", "2025-12-16T10:30:00+08:00"},
       {{"2025-12-16", {1, 30}}}},
      {"past midnight counts on both days",
       {"2025-12-15T23:50:00+08:00", "2025-12-16T00:10:00+08:00"},
       {{"2025-12-15", {1, 0}}, {"2025-12-16", {1, 20}}}},
      {"late and repeated readings change nothing",
       {"2025-12-16T10:10:00+08:00", "2025-12-16T10:05:00+08:00", "2025-12-16T10:10:00+08:00"},
       {{"2025-12-16", {1, 0}}}},
      {"UTC times fold into the China date",
       {"2025-12-15T16:10:00Z", "2025-12-15T16:39:30Z"},
       {{"2025-12-16", {1, 29.5}}}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh tracker with an empty state path, so no case sees another's readings.
    OpsTracker t("");
    for (const char* ts : c.ts) t.observe("d1", ts, "running", kNoon);
    // An empty fold map leaves "d1" under its own id.
    OpsBuilt b = t.buildReport(kNoon, {});
    std::map<std::string, OpsDevDay> got;
    // Only today and yesterday are reported; the cases stay within them.
    for (const auto& [date, boxes] : b.days)
      if (auto it = boxes.find("d1"); it != boxes.end()) got[date] = it->second;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A standby reading sets the first TreatObs field to the receive time and leaves the active time
// at 0. A "running" reading with an unparsable stamp still sets both fields to its receive time,
// but it adds nothing to any day. Readings outside the date window are skipped from aggregation
// and counted in badDays.
TEST(OpsTracker, StandbyUnparsableAndOutOfWindow) {
  ScopedLog log;
  OpsTracker t("");
  const int64_t noon = timeutil::unixSeconds(kNoon);
  t.observe("d1", "2025-12-16T10:00:00+08:00", "standby", kNoon);
  EXPECT_EQ(t.lastObs("d1"), (forward::TreatObs{noon, 0}));
  t.observe("d1", "not a time", "running", kNoon + seconds(5));
  EXPECT_EQ(t.lastObs("d1"), (forward::TreatObs{noon + 5, noon + 5}));
  // At noon + 6 and noon + 7 both stamps fall outside [2025-12-13, 2025-12-17], so badDays becomes
  // 2. They still update the box's last-seen data, as the report below shows.
  t.observe("d1", "2025-12-11T10:00:00+08:00", "running", kNoon + seconds(6));  // five days old
  t.observe("d1", "2025-12-18T10:00:00+08:00", "running", kNoon + seconds(7));  // two ahead
  // An empty device id is ignored entirely: badDays stays 2 and only one box is reported.
  t.observe("", "2025-12-16T10:00:00+08:00", "running", kNoon);  // no device: nothing
  EXPECT_EQ(t.badDays(), 2);
  EXPECT_EQ(log.count("治疗聚合:dev=d1 记录时间 2025-12-11T10:00:00+08:00 落在窗口 "
                      "[2025-12-13,2025-12-17] 外,疑机器/盒子时钟跑偏,跳过聚合(累计 1 帧)"),
            1u);
  // Both out-of-window readings arrive within the same minute, so only the first one produces a
  // log line.
  EXPECT_EQ(log.count("治疗聚合:dev="), 1u);  // at most one line a minute
  // Nothing was aggregated for the 16th: the standby reading opens no session, and the other
  // readings were unparsable or out of window.
  OpsBuilt b = t.buildReport(kNoon + seconds(10), {});
  EXPECT_TRUE(b.days["2025-12-16"].empty());
  ASSERT_EQ(b.boxes.size(), 1u);
  // treatAge is now minus the latest receive time: (noon + 10) - (noon + 7) = 3 seconds.
  // lastTreatTs keeps that reading's stamp even though it lies in the future.
  EXPECT_EQ(b.boxes[0].treatAge, 3);
  EXPECT_EQ(b.boxes[0].lastTreatTs, "2025-12-18T10:00:00+08:00");
  // The last running reading was received 3 s before the query time, which falls inside 10 s but
  // not inside 2 s.
  EXPECT_TRUE(t.activeWithin(seconds(10), kNoon + seconds(10)));
  EXPECT_FALSE(t.activeWithin(seconds(2), kNoon + seconds(10)));
  EXPECT_EQ(t.lastObs("unknown"), forward::TreatObs{});
}

// opsKeyFold maps each enrolled id to its MAC, or to itself when its MAC is empty. It maps every
// sighted id that has a MAC to that MAC, and maps each MAC to itself. A sighted id without a MAC,
// such as "nomac", gets no entry.
TEST(OpsTracker, BoxesFoldToTheEnrolmentMac) {
  // Box M enrolled as "bed1"; its readings also arrived as "bed1-new" (seen with MAC M).
  std::map<std::string, ledger::SeenDev> seen;
  seen["bed1"].mac = "a1b2c3d4e5f6";
  seen["bed1-new"].mac = "a1b2c3d4e5f6";
  seen["loose"].mac = "0011223344ff";
  seen["nomac"];
  const auto fold = opsKeyFold({{"bed1", "a1b2c3d4e5f6"}, {"bare", ""}}, seen);
  EXPECT_EQ(fold, (std::map<std::string, std::string>{{"a1b2c3d4e5f6", "a1b2c3d4e5f6"},
                                                      {"bare", "bare"},
                                                      {"bed1", "a1b2c3d4e5f6"},
                                                      {"bed1-new", "a1b2c3d4e5f6"},
                                                      {"loose", "0011223344ff"}}));
  OpsTracker t("");
  t.observe("bed1", "2025-12-16T10:00:00+08:00", "running", kNoon - seconds(100));
  t.observe("bed1-new", "2025-12-16T10:10:00+08:00", "running", kNoon - seconds(40));
  t.observe("nomac", "2025-12-16T09:00:00+08:00", "running", kNoon - seconds(10));
  // Sessions are kept per reporting id and summed under the folded key. The 10:00 and 10:10
  // readings therefore count as two one-reading sessions with 0 minutes, not as one 10-minute
  // session. "nomac" has no fold entry and is reported under its own id.
  OpsBuilt b = t.buildReport(kNoon, fold);
  ASSERT_EQ(b.boxes.size(), 2u);
  EXPECT_EQ(b.boxes[0].id, "a1b2c3d4e5f6");
  // Receipts at noon - 100 and noon - 40 both fold to the MAC; the age comes from the newer one.
  EXPECT_EQ(b.boxes[0].treatAge, 40);  // the later of the two
  EXPECT_EQ(b.boxes[0].lastTreatTs, "2025-12-16T10:10:00+08:00");
  EXPECT_EQ(b.boxes[1].id, "nomac");
  EXPECT_EQ(b.days["2025-12-16"]["a1b2c3d4e5f6"], (OpsDevDay{2, 0}));
  EXPECT_TRUE(b.days.contains("2025-12-15"));  // yesterday is always there
}

// Flushing writes the per-device last-observation data and the per-day aggregates as JSON.
// Reopening the same path restores identical state.
TEST(OpsTracker, StateFileRoundTripAndPrune) {
  TempDir dir;
  const std::string path = dir.file("opsstate.json");
  {
    OpsTracker t(path);
    t.observe("d1", "2025-12-16T10:00:00+08:00", "running", kNoon);
    t.observe("d1", "2025-12-16T10:20:00+08:00", "running", kNoon);
    t.observe("d2", "2025-12-16T10:00:00+08:00", "standby", kNoon);
    // A successful flush clears the dirty flag. The next test shows that a clean flush writes
    // nothing.
    ASSERT_TRUE(t.flush(kNoon));
    EXPECT_FALSE(t.dirty());
    // Four days later the day leaves the window at the next flush.
    OpsTracker again(path);
    EXPECT_EQ(again.encodeState(), t.encodeState());
    EXPECT_EQ(again.lastObs("d1"), t.lastObs("d1"));
    EXPECT_EQ(again.buildReport(kNoon, {}).days["2025-12-16"]["d1"], (OpsDevDay{1, 20}));
  }
  auto text = fs::readFile(path);
  ASSERT_TRUE(text);
  const int64_t noon = timeutil::unixSeconds(kNoon);
  // "cur" is the record time of the open session's latest reading in unix seconds. 10:20 is 100
  // minutes before noon, which gives noon - 6000. The standby-only device d2 has cur 0 and no
  // last_active fields. Only days with data are stored, so the 15th is absent from the file.
  EXPECT_EQ(*text, fmt::format(
                       R"({{"devs":{{"d1":{{"last_treat_at":{0},"last_active_at":{0},)"
                       R"("last_treat_ts":"2025-12-16T10:20:00+08:00","last_active_ts":)"
                       R"("2025-12-16T10:20:00+08:00","cur":{1}}},"d2":{{"last_treat_at":{0},)"
                       R"("last_treat_ts":"2025-12-16T10:00:00+08:00","cur":0}}}},"days":{{)"
                       R"("2025-12-16":{{"d1":{{"sessions":1,"minutes":20}}}}}}}})",
                       noon, noon - 6000));
  OpsTracker later(path);
  // The observation marks the tracker dirty so the flush really writes and prunes. The logged
  // window ran three days back and one ahead of the 16th; on the 20th the same window starts at
  // the 17th, which drops the 16th.
  later.observe("d3", "2025-12-20T10:00:00+08:00", "standby", kNoon + days(4));
  ASSERT_TRUE(later.flush(kNoon + days(4)));
  EXPECT_EQ(later.encodeState().find("\"2025-12-16\":"), std::string::npos);
  // A corrupt file starts empty.
  ASSERT_TRUE(fs::writeFileAtomic(path, "{\"devs\":"));
  // A truncated JSON file loads as empty state instead of failing construction.
  EXPECT_EQ(OpsTracker(path).encodeState(), R"({"devs":{},"days":{}})");
}

// The tracker takes an injected writer. A failed save keeps the state dirty and is written again
// at every later flush until it succeeds.
TEST(OpsTracker, FailedSaveIsRetried) {
  ScopedLog log;
  TempDir dir;
  const std::string path = dir.file("opsstate.json");
  int failuresLeft = 2;
  int writes = 0;
  OpsTracker t(path, [&](const std::string& p, std::string_view data) -> Status {
    ++writes;
    // failuresLeft starts at 2, so the first two calls fail (2 > 0 and 1 > 0). The third call sees
    // 0 > 0 and performs the real atomic write.
    if (failuresLeft-- > 0) return fail("No space left on device", 28);
    return fs::writeFileAtomic(p, data);
  });
  t.observe("d1", "2025-12-16T10:00:00+08:00", "running", kNoon);
  EXPECT_FALSE(t.flush(kNoon));
  EXPECT_TRUE(t.dirty());
  // Two failed saves in a row produce only one warning line, checked below.
  EXPECT_FALSE(t.flush(kNoon + seconds(30)));  // nothing new observed: still written again
  EXPECT_EQ(log.count("治疗聚合:保存状态文件 " + path + " 失败(稍后重试): No space left on device"), 1u);
  // The third write succeeds. Its recovery is logged once and the dirty flag clears.
  EXPECT_TRUE(t.flush(kNoon + seconds(60)));
  EXPECT_FALSE(t.dirty());
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(log.count("已重新保存"), 1u);
  EXPECT_EQ(OpsTracker(path).lastObs("d1").lastActiveAt, timeutil::unixSeconds(kNoon));
  // Clean state: flush reports success without calling the writer, so the write count stays 3.
  EXPECT_TRUE(t.flush(kNoon + seconds(90)));
  EXPECT_EQ(writes, 3);  // clean: nothing to write
}

// The encoder emits keys in a fixed order: gateway_id, boxes, days, health, boxes_all, devsn_rev,
// pendings. An empty lastTreatTs is left out ("x" has none). health is spliced in as raw JSON, not
// as a quoted string. A pending's empty second field is omitted.
TEST(OpsReport, BodyKeysInOrder) {
  OpsReportBody b;
  b.gatewayId = "GW-1";
  b.built.boxes.push_back({"a1b2c3d4e5f6", 40, "2025-12-16T10:10:00+08:00"});
  b.built.boxes.push_back({"x", 0, ""});
  b.built.days["2025-12-16"]["a1b2c3d4e5f6"] = {2, 20.5};
  b.built.days["2025-12-15"];
  b.health = R"({"ok":true})";
  OpsAllBox all;
  all.devid = "bed1";
  all.seenAge = -1;
  all.snDraft = true;
  all.treatModes = {"HD", "HDF"};
  b.boxesAll.push_back(all);
  b.devsnRev = 3;
  b.pendings.push_back({"p1", "", "10.0.0.9", 99, true});
  EXPECT_EQ(encodeOpsReport(b),
            R"({"gateway_id":"GW-1","boxes":[{"id":"a1b2c3d4e5f6","treat_age":40,)"
            R"("last_treat_ts":"2025-12-16T10:10:00+08:00"},{"id":"x","treat_age":0}],)"
            R"("days":{"2025-12-15":{},"2025-12-16":{"a1b2c3d4e5f6":{"sessions":2,"minutes":20.5}}},)"
            R"("health":{"ok":true},"boxes_all":[{"devid":"bed1","treat_modes":["HD","HDF"],)"
            R"("seen_age":-1,"sn_draft":true}],"devsn_rev":3,)"
            R"("pendings":[{"devid":"p1","ip":"10.0.0.9","at":99,"shared":true}]})");
  // A default body still carries gateway_id, boxes, days, health and pendings, with an empty
  // health becoming {}. boxes_all and devsn_rev are dropped.
  OpsReportBody empty;
  EXPECT_EQ(encodeOpsReport(empty),
            R"({"gateway_id":"","boxes":[],"days":{},"health":{},"pendings":[]})");
}

// dept is trimmed, and the name is the trimmed dept plus a space plus the bed. The dept code comes
// from the callback. Age and LAN IP come from the newest sighting sharing the box's MAC. The port
// prefers the devid's own sighting.
TEST(OpsReport, EnrolledBoxesWithLedgerAndSightings) {
  ledger::DevMetaTable table;
  ledger::DevMeta& row = table["bed1"];
  row.dept = " 一病区 ";
  row.bed = "3床";
  row.equipmentSn = "SN-1";
  row.snDraft = true;
  row.machineNo = "M7";
  row.devType = "HD";
  std::map<std::string, ledger::SeenDev> seen;
  seen["bed1"] = {.devid = "bed1", .lastAt = 900, .ip = "10.0.0.5", .mac = "a1b2c3d4e5f6", .port = "ttyS1"};
  seen["bed1-new"] = {.devid = "bed1-new", .lastAt = 950, .ip = "10.0.0.6", .mac = "a1b2c3d4e5f6", .port = "ttyS2"};
  auto out = boxesAllReport({{"bed1", "a1b2c3d4e5f6"}, {"ghost", ""}}, table, seen,
                            [](const ledger::DevMeta&) { return std::string("07"); }, 1000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "一病区 3床");
  EXPECT_EQ(out[0].dept, "一病区");
  EXPECT_EQ(out[0].deptCode, "07");
  // The sightings at 900 and 950 share the MAC, and the newer one gives 1000 - 950 = 50.
  EXPECT_EQ(out[0].seenAge, 50);          // the MAC's later sighting
  EXPECT_EQ(out[0].lanIp, "10.0.0.6");
  EXPECT_EQ(out[0].port, "ttyS1");        // the devid's port first
  EXPECT_TRUE(out[0].snDraft);
  // "ghost" has no sighting, which gives -1, and no ledger row, so the dept-code callback result
  // is not applied.
  EXPECT_EQ(out[1].seenAge, -1);
  EXPECT_EQ(out[1].deptCode, "");          // no ledger row
  row.equipmentSnManaged = true;
  // Once the SN is managed, snDraft reads false. This holds with an empty MAC and no dept-code
  // function.
  EXPECT_FALSE(boxesAllReport({{"bed1", ""}}, table, seen, {}, 1000)[0].snDraft);
}

// A reporter wired to doubles, over the endpoints [A, B].
struct ReportRig {
  // The fake clock starts at kNoon and moves only when a test advances it.
  platform::FakeClock clock{kNoon};
  config::Config cfg;
  std::shared_ptr<config::OrgInfo> org = config::newOrgInfo("", "", "");
  std::shared_ptr<VendorPicker> picker;
  ScriptedHttp http;
  OpsTracker tracker{""};
  std::vector<std::string> recorded;
  std::unique_ptr<OpsReporter> rep;

  // An empty endpoint list leaves vendor_server empty. The picker is attached only when
  // newVendorPicker returns one.
  explicit ReportRig(std::vector<std::string> eps, std::string token = "tok-123") {
    cfg.gateway_id = "GW-1";
    cfg.vendor_server = eps.empty() ? "" : eps.front();
    cfg.vendor_token = std::move(token);
    cfg.queue_dir = "/nonexistent";
    cfg.applyDefaults();
    // Attaching the org overrides lets a token set through OrgInfo take precedence over
    // cfg.vendor_token, as PostsWithTheTokenHeader checks.
    cfg.attachOverrides(org);
    picker = newVendorPicker(eps, clock);
    if (picker) cfg.attachVendorPicker(picker);
    OpsReporterDeps d;
    d.cfg = &cfg;
    d.org = org.get();
    d.picker = picker.get();
    d.http = &http;
    d.clock = &clock;
    d.tracker = &tracker;
    d.src.health = [] { return std::string(R"({"queue":0})"); };
    // Each send outcome string is passed here, so recorded mirrors what sendOnce returned.
    d.src.setOpsReport = [this](const std::string& s) { recorded.push_back(s); };
    rep = std::make_unique<OpsReporter>(std::move(d));
  }
};

// The outcome string carries the HTTP status and the number of boxes sent. The URL is the endpoint
// followed by /api/gateway/report.
TEST(OpsReport, PostsWithTheTokenHeader) {
  ReportRig r({"https://a.test"});
  r.tracker.observe("d1", "2025-12-16T11:59:00+08:00", "running", kNoon);
  r.http.answer = [](const platform::HttpRequest&) { return testing::answer(202); };
  EXPECT_EQ(r.rep->sendOnce(), "HTTP 202(1 台)");
  auto sent = r.http.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://a.test/api/gateway/report");
  EXPECT_EQ(sent[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "application/json"},
                                 {"X-Gateway-Token", "tok-123"}}));
  auto doc = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(doc["gateway_id"], "GW-1");
  EXPECT_EQ(doc["boxes"][0]["id"], "d1");
  EXPECT_EQ(doc["health"]["queue"], 0);
  EXPECT_EQ(r.recorded, std::vector<std::string>{"HTTP 202(1 台)"});
  // The console's token wins; without any token there is no header at all.
  ASSERT_TRUE(r.org->setVendorToken("tok-console"));
  r.rep->sendOnce();
  // The token header is the last one sent, and the console token replaces the configured
  // "tok-123".
  EXPECT_EQ(r.http.sent()[1].headers.back().second, "tok-console");
  ReportRig bare({"https://a.test"}, "");
  bare.http.answer = r.http.answer;
  bare.rep->sendOnce();
  // Without any token only Content-Type is sent.
  EXPECT_EQ(bare.http.sent()[0].headers.size(), 1u);
}

// The first endpoint always times out. The second answers until bUp is cleared.
TEST(OpsReport, FallbackRetryAndBothDown) {
  ScopedLog log;
  ReportRig r({"https://a.test", "http://b.test:8090"});
  for (const char* d : {"d1", "d2", "d3"}) r.tracker.observe(d, "2025-12-16T11:59:00+08:00", "on", kNoon);
  bool bUp = true;
  r.http.answer = [&](const platform::HttpRequest& req) -> Result<platform::HttpResponse> {
    if (req.url.starts_with("https://a.test") || !bUp) return fail("timed out");
    return testing::answer(200);
  };
  // A failing primary is retried against the fallback within the same round with an identical
  // body. The picker then stays on the fallback.
  EXPECT_EQ(r.rep->sendOnce(), "HTTP 200(3 台,已切兜底端点)");
  EXPECT_EQ(r.picker->current(), "http://b.test:8090");
  EXPECT_EQ(log.count("厂商上行:主端点 https://a.test 不通(timed out),已切到兜底端点 "
                      "http://b.test:8090 完成本轮状态同步"),
            1u);
  auto sent = r.http.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  // The second round goes straight to b, so the outcome carries no switch note.
  EXPECT_EQ(r.rep->sendOnce(), "HTTP 200(3 台)");
  bUp = false;
  // With b as current and down, the other endpoint, a, serves as the fallback. One round in which
  // both fail counts as a single picker failure.
  EXPECT_EQ(r.rep->sendOnce(), "失败: timed out(兜底 https://a.test 也不通: timed out)");
  EXPECT_EQ(r.picker->snapshot().fails, 1u);
}

// No endpoint and no picker are configured, so reports are skipped with a single notice. The loop
// still flushes the tracker to its file.
TEST(OpsReport, SkippedWithoutEndpointButTrackerStillFlushes) {
  ScopedLog log;
  TempDir dir;
  ReportRig r(std::vector<std::string>{});
  OpsTracker tracker(dir.file("ops.json"));
  OpsReporterDeps d;
  d.cfg = &r.cfg;
  d.http = &r.http;
  d.clock = &r.clock;
  d.tracker = &tracker;
  d.reportPeriod = seconds(60);
  d.flushPeriod = seconds(30);
  RunContext ctx;
  int sleeps = 0;
  d.sleep = [&](const RunContext&, nanoseconds w) {
    // Every wait is the 30 s flush period, not the 60 s report period.
    EXPECT_EQ(w, seconds(30));
    if (++sleeps == 1) tracker.observe("d1", "2025-12-16T11:59:00+08:00", "on", kNoon);
    // The fourth wait cancels the context and returns false, which ends run.
    if (sleeps == 4) ctx.cancel();
    return !ctx.cancelled();
  };
  OpsReporter rep(std::move(d));
  rep.run(ctx);
  EXPECT_TRUE(r.http.sent().empty());
  EXPECT_EQ(log.count("未配 vendor_server/gateway_id,治疗状态不上报厂商(仅本地聚合)"), 1u);
  // The observation made during the first wait reached the state file before run returned.
  EXPECT_EQ(OpsTracker(dir.file("ops.json")).lastObs("d1").lastActiveAt, timeutil::unixSeconds(kNoon));
}

// No periods are set here, so the reporter's defaults apply.
TEST(OpsReport, ReportEveryOtherFlush) {
  ReportRig r({"https://a.test"});
  r.http.answer = [](const platform::HttpRequest&) { return testing::answer(200); };
  OpsReporterDeps d;
  d.cfg = &r.cfg;
  d.http = &r.http;
  d.clock = &r.clock;
  d.tracker = &r.tracker;
  RunContext ctx;
  int sleeps = 0;
  d.sleep = [&](const RunContext&, nanoseconds) {
    if (++sleeps == 5) ctx.cancel();
    return !ctx.cancelled();
  };
  OpsReporter rep(std::move(d));
  rep.run(ctx);
  // The fake clock never moves, so the reports follow the count of completed waits. The first
  // report goes out before any wait, then one after every second completed wait; four completed
  // waits before the cancelling fifth give 3 posts.
  EXPECT_EQ(r.http.sent().size(), 3u);  // at once, after 60 s and after 120 s
}

}  // namespace
}  // namespace nerin::cloud
