/*
 * Tests the status reporter, which derives a state for each ledger device from its last activity,
 * last sighting and last report. It folds ledger rows that point to the same machine and posts one
 * record per machine through the hospital adapter. The pure rules are checked directly. Whole
 * passes run in Ward, which feeds the reporter from in-memory ledger, registry and report tables
 * and sends through a real Forwarder to a scripted HTTP answer. Further tests cover the service
 * lock held around each send and the periodic run loop.
 */
#include "forward/status_report.h"

#include <atomic>
#include <chrono>
#include <map>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fair_shared_mutex.h"
#include "forwarder_fixture.h"

namespace nerin::forward {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::ScriptedHttp;
using Json = nlohmann::json;

constexpr int64_t kNow = 1765870000;

// ---- The rules ----

TEST(StatusState, Thresholds) {
  // Each case gives ages rather than times; at turns an age into an absolute time, and -1 into 0.
  struct Case {
    const char* name;
    TreatObs obs;  // ages below are seconds before now; -1: never
    int64_t seenAge, reportAge;
    std::string_view want;
  };
  auto at = [](int64_t age) { return age < 0 ? 0 : kNow - age; };
  // The cases pin the limits. The second TreatObs field within 180 s gives treating, but 181 s
  // does not. The first field within 900 s, a sighting within 90 s, or a report within 180 s gives
  // standby. Beyond all of these the device is offline.
  const Case cases[] = {
      {"active treatment", {at(1200), at(100)}, -1, -1, kStateTreating},
      {"active treatment at the limit", {at(1200), at(180)}, -1, -1, kStateTreating},
      {"activity too old, treatment recent", {at(600), at(181)}, -1, -1, kStateStandby},
      {"seen lately, data and treatment old", {at(3600), at(3600)}, 30, 1200, kStateStandby},
      {"seen at the limit", {}, 90, -1, kStateStandby},
      {"seen just too long ago", {}, 91, -1, kStateOffline},
      {"report at the limit", {}, -1, 180, kStateStandby},
      {"treatment at the limit", {at(900), 0}, -1, -1, kStateStandby},
      {"everything stale", {at(1200), 0}, 120, 240, kStateOffline},
      {"never seen at all", {}, -1, -1, kStateOffline},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusState(kNow, c.obs, at(c.seenAge), at(c.reportAge)), c.want) << c.name;
  }
}

// The serial number is trimmed and upper-cased, and the MAC is lower-cased. A serial of only
// spaces counts as none, and with no MAC either, the key falls back to the device id.
TEST(StatusDedupKey, SerialNumberThenMacThenKey) {
  ledger::DevMeta withSn;
  withSn.equipmentSn = "  sn-a1 ";
  EXPECT_EQ(statusDedupKey("d1", withSn, "aabbccddeeff"), "sn:SN-A1");
  EXPECT_EQ(statusDedupKey("d1", {}, "AABBCCDDEEFF"), "mac:aabbccddeeff");
  ledger::DevMeta blankSn;
  blankSn.equipmentSn = "   ";
  EXPECT_EQ(statusDedupKey("d1", blankSn, ""), "dev:d1");
}

// Builds a status row with only the fields the dedup rules read.
StatusRow row(std::string devid, std::string key, std::string mac, std::string_view state,
              int64_t lastAt = 0) {
  StatusRow r;
  r.devid = std::move(devid);
  r.key = std::move(key);
  r.mac = std::move(mac);
  r.state = std::string(state);
  r.lastAt = lastAt;
  return r;
}

