// The workbook reader: libzip opens the archive in memory, expat streams each XML part once.
// Nothing is sized from what the archive declares; every byte inflated and every text
// collected is counted against the caps in ReadLimits.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "xlsx/xlsx.h"

namespace nerin::xlsx {

namespace {

constexpr char kNotXlsx[] = "这不是 .xlsx 文件(老的 .xls 二进制格式请先用 Excel/WPS 另存为 .xlsx)";
constexpr char kNoSheet[] = "这份 Excel 里没有可读的工作表";
// Relationship ids of sheets live in this namespace (transitional and strict spellings).
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelNsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
// Separates namespace and local name in the names expat reports. Not a name character, so the
// local name is whatever follows the last one.
constexpr char kNsSep = '|';

// Exact MiB multiples print as whole MB, so 10485760 prints as 10MB. Any other size, such as
// 1000000, prints as a byte count.
std::string sizeText(size_t bytes) {
  if (bytes % (1u << 20) == 0) return fmt::format("{}MB", bytes >> 20);
  return fmt::format("{} 字节", bytes);
}

// With kNsSep set, expat reports a namespaced name as "ns|local". So "ns|sheet" gives "sheet", and
// an unqualified "row" comes back unchanged.
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t p = n.rfind(kNsSep);
  return p == std::string_view::npos ? n : n.substr(p + 1);
}

// Returns an empty view for an unqualified name, so such a name never matches kRelNs.
std::string_view nsOf(const XML_Char* name) {
  std::string_view n(name);
  size_t p = n.rfind(kNsSep);
  return p == std::string_view::npos ? std::string_view() : n.substr(0, p);
}

// Attribute by local name, without a namespace.
const XML_Char* attr(const XML_Char** atts, std::string_view local) {
  // atts is expat's null-terminated array of name/value pairs. Namespaced attributes are skipped,
  // so r:id never answers a lookup for "id".
  for (; atts && atts[0]; atts += 2) {
    if (std::strchr(atts[0], kNsSep) == nullptr && local == atts[0]) return atts[1];
  }
  return nullptr;
}

// Characters (not bytes) of UTF-8 text.
size_t utf8Chars(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx). For example, the 3-byte "中"
  // counts as 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// ---- The archive ----

class Archive {
 public:
  // Only a reference to limits is kept, so the ReadLimits must outlive the Archive.
  Archive(const ReadLimits& limits) : limits_(limits) {}
  ~Archive() {
    if (za_) zip_discard(za_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool open(std::string_view bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // freep is 0, so the source does not free the caller's bytes. Those bytes must therefore stay
    // alive for as long as the archive does.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
      zip_error_fini(&err);
      return false;
    }
    za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!za_) {
      // After a failed open the source is still ours to free. After a successful open the archive
      // owns it, and zip_discard in the destructor releases both.
      zip_source_free(src);
      return false;
    }
    zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      // Entries whose name libzip cannot return are left out of the index, so has() reports them
      // as missing.
      if (!name) continue;
      std::string_view key(name);
      // A leading slash is dropped, so "/xl/workbook.xml" and "xl/workbook.xml" map to the same
      // key.
      if (!key.empty() && key.front() == '/') key.remove_prefix(1);
      index_.emplace(std::string(key), static_cast<zip_uint64_t>(i));  // the first one wins
    }
    return true;
  }

  bool has(const std::string& name) const { return index_.count(name) != 0; }

