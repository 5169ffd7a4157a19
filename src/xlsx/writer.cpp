// The workbook writer: six XML parts in a fixed order, each compressed with Deflate, put
// together by libzip in memory.
#include <zip.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "xlsx/xlsx.h"

namespace nerin::xlsx {

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPkgRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// These are the code points an XML 1.0 document may contain. Other control characters, surrogates,
// U+FFFE and U+FFFF fall outside every range listed.
bool xmlChar(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Escapes the five markup characters. Any byte or character that XML cannot hold is dropped rather
// than replaced, so "a\x01b" becomes "ab".
void appendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
          if (xmlChar(b)) out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // A valid multi-byte character is copied as its original bytes, not re-encoded.
    text::Rune r = text::decodeRune(s.substr(i));
    // A lone U+FFFD of length 1 is a bad byte, not the character itself.
    bool bad = r.cp == 0xFFFD && r.len == 1;
    if (!bad && xmlChar(r.cp)) out.append(s.substr(i, r.len));
    // A length of 0 still advances one byte, so the loop always ends.
    i += r.len == 0 ? 1 : r.len;
  }
}

// The Override entries name exactly the parts that writeXlsx adds, apart from the .rels files,
// which the Default entry covers.
std::string contentTypes() {
  std::string x(kDecl);
  x += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
       "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
       "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
       "</Types>";
  return x;
}

std::string packageRels() {
  return fmt::format(
      "{}<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>",
      kDecl, kPkgRelNs, kRelNs);
}

// The one sheet uses r:id rId1, which workbookRels maps to worksheets/sheet1.xml. The name is
// escaped because it sits inside an attribute.
std::string workbook(std::string_view sheetName) {
  return fmt::format(
      "{}<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets><sheet name=\"{}\" sheetId=\"1\" "
      "r:id=\"rId1\"/></sheets></workbook>",
      kDecl, kMainNs, kRelNs, xmlEscape(sheetName));
}

// rId1 must stay the worksheet, to match the r:id written by workbook().
std::string workbookRels() {
  return fmt::format(
      "{0}<Relationships xmlns=\"{1}\">"
      "<Relationship Id=\"rId1\" Type=\"{2}/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"{2}/styles\" Target=\"styles.xml\"/>"
      "</Relationships>",
      kDecl, kPkgRelNs, kRelNs);
}

std::string styles() {
  return fmt::format(
      "{}<styleSheet xmlns=\"{}\">"
      "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>",
      kDecl, kMainNs);
}

// The capacity guess is 256 bytes, plus the text and 64 bytes per cell, plus 16 bytes per row. It
// covers the markup around each value.
std::string worksheet(const std::vector<double>& widths, const Table& rows) {
  std::string x;
  size_t guess = 256;
  for (const Row& r : rows) {
    for (const std::string& c : r) guess += c.size() + 64;
    guess += 16;
  }
  x.reserve(guess);
  x += kDecl;
  x += "<worksheet xmlns=\"";
  x += kMainNs;
  x += "\">";
  // widths[i] sets column i+1 only; columns past the end of the list keep the default width.
  if (!widths.empty()) {
    x += "<cols>";
    for (size_t i = 0; i < widths.size(); ++i) {
      fmt::format_to(std::back_inserter(x), "<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>",
                     i + 1, widths[i]);
    }
    x += "</cols>";
  }
  x += "<sheetData>";
  for (size_t r = 0; r < rows.size(); ++r) {
    // Empty rows are still written with their number, so each row keeps its table position.
    if (rows[r].empty()) {
      fmt::format_to(std::back_inserter(x), "<row r=\"{}\"/>", r + 1);
      continue;
    }
    fmt::format_to(std::back_inserter(x), "<row r=\"{}\">", r + 1);
    for (size_t c = 0; c < rows[r].size(); ++c) {
      x += "<c r=\"";
      x += columnLetters(static_cast<uint32_t>(c + 1));
      // Every cell is an inline string with preserved whitespace, so values stay text exactly as
      // given. This is also why no sharedStrings part is written.
      fmt::format_to(std::back_inserter(x), "{}\" t=\"inlineStr\"><is><t xml:space=\"preserve\">", r + 1);
      appendEscaped(x, rows[r][c]);
      x += "</t></is></c>";
    }
    x += "</row>";
  }
  x += "</sheetData></worksheet>";
  return x;
}

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

