// Ledger export: 2,000 realistic ledger rows (with institutions, beds, makers, models and the
// registry's MACs) turned into the export workbook by the real export handler, timed over
// several runs. With --dump it also writes the rows it exported as JSON, so another writer
// can be timed on exactly the same cells (bench/xlsx_bench.sh does that with openpyxl).
//
//   xlsx_export_bench [--rows 2000] [--runs 20] [--dump rows.json]
// Prints "rows N bytes B median_ms M min_ms m".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http.h"
#include "ledger/dev_meta.h"
#include "ledger/mapping_store.h"
#include "ledger/registry.h"
#include "ledger/spreadsheet.h"
#include "xlsx/xlsx.h"

using namespace nerin;

namespace {

const char* kMakers[][2] = {{"费森尤斯", "4008S"}, {"东丽", "TR-8000"}, {"贝朗", "710200R"},
                            {"威高", "DBB-27C"},   {"金宝(Gambro)", "AK98"}, {"尼普洛", "NCU-18"}};
const char* kAreas[] = {"血透一区", "血透二区", "CRRT 病房", "腹透中心"};

ledger::DevMetaTable makeLedger(int rows) {
  ledger::DevMetaTable table;
  for (int i = 0; i < rows; ++i) {
    ledger::DevMeta m;
    m.dept = kAreas[i % 4];
    m.deptCode = fmt::format("{:02}", i % 4 + 1);
    m.bed = std::to_string(i % 60 + 1);
    m.devType = kMakers[i % 6][0];
    m.devModel = kMakers[i % 6][1];
    m.equipmentSn = fmt::format("YB{:08}", i);
    m.serialNo = fmt::format("SN-{:06}", i * 7);
    m.note = i % 5 == 0 ? "周三检修 & 换泵管 <已完成>" : "";
    m.instName = i % 10 == 0 ? "第一人民医院东院区" : "";
    table.emplace(fmt::format("box-{:05}", i), std::move(m));
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 2000, runs = 20;
  std::string dump;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--dump") dump = argv[i + 1];
  }

  auto dir = std::filesystem::temp_directory_path() / fmt::format("xlsx-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string mapping = (dir / "mapping.json").string();
  std::ofstream(mapping) << ledger::encodeTable(makeLedger(rows));
  ledger::Mapping ledger(mapping);
  if (!ledger.load()) return 1;
  ledger::SeenRegistry registry("");
  for (int i = 0; i < rows; ++i) {
    registry.noteSeen(fmt::format("box-{:05}", i), "ingest", fmt::format("10.0.{}.{}", i / 250, i % 250 + 1),
                      fmt::format("fca05a{:06x}", i));
  }
  ledger::Spreadsheets sheets(ledger, &registry, [] { return std::string("第一人民医院"); },
                              [] { return std::string("20261216"); });

  http::Request req;
  req.method = "GET";
  std::vector<double> ms;
  size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    http::Response res;
    auto t0 = std::chrono::steady_clock::now();
    sheets.handleLedgerXlsx(req, res);
    auto t1 = std::chrono::steady_clock::now();
    if (res.status != 200) return 1;
    bytes = res.body.size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (!dump.empty()) std::ofstream(dump) << nlohmann::json(sheets.ledgerExportRows()).dump();
  std::filesystem::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  std::printf("rows %d bytes %zu median_ms %.3f min_ms %.3f\n", rows, bytes, ms[ms.size() / 2], ms.front());
  return 0;
}