  // Hands the inflated entry to sink(chunk, final) chunk by chunk; sink answers whether it
  // wants more (false: stop reading, the rest is never inflated) or an error. Refuses an entry
  // or a workbook over the inflated-size caps.
  template <class Sink>
  Status stream(const std::string& name, Sink&& sink) {
    auto it = index_.find(name);
    if (it == index_.end()) return fail("缺少 {}", name);
    zip_file_t* f = zip_fopen_index(za_, it->second, 0);
    if (!f) return fail("读 {} 失败: {}", name, zip_strerror(za_));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
    size_t entryBytes = 0;
    // Each chunk is counted against both caps before the sink sees it. An oversized entry is
    // therefore refused at the first chunk that crosses a cap.
    char buf[1 << 16];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) return fail("读 {} 失败: {}", name, zip_error_strerror(zip_file_get_error(f)));
      entryBytes += static_cast<size_t>(n);
      // total_ accumulates across every stream() call. The workbook cap therefore covers all parts
      // read so far, including parts that were stopped early.
      total_ += static_cast<size_t>(n);
      if (entryBytes > limits_.maxEntryBytes) {
        return fail("{} 解压后超过 {} 上限,文件异常(可能已损坏或被构造过)", name,
                    sizeText(limits_.maxEntryBytes));
      }
      if (total_ > limits_.maxTotalBytes) {
        return fail("表格解压后总量超过 {} 上限,文件异常(可能已损坏或被构造过)",
                    sizeText(limits_.maxTotalBytes));
      }
      // A zero-length read means the entry has ended. It is passed on with final = true so that
      // the parser can finish the document.
      Result<bool> more = sink(std::string_view(buf, static_cast<size_t>(n)), n == 0);
      if (!more) return std::unexpected(more.error());
      // Both end of data and a sink answer of false end the read successfully; errors have already
      // returned above.
      if (n == 0 || !*more) return ok();
    }
  }

 private:
  const ReadLimits& limits_;
  zip_t* za_ = nullptr;
  std::map<std::string, zip_uint64_t, std::less<>> index_;
  size_t total_ = 0;  // inflated bytes of every entry read so far
};

// ---- Streaming XML ----

// What a pass over one XML part does with its events. A handler that has seen enough calls
// stop(); one that finds a fault calls fault(text).
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(const XML_Char* name, const XML_Char** atts) = 0;
  virtual void end(const XML_Char* name) = 0;
  virtual void text(std::string_view) {}

  // XML_StopParser is called only while a parse is attached. stopped_ is set in every case so that
  // the trampolines drop any later events.
  void stop() {
    if (!stopped_ && parser_) XML_StopParser(parser_, XML_FALSE);
    stopped_ = true;
  }
  // Only the first fault's text is kept; later faults still stop the parse.
  void fault(std::string msg) {
    if (!error_) error_ = std::move(msg);
    stop();
  }

  XML_Parser parser_ = nullptr;
  bool stopped_ = false;
  std::optional<std::string> error_;
};

// Each trampoline forwards nothing once the handler has stopped, so a handler never sees events
// after calling stop() or fault().
void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* h = static_cast<XmlHandler*>(ud);
  if (!h->stopped_) h->start(name, atts);
}
void XMLCALL onEnd(void* ud, const XML_Char* name) {
  auto* h = static_cast<XmlHandler*>(ud);
  if (!h->stopped_) h->end(name);
}
void XMLCALL onText(void* ud, const XML_Char* s, int len) {
  auto* h = static_cast<XmlHandler*>(ud);
  if (!h->stopped_) h->text(std::string_view(s, static_cast<size_t>(len)));
}
// Workbook parts never carry a document type declaration; one that does is refused before any
// entity it declares could be expanded.
void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // fault() also stops the parse, so no element of such a document reaches the handler.
  static_cast<XmlHandler*>(ud)->fault("不支持带 DTD 的 XML");
}

