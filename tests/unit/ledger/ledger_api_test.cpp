/*
 * Drives LedgerApi's handlers against a real Mapping file in a temporary directory, a memory-only
 * SeenRegistry and a fake clock. Sources lambdas give canned last reports, clock notes and box
 * ledgers. call dispatches a handler through a member pointer, expects HTTP 200 and parses the
 * JSON, so refusals appear as ok false with a msg. The tests follow devices through enrolment,
 * area codes, clashes, editing, finalising on a failing disk, cloud batch jobs and cloud-managed
 * numbers. They read back both memory and the saved file.
 */
#include "ledger/ledger_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "ledger/dev_meta.h"
#include "ledger/mapping_store.h"
#include "ledger/registry.h"
#include "ledger_test_util.h"

namespace nerin::ledger {
namespace {

using ::testing::ElementsAre;
using testing::readAll;
using testing::ScopedCapture;
using testing::TempDir;
using Json = nlohmann::json;
using Handler = void (LedgerApi::*)(const http::Request&, http::Response&);

using testing::at;
using testing::kMacA;
using testing::kMacB;
using testing::kT0;

// The ledger file in a temporary directory, a memory-only registry, and the API over both.
struct Fixture {
  // Declaration order matters: dir, clock, path, ledger and reg are all built before api, which
  // takes references to them. sources() captures this, so instId and boxes are read on every call
  // rather than fixed at construction.
  TempDir dir;
  platform::FakeClock clock{at(kT0)};
  std::string path = dir.file("mapping.json");
  Mapping ledger{path};
  std::shared_ptr<SeenRegistry> reg = std::make_shared<SeenRegistry>("", clock);
  // The leading H is dropped when the prefix is derived, which is why the lists report
  // medins_prefix 4401.
  std::string instId = "H4401";
  std::map<std::string, BoxLedger> boxes;  // what each box would answer
  LedgerApi api{ledger, *reg, sources(), clock};

  LedgerApi::Sources sources() {
    LedgerApi::Sources s;
    s.instId = [this] { return instId; };
    s.timeDefault = [] { return std::string("device"); };
    s.bootAt = [] { return int64_t{kT0 - 100}; };
    // Answers one entry per key, in key order. Only r1 has a last report; every other key gets an
    // empty LastReport.
    s.lastReports = [](const std::vector<std::pair<std::string, std::string>>& keys) {
      std::vector<LastReport> out;
      for (const auto& [id, mac] : keys) {
        out.push_back(id == "r1" ? LastReport{kT0 - 5, "2026-01-01T00:00:00Z"} : LastReport{});
      }
      return out;
    };
    s.timeDownAt = [](const std::string& id) { return id == "r1" ? kT0 - 7 : 0; };
    s.clockSuspect = [](const std::string& id) {
      return id == "r1" ? ClockNote{kT0 - 9, 120} : ClockNote{};
    };
    // Devices absent from boxes fail to read, and the pending list shows this by leaving out box.
    s.readBoxLedger = [this](const std::string& devid) -> Result<BoxLedger> {
      auto it = boxes.find(devid);
      if (it == boxes.end()) return fail("盒子不可达");
      return it->second;
    };
    return s;
  }

