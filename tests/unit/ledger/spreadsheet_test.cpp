/*
 * Tests the spreadsheet side of the ledger: MAC text formatting, percent-escaping of download
 * names, the ledger export table, the import template, and the route that turns an uploaded
 * workbook into JSON. Each test builds a Fixture whose Spreadsheets reads a Mapping file and a
 * SeenRegistry, with the institution name and date text supplied by fixed lambdas. Handlers are
 * called directly with a request and a response. Workbooks in responses are read back through
 * xlsx::xlsxParse so their rows can be compared.
 */
#include "ledger/spreadsheet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ledger/mapping_store.h"
#include "ledger/registry.h"
#include "ledger_test_util.h"
#include "xlsx/xlsx.h"

namespace nerin::ledger {
namespace {

using testing::TempDir;

TEST(FmtMacText, TwelveHexDigitsOnly) {
  // Only exactly twelve hex digits, in any case, are grouped into upper-case pairs; any other
  // text, including text already formatted, comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"fca05a199698", "FC:A0:5A:19:96:98"},
      {"FcA05a199698", "FC:A0:5A:19:96:98"},
      {"fca05a19969", "fca05a19969"},          // 11 digits
      {"fca05a19969g", "fca05a19969g"},        // not hex
      {"FC:A0:5A:19:96:98", "FC:A0:5A:19:96:98"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fmtMacText(in), want) << in;
}

TEST(PathEscape, PathSegmentRules) {
  EXPECT_EQ(pathEscape("设备台账-20261216.xlsx"), "%E8%AE%BE%E5%A4%87%E5%8F%B0%E8%B4%A6-20261216.xlsx");
  // Letters, digits, '-', '.', '_' and '~' stay as they are; space, '/', '?' and '%' become
  // upper-case percent escapes, and each UTF-8 byte of non-ASCII text is escaped on its own.
  EXPECT_EQ(pathEscape("a b/c?d%e~f_g"), "a%20b%2Fc%3Fd%25e~f_g");
}

struct Fixture {
  TempDir dir;
  Mapping ledger{dir.file("mapping.json")};
  SeenRegistry registry{""};
  // The lambdas supply the default institution name for rows and the text used in the download
  // file names.
  Spreadsheets sheets{ledger, &registry, [] { return "第一人民医院"; }, [] { return "20261216"; }};
};

http::Request request(std::string method, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

// Parses the response body as a workbook and returns the rows of its single sheet; a parse failure
// is recorded and gives an empty table.
xlsx::Table readBack(const http::Response& res) {
  auto sheets = xlsx::xlsxParse(res.body);
  if (!sheets) {
    ADD_FAILURE() << sheets.error().message;
    return {};
  }
  EXPECT_EQ(sheets->size(), 1u);
  return sheets->front().rows;
}

// Checks that the body reports ok false and returns its msg, or empty text if there is none.
std::string msgOf(const http::Response& res) {
  auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j["ok"], false);
  return j.value("msg", "");
}

TEST(LedgerExport, RowsByKeyWithInstitutionAndMac) {
  Fixture f;
  DevMeta a;
  // The surrounding spaces are trimmed in the export, while a blank instName falls back to the
  // default institution, as for box-0 and box-b.
  a.instName = "  分院  ";
  a.bed = "3";
  a.devType = "费森尤斯";
  a.devModel = "4008S";
  DevMeta b;
  b.bed = "12";
  b.devType = "东丽";
  b.devModel = "TR-8000";

  // Enrolled under one MAC, later seen with another: the enrolment's MAC is shown.
  f.registry.noteSeen("box-b", "ingest", "10.0.0.2", "fc:a0:5a:00:00:0b");
  ASSERT_TRUE(f.registry.activate("box-b", b, f.ledger));
  f.registry.noteSeen("box-b", "ingest", "10.0.0.2", "fc:a0:5a:00:00:ff");
  // Not enrolled, only seen: the registry's MAC.
  f.registry.noteSeen("box-a", "ota", "10.0.0.1", "FCA05A00000A");
  ASSERT_TRUE(f.ledger.upsert("box-a", a));
  // Neither: no MAC.
  ASSERT_TRUE(f.ledger.upsert("box-0", DevMeta{}));

  // After the header, rows come in key order (box-0, box-a, box-b), and each MAC is shown in
  // fmtMacText form.
  xlsx::Table want = {
      {"机构名", "床位号", "设备品牌", "设备类型", "MAC地址"},
      {"第一人民医院", "", "", "", ""},
      {"分院", "3", "费森尤斯", "4008S", "FC:A0:5A:00:00:0A"},
      {"第一人民医院", "12", "东丽", "TR-8000", "FC:A0:5A:00:00:0B"},
  };
  EXPECT_EQ(f.sheets.ledgerExportRows(), want);

  http::Response res;
  f.sheets.handleLedgerXlsx(request("GET"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(res.header("Content-Disposition"),
            "attachment; filename=\"ledger-20261216.xlsx\"; "
            "filename*=UTF-8''%E8%AE%BE%E5%A4%87%E5%8F%B0%E8%B4%A6-20261216.xlsx");
  // Blank trailing cells are not cells in the workbook.
  want[1] = {"第一人民医院"};
  EXPECT_EQ(readBack(res), want);
}

TEST(LedgerExport, EmptyLedgerIsTheHeaderOnly) {
  Fixture f;
  http::Response res;
  f.sheets.handleLedgerXlsx(request("GET"), res);
  EXPECT_EQ(readBack(res), (xlsx::Table{{"机构名", "床位号", "设备品牌", "设备类型", "MAC地址"}}));
}

TEST(ImportTemplate, RowsAndName) {
  Fixture f;
  http::Response res;
  f.sheets.handleImportTemplate(request("GET"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Disposition"),
            "attachment; filename=\"import-template.xlsx\"; filename*=UTF-8''"
            "%E8%A3%85%E6%9C%BA%E5%8F%B0%E8%B4%A6%E5%AF%BC%E5%85%A5%E6%A8%A1%E6%9D%BF.xlsx");
  xlsx::Table rows = readBack(res);
  // The template has six rows: a title, an empty fourth row, the column header, and a sample row
  // equal to importTemplateRows()[5] whose serial-number cell is empty.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (xlsx::Row{"装机台账导入模板 · 岚台采集管理"}));
  EXPECT_TRUE(rows[3].empty());
  EXPECT_EQ(rows[4], (xlsx::Row{"床位号", "MAC地址", "设备品牌", "透析机型号", "医保编码", "设备序列号", "科室/区域", "备注"}));
  EXPECT_EQ(rows[5], importTemplateRows()[5]);
  EXPECT_EQ(rows[5][5], "");
}

TEST(SpreadsheetRoutes, WrongMethods) {
  Fixture f;
  struct Case {
    // A pointer to a const member handler lets one loop drive all three routes.
    void (Spreadsheets::*handler)(const http::Request&, http::Response&) const;
    const char* method;
    const char* msg;
  };
  // Export and template accept only GET, so even HEAD is refused; the parse route accepts only
  // POST. Each refusal answers 405 with a JSON message.
  const Case cases[] = {
      {&Spreadsheets::handleLedgerXlsx, "POST", "只支持 GET"},
      {&Spreadsheets::handleImportTemplate, "HEAD", "只支持 GET"},
      {&Spreadsheets::handleXlsxParse, "GET", "只支持 POST"},
  };
  for (const Case& c : cases) {
    http::Response res;
    (f.sheets.*c.handler)(request(c.method), res);
    EXPECT_EQ(res.status, 405) << c.method;
    EXPECT_EQ(msgOf(res), c.msg);
  }
}

TEST(XlsxParseRoute, AnswersTablesOrTheReason) {
  Fixture f;
  // The sheet name holds '<' and '>' and one cell holds a quote, so the test checks that they
  // survive the round trip and that the quote is escaped in the JSON; the empty middle row comes
  // back as [].
  auto book = xlsx::writeXlsx("表<1>", {}, {{"床位号", "MAC"}, {}, {"", "a\"b"}});
  ASSERT_TRUE(book);
  http::Response res;
  f.sheets.handleXlsxParse(request("POST", *book), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true,\"sheets\":[{\"name\":\"表<1>\",\"rows\":[[\"床位号\",\"MAC\"],[],[\"\",\"a\\\"b\"]]}]}\n");

  http::Request tooBig = request("POST");
  tooBig.bodyTooLarge = true;
  // Refusals still answer 200, with ok false. A body flagged as too large and a body of 8 MB plus
  // one byte get the same size message; an empty body and a body that is not .xlsx each get their
  // own message.
  const std::pair<http::Request, std::string> refusals[] = {
      {tooBig, "文件读取失败或超过 8MB 上限"},
      {request("POST", std::string((8 << 20) + 1, 'x')), "文件读取失败或超过 8MB 上限"},
      {request("POST"), "没有收到文件内容"},
      {request("POST", "ID;PWXL;N;E\r\n"), "这不是 .xlsx 文件(老的 .xls 二进制格式请先用 Excel/WPS 另存为 .xlsx)"},
  };
  for (const auto& [req, msg] : refusals) {
    http::Response r;
    f.sheets.handleXlsxParse(req, r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(msgOf(r), msg);
  }
}

}  // namespace
}  // namespace nerin::ledger
