/*
 * Builds the ledger export workbook and the import template, and turns an uploaded workbook into
 * JSON tables. Export rows come from a snapshot of the ledger. Blank institution names are filled
 * from the gateway-name callback, and MACs come from the seen-device registry, formatted by
 * fmtMacText. Both downloads are written by xlsx::writeXlsx and sent through sendWorkbook, with an
 * ASCII filename plus a percent-encoded UTF-8 filename*. The parse handler checks only size and
 * emptiness, then hands the bytes to xlsx::xlsxParse and echoes every cell as a string.
 */
#include "ledger/spreadsheet.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "http/http_conventions.h"
#include "ledger/mapping_store.h"
#include "ledger/registry.h"

namespace nerin::ledger {

namespace {

// Column widths: five for the five export header columns, eight for the eight template header
// columns.
const std::vector<double> kExportWidths = {28, 10, 14, 14, 20};
const std::vector<double> kTemplateWidths = {10, 22, 14, 16, 16, 20, 14, 34};

void sendWorkbook(http::Response& res, std::string bytes, std::string disposition) {
  res.status = 200;
  res.setHeader("Content-Type", kXlsxContentType);
  res.setHeader("Content-Disposition", std::move(disposition));
  res.body = std::move(bytes);
}

// The cast to unsigned char keeps bytes above 0x7F, such as UTF-8 text, from reaching
// std::isxdigit as negative values, which is undefined.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Example: "fca05a199698" → "FC:A0:5A:19:96:98". "FC-A0-5A-19-96-98" (17 characters), "" and any
// 12-character string with a non-hex character come back unchanged.
std::string fmtMacText(std::string_view s) {
  if (s.size() != 12) return std::string(s);
  for (char c : s) {
    if (!isHex(c)) return std::string(s);
  }
  std::string out;
  // Steps through the string in pairs, putting a colon before every pair but the first, which
  // gives six pairs and five colons.
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
  }
  return out;
}

// Every byte outside the ASCII letters, digits and "-_.~$&+,:;=@" becomes %XX in upper-case hex.
// Example: a space → "%20". A Chinese character becomes three %XX groups, one for each UTF-8 byte.
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    // The c < 0x80 test keeps a byte only when it is ASCII, whatever std::isalnum answers for high
    // bytes under the current locale.
    if (keep && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The template rows are a title, the filling instructions, a hint, a blank row, the header row,
// and one example row that the user is told to delete.
xlsx::Table importTemplateRows() {
  return {
      {"装机台账导入模板 · 岚台采集管理"},
      {"填写说明:①一台盒子填一行;②「床位号 / MAC地址 / 透析机型号 / 医保编码」四列必填,其余选填;"
       "③医保编码=院方给这台机器的设备编号(上报用的 devSn),字母/数字/符号都行、不能有空格、最多 100 位,全院不重复;"
       "④MAC 三种写法都认:FC:A0:5A:19:96:98、FC-A0-5A-19-96-98、FCA05A199698;"
       "⑤列的顺序随意,也可以自己加列,系统按表头文字认列、多余的列不管;⑥最后那行示例,填写前请整行删除。"},
      {"提示:只有已上电、已出现在控制台「待激活设备」列表里的盒子才激活得了;"
       "MAC 对不上、必填缺失的行会在预检清单里逐行列出跳过原因,不会误绑,改好再导一次即可。"},
      {},
      {"床位号", "MAC地址", "设备品牌", "透析机型号", "医保编码", "设备序列号", "科室/区域", "备注"},
      {"1床", "FC:A0:5A:00:00:01", "费森尤斯", "4008S", "YB3201-0001", "", "血透一区",
       "← 这是示例行,填写前请整行删除"},
  };
}

Spreadsheets::Spreadsheets(const Mapping& ledger, const SeenRegistry* registry, TextFn instName,
                           TextFn localDate8)
    : ledger_(ledger), registry_(registry), instName_(std::move(instName)), localDate8_(std::move(localDate8)) {}

// The gateway's institution name is fetched at most once, and only when some row has a blank
// instName. With no callback it is empty.
xlsx::Table Spreadsheets::ledgerExportRows() const {
  DevMetaTable table = ledger_.snapshot();
  xlsx::Table rows;
  rows.reserve(table.size() + 1);
  rows.push_back({"机构名", "床位号", "设备品牌", "设备类型", "MAC地址"});
  std::string gatewayInst;
  bool haveGatewayInst = false;
  for (const auto& [devid, row] : table) {
    std::string inst = text::trimCopy(row.instName);
    if (inst.empty()) {
      if (!haveGatewayInst) {
        gatewayInst = instName_ ? instName_() : std::string();
        haveGatewayInst = true;
      }
      inst = gatewayInst;
    }
    std::string mac;
    // The MAC recorded in the registry's device entry is preferred; the last seen MAC is the
    // fallback. With no registry the column stays empty.
    if (registry_) {
      if (std::optional<DeviceEntry> e = registry_->deviceEntry(devid); e && !e->mac.empty()) {
        mac = e->mac;
      } else {
        mac = registry_->seenMacOf(devid);
      }
    }
    // The values map onto the header in order: devType fills 设备品牌 and devModel fills 设备类型.
    rows.push_back({std::move(inst), row.bed, row.devType, row.devModel, fmtMacText(mac)});
  }
  return rows;
}

void Spreadsheets::handleLedgerXlsx(const http::Request& req, http::Response& res) const {
  if (!http::requireMethod(req, res, "GET")) return;
  Result<std::string> book = xlsx::writeXlsx("设备台账", kExportWidths, ledgerExportRows());
  if (!book) {
    // Nothing has been sent yet, so the operator sees the failure instead of a broken file.
    log::logf("台账 Excel 导出失败: {}", book.error());
    return http::writeRefusal(res, 500, "台账 Excel 导出失败: " + book.error().message);
  }
  // With no date callback the date is empty, and the names become "ledger-.xlsx" and "设备台账-.xlsx".
  std::string date = localDate8_ ? localDate8_() : std::string();
  // The plain filename is the ASCII fallback. filename* carries the Chinese name in the RFC 5987
  // percent-encoded UTF-8 form.
  sendWorkbook(res, std::move(*book),
               fmt::format("attachment; filename=\"ledger-{}.xlsx\"; filename*=UTF-8''{}", date,
                           pathEscape("设备台账-" + date + ".xlsx")));
}

void Spreadsheets::handleImportTemplate(const http::Request& req, http::Response& res) const {
  if (!http::requireMethod(req, res, "GET")) return;
  Result<std::string> book = xlsx::writeXlsx("装机台账", kTemplateWidths, importTemplateRows());
  if (!book) {
    log::logf("导入模板 Excel 生成失败: {}", book.error());
    return http::writeRefusal(res, 500, "导入模板 Excel 生成失败: " + book.error().message);
  }
  sendWorkbook(res, std::move(*book),
               "attachment; filename=\"import-template.xlsx\"; filename*=UTF-8''" + pathEscape("装机台账导入模板.xlsx"));
}

void Spreadsheets::handleXlsxParse(const http::Request& req, http::Response& res) const {
  if (!http::requireMethod(req, res, "POST")) return;
  // Both the HTTP layer's bodyTooLarge flag and the actual size are checked against kMaxUpload.
  // Refusals use status 200 with ok:false so the page can show msg.
  if (req.bodyTooLarge || req.body.size() > static_cast<size_t>(kMaxUpload)) {
    return http::writeRefusal(res, 200, kMsgUploadFailed);
  }
  if (req.body.empty()) return http::writeRefusal(res, 200, kMsgEmptyUpload);
  xlsx::ReadLimits limits;
  // The parser gets the same cap, which also bounds what it reads from the archive's contents.
  limits.maxUpload = static_cast<size_t>(kMaxUpload);
  Result<std::vector<xlsx::Sheet>> sheets = xlsx::xlsxParse(req.body, limits);
  if (!sheets) return http::writeRefusal(res, 200, sheets.error().message);

  json::Writer w;
  w.beginObject().field("ok", true).key("sheets").beginArray();
  for (const xlsx::Sheet& s : *sheets) {
    w.beginObject().field("name", s.name).key("rows").beginArray();
    for (const xlsx::Row& row : s.rows) {
      w.beginArray();
      // Every cell goes out as a JSON string, and rows keep whatever length the parser produced.
      for (const std::string& cell : row) w.value(cell);
      w.endArray();
    }
    w.endArray().endObject();
  }
  w.endArray().endObject();
  http::writeJSON(res, 200, w);
}

}  // namespace nerin::ledger
