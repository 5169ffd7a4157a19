/*
 * Tests forward adapters that turn queued JSON record lines plus ledger rows into outgoing
 * requests. passthrough wraps all valid lines in one envelope, mock groups records by machine, and
 * hospital_v1 and hospital_v2 make one request per record with path, signPath, headers and a
 * mapped body. runCases drives a hospital adapter over a table of cases under a fixed fake clock
 * and checks each request's first and count indexes. Other tests cover time-source choice,
 * fallback for unknown names, AdapterSelector reuse, the mode table and half-away rounding.
 */
#include "forward/adapter.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "common/log.h"

namespace nerin::forward {
namespace {

using ledger::DevMeta;
using ledger::DevMetaTable;
using Headers = std::map<std::string, std::string>;

// Log sink that appends every line to one string so a test can search for a message.
class LogLines : public log::Sink {
 public:
  void write(std::string_view line) override {
    // The mutex guards all_ so all() can read it while writes arrive; it is mutable so the const
    // reader can lock it.
    std::lock_guard lock(mu_);
    all_ += line;
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  mutable std::mutex mu_;
  std::string all_;
};

// Builds the TimePoint straight from a duration since the epoch.
platform::Clock::TimePoint at(int64_t unix) {
  return platform::Clock::TimePoint{std::chrono::seconds{unix}};
}

// 2026-12-16T07:04:05Z
constexpr int64_t kNow = 1797404645;

// --- passthrough ---------------------------------------------------------------------------

TEST(Passthrough, OneEnvelopeOfTheValidLinesCompacted) {
  // The sink is attached only around transform, so only that call's messages are captured.
  auto logs = std::make_shared<LogLines>();
  log::addSink(logs);
  auto a = newAdapter("passthrough");
  EXPECT_EQ(a->name(), "passthrough");
  std::vector<std::string> lines = {
      R"({"id":"1","type":"treat"})",  // no dev: the envelope takes the next one's
      "not json {",
      R"({ "id" : "2", "dev" : "D1", "note" : "a <b> & c" })",
      R"({"id":"3","dev":"D2"})",
  };
  // The bad line is dropped from the envelope but stays in the count (4) and is logged as one
  // removed line.
  auto reqs = a->transform(lines, {});
  log::removeSink(logs);
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  const OutReq& r = reqs->front();
  // Valid lines are compacted (spaces between tokens removed), while text inside strings such as
  // "a <b> & c" is kept unchanged.
  EXPECT_EQ(r.body,
            R"({"batch":[{"id":"1","type":"treat"},{"id":"2","dev":"D1","note":"a <b> & c"},)"
            R"({"id":"3","dev":"D2"}],"dev":"D1","ver":"1.0"})");
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.signPath, "");
  EXPECT_TRUE(r.headers.empty());
  // first 0 and count 4 cover every input line, so the request stands for the whole batch.
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.count, 4u);
  EXPECT_TRUE(isWholeBatch(*reqs));
  EXPECT_NE(logs->all().find("passthrough:剔除 1 条坏 JSON 行(不进医院信封)"), std::string::npos);
}

// With no valid line, one request still covers both lines but reports skip(), so the batch is
// accounted for without sending.
TEST(Passthrough, OnlyBadLinesGiveAnEmptyRequestForTheWholeBatch) {
  auto reqs = newAdapter("passthrough")->transform(std::vector<std::string>{"{", "x"}, {});
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_TRUE(reqs->front().skip());
  EXPECT_EQ(reqs->front().count, 2u);
}

// --- mock ----------------------------------------------------------------------------------

TEST(Mock, GroupsByMachineInOrderOfFirstAppearance) {
  // The zone makes uploadTs print kNow as 15:04:05+08:00; it is unset again at the end of the
  // test.
  setenv("TZ", "CST-8", 1);  // the process's local zone: UTC+8
  tzset();
  platform::FakeClock clock(at(kNow));
  auto a = newAdapter("mock", AdapterEnv{.clock = &clock});
  DevMetaTable meta;
  meta["D2"].machineNo = "M-2";
  meta["D2"].dept = "一区";
  meta["D2"].bed = "3";
  // "[1]" is not an object and is dropped but counted (count 4). D2 comes first with its two items
  // in order. D1 has no ledger row, so machineNo falls back to the device id, deptName is empty,
  // bed is absent, and its missing data becomes null.
  std::vector<std::string> lines = {
      R"({"id":"1","dev":"D2","type":"treat","ts":"T1","data":{ "qb" : 250 }})",
      R"({"id":"2","dev":"D1","type":"bp","ts":"T2"})",
      R"([1])",
      R"({"id":"3","dev":"D2","type":"status","ts":"T3","data":{"state":"run"}})",
  };
  auto reqs = a->transform(lines, meta);
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_EQ(reqs->front().body,
            R"({"machines":[{"machineNo":"M-2","deptName":"一区","bed":"3","srcDev":"D2","items":[)"
            R"({"type":"treat","ts":"T1","data":{"qb":250}},{"type":"status","ts":"T3","data":{"state":"run"}}]},)"
            R"({"machineNo":"D1","deptName":"","srcDev":"D1","items":[{"type":"bp","ts":"T2","data":null}]}],)"
            R"("uploadTs":"2026-12-16T15:04:05+08:00"})");
  EXPECT_EQ(reqs->front().count, 4u);
  EXPECT_EQ(reqs->front().contentType, "application/json; charset=utf-8");
  unsetenv("TZ");
  tzset();
}

// --- hospital adapters ---------------------------------------------------------------------

struct HospCase {
  std::string line;
  std::string path;      // empty: nothing to send
  std::string signPath;
  Headers headers;
  std::string body;
};

// Feeds all case lines in one transform and expects exactly one request per line, in order, with
// first equal to the line index and count 1.
void runCases(std::string_view adapter, const OrgView& org, const DevMetaTable& meta,
              const std::vector<HospCase>& cases) {
  platform::FakeClock clock(at(kNow));
  TimeSourceLog times(clock);
  auto a = newAdapter(adapter, AdapterEnv{.org = &org, .times = &times});
  EXPECT_EQ(a->name(), adapter);
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto reqs = a->transform(lines, meta);
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), cases.size()) << "one request per record";
  EXPECT_FALSE(isWholeBatch(*reqs));
  for (size_t i = 0; i < cases.size(); ++i) {
    const OutReq& r = (*reqs)[i];
    const HospCase& c = cases[i];
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.first, i);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.body, c.body);
    // Path, headers and content type are checked only for requests that carry a body.
    if (c.body.empty()) continue;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.signPath, c.signPath);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  }
}

