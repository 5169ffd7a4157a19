/*
 * Builds the console's forward-log JSON answers from the copied events, the ledger and the
 * registry snapshot. fwdLedgerIndex maps each device id to a ledger key, and rowOf adds that key's
 * department, bed and serial to an event. forwardLogs filters, counts and pages those rows and
 * adds device and department pickers. forwardLogDetail finds one event by seq and adds its full
 * record and a curl line. Nothing here changes state, and every source is called afresh on each
 * request.
 */
#include "forward/fwdlog.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"

namespace nerin::forward {

namespace {

using json::SortedObject;

// One list row: the event plus what the ledger knows of its device.
struct FwdLogRow {
  // Points into the caller's event vector, so a row must not outlive that vector.
  const FwdEvent* ev = nullptr;
  std::string key, dept, deptCode, bed, sn;
};

FwdLogRow rowOf(const FwdEvent& ev, const std::map<std::string, std::string>& index,
                const ledger::DevMetaTable& ledger, const FwdLogSources& src) {
  FwdLogRow r;
  r.ev = &ev;
  // With no device id, or one the index does not know, only the event is kept; the ledger fields
  // stay empty, so any department, bed or serial filter then drops the row.
  if (ev.dev.empty()) return r;
  auto it = index.find(ev.dev);
  if (it == index.end()) return r;
  r.key = it->second;
  if (auto row = ledger.find(r.key); row != ledger.end()) {
    r.dept = row->second.dept;
    r.bed = row->second.bed;
    r.sn = row->second.equipmentSn;
    // The deptCode source is used when set, otherwise the row's own stored code.
    r.deptCode = src.deptCode ? src.deptCode(row->second) : row->second.deptCode;
  }
  return r;
}

void writeRow(json::Writer& w, const FwdLogRow& r) {
  // The list form: req, resp and hdrs are left out (only the detail carries them), and so are
  // empty ledger fields.
  const FwdEvent& ev = *r.ev;
  w.beginObject();
  w.field("seq", static_cast<long long>(ev.seq));
  w.field("at", static_cast<long long>(ev.at));
  w.field("ok", ev.ok);
  w.field("http", ev.http);
  w.field("ms", static_cast<long long>(ev.ms));
  w.field("kind", ev.kind);
  if (!ev.dev.empty()) w.field("dev", ev.dev);
  if (!r.key.empty()) w.field("key", r.key);
  if (!r.dept.empty()) w.field("dept", r.dept);
  if (!r.deptCode.empty()) w.field("dept_code", r.deptCode);
  if (!r.bed.empty()) w.field("bed", r.bed);
  if (!r.sn.empty()) w.field("sn", r.sn);
  w.field("url", ev.url);
  if (!ev.err.empty()) w.field("err", ev.err);
  w.endObject();
}

std::string rowJSON(const FwdLogRow& r) {
  json::Writer w;
  writeRow(w, r);
  return w.take();
}

// A query number: the default when absent or not a number.
int64_t queryInt(const std::string& s, int64_t dflt) {
  std::string_view t = text::trim(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return dflt;
  return v;
}

// The bed as a number for sorting; nullopt when it is not a decimal integer.
std::optional<int64_t> bedNumber(std::string_view bed) {
  // The digit check rejects signs and spaces; from_chars can still fail on overflow, which also
  // gives nullopt.
  if (!text::isDigits(bed)) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(bed.data(), bed.data() + bed.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string quoteShell(std::string_view s) {
  // Each embedded single quote becomes '\'' (close, escaped quote, reopen), so "it's" becomes
  // 'it'\''s' and the shell sees the text unchanged.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

void writeDevicePicker(json::Writer& w, const ledger::DevMetaTable& ledger) {
  struct Entry {
    std::string key, label, bed, dept, sn;
    std::optional<int64_t> bedNo;
  };
  std::vector<Entry> entries;
  entries.reserve(ledger.size());
  for (const auto& [key, row] : ledger) {
    Entry e;
    e.key = key;
    e.dept = text::trimCopy(row.dept);
    e.bed = text::trimCopy(row.bed);
    e.sn = row.equipmentSn;
    e.bedNo = bedNumber(e.bed);
    // With a bed, the label is the department (if any), the bed, the bed marker and the key;
    // without a bed, the department and the key; with neither, the key alone.
    if (!e.bed.empty()) {
      e.label = (e.dept.empty() ? "" : e.dept + " ") + e.bed + " 床 · " + key;
    } else if (!e.dept.empty()) {
      e.label = e.dept + " · " + key;
    } else {
      e.label = key;
    }
    entries.push_back(std::move(e));
  }
  // Sorts by department, then numeric beds before the others, numeric beds by value, and then by
  // key; e.g. beds "2", "10" and "A" in one department come out 2, 10, A, where text order would
  // put "10" first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dept != b.dept) return a.dept < b.dept;
    if (a.bedNo.has_value() != b.bedNo.has_value()) return a.bedNo.has_value();
    if (a.bedNo && *a.bedNo != *b.bedNo) return *a.bedNo < *b.bedNo;
    return a.key < b.key;
  });
  w.beginArray();
  for (const Entry& e : entries) {
    w.beginObject();
    w.field("key", e.key);
    w.field("label", e.label);
    if (!e.bed.empty()) w.field("bed", e.bed);
    if (!e.dept.empty()) w.field("dept", e.dept);
    if (!e.sn.empty()) w.field("sn", e.sn);
    w.endObject();
  }
  w.endArray();
}

std::string deptPicker(const ledger::DevMetaTable& ledger) {
  // The set removes duplicate trimmed department names and sorts them; empty names are skipped.
  std::set<std::string> depts;
  for (const auto& [key, row] : ledger) {
    std::string d = text::trimCopy(row.dept);
    if (!d.empty()) depts.insert(std::move(d));
  }
  json::Writer w;
  w.beginArray();
  for (const auto& d : depts) w.value(d);
  w.endArray();
  return w.take();
}

}  // namespace

void writeFwdEvent(json::Writer& w, const FwdEvent& ev) {
  w.beginObject();
  w.field("seq", static_cast<long long>(ev.seq));
  w.field("at", static_cast<long long>(ev.at));
  w.field("ok", ev.ok);
  w.field("http", ev.http);
  w.field("ms", static_cast<long long>(ev.ms));
  w.field("url", ev.url);
  w.field("kind", ev.kind);
  if (!ev.dev.empty()) w.field("dev", ev.dev);
  w.field("req", ev.req);
  w.field("resp", ev.resp);
  w.field("err", ev.err);
  if (!ev.hdrs.empty()) {
    w.key("hdrs").beginObject();
    for (const auto& [k, v] : ev.hdrs) w.field(k, v);
    w.endObject();
  }
  w.endObject();
}

std::map<std::string, std::string> fwdLedgerIndex(const ledger::DevMetaTable& ledger,
                                                  const RegistrySnapshot& reg) {
  // Groups the seen device ids by MAC, so an enrolled key's MAC leads to every id reported from
  // that box.
  std::map<std::string, std::vector<std::string>> devsByMac;
  for (const auto& [dev, seen] : reg.seen) {
    if (!seen.mac.empty()) devsByMac[seen.mac].push_back(dev);
  }
  std::map<std::string, std::string> index;
  // Every ledger key first maps to itself; the next loop then points the other ids seen from an
  // enrolled MAC at that key, skipping the key itself.
  for (const auto& [key, row] : ledger) index[key] = key;
  for (const auto& [key, row] : ledger) {
    auto en = reg.enrolled.find(key);
    if (en == reg.enrolled.end() || en->second.empty()) continue;
    auto devs = devsByMac.find(en->second);
    if (devs == devsByMac.end()) continue;
    for (const auto& dev : devs->second) {
      if (dev != key) index[dev] = key;
    }
  }
  return index;
}

std::string curlOf(const FwdEvent& ev) {
  // The headers are the stored, masked ones, so secret values appear masked in the command and
  // have to be filled in before it is repeated.
  std::string out = "curl -i -X POST " + quoteShell(ev.url);
  for (const auto& [k, v] : ev.hdrs) out += " \\\n  -H " + quoteShell(k + ": " + v);
  out += " \\\n  --data-raw " + quoteShell(ev.req);
  return out;
}

std::string normBed(std::string_view bed) {
  // "007" gives "7"; "000" and "" find no non-zero character and are returned as they are.
  size_t i = bed.find_first_not_of('0');
  if (i == std::string_view::npos) return std::string(bed);
  return std::string(bed.substr(i));
}

FwdLogAnswer forwardLogs(const FwdLogSources& src, const QueryFn& query) {
  const ledger::DevMetaTable ledger = src.ledger();
  const auto index = fwdLedgerIndex(ledger, src.registry());

  const std::string dev = text::trimCopy(query("dev"));
  const std::string dept = text::trimCopy(query("dept"));
  const std::string bed = text::trimCopy(query("bed"));
  // The serial is lowercased here and compared against a lowercased row serial, so its match
  // ignores case.
  const std::string sn = text::toLower(text::trimCopy(query("sn")));
  const std::string status = query("status");
  // The page size defaults to 20 and is clamped to 1..100: an invalid value or 0 gives 20, and 500
  // gives 100; a page below 1 becomes 1.
  int64_t size = queryInt(query("size"), 20);
  if (size < 1) size = 20;
  if (size > 100) size = 100;
  int64_t page = queryInt(query("page"), 1);
  if (page < 1) page = 1;

  std::set<std::string> devSet;
  // Matches every device id that the index maps to the given key; if none does, the value itself
  // is matched as a device id.
  if (!dev.empty()) {
    for (const auto& [id, key] : index) {
      if (key == dev) devSet.insert(id);
    }
    if (devSet.empty()) devSet.insert(dev);
  }
  const std::string bedWant = normBed(bed);

  const std::vector<FwdEvent> events = src.events();
  std::vector<FwdLogRow> kept;
  int64_t okN = 0, failN = 0;
  for (const FwdEvent& ev : events) {
    // Any status other than "ok" or "fail" leaves the outcome unfiltered.
    if (status == "ok" && !ev.ok) continue;
    if (status == "fail" && ev.ok) continue;
    if (!dev.empty() && !devSet.contains(ev.dev)) continue;
    FwdLogRow r = rowOf(ev, index, ledger, src);
    if (!dept.empty() && text::trim(r.dept) != dept) continue;
    // Beds are compared without leading zeros, so "07" matches "7"; the serial matches as a
    // substring.
    if (!bed.empty() && normBed(text::trim(r.bed)) != bedWant) continue;
    if (!sn.empty() && text::toLower(r.sn).find(sn) == std::string::npos) continue;
    (ev.ok ? okN : failN) += 1;
    kept.push_back(std::move(r));
  }
  const int64_t total = static_cast<int64_t>(kept.size());
  // Ceiling division: 45 rows at size 20 give 3 pages.
  const int64_t pages = (total + size - 1) / size;
  // With no rows there is still one (empty) page to show.
  page = std::min(page, std::max<int64_t>(pages, 1));

  json::Writer rows;
  rows.beginArray();
  // Since page is already clamped, asking for page 9 of 3 shows page 3, rows 40 to 44.
  const int64_t from = std::min(total, (page - 1) * size);
  const int64_t to = std::min(total, from + size);
  for (int64_t i = from; i < to; ++i) writeRow(rows, kept[static_cast<size_t>(i)]);
  rows.endArray();

  json::Writer devices;
  writeDevicePicker(devices, ledger);

  SortedObject out;
  out.set("ok", true);
  out.setRaw("rows", rows.take());
  out.set("total", static_cast<long long>(total));
  out.set("ok_n", static_cast<long long>(okN));
  out.set("fail_n", static_cast<long long>(failN));
  out.set("page", static_cast<long long>(page));
  out.set("size", static_cast<long long>(size));
  out.set("pages", static_cast<long long>(pages));
  // The size of each ring, so the console can show how many events are kept.
  out.set("cap", kFwdRingCap);
  out.setRaw("devices", devices.take());
  out.setRaw("depts", deptPicker(ledger));
  return {200, out.encode()};
}

FwdLogAnswer forwardLogDetail(const FwdLogSources& src, const QueryFn& query) {
  const std::string seqText = query("seq");
  int64_t seq = 0;
  // seq must be all digits, fit in int64 and be at least 1; a bad value is answered with HTTP 200
  // and ok false, as a missing event is.
  bool valid = text::isDigits(seqText);
  if (valid) {
    auto [p, ec] = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
    valid = ec == std::errc() && seq >= 1;
  }
  SortedObject out;
  if (!valid) {
    out.set("ok", false);
    out.set("msg", "参数 seq 不合法");
    return {200, out.encode()};
  }
  // Empty once the event has left the ring, or after a restart.
  auto ev = src.bySeq(seq);
  if (!ev) {
    out.set("ok", false);
    out.set("msg", fmt::format("这条明细已经不在内存里了(只留最近 {} 条,网关重启也会清零)。请回列表刷新后再看。",
                               kFwdRingCap));
    return {200, out.encode()};
  }
  const ledger::DevMetaTable ledger = src.ledger();
  const auto index = fwdLedgerIndex(ledger, src.registry());
  json::Writer evw;
  writeFwdEvent(evw, *ev);
  out.set("ok", true);
  out.setRaw("row", rowJSON(rowOf(*ev, index, ledger, src)));
  out.setRaw("ev", evw.take());
  out.set("curl", curlOf(*ev));
  // Each flag is true when the stored text contains the marker string searched for.
  out.set("req_clipped", ev->req.find("已截断)") != std::string::npos);
  out.set("resp_clipped", ev->resp.find("已截断)") != std::string::npos);
  return {200, out.encode()};
}

}  // namespace nerin::forward