// Rows merge when their keys match and their MACs are compatible (equal, or one empty). The winner
// is the higher state, then the later lastAt, then the smaller devid. The merged row keeps a MAC
// if either side had one, and dup counts the rows folded into another.
TEST(DedupStatusRows, Merges) {
  struct Case {
    const char* name;
    std::vector<StatusRow> in;
    std::vector<std::pair<std::string, std::string>> want;  // (devid, mac) kept, in order
    int dup;
  };
  const Case cases[] = {
      {"same key, no MACs: one machine",
       {row("a", "sn:X", "", kStateOffline), row("b", "sn:X", "", kStateOffline)},
       {{"a", ""}}, 1},
      {"same key, different MACs: two machines",
       {row("a", "sn:X", "m1", kStateStandby), row("b", "sn:X", "m2", kStateStandby)},
       {{"a", "m1"}, {"b", "m2"}}, 0},
      {"higher state wins even when older",
       {row("a", "sn:X", "", kStateStandby, 900), row("b", "sn:X", "", kStateTreating, 100)},
       {{"b", ""}}, 1},
      {"same state: the later report wins",
       {row("a", "sn:X", "", kStateStandby, 100), row("b", "sn:X", "", kStateStandby, 200)},
       {{"b", ""}}, 1},
      {"full tie: the smaller devid wins",
       {row("b", "sn:X", "", kStateOffline), row("a", "sn:X", "", kStateOffline)},
       {{"a", ""}}, 1},
      {"the earlier row's MAC stays with the winner",
       {row("a", "sn:X", "m1", kStateOffline), row("b", "sn:X", "", kStateTreating)},
       {{"b", "m1"}}, 1},
      {"an empty MAC takes the joining row's",
       {row("a", "sn:X", "", kStateTreating), row("b", "sn:X", "m2", kStateOffline)},
       {{"a", "m2"}}, 1},
      // After taking m1 the merged row no longer matches m2: the third row stands alone.
      {"joins the first compatible row only",
       {row("a", "sn:X", "", kStateOffline), row("b", "sn:X", "m1", kStateOffline),
        row("c", "sn:X", "m2", kStateOffline), row("d", "sn:X", "m2", kStateOffline)},
       {{"a", "m1"}, {"c", "m2"}}, 2},
      {"different keys never merge",
       {row("a", "sn:X", "", kStateOffline), row("b", "sn:Y", "", kStateOffline)},
       {{"a", ""}, {"b", ""}}, 0},
  };
  for (const Case& c : cases) {
    DedupResult got = dedupStatusRows(c.in);
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& r : got.rows) kept.emplace_back(r.devid, r.mac);
    EXPECT_EQ(kept, c.want) << c.name;
    EXPECT_EQ(got.dup, c.dup) << c.name;
  }
}

// With a MAC, treatObs takes the field-wise largest observation over every registry id seen with
// that MAC: new {100, 50} and old {80, 90} give {100, 90}, and other, under another MAC, is
// ignored. Without a lastObs function it returns the empty observation, and without a MAC only the
// device's own.
TEST(TreatObsTest, LargestOverDeviceIdsOfTheSameMac) {
  RegistrySnapshot reg;
  reg.seen["new"] = SeenBox{"aabbccddeeff", "", 0, 0};
  reg.seen["old"] = SeenBox{"aabbccddeeff", "", 0, 0};
  reg.seen["other"] = SeenBox{"111111111111", "", 0, 0};
  std::map<std::string, TreatObs> tracker = {
      {"new", {100, 50}}, {"old", {80, 90}}, {"other", {999, 999}}};
  LastObsFn lastObs = [&](const std::string& d) {
    auto it = tracker.find(d);
    return it == tracker.end() ? TreatObs{} : it->second;
  };
  EXPECT_EQ(treatObs({}, "new", "aabbccddeeff", reg), TreatObs{});
  EXPECT_EQ(treatObs(lastObs, "new", "", reg), (TreatObs{100, 50}));
  EXPECT_EQ(treatObs(lastObs, "new", "aabbccddeeff", reg), (TreatObs{100, 90}));
}

// ---- A pass ----

// One ledger, one registry, one scripted platform; sends go through a real Forwarder's doPost.
struct Ward {
  // Every request is answered with HTTP 200 and code 0 unless a test replaces the answer.
  Ward() {
    http.answer = [](const platform::HttpRequest&) { return answer(200, R"({"code":0})"); };
  }

