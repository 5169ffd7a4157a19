// The ledger as spreadsheets: the export workbook, the import template, and the conversion of
// an uploaded workbook into plain tables. The import itself is planned and run by the console
// page, which enrols the accepted rows one by one; the server never enrols from a file.
//
// How to wire (gateway assembly), after the ledger and the registry exist:
//   spreadsheets = std::make_unique<ledger::Spreadsheets>(
//       *gw.mapping, gw.registry.get(),
//       [org] { return org->get().second; },                     // the gateway's institution name
//       [] { return timeutil::localDate8(std::chrono::system_clock::now()); });
// Routes:
//   "/api/ledger.xlsx"          GET, open   -> handleLedgerXlsx   (other methods: 405 "只支持 GET")
//   "/api/import-template.xlsx" GET, open   -> handleImportTemplate
//   "/api/xlsx/parse"           POST, write -> handleXlsxParse, body limit kMaxUpload; other
//                               methods are answered 405 "只支持 POST" before the write check
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "ledger/dev_meta.h"
#include "xlsx/xlsx.h"

namespace nerin::ledger {

class Mapping;
class SeenRegistry;

// Largest workbook upload (8 MiB).
inline constexpr int64_t kMaxUpload = 8 << 20;

inline constexpr const char kMsgUploadFailed[] = "文件读取失败或超过 8MB 上限";
inline constexpr const char kMsgEmptyUpload[] = "没有收到文件内容";

inline constexpr const char kXlsxContentType[] =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Exactly 12 hexadecimal digits (either case) become upper-case pairs joined by ':'; anything
// else is returned unchanged.
std::string fmtMacText(std::string_view s);

// Percent-encoding by the rules of a URL path segment (for filename*=UTF-8'').
std::string pathEscape(std::string_view s);

// The rows of the import template sheet.
xlsx::Table importTemplateRows();

class Spreadsheets {
 public:
  using TextFn = std::function<std::string()>;

  // registry may be null (MACs are then left empty). instName: the gateway's institution
  // name; localDate8: the gateway's local date as eight digits. ledger and registry must
  // outlive this object.
  Spreadsheets(const Mapping& ledger, const SeenRegistry* registry, TextFn instName, TextFn localDate8);

  // The export sheet: the header row, then one row per ledger row in ascending key order.
  xlsx::Table ledgerExportRows() const;

  // GET /api/ledger.xlsx: the ledger as a workbook, named after today's date.
  void handleLedgerXlsx(const http::Request& req, http::Response& res) const;
  // GET /api/import-template.xlsx: the import template.
  void handleImportTemplate(const http::Request& req, http::Response& res) const;
  // POST /api/xlsx/parse: the request body is an .xlsx file; answers
  // {"ok":true,"sheets":[{"name":..,"rows":[[..]..]}..]} or {"ok":false,"msg":..} (status 200).
  void handleXlsxParse(const http::Request& req, http::Response& res) const;

 private:
  const Mapping& ledger_;
  const SeenRegistry* registry_;
  TextFn instName_;
  TextFn localDate8_;
};

}  // namespace nerin::ledger
