#include "console/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerin::console {
namespace {

using namespace std::chrono_literals;

platform::Clock::TimePoint at(int64_t sec) {
  return platform::Clock::TimePoint{} + std::chrono::seconds(sec);
}

ingest::IngestReport batch(std::string dev, int n, int dup, std::string ts = "", std::string bts = "") {
  ingest::IngestReport r;
  r.dev = std::move(dev);
  r.records = n;
  r.duplicates = dup;
  r.lastTs = std::move(ts);
  r.lastBts = std::move(bts);
  r.types = "treat×" + std::to_string(n);
  return r;
}

forward::FwdEvent fwd(bool ok, std::string dev = "", std::string kind = "treat") {
  forward::FwdEvent e;
  e.ok = ok;
  e.dev = std::move(dev);
  e.kind = std::move(kind);
  return e;
}

TEST(Stats, LatencyViewPercentilesAndRing) {
  platform::FakeClock clock(at(1000));
  Stats st(clock);
  for (int v : {10, 20, 30, 40}) st.onForwardLatency(v);
  EXPECT_FALSE(st.latencyView().has_value());  // fewer than 5 samples
  st.onForwardLatency(-1);                      // ignored
  EXPECT_FALSE(st.latencyView().has_value());
  st.onForwardLatency(50);
  auto v = st.latencyView();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->n, 5);
  EXPECT_EQ(v->p50, 30);
  EXPECT_EQ(v->p95, 40);
  EXPECT_EQ(v->max, 50);

  // A full ring: the 201st sample overwrites the first (the largest here).
  Stats ring(clock);
  ring.onForwardLatency(5000);
  for (int i = 0; i < 199; ++i) ring.onForwardLatency(10);
  EXPECT_EQ(ring.latencyView()->max, 5000);
  ring.onForwardLatency(20);
  v = ring.latencyView();
  EXPECT_EQ(v->n, 200);
  EXPECT_EQ(v->max, 20);
  ring.onForwardLatency(int64_t{1} << 40);  // stored at the ceiling, over the second sample
  v = ring.latencyView();
  EXPECT_EQ(v->n, 200);
  EXPECT_EQ(v->max, kLatencyCeiling);
  EXPECT_EQ(v->p95, 10);
}

TEST(Stats, ForwardRingsKeepTheLast200OfEachAndNumberAcrossBoth) {
  platform::FakeClock clock(at(1000));
  Stats st(clock);
  EXPECT_EQ(st.recordForwardEvent(fwd(false, "d")), 1);
  for (int i = 0; i < 201; ++i) {
    clock.advance(1s);
    st.onForwardEvent(fwd(true, "d"));
  }
  EXPECT_EQ(st.recordForwardEvent(fwd(false, "d")), 203);

  auto [okEvs, failEvs] = st.forwardHistory();
  ASSERT_EQ(okEvs.size(), 200u);
  EXPECT_EQ(okEvs.front().seq, 202);  // newest first
  EXPECT_EQ(okEvs.back().seq, 3);     // seq 2 was pushed out
  ASSERT_EQ(failEvs.size(), 2u);
  EXPECT_EQ(failEvs[0].seq, 203);
  EXPECT_EQ(failEvs[1].seq, 1);
  EXPECT_FALSE(st.forwardLogBySeq(2).has_value());
  EXPECT_TRUE(st.forwardLogBySeq(1).has_value());
  EXPECT_EQ(st.forwardLogBySeq(150)->seq, 150);
}