  // Each source callback reads the Ward's fields at call time, so a change a test makes, even in
  // the middle of a pass, is seen by the reporter.
  StatusReporterDeps deps() {
    StatusReporterDeps d;
    d.src.enabled = [this] { return enabled.load(); };
    d.src.hospitalURL = [this] { return source.hospitalURL(); };
    d.src.adapter = [this] { return adapter; };
    d.src.maybeReload = [this] { ++reloads; };
    d.src.ledger = [this] { return ledger; };
    d.src.forwardingView = [this] { return ledger; };
    d.src.registry = [this] { return reg; };
    d.src.lastReport = [this](const std::string& devid, const std::string&,
                              const RegistrySnapshot&) {
      auto it = reports.find(devid);
      return it == reports.end() ? LastReport{} : it->second;
    };
    // Records every pass and returns whether dup differs from the previous pass; the duplicate-log
    // test depends on this change flag.
    d.src.onStatusReport = [this](uint64_t ok, uint64_t fail, int dup, const std::string& err) {
      passes.push_back({ok, fail, dup, err});
      const bool changed = dup != lastDup;
      lastDup = dup;
      return changed;
    };
    d.post = [this](const OutReq& r) { return forwarder.doPost(r); };
    d.serviceMu = &serviceMu;
    d.clock = &clock;
    return d;
  }
  // Builds a fresh reporter for each call, so nothing carries over between passes except what the
  // Ward and its callbacks keep.
  std::string pass() {
    StatusReporter sr(10s, deps());
    return sr.reportOnce(ctx);
  }
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& r : http.sent()) out.push_back(Json::parse(r.body));
    return out;
  }
  size_t logCount(std::string_view needle) { return logs.count(needle); }

  struct Pass {
    uint64_t ok, fail;
    int dup;
    std::string err;
    bool operator==(const Pass&) const = default;
  };

  RunContext ctx;
  std::atomic<bool> enabled{true};
  std::shared_ptr<const Adapter> adapter = newAdapter(kHospitalV1);
  ledger::DevMetaTable ledger;
  RegistrySnapshot reg;
  std::map<std::string, LastReport> reports;
  std::vector<Pass> passes;
  // The previous pass's dup count, compared and updated by onStatusReport.
  int lastDup = 0;
  int reloads = 0;
  FairSharedMutex serviceMu;
  platform::FakeClock clock{platform::Clock::TimePoint{} + std::chrono::seconds(kNow)};
  testing::FakeSource source;
  ScriptedHttp http;
  Forwarder forwarder{ForwarderSettings{}, ForwarderDeps{.source = &source, .http = &http,
                                                         .clock = &clock}};
  testing::ScopedLogCapture logs;
};

ledger::DevMeta meta(std::string sn) {
  ledger::DevMeta m;
  m.equipmentSn = std::move(sn);
  return m;
}

// The two devices are sent in devid order. dev-on was seen 30 s ago through the registry entry of
// its enrolled MAC, looked up lower-cased, so it is standby and shown as active. dev-off was seen
// 3600 s ago, beyond 90 s, so it is offline. The pass reloads once and reports 2 ok.
TEST(StatusReporterPass, EachMachineItsStateThroughTheAdapter) {
  Ward w;
  w.ledger = {{"dev-off", meta("SN-OFF")}, {"dev-on", meta("SN-ON")}};
  // dev-on was seen half a minute ago under its MAC's own registry entry; dev-off long ago.
  w.reg.enrolled = {{"dev-on", "AABBCCDDEEFF"}};
  w.reg.seen["aabbccddeeff"] = SeenBox{"aabbccddeeff", "", kNow - 30, 0};
  w.reg.seen["dev-off"] = SeenBox{"", "", kNow - 3600, 0};
  w.reports["dev-on"] = {kNow - 1200, "2026-12-16T08:30:00+08:00", ""};

  EXPECT_EQ(w.pass(), "");
  auto sent = w.http.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:9/up/api/machine/status");
  auto bodies = w.bodies();
  EXPECT_EQ(bodies[0]["equipmentSerialNumber"], "SN-OFF");
  EXPECT_EQ(bodies[0]["isActive"], false);
  EXPECT_FALSE(bodies[0].contains("lastRecordTime"));  // no report ever: no time
  EXPECT_EQ(bodies[1]["equipmentSerialNumber"], "SN-ON");
  EXPECT_EQ(bodies[1]["isActive"], true);
  // bts empty: the machine time stands in for it.
  EXPECT_EQ(bodies[1]["lastRecordTime"], "2026-12-16T00:30:00Z");
  EXPECT_EQ(w.reloads, 1);
  EXPECT_EQ(w.passes, (std::vector<Ward::Pass>{{2, 0, 0, ""}}));
}

// The record id joins st-, the devid and the pass time in seconds. ts and bts are copied from the
// row, and data holds only the state.
TEST(StatusReporterPass, RecordShape) {
  StatusRow r = row("dev-1", "dev:dev-1", "", kStateStandby, 5);
  r.lastTS = "2026-12-16T08:30:00+08:00";
  r.lastBTS = "2026-12-16T08:30:02+08:00";
  EXPECT_EQ(statusRecord(r, kNow),
            R"({"ver":"1.0","id":"st-dev-1-1765870000","dev":"dev-1","type":"status",)"
            R"("ts":"2026-12-16T08:30:00+08:00","bts":"2026-12-16T08:30:02+08:00",)"
            R"("data":{"state":"standby"}})");
}

// The second hospital adapter posts to its own path, adds a non-empty X-Box-Sign header when the
// source has credentials, and names the active flag isAct.
TEST(StatusReporterPass, HospitalV2IsSignedToBoxStatus) {
  Ward w;
  w.adapter = newAdapter(kHospitalV2);
  w.source.creds = {"AK", "SK"};
  w.ledger = {{"dev-1", meta("SN-1")}};
  w.pass();
  auto sent = w.http.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:9/up/machine/box-status");
  bool signedReq = false;
  for (const auto& [k, v] : sent[0].headers) signedReq |= k == "X-Box-Sign" && !v.empty();
  EXPECT_TRUE(signedReq);
  EXPECT_EQ(w.bodies()[0]["isAct"], false);
}