// Builds a namespace-aware parser, wires the handler to it, and feeds it the entry chunk by chunk.
// A fault raised by the handler is returned in preference to the stream's status.
Status parseXml(Archive& ar, const std::string& name, XmlHandler& h) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> p(
      XML_ParserCreateNS(nullptr, kNsSep), XML_ParserFree);
  if (!p) return fail("XML 解析器创建失败");
  h.parser_ = p.get();
  XML_SetUserData(p.get(), &h);
  XML_SetElementHandler(p.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(p.get(), onText);
  XML_SetStartDoctypeDeclHandler(p.get(), onDoctype);
  Status st = ar.stream(name, [&](std::string_view chunk, bool final) -> Result<bool> {
    // Once stop() has been called, the parse can report an error only because it was stopped. That
    // error is not turned into a format error.
    if (XML_Parse(p.get(), chunk.data(), static_cast<int>(chunk.size()), final) == XML_STATUS_ERROR &&
        !h.stopped_) {
      return fail("XML 格式错误(第 {} 行): {}", XML_GetCurrentLineNumber(p.get()),
                  XML_ErrorString(XML_GetErrorCode(p.get())));
    }
    // Returning false once the handler has stopped tells stream() to stop inflating the rest of
    // the entry.
    return !h.stopped_;
  });
  // Cleared before p frees the parser, so a later stop() on this handler cannot touch a freed
  // parser.
  h.parser_ = nullptr;
  if (h.error_) return fail(std::move(*h.error_));
  return st;
}

// Text collected into one cell or shared string, held to the character cap.
class TextBuf {
 public:
  explicit TextBuf(size_t maxChars) : maxChars_(maxChars) {}
  // The count is raised before the check, so after a rejected chunk every later append also fails
  // until clear(). For example, with maxChars 3, appending "ab" succeeds and then "cd" fails at 4.
  bool append(std::string_view s) {
    chars_ += utf8Chars(s);
    if (chars_ > maxChars_) return false;
    buf_.append(s);
    return true;
  }
  void clear() {
    buf_.clear();
    chars_ = 0;
  }
  std::string& str() { return buf_; }

 private:
  size_t maxChars_;
  size_t chars_ = 0;
  std::string buf_;
};

std::string cellTooLong(size_t maxChars) { return fmt::format("单元格文字超过 {} 个字符上限", maxChars); }

// ---- Parts ----

// xl/sharedStrings.xml: one string per si, the text of its t elements outside phonetic runs.
class SharedStrings final : public XmlHandler {
 public:
  // Each completed si appends exactly one string, even an empty one. The positions in out_
  // therefore match the indexes that type-s cells refer to.
  SharedStrings(const ReadLimits& l, std::vector<std::string>& out) : limits_(l), out_(out), cur_(l.maxCellChars) {}
  void start(const XML_Char* name, const XML_Char**) override {
    std::string_view n = localName(name);
    if (n == "si") {
      inSi_ = true;
      cur_.clear();
    } else if (n == "rPh") {
      // A counter rather than a flag, so nested phonetic runs are left correctly; t elements
      // inside one are not collected.
      ++phonetic_;
    } else if (n == "t" && inSi_ && phonetic_ == 0) {
      inT_ = true;
    }
  }
  void end(const XML_Char* name) override {
    std::string_view n = localName(name);
    if (n == "t") {
      inT_ = false;
    } else if (n == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (n == "si" && inSi_) {
      inSi_ = false;
      // The cap is checked before the push, so out_ never holds more than maxSharedStrings
      // strings.
      if (out_.size() >= limits_.maxSharedStrings) {
        fault(fmt::format("共享字符串超过 {} 条上限", limits_.maxSharedStrings));
        return;
      }
      // The string is moved out, then clear() resets both the buffer and its character count for
      // the next si.
      out_.push_back(std::move(cur_.str()));
      cur_.clear();
    }
  }
  void text(std::string_view s) override {
    if (inT_ && !cur_.append(s)) fault(cellTooLong(limits_.maxCellChars));
  }

 private:
  const ReadLimits& limits_;
  std::vector<std::string>& out_;
  TextBuf cur_;
  bool inSi_ = false;
  bool inT_ = false;
  int phonetic_ = 0;
};

// xl/_rels/workbook.xml.rels: Id -> Target.
class Relationships final : public XmlHandler {
 public:
  explicit Relationships(std::map<std::string, std::string>& out) : out_(out) {}
  void start(const XML_Char* name, const XML_Char** atts) override {
    // When Ids repeat, the first Relationship is kept, because emplace does not overwrite.
    if (localName(name) != "Relationship") return;
    const char* id = attr(atts, "Id");
    const char* target = attr(atts, "Target");
    if (id && target) out_.emplace(id, target);
  }
  void end(const XML_Char*) override {}