TEST(Stats, ForwardLogsNewestFirstAndHistoryByDeviceAndKind) {
  platform::FakeClock clock(at(1000));
  Stats st(clock);
  auto add = [&](int64_t t, bool ok, std::string dev, std::string kind) {
    auto e = fwd(ok, std::move(dev), std::move(kind));
    e.at = t;
    return st.recordForwardEvent(e);
  };
  add(10, true, "a", "treat");        // 1
  add(30, false, "b", "box-status");  // 2
  add(30, true, "a", "status");       // 3: same time as 2, higher seq first
  add(20, false, "a", "pressure");    // 4
  add(40, true, "", "batch");         // 5
  std::vector<int64_t> order;
  for (const auto& e : st.forwardLogsAll()) order.push_back(e.seq);
  EXPECT_EQ(order, (std::vector<int64_t>{5, 3, 2, 4, 1}));

  auto h = st.forwardHistoryFor({"a", "b", ""}, 2);
  auto seqsOf = [](const std::vector<forward::FwdEvent>& v) {
    std::vector<int64_t> s;
    for (const auto& e : v) s.push_back(e.seq);
    return s;
  };
  EXPECT_EQ(seqsOf(h.all), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(seqsOf(h.data), (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(seqsOf(h.status), (std::vector<int64_t>{3, 2}));
  EXPECT_TRUE(st.forwardHistoryFor({""}, 20).all.empty());  // the empty key matches nothing
}

TEST(Stats, CountersAndLastErrors) {
  platform::FakeClock clock(at(1000));
  Stats st(clock);
  st.onIngest(batch("d1", 5, 2, "2026-01-01T00:00:00Z", "b1"));
  st.onIngestOK();
  st.onIngestFail(401, "token 不对", "");
  clock.advance(5s);
  st.onIngestFail(413, "请求体太大", "超过 10 字节");
  st.onForwardOK(5);
  st.onForwardFail("HTTP 500");
  clock.advance(1s);
  st.setForwardErr("等待中");
  st.onForwardSkip();
  st.onPoisonSkip();
  st.onForwardWasted(3);
  EXPECT_TRUE(st.onStatusReport(2, 1, 4, "x"));
  EXPECT_FALSE(st.onStatusReport(1, 0, 4, ""));
  st.setHeartbeat("HTTP 200");
  clock.advance(10s);
  st.setHeartbeat("不可达: timeout");

  auto s = st.snapshot();
  EXPECT_EQ(s.received, 5u);
  EXPECT_EQ(s.dedup, 2u);
  EXPECT_EQ(s.forwardedOK, 5u);
  EXPECT_EQ(s.forwardBt, 1u);
  EXPECT_EQ(s.forwardFail, 1u);
  EXPECT_EQ(s.lastForwardErr, "等待中");
  EXPECT_EQ(s.lastForwardAt, 1006);
  EXPECT_EQ(s.lastSuccessAt, 1005);
  EXPECT_EQ(s.skipped, 1u);
  EXPECT_EQ(s.poisonSkip, 1u);
  EXPECT_EQ(s.fwdWasted, 3u);
  EXPECT_EQ(s.statusOK, 3u);
  EXPECT_EQ(s.statusFail, 1u);
  EXPECT_EQ(s.statusDup, 4);
  EXPECT_EQ(s.hbStatus, "不可达: timeout");
  EXPECT_TRUE(st.heartbeatOKSince(1006));
  EXPECT_FALSE(st.heartbeatOKSince(1007));

  auto iv = st.ingestView();
  EXPECT_EQ(iv.ok, 1u);
  EXPECT_EQ(iv.fail, 2u);
  EXPECT_EQ(iv.byCode, (std::map<int, uint64_t>{{401, 1}, {413, 1}}));
  EXPECT_EQ(iv.lastErr, "413 请求体太大: 超过 10 字节");
  EXPECT_EQ(iv.lastFailAt, 1005);

  // A success clears the last error but not its time.
  st.onForwardOK(1);
  EXPECT_EQ(st.snapshot().lastForwardErr, "");
}

TEST(Stats, PerBoxReportsAndHeartbeats) {
  platform::FakeClock clock(at(1000));
  Stats st(clock);
  for (int i = 0; i < 22; ++i) {
    clock.advance(1s);
    st.onIngest(batch("new", i + 1, 0, i == 21 ? "" : "ts" + std::to_string(i)));
  }
  clock.set(at(1010));
  st.onIngest(batch("old", 3, 1, "old-ts", "old-bts"));

  // 20 kept per box; the last empty ts does not replace the stored one.
  auto [reps, hbs] = st.devHistory("new", "");
  ASSERT_EQ(reps.size(), 20u);
  EXPECT_EQ(reps.front().n, 22);
  EXPECT_EQ(reps.back().n, 3);
  EXPECT_EQ(st.devReport("new").ts, "ts20");
  EXPECT_EQ(st.devReport("new").at, 1022);
  EXPECT_EQ(st.devReport("nobody").at, 0);

  // Merged: newest first, at most 20; "old" (at 1010) ties with a "new" batch recorded before
  // it, so "old" comes first.
  auto merged = st.repsMerged({"new", "old", "old", ""});
  ASSERT_EQ(merged.size(), 20u);
  EXPECT_EQ(merged.front().at, 1022);
  auto tie = std::find_if(merged.begin(), merged.end(), [](const RepEvent& e) { return e.at == 1010; });
  ASSERT_NE(tie, merged.end());
  EXPECT_EQ(tie->ts, "old-ts");
  EXPECT_EQ(tie->n, 2);
  EXPECT_EQ(tie->dup, 1);
  EXPECT_EQ((tie + 1)->at, 1010);

  // Heartbeats: an invalid run or source changes nothing.
  clock.set(at(2000));
  st.onHeartbeat("dev", "10.0.0.2", "1.2", "1", "30", "real");
  clock.set(at(2001));
  st.onHeartbeat("dev", "10.0.0.2", "1.2", "2", "31", "wifi");
  EXPECT_EQ(st.runOf("dev", ""), 1);
  EXPECT_EQ(st.srcOf("dev", ""), "real");
  // The MAC's observation wins when newer.
  clock.set(at(2002));
  st.onHeartbeat("aabbccddeeff", "10.0.0.2", "1.2", "0", "1", "sim");
  EXPECT_EQ(st.runOf("dev", "aabbccddeeff"), 0);
  EXPECT_EQ(st.srcOf("dev", "aabbccddeeff"), "sim");
  st.noteRun("dev", 1);
  st.noteSrc("dev", "netcli");
  st.noteRun("dev", 7);      // ignored
  st.noteSrc("dev", "usb");  // ignored
  EXPECT_EQ(st.runOf("dev", "aabbccddeeff"), 1);  // same second: the device id's own stands
  EXPECT_EQ(st.srcOf("dev", "aabbccddeeff"), "netcli");
  EXPECT_EQ(st.runOf("nobody", "none"), -1);
  EXPECT_EQ(st.srcOf("nobody", ""), "");

  auto hist = st.devHistory("dev", "aabbccddeeff");
  ASSERT_EQ(hist.second.size(), 3u);
  EXPECT_EQ(hist.second[0].at, 2002);
  EXPECT_EQ(hist.second[2].at, 2000);
  EXPECT_EQ(hist.second[1].run, "2");
}

TEST(Stats, EventRecordsEncodeInDeclaredOrder) {
  RepEvent r{5, 2, 1, "t", "treat×3", "{\"id\":\"a\"}\nnot json", 9};
  json::Writer w;
  writeRepEvent(w, r);
  EXPECT_EQ(w.str(), R"({"at":5,"n":2,"dup":1,"ts":"t","types":"treat×3","raw":[{"id":"a"},"not json"]})");
  r.raw.clear();
  json::Writer w2;
  writeRepEvent(w2, r);
  EXPECT_EQ(w2.str(), R"({"at":5,"n":2,"dup":1,"ts":"t","types":"treat×3"})");
  json::Writer w3;
  writeHbEvent(w3, HbEvent{7, "1.2.3.4", "v2", "1", "99", 0});
  EXPECT_EQ(w3.str(), R"({"at":7,"ip":"1.2.3.4","ver":"v2","run":"1","up":"99"})");
}

TEST(Stats, DevReportOfPrefersTheNewerAliasAndLastData) {
  platform::FakeClock clock(at(1000));
  Stats st(clock);
  st.onIngest(batch("old-id", 1, 0, "ts-old", "bts-old"));
  clock.set(at(1100));
  st.onIngest(batch("new-id", 1, 0, "ts-new", ""));
  forward::RegistrySnapshot reg;
  reg.seen["old-id"] = {"aabbccddeeff", "", 0, 1050};
  reg.seen["new-id"] = {"aabbccddeeff", "", 0, 0};
  reg.seen["other"] = {"001122334455", "", 0, 5000};

  auto r = devReportOf(st, "old-id", "aabbccddeeff", reg);
  EXPECT_EQ(r.at, 1100);
  EXPECT_EQ(r.ts, "ts-new");
  EXPECT_EQ(r.bts, "");
  // Without the MAC only its own report counts, lifted by its own last data time.
  r = devReportOf(st, "old-id", "", reg);
  EXPECT_EQ(r.at, 1050);
  EXPECT_EQ(r.ts, "ts-old");
  // Registry data later than any report lifts the time but keeps the report's times.
  reg.seen["new-id"].lastDataAt = 1200;
  r = devReportOf(st, "old-id", "aabbccddeeff", reg);
  EXPECT_EQ(r.at, 1200);
  EXPECT_EQ(r.ts, "ts-new");
}

TEST(Stats, PerBoxTablesAreBounded) {
  platform::FakeClock clock(at(1000));
  Stats st(clock);
  st.onIngest(batch("first", 1, 0));
  st.onIngest(batch("second", 1, 0));
  for (size_t i = 0; i < kMaxBoxKeys - 2; ++i) st.onIngest(batch("d" + std::to_string(i), 1, 0));
  EXPECT_EQ(st.boxKeysForTest(), kMaxBoxKeys);
  st.noteRun("first", 1);  // touched: "second" is now the least recently touched
  st.onIngest(batch("one-more", 1, 0));
  EXPECT_EQ(st.boxKeysForTest(), kMaxBoxKeys);
  EXPECT_EQ(st.devReport("first").at, 1000);
  EXPECT_EQ(st.devReport("second").at, 0);
  EXPECT_EQ(st.devReport("one-more").at, 1000);
}

}  // namespace
}  // namespace nerin::console