// D1 carries an IP and equipment ids, D3 its own institution H200, and D2 has no row, so defaults
// apply.
DevMetaTable ledgerRows() {
  DevMetaTable meta;
  DevMeta& d1 = meta["D1"];
  d1.ip = "192.168.1.20";
  d1.equipmentId = "EQ-1";
  d1.equipmentSn = "SN-1";
  DevMeta& d3 = meta["D3"];
  d3.ip = "10.1.1.1";
  d3.instId = "H200";
  return meta;
}

StaticOrg hospitalOrg() {
  StaticOrg org;
  org.instId = "H100";
  org.instName = "市医院";
  return org;
}

// ap 120.5, tmp -0.5 and bv 2.5 exercise rounding and scaling; vp null and mode HDF exercise
// omission and mode mapping.
const std::string kTreat =
    R"({"id":"r1","dev":"D1","type":"treat","ts":"2026-12-16T08:30:00+08:00","bts":"2026-12-16T08:30:05+08:00",)"
    R"("data":{"ap":120.5,"tmp":-0.5,"bv":2.5,"qb":250,"temp_d":36.6,"vp":null,"mode":"HDF"}})";
const std::string kBp =
    R"({"id":"r2","dev":"D2","type":"bp","ts":"2026-12-16T08:31:00.250+08:00","data":{"sys":120,"dia":80}})";

TEST(HospitalV1, RecordsToPlatformRequests) {
  const std::string env =
      R"("equipmentId":"EQ-1","equipmentSerialNumber":"SN-1","instId":"H100","instName":"市医院","ip":"192.168.1.20")";
  std::vector<HospCase> cases = {
      {kTreat, "/api/machine/treat", "", {},
       R"({"arterialPressure":121,"bloodFlow":250,"bloodVolume":2500,"dialysateTemperature":36.6,)" + env +
           R"(,"recordTime":"2026-12-16T00:30:00Z","transPressure":-1})"},
      // No ledger row: the device id stands in, and no address is sent.
      {kBp, "/api/machine/pressure", "", {},
       R"({"diastolicPressure":80,"equipmentId":"D2","equipmentSerialNumber":"D2","instId":"H100",)"
       R"("instName":"市医院","recordTime":"2026-12-16T00:31:00Z","systolicPressure":120})"},
      {R"({"id":"r3","dev":"D1","type":"status","ts":"2026-12-16T08:32:00+08:00","data":{"state":"offline"}})",
       "/api/machine/status", "", {},
       "{" + env + R"(,"isActive":false,"lastRecordTime":"2026-12-16T00:32:00Z"})"},
      // A time without zone passes through unchanged; no data means active.
      {R"({"id":"r3b","dev":"D1","type":"status","ts":"2026-12-16 08:33:00"})", "/api/machine/status", "", {},
       "{" + env + R"(,"isActive":true,"lastRecordTime":"2026-12-16 08:33:00"})"},
      // A state that is not text does not decode: active; no time: no lastRecordTime.
      {R"({"id":"r7","dev":"D1","type":"status","data":{"state":7}})", "/api/machine/status", "", {},
       "{" + env + R"(,"isActive":true})"},
      // A known key holding text: no treatment keys at all.
      {R"({"id":"r1","dev":"D1","type":"treat","ts":"2026-12-16T08:30:00+08:00","data":{"qb":"250","ap":1}})",
       "/api/machine/treat", "", {}, "{" + env + R"(,"recordTime":"2026-12-16T00:30:00Z"})"},
      {R"({"id":"r9","dev":"D1","type":"alarm","ts":"2026-12-16T08:30:00+08:00"})", "", "", {}, ""},
      {R"({"id":"r9","dev":"D1","type":"treat",)", "", "", {}, ""},
      {R"({"id":5,"dev":"D1","type":"treat"})", "", "", {}, ""},
  };
  runCases("hospital_v1", hospitalOrg(), ledgerRows(), cases);
}

