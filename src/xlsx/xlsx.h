// Office Open XML workbooks (.xlsx): a small writer for one-sheet workbooks of text cells and a
// streaming reader that turns an uploaded workbook into plain tables of text.
//
// The reader takes input from anyone who can upload a file, so it is bounded everywhere: it
// streams each XML part once, never trusts the sizes an archive declares, keeps only non-empty
// cells within the row and column window, and refuses a workbook that goes over a cap with a
// clear text instead of exhausting the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nerin::xlsx {

using Row = std::vector<std::string>;
using Table = std::vector<Row>;

// One worksheet read from a workbook. Row i of rows is sheet row i + 1; a row is as long as
// its last non-empty cell, gaps are empty strings, a row without cells is empty.
struct Sheet {
  std::string name;
  Table rows;

  bool operator==(const Sheet&) const = default;
};

// ---- Writing ----

// A workbook with one sheet whose cells are all inline strings. widths (may be empty) gives
// the width of columns 1, 2, ...; empty rows are written as empty row elements. Characters XML
// 1.0 does not allow and bytes of invalid UTF-8 are removed from every text, so the workbook
// always opens. Fails only when the archive library does.
Result<std::string> writeXlsx(std::string_view sheetName, const std::vector<double>& widths,
                              const Table& rows);

// Column letters of a 1-based column number: 1 -> "A", 26 -> "Z", 27 -> "AA", 64 -> "BL".
std::string columnLetters(uint32_t col);

// Text fit for XML character data and attribute values: invalid UTF-8 and characters outside
// XML 1.0's Char production removed, then & < > " ' written as their predefined entities.
std::string xmlEscape(std::string_view s);

// ---- Reading ----

struct ReadLimits {
  // What a workbook may hold that we read at all.
  size_t maxUpload = 8u << 20;   // bytes of the .xlsx file (8 MiB)
  size_t maxSheets = 20;         // worksheets read; later ones are ignored
  size_t maxCells = 300000;      // non-empty cells kept over all sheets; reading stops there
  uint32_t maxRows = 5000;       // rows 1 ... maxRows are read, later ones dropped
  uint32_t maxCols = 64;         // columns A ... BL are read, later ones dropped

  // Caps against hostile archives ("zip bombs"); going over one refuses the workbook.
  size_t maxEntryBytes = 64u << 20;    // inflated bytes of one archive entry (64 MiB)
  size_t maxTotalBytes = 128u << 20;   // inflated bytes of all entries read (128 MiB)
  size_t maxSharedStrings = 500000;    // entries of the shared-string table
  size_t maxCellChars = 32767;         // characters in one cell or shared string (Excel's own limit)
  size_t maxTextBytes = 32u << 20;     // bytes of text in the resulting tables (32 MiB)
};

// Reads a workbook into its worksheets, in workbook order. Errors are the texts an operator
// sees: "这不是 .xlsx 文件(...)" for anything that is not an OOXML package, "工作表 "x" 读失败:
// ..." for a broken sheet, a cap's own text for a workbook over a cap.
Result<std::vector<Sheet>> xlsxParse(std::string_view bytes, const ReadLimits& limits = {});

}  // namespace nerin::xlsx
