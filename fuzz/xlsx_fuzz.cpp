// The workbook reader on arbitrary bytes: no crash, no undefined behaviour, and whatever it
// returns keeps the reader's limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "xlsx/xlsx.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nerin::xlsx;
  ReadLimits limits;
  auto sheets = xlsxParse(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!sheets) {
    check(!sheets.error().message.empty());
    return 0;
  }
  check(!sheets->empty() && sheets->size() <= limits.maxSheets);
  size_t cells = 0;
  for (const Sheet& s : *sheets) {
    check(s.rows.size() <= limits.maxRows);
    // The table ends at its last stored row, and each row at its last non-empty cell.
    check(s.rows.empty() || !s.rows.back().empty());
    for (const Row& row : s.rows) {
      check(row.size() <= limits.maxCols);
      check(row.empty() || !row.back().empty());
      for (const std::string& cell : row) cells += !cell.empty();
    }
  }
  check(cells <= limits.maxCells);
  return 0;
}