// Each of these settings must end the pass before any send and before onStatusReport, so passes
// stays empty.
TEST(StatusReporterPass, SendsNothingWhenOff) {
  struct Case {
    const char* name;
    std::function<void(Ward&)> set;
  };
  const Case cases[] = {
      {"passthrough", [](Ward& w) { w.adapter = newAdapter(kPassthrough); }},
      {"mock", [](Ward& w) { w.adapter = newAdapter(kMock); }},
      {"switch off", [](Ward& w) { w.enabled = false; }},
      {"no hospital address", [](Ward& w) { w.source.url = "  "; }},
      {"empty ledger", [](Ward& w) { w.ledger.clear(); }},
  };
  for (const Case& c : cases) {
    Ward w;
    w.ledger = {{"dev-1", meta("SN-1")}};
    c.set(w);
    EXPECT_EQ(w.pass(), "") << c.name;
    EXPECT_TRUE(w.http.sent().empty()) << c.name;
    EXPECT_TRUE(w.passes.empty()) << c.name;
  }
}

// Serials sn-1 and SN-1 give one key, so three rows make two sends and dup 1. The duplicate log
// appears only when the count changes, and a separate message appears when it falls back to zero.
TEST(StatusReporterPass, DuplicatesAreSentOnceAndLoggedWhenTheCountChanges) {
  Ward w;
  w.ledger = {{"a", meta("sn-1")}, {"b", meta("SN-1")}, {"c", meta("SN-2")}};
  w.pass();
  EXPECT_EQ(w.http.sent().size(), 2u);
  EXPECT_EQ(w.passes.back(), (Ward::Pass{2, 0, 1, ""}));
  const std::string found = "设备状态上报:台账有 1 条记录与其它记录指向同一台设备(status_report_dup)";
  EXPECT_EQ(w.logCount(found), 1u);
  w.pass();
  EXPECT_EQ(w.logCount(found), 1u);
  w.ledger.erase("b");
  w.pass();
  EXPECT_EQ(w.logCount("台账重复记录已清零(status_report_dup=0),每台一条"), 1u);
  EXPECT_EQ(w.passes.back(), (Ward::Pass{2, 0, 0, ""}));
}

// A 500 answer and a refused connection both count as failures, and the third machine is still
// sent; here the pass returns the refused connection's error.
TEST(StatusReporterPass, AFailedSendIsCountedAndThePassGoesOn) {
  Ward w;
  w.ledger = {{"a", meta("SN-A")}, {"b", meta("SN-B")}, {"c", meta("SN-C")}};
  w.http.answer = [](const platform::HttpRequest& r) -> Result<platform::HttpResponse> {
    if (r.body.find("SN-A") != std::string::npos) return answer(500, "down");
    if (r.body.find("SN-B") != std::string::npos) return fail("connection refused");
    return answer(200, R"({"success":true})");
  };
  EXPECT_EQ(w.pass(), "connection refused");
  EXPECT_EQ(w.http.sent().size(), 3u);
  EXPECT_EQ(w.passes.back(), (Ward::Pass{1, 2, 0, "connection refused"}));
}

// ---- The service lock ----