 private:
  std::map<std::string, std::string>& out_;
};

struct SheetRef {
  std::string name;
  std::string relId;
};

// xl/workbook.xml: the sheet elements of sheets, in order.
class Workbook final : public XmlHandler {
 public:
  explicit Workbook(std::vector<SheetRef>& out) : out_(out) {}
  void start(const XML_Char* name, const XML_Char** atts) override {
    std::string_view n = localName(name);
    // A depth counter, so sheet elements outside a sheets element are ignored.
    if (n == "sheets") {
      ++inSheets_;
    } else if (n == "sheet" && inSheets_ > 0) {
      SheetRef ref;
      if (const char* nm = attr(atts, "name")) ref.name = nm;
      // The relationship id is matched by namespace URI in either spelling, not by prefix, so any
      // prefix bound to that namespace works. A sheet without one keeps an empty relId.
      for (const XML_Char** a = atts; a && a[0]; a += 2) {
        std::string_view ns = nsOf(a[0]);
        if (localName(a[0]) == "id" && (ns == kRelNs || ns == kRelNsStrict)) ref.relId = a[1];
      }
      out_.push_back(std::move(ref));
    }
  }
  void end(const XML_Char* name) override {
    if (localName(name) == "sheets" && inSheets_ > 0) --inSheets_;
  }

 private:
  std::vector<SheetRef>& out_;
  int inSheets_ = 0;
};

// Row or column number from decimal digits, saturated far above any window.
constexpr uint64_t kBig = uint64_t{1} << 40;

// Saturates at kBig instead of overflowing: v never exceeds 2^40, so v * 10 + 9 fits. An empty
// string or any non-digit gives nullopt, so "12a" is rejected.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = std::min(kBig, v * 10 + static_cast<uint64_t>(c - '0'));
  }
  return v;
}

// One worksheet: keeps the non-empty cells inside the window until the cell budget is spent.
class Worksheet final : public XmlHandler {
 public:
  // budget is the number of cells still allowed, and textBytes is shared by reference across
  // sheets. Both caps therefore span the whole workbook.
  Worksheet(const ReadLimits& l, const std::vector<std::string>& shared, size_t budget, size_t& textBytes)
      : limits_(l), shared_(shared), budget_(budget), textBytes_(textBytes), cell_(l.maxCellChars) {}

  void start(const XML_Char* name, const XML_Char** atts) override {
    std::string_view n = localName(name);
    if (n == "row") {
      inRow_ = true;
      const char* r = attr(atts, "r");
      std::optional<uint64_t> num = r ? parseNumber(r) : std::nullopt;
      // A row without a parsable r number follows the previous row, so the first such row becomes
      // row 1.
      row_ = num ? *num : std::min(kBig, row_ + 1);
      col_ = 0;
    } else if (n == "c") {
      startCell(atts);
    } else if (!inCell_) {
      return;
    } else if (n == "v") {
      // A v element is collected only inside a row.
      if (inRow_) ++collect_;
    } else if (n == "is") {
      ++inIs_;
    } else if (n == "rPh") {
      ++phonetic_;
    } else if (n == "t" && inIs_ > 0 && phonetic_ == 0) {
      // A t element counts only inside an inline string and outside phonetic runs.
      ++collect_;
    }
  }

