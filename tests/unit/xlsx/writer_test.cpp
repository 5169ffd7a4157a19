/*
 * Checks the workbook writer in three layers. columnLetters and xmlEscape are tested on fixed
 * cases first. The archive from writeXlsx is then opened with the fixture's independent libzip
 * readers to check part order, compression, XML declaration and exact markup. A final round trip
 * through xlsxParse shows which text survives writing and reading.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zip_fixture.h"
#include "xlsx/xlsx.h"

namespace nerin::xlsx {
namespace {

using testing::zipEntries;
using testing::zipRead;

// Bijective base 26 has no zero digit, so 26 is Z and 27 is AA. For example, 703 = 1·676 + 1·26 +
// 1 gives AAA, while 702 = 26·26 + 26 gives ZZ.
TEST(ColumnLetters, BijectiveBase26) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "A"}, {26, "Z"}, {27, "AA"}, {28, "AB"}, {52, "AZ"}, {53, "BA"}, {64, "BL"}, {702, "ZZ"}, {703, "AAA"},
  };
  for (const auto& [col, want] : cases) EXPECT_EQ(columnLetters(col), want) << col;
}

TEST(XmlEscape, EntitiesAndCharactersXmlCannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},                    // the three allowed controls stay
      {std::string("nul\0bel\x07" "esc\x1b", 12), "nulbelesc"},  // other controls go
      {"bad\xff\xfe byte", "bad byte"},                       // invalid UTF-8 goes
      {"cut \xe4\xb8", "cut "},                               // so does a truncated sequence
      {"\xef\xbf\xbe\xef\xbf\xbf", ""},                       // U+FFFE, U+FFFF are not XML characters
      {"\xed\xa0\x80", ""},                                   // an encoded surrogate
      {"设备台账 \xef\xbf\xbd \xf0\x9f\x98\x80", "设备台账 \xef\xbf\xbd \xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(xmlEscape(in), want) << in;
}

TEST(WriteXlsx, PartsInOrderDeflatedWithDeclaration) {
  // The sheet name is markup-sensitive, the two widths are whole and fractional, and the middle
  // row is empty, so all three can be seen in the markup checked below.
  auto book = writeXlsx("设备<台账>", {28, 10.5}, {{"机构名", "床位号"}, {}, {"a&b"}});
  ASSERT_TRUE(book) << book.error().message;

  const char* order[] = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                         "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"};
  auto entries = zipEntries(*book);
  ASSERT_EQ(entries.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(entries[i].first, order[i]);
    EXPECT_EQ(entries[i].second, ZIP_CM_DEFLATE) << order[i];
    // Every part must begin with the same declaration line; rfind with start 0 checks for a
    // prefix.
    EXPECT_EQ(zipRead(*book, order[i]).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n", 0), 0u)
        << order[i];
  }

  std::string wb = zipRead(*book, "xl/workbook.xml");
  EXPECT_NE(wb.find("<sheet name=\"设备&lt;台账&gt;\" sheetId=\"1\" r:id=\"rId1\"/>"), std::string::npos) << wb;

  std::string sheet = zipRead(*book, "xl/worksheets/sheet1.xml");
  // Widths map to one col element per column, numbered from 1, and 28 and 10.5 print without
  // trailing zeros.
  EXPECT_NE(sheet.find("<cols><col min=\"1\" max=\"1\" width=\"28\" customWidth=\"1\"/>"
                       "<col min=\"2\" max=\"2\" width=\"10.5\" customWidth=\"1\"/></cols><sheetData>"),
            std::string::npos)
      << sheet;
  // Every cell is written as an inline string with preserved spaces. The empty row becomes a
  // self-closed row element, and row numbers count from 1 with no gaps.
  EXPECT_NE(sheet.find("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">机构名</t></is></c>"
                       "<c r=\"B1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">床位号</t></is></c></row>"
                       "<row r=\"2\"/>"
                       "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a&amp;b</t></is></c></row>"),
            std::string::npos)
      << sheet;

  std::string ct = zipRead(*book, "[Content_Types].xml");
  for (const char* part : {"/xl/workbook.xml", "/xl/worksheets/sheet1.xml", "/xl/styles.xml"}) {
    EXPECT_NE(ct.find(std::string("PartName=\"") + part + "\""), std::string::npos) << part;
  }
  EXPECT_NE(zipRead(*book, "xl/styles.xml").find("<cellStyle name=\"Normal\""), std::string::npos);
}

TEST(WriteXlsx, WithoutWidthsHasNoCols) {
  auto book = writeXlsx("S", {}, {{"x"}});
  ASSERT_TRUE(book);
  // An empty width list leaves out the cols element altogether.
  EXPECT_EQ(zipRead(*book, "xl/worksheets/sheet1.xml").find("<cols>"), std::string::npos);
}

// What the writer puts out, our reader gets back: blanks, entities, wide rows, empty rows;
// characters XML cannot carry are gone, the rest survives byte for byte.
TEST(WriteXlsx, ReadsBackThroughTheReader) {
  Table rows = {
      {"机构名", "床位号", "设备品牌"},
      {},
      {"  lead and trail  ", "", "<&>\"'"},
      {"ctl\x01gone", "bad\xffgone", "多\n行"},
  };
  Row wide;
  for (int i = 1; i <= 30; ++i) wide.push_back("c" + std::to_string(i));
  rows.push_back(wide);
  rows.push_back({"", "", "last", "", ""});  // trailing blanks are not cells on reading

  auto book = writeXlsx("装机台账", {10, 22}, rows);
  ASSERT_TRUE(book) << book.error().message;
  auto sheets = xlsxParse(*book);
  ASSERT_TRUE(sheets) << sheets.error().message;
  ASSERT_EQ(sheets->size(), 1u);
  EXPECT_EQ((*sheets)[0].name, "装机台账");

  // On reading, the control character and the invalid byte are dropped while the newline is kept.
  // The last row loses its two trailing blanks, but blanks that come before a later cell stay.
  Table want = rows;
  want[3] = {"ctlgone", "badgone", "多\n行"};
  want[5] = {"", "", "last"};
  EXPECT_EQ((*sheets)[0].rows, want);
}

}  // namespace
}  // namespace nerin::xlsx