TEST(StatusReporterLock, HeldForEachSendAndReleasedBetween) {
  // The lock must be held during each post but be free while the adapter builds each record and
  // when the pass reports its counts, so writers can get in between sends.
  Ward w;
  w.ledger = {{"a", meta("SN-A")}, {"b", meta("SN-B")}, {"c", meta("SN-C")}};
  std::vector<bool> heldAtSend, freeBetween;
  // try_lock succeeds only when nobody holds the lock, and the lock is released at once.
  auto freeNow = [&] {
    if (!w.serviceMu.try_lock()) return false;
    w.serviceMu.unlock();
    return true;
  };
  StatusReporterDeps d = w.deps();
  d.post = [&](const OutReq& r) {
    heldAtSend.push_back(!freeNow());
    return w.forwarder.doPost(r);
  };
  // The record of each machine is built through the adapter: between sends.
  struct Probe final : Adapter {
    std::shared_ptr<const Adapter> inner;
    std::function<void()> probe;
    std::string_view name() const override { return inner->name(); }
    using Adapter::transform;
    // Records whether the lock is free each time a record is built, then hands over to the wrapped
    // adapter.
    Result<std::vector<OutReq>> transform(std::span<const std::string_view> recs,
                                          const ledger::DevMetaTable& m) const override {
      probe();
      return inner->transform(recs, m);
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->inner = newAdapter(kHospitalV1);
  probe->probe = [&] { freeBetween.push_back(freeNow()); };
  d.src.adapter = [probe] { return probe; };
  // Keeps the Ward's callback so the pass is still recorded after the lock check.
  auto report = d.src.onStatusReport;
  bool freeAtEnd = false;
  d.src.onStatusReport = [&](uint64_t ok, uint64_t fail, int dup, const std::string& err) {
    freeAtEnd = freeNow();
    return report(ok, fail, dup, err);
  };
  StatusReporter(10s, std::move(d)).reportOnce(w.ctx);
  EXPECT_EQ(heldAtSend, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(freeBetween, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(freeAtEnd);
}

// The switch is read again before each send. Turned off during the first post, it stops the other
// two, and the pass reports 1 ok.
TEST(StatusReporterLock, SwitchTurnedOffDuringAPassStopsTheSending) {
  Ward w;
  w.ledger = {{"a", meta("SN-A")}, {"b", meta("SN-B")}, {"c", meta("SN-C")}};
  StatusReporterDeps d = w.deps();
  d.post = [&](const OutReq& r) {
    w.enabled = false;
    return w.forwarder.doPost(r);
  };
  StatusReporter(10s, std::move(d)).reportOnce(w.ctx);
  EXPECT_EQ(w.http.sent().size(), 1u);
  EXPECT_EQ(w.passes, (std::vector<Ward::Pass>{{1, 0, 0, ""}}));
}

// A writer holding the lock blocks the send. The switch is read after the lock is taken, so
// turning it off before unlocking cancels the send.
TEST(StatusReporterLock, AWriterHoldingTheLockHoldsBackTheSendAndCanCancelIt) {
  Ward w;
  w.ledger = {{"a", meta("SN-A")}};
  std::unique_lock writer(w.serviceMu);
  std::thread pass([&] { w.pass(); });
  // The wait only gives the pass time to reach the lock.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(w.http.sent().empty());
  w.enabled = false;  // a relocation turned the reports off before letting go
  writer.unlock();
  pass.join();
  EXPECT_TRUE(w.http.sent().empty());
}

// ---- The task ----

TEST(StatusReporterRun, FirstPassAfterOnePeriodAndFailuresLoggedWhenTheyChange) {
  Ward w;
  w.ledger = {{"a", meta("SN-A")}};
  // Passes: fail, same fail, ok, same fail again, other fail.
  const std::vector<int> script = {500, 500, 200, 500, 502};
  std::vector<std::chrono::nanoseconds> asked;
  size_t sentAtFirstSleep = 99;
  StatusReporterDeps d = w.deps();
  // The fake sleep records each period asked for and returns false once it has been called more
  // than script.size() times. run sleeps before its first pass, so 5 passes take 6 sleeps of 7 s.
  d.sleep = [&](const RunContext& ctx, std::chrono::nanoseconds p) {
    if (asked.empty()) sentAtFirstSleep = w.http.sent().size();
    asked.push_back(p);
    return asked.size() <= script.size() && !ctx.cancelled();
  };
  w.http.answer = [&](const platform::HttpRequest&) {
    // The answer for the n-th request is script[n-1], since the request is already counted in sent
    // when the answer is built.
    return answer(script[w.http.sent().size() - 1], "busy");
  };
  StatusReporter(7s, std::move(d)).run(w.ctx);
  EXPECT_EQ(sentAtFirstSleep, 0u);
  EXPECT_EQ(asked, std::vector<std::chrono::nanoseconds>(script.size() + 1, 7s));
  EXPECT_EQ(w.http.sent().size(), script.size());
  // Failures are logged only when they differ from the previous pass: 500 at the first pass, not
  // at the second, again at the fourth after the success, and 502 at the fifth.
  EXPECT_EQ(w.logCount("设备状态上报失败: HTTP 500: busy"), 2u);
  EXPECT_EQ(w.logCount("设备状态上报失败: HTTP 502: busy"), 1u);
}

// With a one-hour period and no sleep injected, cancelling the context ends run before any pass is
// sent.
TEST(StatusReporterRun, EndsWithTheContext) {
  Ward w;
  w.ledger = {{"a", meta("SN-A")}};
  std::thread t([&] { StatusReporter(1h, w.deps()).run(w.ctx); });
  w.ctx.cancel();
  t.join();
  EXPECT_TRUE(w.http.sent().empty());
}

}  // namespace
}  // namespace nerin::forward
