/*
 * Checks xlsxParse on workbooks built in memory by the zip fixture. Each test assembles archive
 * entries with makeZip or oneSheet, parses them, and compares either the rows of raw cell strings
 * or the refusal text. rowsOf expects success with exactly one sheet, and errorOf expects a
 * refusal. Either helper reports a wrong outcome as a test failure and hands back an empty value,
 * so the test's remaining checks still run. The cases cover string sources, cell placement, the
 * read window, sheet lookup through workbook relationships, the ReadLimits budgets and caps, and
 * damaged or hostile archives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "xlsx/xlsx.h"
#include "zip_fixture.h"

namespace nerin::xlsx {
namespace {

using testing::Entry;
using testing::makeZip;
using testing::oneSheet;
using testing::relsXml;
using testing::sheetXml;
using testing::workbookXml;

// The refusal text expected for every input that is not a readable workbook archive; several tests
// compare against it exactly.
const char kNotXlsx[] = "这不是 .xlsx 文件(老的 .xls 二进制格式请先用 Excel/WPS 另存为 .xlsx)";

// On a refusal it records the message as a failure and returns an empty Table, so the caller's
// comparisons fail instead of dereferencing an error. It also flags any sheet count other than one
// and returns the first sheet's rows when there is one.
Table rowsOf(const std::string& book, const ReadLimits& limits = {}) {
  auto sheets = xlsxParse(book, limits);
  if (!sheets) {
    ADD_FAILURE() << sheets.error().message;
    return {};
  }
  EXPECT_EQ(sheets->size(), 1u);
  return sheets->empty() ? Table{} : sheets->front().rows;
}

// When parsing unexpectedly succeeds, it records the failure and returns an empty string, so the
// caller's text comparison fails as well.
std::string errorOf(const std::string& book, const ReadLimits& limits = {}) {
  auto sheets = xlsxParse(book, limits);
  EXPECT_FALSE(sheets) << "expected a refusal";
  return sheets ? std::string() : sheets.error().message;
}

// The text is placed into the XML without escaping, so callers pass only text that contains no
// markup characters.
std::string inl(const std::string& ref, const std::string& text) {
  return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, text);
}

// The same sheet saved with a shared-string table (rich text, phonetic guide) and with inline
// strings (one of them rich text) reads the same.
TEST(XlsxParse, SharedAndInlineStringsGiveTheSameTable) {
  // Entry 1 is split into two runs, the second one bold with a preserved trailing space, plus a
  // phonetic run. The expected "MAC地址 " shows that the runs are joined, the phonetic text is
  // dropped and the trailing space is kept.
  std::string shared =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"3\">"
      "<si><t>床位号</t></si>"
      "<si><r><t>MAC</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">地址 </t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>ディ</t></rPh></si>"
      "<si><t>1床</t></si></sst>";
  // B1's index " 1 " carries surrounding spaces and still resolves to entry 1. B2 has no type and
  // its number comes back as the raw text "42".
  std::string viaShared = oneSheet(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v> 1 </v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\"><v>42</v></c></row>",
      shared);
  std::string viaInline = oneSheet(
      "<row r=\"1\">" + inl("A1", "床位号") +
      "<c r=\"B1\" t=\"inlineStr\"><is><r><t>MAC</t></r><r><t xml:space=\"preserve\">地址 </t></r></is></c></row>"
      "<row r=\"2\">" + inl("A2", "1床") + "<c r=\"B2\"><v>42</v></c></row>");
  Table want = {{"床位号", "MAC地址 "}, {"1床", "42"}};
  EXPECT_EQ(rowsOf(viaShared), want);
  EXPECT_EQ(rowsOf(viaInline), want);
}

TEST(XlsxParse, CellPositions) {
  // Cells without r follow the previous one; AA7 is column 27 of row 7 (whatever the row said);
  // a row without r follows the previous row; gaps are empty strings; empty rows stay.
  Table got = rowsOf(oneSheet(
      "<row r=\"2\"><c><v>a</v></c><c><v>b</v></c><c r=\"E2\"><v>e</v></c><c><v>f</v></c></row>"
      "<row><c r=\"aa7\"><v>x</v></c></row>"
      "<row><c><v>after</v></c></row>"
      "<row r=\"bogus\"><c r=\"$B$1\"><v>dollar</v></c></row>"));
  // The first row says r="2", so index 0 is an empty row. The lowercase "aa7" reference puts x at
  // index 6, the row after it becomes row 8 (index 7), and the "bogus" row follows as index 8,
  // which gives nine rows.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_TRUE(got[0].empty());
  // a and b have no reference and take A and B; E2 jumps to index 4, leaving two empty strings; f
  // follows at F.
  EXPECT_EQ(got[1], (Row{"a", "b", "", "", "e", "f"}));
  EXPECT_EQ(got[6].size(), 27u);
  EXPECT_EQ(got[6][26], "x");
  EXPECT_EQ(got[7], (Row{"after"}));
  EXPECT_EQ(got[8], (Row{"dollar"}));  // no usable reference: first column of the next row
}

TEST(XlsxParse, OnlyTheWindowIsRead) {
  // The window is 64 columns (BL is column 64) by 5000 rows. BM1, row 5001 and the oversized row
  // and column references all fall outside it and are dropped rather than refused.
  Table got = rowsOf(oneSheet(
      "<row r=\"1\"><c r=\"BL1\"><v>col64</v></c><c r=\"BM1\"><v>col65</v></c></row>"
      "<row r=\"5000\"><c r=\"A5000\"><v>row5000</v></c></row>"
      "<row r=\"5001\"><c r=\"A5001\"><v>row5001</v></c></row>"
      "<row r=\"99999999999999999999999\"><c r=\"ZZZZZZZZZZZZZZZZ1\"><v>far</v></c></row>"));
  // Rows 2 to 4999 have no cells and stay as empty rows, which is why exactly 5000 rows come back.
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got[0].size(), 64u);
  EXPECT_EQ(got[0][63], "col64");
  EXPECT_EQ(got[4999], (Row{"row5000"}));
}

TEST(XlsxParse, ValuesStayRawAndBadSharedIndexesAreEmpty) {
  std::string shared = "<sst><si><t>only</t></si></sst>";
  Table got = rowsOf(oneSheet(
      "<row r=\"1\"><c r=\"A1\"><v>3.5</v></c><c r=\"B1\" t=\"b\"><v>1</v></c>"
      "<c r=\"C1\"><f>SUM(A1)</f><v>3.5</v></c><c r=\"D1\" t=\"s\"><v>7</v></c>"
      "<c r=\"E1\" t=\"s\"><v>x</v></c><c r=\"F1\" t=\"s\"><v>0</v></c></row>",
      shared));
  // Nothing is converted: the number stays "3.5", the boolean stays "1", and the formula cell
  // gives its cached value. Shared index 7 is out of range and "x" is not a number, so both read
  // as ""; index 0 gives "only".
  EXPECT_EQ(got, (Table{{"3.5", "1", "3.5", "", "", "only"}}));
}

TEST(XlsxParse, SheetsFollowTheWorkbookAndTheirTargets) {
  // Sheets come back in workbook order. rId9 has no relationship and rId3 targets a missing part,
  // so both are skipped. An absolute target and a relative one both resolve, entry names with a
  // leading slash are still found, and an empty sheet is kept with no rows.
  std::string book = makeZip({
      {"/xl/workbook.xml", workbookXml({{"第一", "rId1"}, {"missing", "rId9"}, {"Gone", "rId3"}, {"第二", "rId2"}})},
      {"xl/_rels/workbook.xml.rels",
       relsXml({{"rId1", "/xl/worksheets/a.xml"}, {"rId2", "worksheets/b.xml"}, {"rId3", "worksheets/none.xml"}})},
      {"xl/worksheets/a.xml", sheetXml("<row r=\"1\"><c r=\"A1\"><v>a</v></c></row>")},
      {"/xl/worksheets/b.xml", sheetXml("")},
  });
  auto sheets = xlsxParse(book);
  ASSERT_TRUE(sheets) << sheets.error().message;
  EXPECT_EQ(*sheets, (std::vector<Sheet>{{"第一", {{"a"}}}, {"第二", {}}}));
}

TEST(XlsxParse, SheetAndCellBudgets) {
  std::vector<std::pair<std::string, std::string>> names, rels;
  std::vector<Entry> entries;
  for (int i = 1; i <= 22; ++i) {
    names.emplace_back(fmt::format("S{}", i), fmt::format("rId{}", i));
    rels.emplace_back(fmt::format("rId{}", i), fmt::format("worksheets/s{}.xml", i));
    entries.push_back({fmt::format("xl/worksheets/s{}.xml", i),
                       sheetXml("<row><c><v>1</v></c><c><v>2</v></c><c><v>3</v></c></row>")});
  }
  entries.push_back({"xl/workbook.xml", workbookXml(names)});
  entries.push_back({"xl/_rels/workbook.xml.rels", relsXml(rels)});
  std::string book = makeZip(entries);

  // With default limits only the first 20 of the 22 sheets are returned.
  auto all = xlsxParse(book);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 20u);
  EXPECT_EQ(all->back().name, "S20");

  ReadLimits limits;
  limits.maxCells = 7;  // two whole sheets, one cell of the third, then nothing
  auto some = xlsxParse(book, limits);
  ASSERT_TRUE(some);
  // After the budget runs out on the third sheet, later sheets are left out entirely instead of
  // being returned empty.
  ASSERT_EQ(some->size(), 3u);
  EXPECT_EQ((*some)[1].rows, (Table{{"1", "2", "3"}}));
  EXPECT_EQ((*some)[2].rows, (Table{{"1"}}));
}

TEST(XlsxParse, WhatIsNotAWorkbook) {
  // An 8-byte header padded with zeros to 4096 bytes must get the same refusal as the other
  // non-workbooks below.
  std::string xls("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  xls.resize(4096, '\0');
  EXPECT_EQ(errorOf(xls), kNotXlsx);
  EXPECT_EQ(errorOf("PK\x03\x04 not really"), kNotXlsx);
  EXPECT_EQ(errorOf(""), kNotXlsx);
  // A valid archive without a workbook part is also refused with this text.
  EXPECT_EQ(errorOf(makeZip({{"word/document.xml", "<w/>"}})), kNotXlsx);
  // A workbook part whose sheet has no relationship yields a separate message: the archive is a
  // workbook but no sheet can be read.
  EXPECT_EQ(errorOf(makeZip({{"xl/workbook.xml", workbookXml({{"S", "rId1"}})}})), "这份 Excel 里没有可读的工作表");
}

TEST(XlsxParse, BrokenPartsSayWhich) {
  std::string wb = workbookXml({{"台账", "rId1"}});
  std::string rels = relsXml({{"rId1", "worksheets/sheet1.xml"}});
  std::string good = sheetXml("");
  struct Case {
    std::vector<Entry> entries;
    std::string prefix;
  };
  // The cases are ordered by the part that breaks: workbook, its relationships, shared strings,
  // then a worksheet whose message quotes the sheet name. Each earlier part is valid, so the
  // failure lands on the intended one.
  const Case cases[] = {
      {{{"xl/workbook.xml", "<workbook><sheets>"}}, "workbook 读失败: XML 格式错误"},
      {{{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", "<Relationships><"}}, "workbook 关系表读失败: "},
      {{{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/worksheets/sheet1.xml", good},
        {"xl/sharedStrings.xml", "<sst><si></sst>"}},
       "共享字符串表读失败: "},
      {{{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row></sheetData>"}},
       "工作表 \"台账\" 读失败: XML 格式错误"},
  };
  for (const Case& c : cases) {
    std::string err = errorOf(makeZip(c.entries));
    // rfind with start position 0 returns 0 only when err begins with the prefix, so this is a
    // starts-with check.
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
  }
}

// Hostile workbooks: every cap refuses with its own text, quickly, without inflating the rest.
TEST(XlsxParse, CapsRefuseHostileWorkbooks) {
  // These caps are small enough for each case below to cross exactly one of them. The 8MB upload
  // cap in the first case is not one of these fields.
  ReadLimits small;
  small.maxEntryBytes = 1 << 20;
  small.maxTotalBytes = 3 << 20;
  small.maxSharedStrings = 100;
  small.maxCellChars = 10;
  small.maxTextBytes = 1000;

  std::string padding(900 * 1024, ' ');  // under one entry's cap, deflates to almost nothing
  std::vector<std::pair<std::string, std::string>> names, rels;
  std::vector<Entry> many;
  // Four sheets of about 900 KiB each stay under the 1 MB per-entry cap. Three of them total about
  // 2.7 MB and the fourth brings the total near 3.6 MB, so the total cap refuses at S4.
  for (int i = 1; i <= 4; ++i) {
    names.emplace_back(fmt::format("S{}", i), fmt::format("rId{}", i));
    rels.emplace_back(fmt::format("rId{}", i), fmt::format("worksheets/s{}.xml", i));
    many.push_back({fmt::format("xl/worksheets/s{}.xml", i), sheetXml(padding)});
  }
  many.push_back({"xl/workbook.xml", workbookXml(names)});
  many.push_back({"xl/_rels/workbook.xml.rels", relsXml(rels)});

  std::string sst = "<sst>";
  // 101 entries, one over the cap of 100.
  for (int i = 0; i < 101; ++i) sst += "<si><t>s</t></si>";
  sst += "</sst>";
  std::string bigText;
  // {:010} pads each value to 10 digits, so 101 cells give 1010 bytes of text, just over the
  // 1000-byte cap.
  for (int i = 0; i < 101; ++i) bigText += fmt::format("<row><c><v>{:010}</v></c></row>", i);

  struct Case {
    const char* what;
    std::string book;
    std::string want;  // the refusal contains this
  };
  const Case cases[] = {
      {"upload", std::string((8 << 20) + 1, 'x'), "文件超过 8MB 上限"},
      {"entry", oneSheet(std::string(2 << 20, ' ')), "工作表 \"S\" 读失败: xl/worksheets/sheet1.xml 解压后超过 1MB 上限"},
      {"total", makeZip(many), "工作表 \"S4\" 读失败: 表格解压后总量超过 3MB 上限"},
      {"shared strings", oneSheet("", sst), "共享字符串表读失败: 共享字符串超过 100 条上限"},
      {"shared string text", oneSheet("", "<sst><si><t>12345</t><t>678901</t></si></sst>"),
       "共享字符串表读失败: 单元格文字超过 10 个字符上限"},
      {"cell text", oneSheet("<row><c t=\"inlineStr\"><is><t>一二三四五六七八九十零</t></is></c></row>"),
       "单元格文字超过 10 个字符上限"},
      {"table text", oneSheet(bigText), "表格文字总量超过 1000 字节 上限"},
  };
  for (const Case& c : cases) {
    std::string err = errorOf(c.book, small);
    // A containment check, because some refusals put a prefix naming the sheet in front of the cap
    // text.
    EXPECT_NE(err.find(c.want), std::string::npos) << c.what << ": " << err;
  }
  // Ten characters are still fine, counted as characters, not bytes.
  EXPECT_EQ(rowsOf(oneSheet("<row><c t=\"inlineStr\"><is><t>一二三四五六七八九十</t></is></c></row>"), small),
            (Table{{"一二三四五六七八九十"}}));
}

TEST(XlsxParse, DefaultEntryCapStopsAZipBomb) {
  // 65 MiB of blanks inside one worksheet: about 64 KiB on the wire.
  std::string bomb = oneSheet(std::string(65u << 20, ' '));
  // This guarantees the input is small compressed, so the refusal comes from the default 64MB
  // per-entry cap on decompressed size and not from the upload size.
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_NE(errorOf(bomb).find("解压后超过 64MB 上限"), std::string::npos);
}

TEST(XlsxParse, DocumentTypeDeclarationsAreRefused) {
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>"
      "<worksheet><sheetData><row><c><v>&lol2;</v></c></row></sheetData></worksheet>";
  std::string book = makeZip({{"xl/workbook.xml", workbookXml({{"S", "rId1"}})},
                              {"xl/_rels/workbook.xml.rels", relsXml({{"rId1", "worksheets/sheet1.xml"}})},
                              {"xl/worksheets/sheet1.xml", laughs}});
  // The whole sheet is refused with a message naming it.
  EXPECT_EQ(errorOf(book), "工作表 \"S\" 读失败: 不支持带 DTD 的 XML");
}

TEST(XlsxParse, DamagedDeflateDataIsAnError) {
  std::string sheet = sheetXml("<row><c><v>" + std::string(50000, 'x') + "</v></c></row>");
  std::string book = oneSheet(sheet);
  // Damage the middle of the archive, where the worksheet's compressed data lies.
  size_t at = book.find("xl/worksheets/sheet1.xml") + 40;
  for (size_t i = at; i < at + 16 && i < book.size(); ++i) book[i] = static_cast<char>(book[i] ^ 0x5a);
  auto sheets = xlsxParse(book);
  // Only failure is checked, not its text.
  EXPECT_FALSE(sheets);
}

}  // namespace
}  // namespace nerin::xlsx