  Json call(Handler h, const Json& body, const std::string& method = "POST") {
    http::Request req;
    req.method = method;
    req.body = body.dump();
    req.remoteAddr = "10.9.8.7:5000";
    http::Response res;
    (api.*h)(req, res);
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body);
  }
  Json activate(const std::string& devid, Json fields) {
    fields["devid"] = devid;
    return call(&LedgerApi::handleActivate, fields);
  }
  std::string msg(const Json& j) { return j.value("msg", std::string("<ok>")); }
  // Decodes the saved file rather than asking memory, so tests see what actually reached disk.
  DevMetaTable onDisk() {
    auto t = decodeTable(readAll(path));
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? *t : DevMetaTable{};
  }
};

// d1's fields are trimmed. Its number is echoed back as medins_sn and kept as a draft, the unknown
// treatment mode x is dropped, and the sent time_source is not stored. New areas take the lowest
// free code in turn: A区 gets 01 and B区 gets 02.
TEST(LedgerApi, EnrolmentAssignsAreaCodesAndFreesThem) {
  Fixture f;
  ScopedCapture logs;
  auto a = f.activate("d1", {{"bed", " 1 "},
                             {"dept", " A区 "},
                             {"equipment_sn", " SN-1 "},
                             {"treat_modes", {"HDF", "x", "HD"}},
                             {"time_source", "gateway"}});
  EXPECT_EQ(a, (Json{{"ok", true}, {"medins_sn", "SN-1"}}));
  auto b = f.activate("d2", {{"bed", "1"}, {"dept", "B区"}, {"equipment_sn", "SN-2"}});
  EXPECT_TRUE(b["ok"]);
  auto disk = f.onDisk();
  ASSERT_EQ(disk.size(), 2u);
  const DevMeta& r1 = disk["d1"];
  EXPECT_EQ(r1.dept, "A区");
  EXPECT_EQ(r1.deptCode, "01");
  EXPECT_EQ(r1.bed, "1");
  EXPECT_EQ(r1.equipmentSn, "SN-1");
  EXPECT_TRUE(r1.snDraft);
  EXPECT_THAT(r1.treatModes, ElementsAre("HD", "HDF"));
  EXPECT_EQ(r1.timeSource, "");
  EXPECT_EQ(disk["d2"].deptCode, "02");
  EXPECT_TRUE(f.reg->deviceEntry("d1"));
  EXPECT_EQ(logs.cap->count("设备已激活:devid=d1 医保SN=SN-1(操作 IP 10.9.8.7)"), 1);

  // Area A区 gone: its code goes to the next new area.
  EXPECT_EQ(f.call(&LedgerApi::handleMappingDelete, {{"devid", "d1"}}), (Json{{"ok", true}}));
  // Deleting also removes the registry's enrolment entry for d1.
  EXPECT_FALSE(f.reg->deviceEntry("d1"));
  f.activate("d3", {{"bed", "1"}, {"dept", "C区"}, {"equipment_sn", "SN-3"}});
  EXPECT_EQ(f.onDisk()["d3"].deptCode, "01");
  // Removing what is not there counts as done.
  EXPECT_EQ(f.call(&LedgerApi::handleMappingDelete, {{"devid", "d1"}}), (Json{{"ok", true}}));
  // A devid that is blank after trimming is refused.
  EXPECT_EQ(f.msg(f.call(&LedgerApi::handleMappingDelete, {{"devid", " "}})), "缺 devid");
}

TEST(LedgerApi, EnrolmentRefusals) {
  Fixture f;
  f.activate("d1", {{"bed", "07"}, {"dept", ""}, {"equipment_sn", "SN-1"}});
  f.activate("d2", {{"bed", "3"}, {"dept", "A区"}, {"equipment_sn", "SN-2"}});
  // d1 holds bed 07 with no area (code 00), and d2 holds bed 3 in A区 (code 01). Every case meant
  // to fail uses devid n, because a success would turn later cases into the already-enrolled
  // refusal. Bed 7 clashes with 07 and 003 clashes with 3, and " SN-2 " clashes after trimming.
  struct Case {
    std::string devid;
    Json fields;
    std::string want;
  } cases[] = {
      {"bad id", {{"bed", "1"}, {"equipment_sn", "S"}}, "devid 缺失或含非法字符"},
      {"", {{"bed", "1"}, {"equipment_sn", "S"}}, "devid 缺失或含非法字符"},
      {"n", {{"bed", "12345"}, {"equipment_sn", "S"}}, "床号必填,且只能是 1~4 位数字"},
      {"n", {{"bed", ""}, {"equipment_sn", "S"}}, "床号必填,且只能是 1~4 位数字"},
      {"n",
       {{"bed", "1"}, {"dept", "A区"}, {"dept_code", "05"}, {"equipment_sn", "S"}},
       "区域「A区」已固定为区域号 01,不能改成 05(同一个区域只能一个号)"},
      {"n",
       {{"bed", "1"}, {"dept_code", "03"}, {"equipment_sn", "S"}},
       "没填区域时区域号固定为 00;要用 03 请先填写区域名"},
      {"n",
       {{"bed", "7"}, {"equipment_sn", "S"}},
       "未填区域(00) 床号 7 已被设备 d1 占用,同一区域内床号不能重复"},
      {"n",
       {{"bed", "003"}, {"dept", "A区"}, {"equipment_sn", "S"}},
       "区域「A区」(01) 床号 003 已被设备 d2 占用,同一区域内床号不能重复"},
      {"n",
       {{"bed", "1"}, {"equipment_sn", "  "}},
       "设备医保SN 必填,请按院方给的编号人工输入(系统不再自动生成)"},
      {"n",
       {{"bed", "1"}, {"equipment_sn", "SN 9"}},
       "设备医保SN 只能是字母/数字/符号且不能含空格,最多 100 位"},
      {"n",
       {{"bed", "1"}, {"equipment_sn", "医保9"}},
       "设备医保SN 只能是字母/数字/符号且不能含空格,最多 100 位"},
      {"n",
       {{"bed", "1"}, {"equipment_sn", std::string(101, '9')}},
       "设备医保SN 只能是字母/数字/符号且不能含空格,最多 100 位"},
      {"n",
       {{"bed", "1"}, {"equipment_sn", " SN-2 "}},
       "设备医保SN SN-2 已被设备 d2 占用,不能重复"},
      {"d1", {{"bed", "8"}, {"equipment_sn", "SN-8"}}, "该设备已激活过,勿重复激活"},
  };
  const auto before = readAll(f.path);
  for (const auto& c : cases) EXPECT_EQ(f.msg(f.activate(c.devid, c.fields)), c.want) << c.want;
  EXPECT_EQ(readAll(f.path), before);  // a refusal changes nothing
  // Different area names keep their beds apart; 100 characters is the longest number.
  EXPECT_TRUE(f.activate(
      "n1", {{"bed", "7"}, {"dept", "甲"}, {"equipment_sn", std::string(100, '9')}})["ok"]);
  EXPECT_TRUE(f.activate("n2", {{"bed", "7"}, {"dept", "乙"}, {"equipment_sn", "SN-x"}})["ok"]);

  // Wrong shapes are bad requests (400), not refusals.
  http::Request req;
  req.method = "POST";
  // A numeric bed is a wrong shape and gets 400. The same request sent as GET gets 405.
  req.body = R"({"devid":"z","bed":7})";
  http::Response res;
  f.api.handleActivate(req, res);
  EXPECT_EQ(res.status, 400);
  req.method = "GET";
  http::Response res2;
  f.api.handleActivate(req, res2);
  EXPECT_EQ(res2.status, 405);
}

// The orphan row under kMacA is not enrolled and carries SN-5. box5 brings the same number, so the
// bed check skips that row. box6 then clashes with box5 itself, which is now enrolled on bed 5.
TEST(LedgerApi, OrphanRowOfTheSameDeviceDoesNotBlockReEnrolment) {
  Fixture f;
  // An old row under the box's MAC, no longer enrolled, same number and bed.
  DevMeta old;
  old.bed = "5";
  old.equipmentSn = "SN-5";
  ASSERT_TRUE(f.ledger.upsert(kMacA, old));
  EXPECT_TRUE(f.activate("box5", {{"bed", "5"}, {"equipment_sn", "SN-5"}})["ok"]);
  // Another device with a different number still collides with it.
  EXPECT_EQ(f.msg(f.activate("box6", {{"bed", "5"}, {"equipment_sn", "SN-6"}})),
            "未填区域(00) 床号 5 已被设备 box5 占用,同一区域内床号不能重复");
}

// legacy has no code. Its serial has 07 after prefix 4401, so it counts as area 07. The list
// reports that mapping and 01 as next free. Bed 02 clashes with its bed 2, and a new area asking
// for 07 is refused.
TEST(LedgerApi, RowWithoutCodeCountsInTheAreaOfItsOldNumber) {
  Fixture f;
  DevMeta legacy;
  legacy.bed = "2";
  legacy.dept = "老区";
  legacy.equipmentSn = "4401070001";  // institution H4401, area 07
  ASSERT_TRUE(f.ledger.upsert("legacy", legacy));
  auto list = f.call(&LedgerApi::handleLedger, Json::object(), "GET");
  EXPECT_EQ(list["medins_prefix"], "4401");
  EXPECT_EQ(list["dept_codes"], (Json{{"老区", "07"}}));
  EXPECT_EQ(list["next_dept_code"], "01");
  EXPECT_EQ(f.msg(f.activate("n", {{"bed", "02"}, {"dept", "老区"}, {"equipment_sn", "S1"}})),
            "区域「老区」(07) 床号 02 已被设备 legacy 占用,同一区域内床号不能重复");
  EXPECT_EQ(
      f.msg(f.activate(
          "n", {{"bed", "2"}, {"dept_code", "07"}, {"dept", "新区"}, {"equipment_sn", "S1"}})),
      "区域号 07 已被区域「老区」占用,两个区域不能同号");
}

// s1 and s2 were seen from one IP with different MACs. The first attempt writes nothing and
// returns the other MAC as share_peers. Sending confirm_shared true then enrols s1 with its own
// MAC.
TEST(LedgerApi, SharedAddressNeedsConfirmation) {
  Fixture f;
  f.reg->noteSeen("s1", "ingest", "192.168.5.9", kMacA);
  f.reg->noteSeen("s2", "ingest", "192.168.5.9", kMacB);
  auto r = f.activate("s1", {{"bed", "1"}, {"equipment_sn", "S1"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["msg"],
            "该设备与另 1 台盒子共用同一源 IP(疑似串接/插错 LAN "
            "口)。请核对床位/机型确属此盒后再确认激活。");
  EXPECT_EQ(r["need_confirm"], true);
  EXPECT_EQ(r["share_peers"], (Json{kMacB}));
  EXPECT_FALSE(f.reg->deviceEntry("s1"));
  auto ok = f.activate("s1", {{"bed", "1"}, {"equipment_sn", "S1"}, {"confirm_shared", true}});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(f.reg->deviceEntry("s1")->mac, kMacA);
}

// p, q and fin sit in A区 (01) on beds 1 to 3, and fin is finalised at kT0 before any edit.
TEST(LedgerApi, EditFollowsTheSerialNumberState) {
  Fixture f;
  ScopedCapture logs;
  f.activate("p", {{"bed", "1"}, {"dept", "A区"}, {"equipment_sn", "SN-P"}});
  f.activate("q", {{"bed", "2"}, {"dept", "A区"}, {"equipment_sn", "SN-Q"}});
  f.activate("fin", {{"bed", "3"}, {"dept", "A区"}, {"equipment_sn", "SN-F"}});
  ASSERT_TRUE(f.api.publishDevice("fin", kT0));
  auto edit = [&](const std::string& devid, Json fields) {
    fields["devid"] = devid;
    return f.call(&LedgerApi::handleMappingUpdate, fields);
  };

  // Provisional: number and area code may change, under the same checks as enrolment.
  EXPECT_EQ(f.msg(edit("p", {{"bed", "1"}, {"dept", "A区"}, {"equipment_sn", "SN-Q"}})),
            "设备医保SN SN-Q 已被设备 q 占用,不能重复");
  EXPECT_EQ(f.msg(edit("p", {{"bed", "1"}, {"dept", "A区"}, {"equipment_sn", "S P"}})),
            "设备医保SN 只能是字母/数字/符号且不能含空格,最多 100 位");
  EXPECT_EQ(f.msg(edit("p", {{"bed", "02"}, {"dept", "A区"}})),
            "区域「A区」(01) 床号 02 已被设备 q 占用,同一区域内床号不能重复");
  EXPECT_EQ(f.msg(edit("p", {{"bed", "x"}, {"dept", "A区"}})), "床号只能是 1~4 位数字");
  // Moving p to B区, a new area, gives it the next free code 02. The trimmed number and the note
  // are stored, and p stays a draft.
  EXPECT_EQ(edit("p", {{"bed", "1"}, {"dept", "B区"}, {"equipment_sn", " SN-P2 "}, {"note", "n"}}),
            (Json{{"ok", true}}));
  DevMeta p = f.onDisk()["p"];
  EXPECT_EQ(p.equipmentSn, "SN-P2");
  EXPECT_EQ(p.deptCode, "02");
  EXPECT_EQ(p.note, "n");
  EXPECT_TRUE(p.snDraft);
  EXPECT_EQ(logs.cap->count("台账已编辑:devid=p(操作 IP 10.9.8.7)"), 1);
  // A sent empty number never clears one.
  EXPECT_TRUE(edit("p", {{"bed", "1"}, {"dept", "B区"}, {"equipment_sn", ""}})["ok"]);
  EXPECT_EQ(f.onDisk()["p"].equipmentSn, "SN-P2");

  // Finalised: number and code stay, the area name is stored, the bed is checked against the
  // unchanged code.
  EXPECT_EQ(f.msg(edit("fin", {{"bed", "2"}, {"dept", "A区"}, {"dept_code", "09"}})),
            "区域「A区」(01) 床号 2 已被设备 q 占用,同一区域内床号不能重复");
  // For finalised fin, the sent dept_code 09 and number SN-NEW are ignored without a refusal. Only
  // the name and bed change, and snPubAt keeps kT0.
  EXPECT_TRUE(edit(
      "fin",
      {{"bed", "4"}, {"dept", "A区新名"}, {"dept_code", "09"}, {"equipment_sn", "SN-NEW"}})["ok"]);
  DevMeta fin = f.onDisk()["fin"];
  EXPECT_EQ(fin.equipmentSn, "SN-F");
  EXPECT_EQ(fin.deptCode, "01");
  EXPECT_EQ(fin.dept, "A区新名");
  EXPECT_EQ(fin.bed, "4");
  EXPECT_FALSE(fin.snDraft);
  EXPECT_EQ(fin.snPubAt, kT0);

  EXPECT_EQ(f.msg(edit("ghost", {{"bed", "1"}})), "该设备不在台账中");
  EXPECT_EQ(f.msg(edit(" ", {{"bed", "1"}})), "缺 devid");
}

TEST(LedgerApi, CollectorIdentity) {
  Fixture f;
  ScopedCapture logs;
  f.activate("c", {{"bed", "1"}, {"equipment_sn", "S"}, {"dev_type", "旧"}, {"dev_model", "M0"}});
  // devid and dev_type are trimmed. The empty dev_model leaves M0 in place, and the reply echoes
  // the stored values, while the log line shows the model as sent, which is empty.
  auto r = f.call(&LedgerApi::handleMappingCollector,
                  {{"devid", " c "}, {"dev_type", " 费森尤斯 "}, {"dev_model", ""}});
  EXPECT_EQ(r, (Json{{"ok", true}, {"dev_type", "费森尤斯"}, {"dev_model", "M0"}}));
  EXPECT_EQ(f.onDisk()["c"].devType, "费森尤斯");
  EXPECT_EQ(logs.cap->count(
                "台账设备类型/型号已按配采集同步:devid=c type=费森尤斯 model=(操作 IP 10.9.8.7)"),
            1);
  EXPECT_EQ(f.msg(f.call(&LedgerApi::handleMappingCollector, {{"devid", "c"}})), "缺设备类型/型号");
  EXPECT_EQ(f.msg(f.call(&LedgerApi::handleMappingCollector, {{"dev_type", "x"}})), "缺 devid");
  EXPECT_EQ(f.msg(f.call(&LedgerApi::handleMappingCollector, {{"devid", "z"}, {"dev_type", "x"}})),
            "该设备不在台账中");
}

// Twenty rounds raise the chance of a real overlap. Both threads spin on go so they start
// together, and both want bed 9 in A区. Exactly one may succeed: the loser's message names a
// device, and only one row is saved.
TEST(LedgerApi, TwoOperatorsEnrollingIntoOneBedOneWins) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    std::atomic<bool> go{false};
    Json answers[2];
    std::thread t[2];
    for (int i = 0; i < 2; ++i) {
      t[i] = std::thread([&, i] {
        while (!go.load()) std::this_thread::yield();
        answers[i] =
            f.activate("dev" + std::to_string(i),
                       {{"bed", "9"}, {"dept", "A区"}, {"equipment_sn", "SN" + std::to_string(i)}});
      });
    }
    go = true;
    for (auto& th : t) th.join();
    const int wins = answers[0]["ok"].get<bool>() + answers[1]["ok"].get<bool>();
    ASSERT_EQ(wins, 1) << answers[0] << answers[1];
    const Json& loser = answers[0]["ok"] ? answers[1] : answers[0];
    EXPECT_THAT(loser["msg"].get<std::string>(), ::testing::HasSubstr("床号 9 已被设备 dev"));
    EXPECT_EQ(f.onDisk().size(), 1u);
  }
}

// r1 is seen and enrolled. w1 is seen at kT0, and w0 five seconds later, via ota with no MAC. Only
// w1 has a box ledger in boxes.
TEST(LedgerApi, ListsCarryTheirMembers) {
  Fixture f;
  f.reg->noteSeen("r1", "ingest", "192.168.5.1", kMacA);
  f.activate("r1", {{"bed", "1"}, {"dept", "A区"}, {"equipment_sn", "S1"}});
  f.reg->noteSeen("w1", "ingest", "192.168.5.2", kMacB);
  f.clock.advance(std::chrono::seconds(5));
  f.reg->noteSeen("w0", "ota", "192.168.5.3", "");
  BoxLedger box;
  box.bed = "4";
  box.brand = "toray";
  box.devType = "东丽";
  f.boxes["w1"] = box;

  // The ledger list carries only enrolled rows. Last report, time-down and clock notes come from
  // the canned r1 answers, and ip comes from the registry.
  auto led = f.call(&LedgerApi::handleLedger, Json::object(), "GET");
  ASSERT_EQ(led["devices"].size(), 1u);
  const Json& d = led["devices"][0];
  EXPECT_EQ(d["devid"], "r1");
  EXPECT_EQ(d["meta"]["equipment_sn"], "S1");
  EXPECT_EQ(d["mac"], kMacA);
  EXPECT_EQ(d["activated_at"], kT0);
  EXPECT_EQ(d["activated"], true);
  EXPECT_EQ(d["last_report_at"], kT0 - 5);
  EXPECT_EQ(d["last_ts"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(d["time_down_at"], kT0 - 7);
  EXPECT_EQ(d["clock_suspect_at"], kT0 - 9);
  EXPECT_EQ(d["clock_skew_sec"], 120);
  EXPECT_EQ(d["ip"], "192.168.5.1");
  EXPECT_FALSE(d.contains("no_mac"));
  EXPECT_EQ(led["boot_at"], kT0 - 100);
  EXPECT_EQ(led["time_default"], "device");
  EXPECT_EQ(led["dept_options"], (Json{"A区"}));
  EXPECT_EQ(led["dept_codes"], (Json{{"A区", "01"}}));
  EXPECT_EQ(led["next_dept_code"], "02");

  auto pend = f.call(&LedgerApi::handlePending, Json::object(), "GET");
  ASSERT_EQ(pend["pending"].size(), 2u);
  EXPECT_EQ(pend["pending"][0]["devid"], "w1");  // first seen first
  EXPECT_EQ(pend["pending"][0]["box"]["bed"], "4");
  EXPECT_EQ(pend["pending"][0]["box"]["dev_type"], "东丽");
  EXPECT_EQ(pend["pending"][1]["devid"], "w0");
  EXPECT_FALSE(pend["pending"][1].contains("box"));  // unreadable box
  // w0's box read failed, and its empty MAC sets no_mac.
  EXPECT_EQ(pend["pending"][1]["no_mac"], true);
  EXPECT_FALSE(pend.contains("boot_at"));
  EXPECT_EQ(pend["medins_prefix"], "4401");
}

// p is a normal draft. e gets a blank number written straight into the ledger, bypassing the edit
// checks.
TEST(LedgerApi, FinalisingAndItsSaveFailure) {
  Fixture f;
  ScopedCapture logs;
  f.activate("p", {{"bed", "1"}, {"equipment_sn", "SN-P"}});
  f.activate("e", {{"bed", "2"}, {"equipment_sn", "SN-E"}});
  // A number emptied by hand cannot be finalised.
  DevMeta noSn = *f.ledger.get("e");
  noSn.equipmentSn = " ";
  ASSERT_TRUE(f.ledger.update("e", noSn));

  // The next write of the ledger file fails: a directory sits where its temporary file goes.
  ASSERT_EQ(::mkdir((f.path + ".tmp").c_str(), 0755), 0);
  // The publish is attempted at kT0 + 10, and its save fails.
  f.clock.advance(std::chrono::seconds(10));
  auto failed = f.call(&LedgerApi::handleDevicePublish, {{"devid", "p"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_THAT(f.msg(failed), ::testing::StartsWith("保存失败:"));
  EXPECT_TRUE(f.onDisk()["p"].snDraft);
  // A retry while the disk still fails is no success either, though memory says finalised.
  EXPECT_FALSE(f.ledger.get("p")->snDraft);
  EXPECT_THAT(f.msg(f.call(&LedgerApi::handleDevicePublish, {{"devid", "p"}})),
              ::testing::StartsWith("保存失败:"));
  // p stays in the unsaved set, so a publish of p keeps answering with the save failure while the
  // disk fails.
  EXPECT_EQ(f.api.unsavedForTest(), (std::set<std::string>{"p"}));

  ASSERT_EQ(::rmdir((f.path + ".tmp").c_str()), 0);
  f.clock.advance(std::chrono::seconds(10));
  // The clock is at kT0 + 20, yet sn_pub_at is kT0 + 10: the time set in memory by the failed
  // attempt is what gets saved. The unsaved set then empties.
  auto ok = f.call(&LedgerApi::handleDevicePublish, {{"devid", "p"}});
  EXPECT_EQ(ok, (Json{{"ok", true}, {"equipment_sn", "SN-P"}, {"sn_pub_at", kT0 + 10}}));
  DevMeta p = f.onDisk()["p"];
  EXPECT_FALSE(p.snDraft);
  EXPECT_EQ(p.snPubAt, kT0 + 10);
  EXPECT_TRUE(f.api.unsavedForTest().empty());
  EXPECT_EQ(logs.cap->count("设备医保SN 已定版:devid=p 医保SN=SN-P(此后不可再改;操作 IP 10.9.8.7)"),
            1);

  // Finalising again keeps the first time.
  f.clock.advance(std::chrono::seconds(10));
  // At kT0 + 30 the answer still reports kT0 + 10.
  EXPECT_EQ(f.call(&LedgerApi::handleDevicePublish, {{"devid", "p"}})["sn_pub_at"], kT0 + 10);
  EXPECT_EQ(f.msg(f.call(&LedgerApi::handleDevicePublish, {{"devid", "e"}})),
            "该设备还没有医保SN,先在「编辑」里把号补上");
  EXPECT_EQ(f.msg(f.call(&LedgerApi::handleDevicePublish, {{"devid", "x"}})),
            "该设备不在台账里(尚未激活或已解绑)");
  EXPECT_EQ(f.msg(f.call(&LedgerApi::handleDevicePublish, {{"devid", ""}})), "缺 devid");
}

// One enrolled device and seven unknown ones. ok is false because some were skipped, and at is the
// clock's kT0. msg lists the first five reasons joined by ';', then a count of the remaining two.
// J8, where every device publishes, is ok.
TEST(LedgerApi, CloudBatchFinalisation) {
  Fixture f;
  ScopedCapture logs;
  f.activate("ok1", {{"bed", "1"}, {"equipment_sn", "S1"}});
  SnPubJob job{"J7", {"ok1", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}};
  SnPubResult r = f.api.snPublishExec(job);
  EXPECT_EQ(r.id, "J7");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.published, 1);
  EXPECT_EQ(r.skipped, 7);
  EXPECT_EQ(r.at, kT0);
  const std::string why = "该设备不在台账里(尚未激活或已解绑)";
  EXPECT_EQ(r.msg, "m1:" + why + ";m2:" + why + ";m3:" + why + ";m4:" + why + ";m5:" + why +
                       ";另 2 台原因略");
  EXPECT_EQ(logs.cap->count("云端批量定版:devid=ok1 医保SN=S1 已定版(任务 J7)"), 1);
  EXPECT_EQ(logs.cap->count("云端批量定版任务 J7:共 8 台,1 台已定版,7 台跳过(m1:"), 1);
  EXPECT_TRUE(f.api.snPublishExec({"J8", {"ok1"}}).ok);
  EXPECT_EQ(logs.cap->count("云端批量定版任务 J8:共 1 台,1 台已定版,0 台跳过"), 1);
}

TEST(LedgerApi, CloudDeviceMetadata) {
  Fixture f;
  std::vector<std::pair<int64_t, int64_t>> revs;
  LedgerApi::Sources s = f.sources();
  // Records each rev and time this second LedgerApi passes on. It shares the ledger and registry
  // with the fixture's api, which enrols a and b.
  s.setDevMetaRev = [&](int64_t rev, int64_t when) {
    revs.emplace_back(rev, when);
    return ok();
  };
  LedgerApi api(f.ledger, *f.reg, s, f.clock);
  f.activate("a", {{"bed", "1"}, {"equipment_sn", "S1"}});
  f.activate("b", {{"bed", "2"}, {"equipment_sn", "S2"}});

  DevMetaMsg msg{3, {{" a ", " C-1 "}, {"b", ""}, {"ghost", "C-9"}, {"  ", "C-0"}}};
  // Device ids are trimmed, and ghost and the blank id are skipped. a takes C-1 and becomes
  // managed, while b's empty number leaves it unmanaged. Rev 3 and the apply time are passed to
  // setDevMetaRev.
  EXPECT_EQ(api.applyDevMeta(msg, kT0), (std::pair{1, 1}));
  DevMetaTable disk = f.onDisk();
  EXPECT_EQ(disk["a"].equipmentSn, "C-1");
  EXPECT_TRUE(disk["a"].equipmentSnManaged);
  EXPECT_TRUE(disk["a"].snDraft);  // state kept for a later release
  EXPECT_FALSE(disk["b"].equipmentSnManaged);
  EXPECT_EQ(revs, (std::vector<std::pair<int64_t, int64_t>>{{3, kT0}}));

  // The same again changes nothing; a release returns the row to its provisional state.
  EXPECT_EQ(api.applyDevMeta(msg, kT0 + 1), (std::pair{0, 1}));
  // An empty number releases a. It is no longer managed but keeps C-1 and its draft state.
  EXPECT_EQ(api.applyDevMeta({4, {{"a", ""}}}, kT0 + 2), (std::pair{1, 0}));
  disk = f.onDisk();
  EXPECT_FALSE(disk["a"].equipmentSnManaged);
  EXPECT_EQ(disk["a"].equipmentSn, "C-1");
  EXPECT_TRUE(disk["a"].snDraft);

  // Managed rows: neither number nor area code can be edited.
  api.applyDevMeta({5, {{"b", "C-2"}}}, kT0 + 3);
  // On managed b the edit still answers ok. But the number stays C-2 and the code stays 00,
  // although a new area and code 44 were sent.
  Json upd{
      {"devid", "b"}, {"bed", "2"}, {"dept", "X区"}, {"dept_code", "44"}, {"equipment_sn", "Z"}};
  EXPECT_TRUE(f.call(&LedgerApi::handleMappingUpdate, upd)["ok"]);
  EXPECT_EQ(f.onDisk()["b"].equipmentSn, "C-2");
  EXPECT_EQ(f.onDisk()["b"].deptCode, "00");
}

}  // namespace
}  // namespace nerin::ledger