  void end(const XML_Char* name) override {
    std::string_view n = localName(name);
    if (n == "row") {
      inRow_ = false;
    } else if (n == "c") {
      if (inCell_) endCell();
    } else if (!inCell_) {
      return;
    } else if (n == "v") {
      if (collect_ > 0 && inRow_) --collect_;
    } else if (n == "is") {
      if (inIs_ > 0) --inIs_;
    } else if (n == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (n == "t" && inIs_ > 0 && phonetic_ == 0) {
      if (collect_ > 0) --collect_;
    }
  }

  void text(std::string_view s) override {
    // Text of a cell outside the window is never appended, so it costs neither characters nor
    // memory.
    if (collect_ > 0 && inWindow_ && !cell_.append(s)) fault(cellTooLong(limits_.maxCellChars));
  }

  // The dense table of what was stored.
  Table table() && {
    Table rows;
    if (cells_.empty()) return rows;
    rows.resize(static_cast<size_t>(cells_.rbegin()->first.first));
    for (auto& [rc, v] : cells_) {
      Row& row = rows[static_cast<size_t>(rc.first - 1)];
      if (row.size() < rc.second) row.resize(rc.second);
      row[rc.second - 1] = std::move(v);
    }
    return rows;
  }
  size_t stored() const { return cells_.size(); }

 private:
  // Column letters are case-insensitive and saturate at kBig, so "AB12" gives column 28 and row
  // 12. A reference with no letters, or a missing r, takes the column after the previous cell. Row
  // digits that parse to 0, or do not parse, keep the current row.
  void startCell(const XML_Char** atts) {
    inCell_ = true;
    cell_.clear();
    collect_ = 0;
    inIs_ = 0;
    phonetic_ = 0;
    const char* ref = attr(atts, "r");
    bool usable = false;
    if (ref) {
      std::string_view r(ref);
      size_t i = 0;
      uint64_t col = 0;
      while (i < r.size() && ((r[i] >= 'A' && r[i] <= 'Z') || (r[i] >= 'a' && r[i] <= 'z'))) {
        // OR-ing with 0x20 lowercases an uppercase letter, so 'A' and 'a' both count as 1.
        col = std::min(kBig, col * 26 + static_cast<uint64_t>((r[i] | 0x20) - 'a' + 1));
        ++i;
      }
      if (i > 0) {
        usable = true;
        col_ = col;
        size_t j = i;
        while (j < r.size() && r[j] >= '0' && r[j] <= '9') ++j;
        if (std::optional<uint64_t> row = parseNumber(r.substr(i, j - i)); row && *row >= 1) row_ = *row;
      }
    }
    if (!usable) col_ = std::min(kBig, col_ + 1);
    const char* t = attr(atts, "t");
    type_ = t ? t : "";
    // The window is rows 1..maxRows by columns 1..maxCols. A cell outside it is still parsed to
    // its end, but it stores nothing.
    inWindow_ = row_ >= 1 && row_ <= limits_.maxRows && col_ >= 1 && col_ <= limits_.maxCols;
  }

  void endCell() {
    inCell_ = false;
    if (!inWindow_) return;
    std::string value = std::move(cell_.str());
    cell_.clear();
    if (type_ == "s") {
      std::optional<uint64_t> idx = parseNumber(text::trim(value));
      // A shared-string index that does not parse, or is out of range, gives an empty value. That
      // value is then dropped like any empty cell.
      value = idx && *idx < shared_.size() ? shared_[static_cast<size_t>(*idx)] : std::string();
    }
    if (value.empty()) return;
    // Only stored values count toward maxTextBytes, and they are measured in bytes, not
    // characters.
    textBytes_ += value.size();
    if (textBytes_ > limits_.maxTextBytes) {
      fault(fmt::format("表格文字总量超过 {} 上限", sizeText(limits_.maxTextBytes)));
      return;
    }
    // A repeated cell reference overwrites the earlier value.
    cells_[{static_cast<uint32_t>(row_), static_cast<uint32_t>(col_)}] = std::move(value);
    // Reaching the budget stops this sheet's parse; xlsxParse then subtracts stored() from the
    // shared budget.
    if (cells_.size() >= budget_) stop();
  }

  const ReadLimits& limits_;
  const std::vector<std::string>& shared_;
  const size_t budget_;
  size_t& textBytes_;
  std::map<std::pair<uint32_t, uint32_t>, std::string> cells_;

  uint64_t row_ = 0;
  uint64_t col_ = 0;
  bool inRow_ = false;
  bool inCell_ = false;
  bool inWindow_ = false;
  std::string type_;
  TextBuf cell_;
  int collect_ = 0;   // inside a v, or a t of an inline string
  int inIs_ = 0;
  int phonetic_ = 0;
};

}  // namespace