TEST(HospitalV2, RecordsToPlatformRequests) {
  const Headers h100 = {{"HD-VID", "1.0.0"}, {"MedinsCode", "H100"}};
  std::vector<HospCase> cases = {
      {kTreat, "/machine/box-treat", "/api/machine/box-treat", h100,
       R"({"abp":120.5,"bldTemp":null,"bloVal":250,"bloVolume":2500,"devSn":"SN-1","dispLiquidCnt":null,)"
       R"("dispLiquidRate":null,"dsSpeed":null,"dsTprt":36.6,"equId":"EQ-1","hdMode":"3","heparinRate":null,)"
       R"("id":"r1","ip":"192.168.1.20","ktv":null,"medinsCode":"H100","medinsName":"市医院","overFitrCnt":null,)"
       R"("overFitrRate":null,"overTime":null,"planFitrCnt":null,"pointDegree":null,"rcdTime":"2026-12-16 08:30:00",)"
       R"("relBloVol":null,"tmp":-0.5,"trtTime":null,"vp":null})"},
      // Modes compare exactly: lower case is "other"; an empty mode is null.
      {R"({"id":"r4","dev":"D1","type":"treat","ts":"2026-12-16T08:30:00+08:00","data":{"qb":250,"mode":"hdf"}})",
       "/machine/box-treat", "/api/machine/box-treat", h100,
       R"({"abp":null,"bldTemp":null,"bloVal":250,"bloVolume":null,"devSn":"SN-1","dispLiquidCnt":null,)"
       R"("dispLiquidRate":null,"dsSpeed":null,"dsTprt":null,"equId":"EQ-1","hdMode":"16","heparinRate":null,)"
       R"("id":"r4","ip":"192.168.1.20","ktv":null,"medinsCode":"H100","medinsName":"市医院","overFitrCnt":null,)"
       R"("overFitrRate":null,"overTime":null,"planFitrCnt":null,"pointDegree":null,"rcdTime":"2026-12-16 08:30:00",)"
       R"("relBloVol":null,"tmp":null,"trtTime":null,"vp":null})"},
      {R"({"id":"r5","dev":"D1","type":"treat","ts":"2026-12-16T08:30:00+08:00","data":{"qb":250,"mode":""}})",
       "/machine/box-treat", "/api/machine/box-treat", h100,
       R"({"abp":null,"bldTemp":null,"bloVal":250,"bloVolume":null,"devSn":"SN-1","dispLiquidCnt":null,)"
       R"("dispLiquidRate":null,"dsSpeed":null,"dsTprt":null,"equId":"EQ-1","hdMode":null,"heparinRate":null,)"
       R"("id":"r5","ip":"192.168.1.20","ktv":null,"medinsCode":"H100","medinsName":"市医院","overFitrCnt":null,)"
       R"("overFitrRate":null,"overTime":null,"planFitrCnt":null,"pointDegree":null,"rcdTime":"2026-12-16 08:30:00",)"
       R"("relBloVol":null,"tmp":null,"trtTime":null,"vp":null})"},
      {kBp, "/machine/box-pressure", "/api/machine/box-pressure", h100,
       R"({"avgAbp":null,"devSn":"D2","diasPres":80,"equId":"D2","id":"r2","ip":"0.0.0.0","medinsCode":"H100",)"
       R"("medinsName":"市医院","pulse":null,"rcdTime":"2026-12-16 08:31:00","systPres":120})"},
      // The row's own institution wins, in the body and in the header.
      {R"({"id":"r8","dev":"D3","type":"status","ts":"2026-12-16T00:32:00Z","data":{"state":"running"}})",
       "/machine/box-status", "/api/machine/box-status", Headers{{"HD-VID", "1.0.0"}, {"MedinsCode", "H200"}},
       R"({"devSn":"D3","equId":"D3","ip":"10.1.1.1","isAct":true,"lastRecordTime":"2026-12-16 08:32:00",)"
       R"("medinsCode":"H200","medinsName":"市医院"})"},
      {R"({"id":"r9","dev":"D1","type":"alarm"})", "", "", {}, ""},
  };
  runCases("hospital_v2", hospitalOrg(), ledgerRows(), cases);

  // Without any institution: no medinsCode, no MedinsCode header. Undecodable data still gets
  // id and rcdTime (empty when the record has no time).
  runCases("hospital_v2", StaticOrg{}, {},
           {{R"({"id":"r6","dev":"D9","type":"treat","data":{"mode":3}})", "/machine/box-treat",
             "/api/machine/box-treat", Headers{{"HD-VID", "1.0.0"}},
             R"({"devSn":"D9","equId":"D9","id":"r6","ip":"0.0.0.0","rcdTime":""})"}});
}