// Uses bijective base 26: decrementing before each digit makes 26 give "Z" and 27 give "AA". A
// value of 0 gives an empty string.
std::string columnLetters(uint32_t col) {
  std::string out;
  while (col > 0) {
    --col;
    out.insert(out.begin(), static_cast<char>('A' + col % 26));
    col /= 26;
  }
  return out;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s);
  return out;
}

// Renders all six parts first, then adds them to an archive that is written into a memory source.
// After closing the archive, the finished bytes are read back from that source.
Result<std::string> writeXlsx(std::string_view sheetName, const std::vector<double>& widths,
                              const Table& rows) {
  // Kept alive until the archive is closed: libzip reads them only then.
  const std::pair<const char*, std::string> parts[] = {
      {"[Content_Types].xml", contentTypes()},
      {"_rels/.rels", packageRels()},
      {"xl/workbook.xml", workbook(sheetName)},
      {"xl/_rels/workbook.xml.rels", workbookRels()},
      {"xl/styles.xml", styles()},
      {"xl/worksheets/sheet1.xml", worksheet(widths, rows)},
  };

  zip_error_t err;
  zip_error_init(&err);
  // An empty buffer source that receives the archive when zip_close writes it; out keeps it so the
  // bytes can be read afterwards.
  std::unique_ptr<zip_source_t, SourceDeleter> out(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!out) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail("生成 xlsx 失败: {}", msg);
  }
  // ZIP_TRUNCATE starts an empty archive over the source.
  std::unique_ptr<zip_t, ZipDeleter> za(zip_open_from_source(out.get(), ZIP_TRUNCATE, &err));
  if (!za) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail("生成 xlsx 失败: {}", msg);
  }
  zip_error_fini(&err);
  zip_source_keep(out.get());  // the archive releases its reference when closed

  for (const auto& [name, data] : parts) {
    zip_source_t* s = zip_source_buffer(za.get(), data.data(), data.size(), 0);
    if (!s) return fail("生成 xlsx 失败: {}", zip_strerror(za.get()));
    zip_int64_t idx = zip_file_add(za.get(), name, s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The source is freed here only because the add failed; once an add succeeds, the archive
      // owns the source.
      zip_source_free(s);
      return fail("生成 xlsx 失败: {}", zip_strerror(za.get()));
    }
    // Level 1: libzip's default (9) spends ten times as long on this repetitive markup to
    // save about a sixth of the size of a workbook that is small anyway.
    if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) != 0) {
      return fail("生成 xlsx 失败: {}", zip_strerror(za.get()));
    }
  }
  // zip_close is the step where libzip reads and compresses every part and writes the archive into
  // out, so any failure here is a write failure.
  if (zip_close(za.get()) != 0) return fail("生成 xlsx 失败: {}", zip_strerror(za.get()));
  (void)za.release();  // closed: nothing left to discard

  // The source must be opened before its finished bytes can be read back.
  if (zip_source_open(out.get()) != 0) {
    return fail("生成 xlsx 失败: {}", zip_error_strerror(zip_source_error(out.get())));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  std::string bytes;
  // Reserves space only when stat reports a size; otherwise the string simply grows as it is
  // filled.
  if (zip_source_stat(out.get(), &st) == 0 && (st.valid & ZIP_STAT_SIZE)) bytes.reserve(st.size);
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_source_read(out.get(), buf, sizeof buf);
    if (n < 0) {
      std::string msg = zip_error_strerror(zip_source_error(out.get()));
      zip_source_close(out.get());
      return fail("生成 xlsx 失败: {}", msg);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // Closes the read opened above; out itself is freed when the unique_ptr goes out of scope.
  zip_source_close(out.get());
  return bytes;
}

}  // namespace nerin::xlsx
