/*
 * Tests the helpers that give each ledger row a two-digit area code and find bed and serial-number
 * clashes, plus the cleaning of a box's reported ledger. A row's code is its trimmed deptCode when
 * that has two digits. Otherwise it is the two digits after the institution prefix in an old
 * numeric serial, and failing both it is 00. deptCodeMap, nextDeptCode and resolveDeptCode build
 * on that. bedConflict and snConflict take an enrolled predicate to tell live rows from orphans.
 */
#include "ledger/dept_codes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/box_ledger.h"

namespace nerin::ledger {
namespace {

using ::testing::ElementsAre;

// Only the four fields these helpers read are set; everything else keeps its default.
DevMeta row(std::string dept, std::string code, std::string bed, std::string sn = "") {
  DevMeta m;
  m.dept = std::move(dept);
  m.deptCode = std::move(code);
  m.bed = std::move(bed);
  m.equipmentSn = std::move(sn);
  return m;
}

// medinsPrefix trims and strips leading H letters in either case or width, but keeps a trailing H.
// With prefix 4401 the trimmed serial must be exactly 10 digits. So 440103000 and 44010300012 give
// no code, while 4401030001 gives 03.
TEST(DeptCodes, PrefixAndCodeInsideOldSerialNumbers) {
  EXPECT_EQ(medinsPrefix("  HhＨ4401  "), "4401");
  EXPECT_EQ(medinsPrefix("4401H"), "4401H");
  struct Case {
    std::string sn, prefix, want;
  } cases[] = {
      {"4401030001", "4401", "03"}, {" 4401030001 ", "4401", "03"}, {"440103000", "4401", ""},
      {"44010300012", "4401", ""},  {"4401a30001", "4401", ""},     {"5501030001", "4401", ""},
      {"4401030001", "", ""},       {"4401", "4401", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deptCodeOfSN(c.sn, c.prefix), c.want) << c.sn;

  // The code "7" is one digit, so 4401120001 supplies 12. X1 matches no prefix and falls back to
  // 00.
  EXPECT_EQ(effDeptCode(row("A", " 07 ", ""), "4401"), "07");
  EXPECT_EQ(effDeptCode(row("A", "7", "", "4401120001"), "4401"), "12");
  EXPECT_EQ(effDeptCode(row("A", "", "", "X1"), "4401"), "00");
}

// c's code 00 and d's empty area keep both out of the map. b gets 05 from its serial, and its name
// is trimmed. nextDeptCode picks the lowest free code: 02 here, 01 for an empty map, and none once
// 01 to 99 are all taken.
TEST(DeptCodes, MapNextAndResolve) {
  DevMetaTable t{{"a", row("A区", "01", "1")},
                 {"b", row(" B区 ", "", "1", "4401050001")},
                 {"c", row("C区", "00", "1")},
                 {"d", row("", "09", "1")}};
  DeptCodeMap m = deptCodeMap(t, "4401");
  EXPECT_EQ(m, (DeptCodeMap{{"A区", "01"}, {"B区", "05"}}));
  EXPECT_EQ(nextDeptCode(m), "02");
  EXPECT_EQ(nextDeptCode({}), "01");
  DeptCodeMap full;
  for (int i = 1; i <= 99; ++i) full[std::to_string(i)] = fmt::format("{:02d}", i);
  EXPECT_EQ(nextDeptCode(full), "");

  // An area already mapped keeps its code and refuses another. A new area asking for nothing or 00
  // gets the next free code, 02. A free explicit code is taken as is. An empty area gets 00 and
  // refuses any other code.
  struct Case {
    std::string dept, code, want;  // want: a code, or the refusal
  } cases[] = {
      {"A区", "", "01"},
      {" A区 ", "01", "01"},
      {"A区", "05", "区域「A区」已固定为区域号 01,不能改成 05(同一个区域只能一个号)"},
      {"新区", "", "02"},
      {"新区", "00", "02"},
      {"新区", "07", "07"},
      {"新区", "05", "区域号 05 已被区域「B区」占用,两个区域不能同号"},
      {"", "", "00"},
      {"", "00", "00"},
      {"", "03", "没填区域时区域号固定为 00;要用 03 请先填写区域名"},
      {"A区", "1", "区域号只能是 2 位数字(如 01);没填区域时固定 00"},
      {"A区", "0a", "区域号只能是 2 位数字(如 01);没填区域时固定 00"},
  };
  for (const auto& c : cases) {
    auto r = resolveDeptCode(c.dept, c.code, m);
    EXPECT_EQ(r ? *r : r.error().message, c.want) << c.dept << "/" << c.code;
  }
  auto none = resolveDeptCode("再一个区", "", full);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "区域号已用满(01~99),没法给新区域「再一个区」分配");

  EXPECT_EQ(deptLabel(" A区 ", "01"), "区域「A区」(01)");
  EXPECT_EQ(deptLabel("  ", "00"), "未填区域(00)");
}

// Beds compare as numbers, so 7, 07 and +7 match, and 七 matches nothing. Rows with code 00 are
// told apart by area name, and a matching name clashes even under another code. The asking
// device's own row is skipped, as is an unenrolled row carrying the candidate's trimmed serial.
TEST(DeptCodes, BedConflicts) {
  DevMetaTable t{
      {"plain7", row("", "", "07")},              // no area, no code
      {"jia7", row("甲", "", "7")},               // code 00 with a name
      {"area3", row("", "", "3", "4401030001")},  // area 03 from its old number
      {"orphan", row("", "", "9", "SN-OLD")},     // unenrolled, carries SN-OLD
      {"named", row("乙", "04", "5")},
  };
  auto enrolled = [](const std::string& id) { return id != "orphan"; };
  struct Case {
    const char* what;
    std::string code, dept, bed, devid, sn, want;
  } cases[] = {
      {"7 and 07 collide without area", "00", "", "7", "new", "", "plain7"},
      {"area name tells 00 rows apart", "00", "乙", "7", "new", "", ""},
      {"same name, same bed", "00", "甲", "07", "new", "", "jia7"},
      {"own row skipped", "00", "", "7", "plain7", "", ""},
      {"code from old number", "03", "", "3", "new", "", "area3"},
      {"other area, same bed", "02", "", "3", "new", "", ""},
      {"orphan of itself skipped", "00", "", "9", "new", " SN-OLD ", ""},
      {"orphan of another conflicts", "00", "", "9", "new", "SN-X", "orphan"},
      {"name match despite other code", "06", "乙", "5", "new", "", "named"},
      {"bed that is no number", "00", "", "七", "new", "", ""},
      {"signed number parses", "00", "", "+7", "new", "", "plain7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bedConflict(t, enrolled, "4401", c.code, c.dept, c.bed, c.devid, c.sn), c.want)
        << c.what;
  }
}

// snConflict trims both sides and ignores the asking device, rows that are not enrolled, and a
// blank number.
TEST(DeptCodes, SerialNumberConflictsOnlyWithEnrolledRows) {
  DevMetaTable t{{"a", row("", "", "1", "SN1")}, {"b", row("", "", "2", " SN2 ")}};
  auto onlyA = [](const std::string& id) { return id == "a"; };
  EXPECT_EQ(snConflict(t, onlyA, " SN1 ", "x"), "a");
  EXPECT_EQ(snConflict(t, onlyA, "SN1", "a"), "");
  EXPECT_EQ(snConflict(t, onlyA, "SN2", "x"), "");  // b has no enrolment record
  EXPECT_EQ(snConflict(t, onlyA, "  ", "x"), "");
}

TEST(BoxLedger, FromConfigCleansEveryField) {
  auto cfg = nlohmann::json::parse(R"({
    "bed": " 12 ", "dept": " 一区 ", "treat_modes": " HDF, HD ,bogus,HD,腹水回收",
    "equipment_sn": " SN 1 ", "brand": "gambro", "model": " AK96 ", "src": " serial ",
    "machine_no": ")" + std::string(70, 'x') +
                                   R"("})");
  BoxLedger b = boxLedgerFromConfig(cfg);
  EXPECT_EQ(b.bed, "12");
  EXPECT_EQ(b.dept, "一区");
  EXPECT_THAT(b.treatModes, ElementsAre("HD", "HDF", "腹水回收"));
  // Trimming leaves SN 1, whose inner blank fails validEquipmentSn, so the number is dropped.
  EXPECT_EQ(b.equipmentSn, "");  // a blank inside is not a serial number
  EXPECT_EQ(b.devType, "金宝(Gambro)");
  EXPECT_EQ(b.model, "AK96");
  EXPECT_EQ(b.src, "serial");
  EXPECT_EQ(b.machineNo, std::string(64, 'x'));

  // Characters, not bytes, are counted; members of other types read as empty.
  auto cn =
      nlohmann::json{{"bed", 7}, {"equipment_sn", std::string(100, 'Z')}, {"brand", "Unknown"}};
  std::string longCn;
  for (int i = 0; i < 70; ++i) longCn += "号";
  cn["machine_no"] = longCn;
  BoxLedger c = boxLedgerFromConfig(cn);
  // Seventy three-byte characters are cut to 64 characters, which is 192 bytes. The numeric bed
  // reads as empty, a 100-character number is kept, and an unknown brand gives no device type.
  EXPECT_EQ(c.machineNo, longCn.substr(0, 64 * 3));
  EXPECT_EQ(c.bed, "");
  EXPECT_EQ(c.equipmentSn, std::string(100, 'Z'));
  EXPECT_EQ(c.devType, "");
  EXPECT_TRUE(normTreatModes({}).empty());

  // An empty config still writes every key, in this fixed order, with treat_modes as an array.
  json::Writer w;
  writeBoxLedger(w, boxLedgerFromConfig(nlohmann::json::object()));
  EXPECT_EQ(w.str(),
            R"({"bed":"","machine_no":"","dept":"","treat_modes":[],"equipment_sn":"","brand":"",)"
            R"("model":"","src":"","dev_type":""})");
}

// Accepted numbers are 1 to 100 visible ASCII characters. Blank, tab, DEL and non-ASCII characters
// are refused.
TEST(BoxLedger, SerialNumberPattern) {
  struct Case {
    std::string sn;
    bool ok;
  } cases[] = {{"A-1_/#~", true},
               {std::string(100, '9'), true},
               {std::string(101, '9'), false},
               {"", false},
               {"A 1", false},
               {"号1", false},
               {"A\t1", false},
               {"A\x7f", false}};
  for (const auto& c : cases) EXPECT_EQ(validEquipmentSn(c.sn), c.ok) << c.sn;
}

}  // namespace
}  // namespace nerin::ledger
