// Builds small workbooks for the reader tests: any entries, in any order, stored or deflated,
// with libzip (an archive writer independent of the workbook writer under test).
#pragma once

#include <zip.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nerin::xlsx::testing {

// name is the archive path, added with UTF-8 encoding; data is the entry's raw bytes.
struct Entry {
  std::string name;
  std::string data;
};

// Writes into an in-memory libzip source, adding entries in vector order at compression level 9 or
// stored. zip_source_keep keeps that source alive after zip_close frees the archive, so the
// finished bytes can be read back from it. Any libzip failure aborts, because no test can go on
// without its archive.
inline std::string makeZip(const std::vector<Entry>& entries, bool deflate = true) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) std::abort();
  zip_source_keep(out);
  for (const Entry& e : entries) {
    // The buffer is registered without a copy or ownership, so the entries' strings must stay
    // alive until zip_close writes them out.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) std::abort();
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
  }
  if (zip_close(za) != 0) std::abort();
  // The buffer source is reopened here to read back the archive that zip_close finished.
  zip_source_open(out);
  std::string bytes;
  char buf[65536];
  for (zip_int64_t n; (n = zip_source_read(out, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// Entry names of an archive in their stored order, with their compression methods.
inline std::vector<std::pair<std::string, int>> zipEntries(const std::string& bytes) {
  std::vector<std::pair<std::string, int>> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  // An unreadable archive gives an empty list, which makes the caller's size check fail.
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    out.emplace_back(st.name, st.comp_method);
  }
  // Closes the archive without writing anything back to the borrowed buffer.
  zip_discard(za);
  return out;
}

// Returns an empty string when the archive cannot be opened or has no entry of that name, so
// callers cannot tell those cases from an empty entry.
inline std::string zipRead(const std::string& bytes, const std::string& name) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) return {};
  std::string data;
  if (zip_file_t* f = zip_fopen(za, name.c_str(), 0)) {
    char buf[65536];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  zip_discard(za);
  return data;
}

// The SpreadsheetML main and relationships namespaces, used by the part builders below.
constexpr const char kMain[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char kRel[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A workbook part naming sheets (name, relationship id) in order.
inline std::string workbookXml(const std::vector<std::pair<std::string, std::string>>& sheets) {
  std::string x = fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>", kMain, kRel);
  // sheetId counts from 1 in list order. Names and ids are inserted unescaped.
  int n = 1;
  for (const auto& [name, rid] : sheets) {
    x += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"{}\"/>", name, n++, rid);
  }
  return x + "</sheets></workbook>";
}

// Relationships (id, target) of the workbook.
inline std::string relsXml(const std::vector<std::pair<std::string, std::string>>& rels) {
  std::string x = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, target] : rels) {
    // Each relationship is given the worksheet type, built from the relationships namespace.
    x += fmt::format("<Relationship Id=\"{}\" Type=\"{}/worksheet\" Target=\"{}\"/>", id, kRel, target);
  }
  return x + "</Relationships>";
}

inline std::string sheetXml(const std::string& sheetData) {
  return fmt::format("<worksheet xmlns=\"{}\"><sheetData>{}</sheetData></worksheet>", kMain, sheetData);
}

// A workbook of one sheet "S" with the given sheetData content (and optional shared strings).
inline std::string oneSheet(const std::string& sheetData, const std::string& sharedStrings = "") {
  // Entry names carry no leading slash, and only the workbook, its relationships and one worksheet
  // are included.
  std::vector<Entry> e = {
      {"xl/workbook.xml", workbookXml({{"S", "rId1"}})},
      {"xl/_rels/workbook.xml.rels", relsXml({{"rId1", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml", sheetXml(sheetData)},
  };
  // The shared-strings part is added only when text is given, so most tests read a workbook that
  // lacks it.
  if (!sharedStrings.empty()) e.push_back({"xl/sharedStrings.xml", sharedStrings});
  return makeZip(e);
}

}  // namespace nerin::xlsx::testing
