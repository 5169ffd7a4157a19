#include "console/stats.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "common/text.h"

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

// n records of the given size, one per line, as the ingest endpoint hands them over.
std::string records(size_t n, size_t bytes, std::string_view filler = "a") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    std::string rec = R"({"id":")" + std::to_string(i) + R"(","v":")";
    while (rec.size() + filler.size() + 2 <= bytes) rec += filler;
    out += rec + R"("})";
  }
  return out;
}

TEST(Stats, RawRecordsAreClippedPerBatch) {
  platform::FakeClock clock(at(1000));
  const std::string oneLine = records(1, 100);
  ASSERT_EQ(records(1, kRawBytesPerBatch - 4).size(), kRawBytesPerBatch - 4);
  struct Case {
    const char* name;
    std::string raw;
    bool clipped;
  } cases[] = {
      {"small batch", records(3, 100), false},
      {"exactly the limit", std::string(kRawBytesPerBatch, 'x'), false},
      {"large ascii records", records(50, 1000), true},
      {"large records of three-byte characters", records(50, 2000, "透析"), true},
      {"one record of 100 KiB", records(1, 100 << 10, "é"), true},
      // The cut falls right after a line: every kept record is whole.
      {"cut on a line end", records(1, kRawBytesPerBatch - 4) + "\n" + oneLine, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Stats st(clock);
    ingest::IngestReport r = batch("d", 1, 0, std::string(1000, 't'));
    r.samples = cs.raw;
    r.types = std::string(1000, 'y');
    st.onIngest(r);
    const RepEvent e = st.repsMerged({"d"}).at(0);
    EXPECT_EQ(e.clipped, cs.clipped);
    EXPECT_LE(e.raw.size(), kRawBytesPerBatch);
    EXPECT_TRUE(text::validUtf8(e.raw));
    EXPECT_LE(e.ts.size(), kBoxFieldBytes);
    EXPECT_LE(e.types.size(), kBoxFieldBytes);
    if (!cs.clipped) {
      EXPECT_EQ(e.raw, cs.raw);
      continue;
    }
    // What is kept is the start of the batch; a record cut inside ends with the mark.
    const bool cutInside = !e.raw.ends_with("}");
    if (cutInside) {
      ASSERT_TRUE(e.raw.ends_with("…"));
      EXPECT_TRUE(cs.raw.starts_with(e.raw.substr(0, e.raw.size() - 3)));
    } else {
      EXPECT_TRUE(cs.raw.starts_with(e.raw + "\n"));
    }
    json::Writer w;
    writeRepEvent(w, e);
    const auto doc = nlohmann::json::parse(w.str());
    EXPECT_EQ(doc.at("raw_clipped"), true);
    const auto& shown = doc.at("raw");
    ASSERT_FALSE(shown.empty());
    // Whole records stay records; only a cut one is shown as text.
    for (size_t i = 0; i + 1 < shown.size(); ++i) EXPECT_TRUE(shown[i].is_object()) << i;
    EXPECT_EQ(shown.back().is_string(), cutInside);
  }
}

TEST(Stats, PerBoxTablesStayWithinTheByteBudget) {
  platform::FakeClock clock(at(1000));
  constexpr size_t kBudget = 1 << 20;
  Stats st(clock, kBudget);
  st.onIngest(batch("kept", 1, 0));
  // Invented device ids, each with a batch of oversized records.
  for (int i = 0; i < 400; ++i) {
    ingest::IngestReport r = batch("d" + std::to_string(i), 50, 0);
    r.samples = records(50, 2000);
    st.onIngest(std::move(r));
    if (i % 50 == 0) st.noteRun("kept", 1);  // touched now and then: never forgotten
    ASSERT_LE(st.boxBytesForTest(), kBudget);
  }
  // Each box holds a little more than its clipped batch: about 120 of them fit in 1 MiB.
  EXPECT_GT(st.boxKeysForTest(), kBudget / (kRawBytesPerBatch + 1024));
  EXPECT_LT(st.boxKeysForTest(), kBudget / kRawBytesPerBatch);
  EXPECT_EQ(st.devReport("kept").at, 1000);
  EXPECT_EQ(st.devReport("d0").at, 0);
  EXPECT_EQ(st.devReport("d399").at, 1000);
  // Heartbeats and hardware descriptions count too.
  for (int i = 0; i < 200; ++i) {
    st.onHeartbeat("h" + std::to_string(i), std::string(1000, 'i'), "v", "1", "9", "real");
    st.noteHW("h" + std::to_string(i), std::string(16 << 10, 'w'));
    ASSERT_LE(st.boxBytesForTest(), kBudget);
  }
  EXPECT_EQ(st.devReport("d399").at, 0);
  EXPECT_EQ(st.devHistory("h199", "").second.at(0).ip.size(), kBoxFieldBytes);
}

TEST(Stats, PerBoxTablesHeapUseStaysNearTheDefaultBudget) {
  // The real heap, not the count: 4,000 invented device ids with 20 oversized batches each
  // would hold 700 MB of sample text without the bounds.
  platform::FakeClock clock(at(1000));
  const std::string raw = records(9, 1000);  // just over kRawBytesPerBatch
  const size_t before = mallinfo2().uordblks;
  if (before == 0) GTEST_SKIP() << "this allocator does not report its heap (sanitizer build)";
  {
    Stats st(clock);
    for (int i = 0; i < 4000; ++i) {
      for (int j = 0; j < 20; ++j) {
        ingest::IngestReport r = batch("dev-" + std::to_string(i), 9, 0, "2026-12-16 08:00:00");
        r.samples = raw;
        st.onIngest(std::move(r));
      }
    }
    const size_t held = mallinfo2().uordblks - before;
    EXPECT_LE(held, kBoxTablesBudget + kBoxTablesBudget / 8);
    EXPECT_GE(held, kBoxTablesBudget / 2);  // the count is not far below the real use either
    EXPECT_LE(st.boxBytesForTest(), kBoxTablesBudget);
  }
}

}  // namespace
}  // namespace nerin::console