// A ledger row's time source overrides the gateway default, and an empty row source follows the
// default. "box" picks bts (08:02) and "device" picks ts (08:00).
TEST(HospitalAdapters, StampWithTheBoxClockWhenTheRowOrGatewaySaysSo) {
  const std::string line =
      R"({"id":"r","dev":"D1","type":"status","ts":"2026-12-16T08:00:00+08:00","bts":"2026-12-16T08:02:00+08:00"})";
  struct Case {
    std::string rowSource, gatewayDefault, want;
  };
  for (const Case& c : {Case{"", "device", "2026-12-16 08:00:00"}, Case{"", "box", "2026-12-16 08:02:00"},
                        Case{"device", "box", "2026-12-16 08:00:00"}, Case{"box", "device", "2026-12-16 08:02:00"}}) {
    StaticOrg org;
    org.timeDef = c.gatewayDefault;
    DevMetaTable meta;
    meta["D1"].timeSource = c.rowSource;
    platform::FakeClock clock(at(kNow));
    TimeSourceLog times(clock);
    auto reqs = newAdapter("hospital_v2", AdapterEnv{.org = &org, .times = &times})
                    ->transform(std::vector<std::string>{line}, meta);
    ASSERT_TRUE(reqs);
    EXPECT_NE(reqs->front().body.find("\"lastRecordTime\":\"" + c.want + "\""), std::string::npos)
        << c.rowSource << "/" << c.gatewayDefault << ": " << reqs->front().body;
  }
}

// An unknown or empty name yields passthrough.
TEST(Adapters, UnknownNamesArePassthroughAndTheSelectorFollowsTheName) {
  EXPECT_EQ(newAdapter("no-such")->name(), "passthrough");
  EXPECT_EQ(newAdapter("")->name(), "passthrough");

  std::string effective = "passthrough";
  // The selector calls the lambda on each current() and builds a new adapter only when the name
  // changes; an adapter already handed out stays usable.
  AdapterSelector sel([&] { return effective; }, AdapterEnv{});
  auto first = sel.current();
  EXPECT_EQ(first->name(), "passthrough");
  EXPECT_EQ(sel.current(), first) << "no rebuild while the name holds";
  effective = "hospital_v2";
  EXPECT_EQ(sel.current()->name(), "hospital_v2");
  effective = "mock";
  EXPECT_EQ(sel.current()->name(), "mock");
  EXPECT_EQ(first->name(), "passthrough") << "an adapter in use stays valid";
}

// Only an exact mode string maps to its code; lower case, a trailing space or an unknown mode
// gives "16". Rounding sends halves away from zero: -2.5 becomes -3 and 119.5 becomes 120.
TEST(Adapters, ModeTableAndRounding) {
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"HD", "1"},    {"HD+HP", "2"},   {"HDF", "3"},    {"HP", "4"},     {"HF", "5"},
      {"SCUF", "6"},  {"IUF", "7"},     {"UF", "8"},     {"HFHD", "9"},   {"HFHD+HP", "10"},
      {"PHE", "11"},  {"HFR", "12"},    {"HDF+HP", "13"}, {"CRRT", "14"}, {"腹水回流", "15"},
      {"其他", "16"}, {"hd", "16"},     {"HD ", "16"},   {"XYZ", "16"},
  };
  for (const auto& [mode, code] : modes) EXPECT_EQ(modeCode(mode), code) << mode;

  const std::vector<std::pair<double, double>> rounding = {
      {120.5, 121}, {-0.5, -1}, {0.5, 1}, {2.4999, 2}, {-2.5, -3}, {119.5, 120}, {7, 7}};
  for (const auto& [in, want] : rounding) EXPECT_EQ(roundHalfAway(in), want) << in;
}

}  // namespace
}  // namespace nerin::forward