// Parts are read in dependency order. Shared strings come first because worksheets resolve indexes
// into them. The relationships and the workbook come next, mapping each sheet name to an archive
// entry. Each sheet is read last.
Result<std::vector<Sheet>> xlsxParse(std::string_view bytes, const ReadLimits& limits) {
  if (bytes.size() > limits.maxUpload) return fail("文件超过 {} 上限", sizeText(limits.maxUpload));
  Archive ar(limits);
  // An archive that libzip cannot open, or one without xl/workbook.xml, is reported as not an xlsx
  // file.
  if (!ar.open(bytes) || !ar.has("xl/workbook.xml")) return fail(kNotXlsx);

  std::vector<std::string> shared;
  // The shared strings and relationship parts are optional; when either is absent, its table or
  // map stays empty.
  if (ar.has("xl/sharedStrings.xml")) {
    SharedStrings h(limits, shared);
    if (Status st = parseXml(ar, "xl/sharedStrings.xml", h); !st) {
      return fail("共享字符串表读失败: {}", st.error());
    }
  }
  std::map<std::string, std::string> rels;
  if (ar.has("xl/_rels/workbook.xml.rels")) {
    Relationships h(rels);
    if (Status st = parseXml(ar, "xl/_rels/workbook.xml.rels", h); !st) {
      return fail("workbook 关系表读失败: {}", st.error());
    }
  }
  std::vector<SheetRef> refs;
  {
    Workbook h(refs);
    if (Status st = parseXml(ar, "xl/workbook.xml", h); !st) return fail("workbook 读失败: {}", st.error());
  }

  std::vector<Sheet> sheets;
  size_t budget = limits.maxCells;
  size_t textBytes = 0;
  for (const SheetRef& ref : refs) {
    // Stops once maxSheets sheets are kept or the cell budget is spent, so later sheets are not
    // read at all.
    if (sheets.size() >= limits.maxSheets || budget == 0) break;
    auto rel = rels.find(ref.relId);
    // A sheet whose relationship or target entry is missing is skipped rather than failing the
    // read.
    if (rel == rels.end()) continue;
    std::string target(text::trim(rel->second));
    // A Target may be package-absolute ("/xl/worksheets/..."), in which case the slash is removed.
    // It may also be relative to xl/. Both lookups are tried in that order.
    if (!target.empty() && target.front() == '/') target.erase(0, 1);
    std::string entry;
    if (ar.has(target)) {
      entry = target;
    } else if (ar.has("xl/" + target)) {
      entry = "xl/" + target;
    } else {
      continue;
    }
    Worksheet h(limits, shared, budget, textBytes);
    if (Status st = parseXml(ar, entry, h); !st) {
      return fail("工作表 {} 读失败: {}", text::quote(ref.name), st.error());
    }
    // The subtraction has a floor of zero, so the budget cannot wrap below zero.
    budget -= std::min(budget, h.stored());
    sheets.push_back(Sheet{ref.name, std::move(h).table()});
  }
  // Fails only when no sheet was kept at all, for example when every sheet's relationship fails to
  // resolve.
  if (sheets.empty()) return fail(kNoSheet);
  return sheets;
}

}  // namespace nerin::xlsx
