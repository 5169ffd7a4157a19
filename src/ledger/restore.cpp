/*
 * Decodes and encodes the cloud's ledger-restore list, and keeps one copy of it in memory and in
 * its file. readLedgerRestoreMsg turns the envelope's list into a LedgerRestoreMsg. apply copies
 * that into state_, and saveLocked writes encodeLedgerRestoreFile's image through writeFile_. The
 * constructor reads the image back with decodeLedgerRestoreFile. handleRestore shows the held list
 * to the console, and a POST only stamps done_at through markDone; writers hold fileMu_ from
 * change to file write and take mu_ only around memory.
 */
#include "ledger/restore.h"

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"
#include "http/http.h"
#include "http/http_conventions.h"
#include "ledger/json_fields.h"

namespace nerin::ledger {
namespace {

using Json = nlohmann::json;

Result<LedgerRestoreItem> readItem(const Json& obj) {
  if (!obj.is_object()) return fail("清单条目应为 JSON 对象");
  LedgerRestoreItem it;
  struct Field {
    const char* key;
    std::string LedgerRestoreItem::*member;
  };
  // Pairs each JSON key with the string member it fills, so one loop reads all thirteen string
  // members; the first read that fails ends the item with its error.
  static constexpr Field kStrings[] = {
      {"key", &LedgerRestoreItem::key},           {"devid", &LedgerRestoreItem::devid},
      {"bed", &LedgerRestoreItem::bed},           {"dept", &LedgerRestoreItem::dept},
      {"dept_code", &LedgerRestoreItem::deptCode}, {"machine_no", &LedgerRestoreItem::machineNo},
      {"note", &LedgerRestoreItem::note},         {"sn", &LedgerRestoreItem::sn},
      {"port", &LedgerRestoreItem::port},         {"lan_ip", &LedgerRestoreItem::lanIp},
      {"dev_type", &LedgerRestoreItem::devType},  {"dev_model", &LedgerRestoreItem::devModel},
      {"serial_no", &LedgerRestoreItem::serialNo},
  };
  for (const auto& f : kStrings) {
    if (auto st = readString(obj, f.key, it.*f.member); !st) return std::unexpected(st.error());
  }
  if (auto st = readBool(obj, "sn_draft", it.snDraft); !st) return std::unexpected(st.error());
  if (auto st = readStrings(obj, "treat_modes", it.treatModes); !st) return std::unexpected(st.error());
  if (auto st = readInt(obj, "at", it.at); !st) return std::unexpected(st.error());
  return it;
}

Status readItems(const Json& obj, std::vector<LedgerRestoreItem>& out) {
  auto it = obj.find("items");
  // An absent or null items member succeeds and leaves out untouched.
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_array()) return fail("字段 items 应为数组");
  // out is cleared only once items is known to be an array, so a wrong type leaves it as it was.
  out.clear();
  out.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    auto item = readItem((*it)[i]);
    // Entries count from 1 in the message: a bad third entry gives "第 3 条: " followed by its own
    // error.
    if (!item) return fail("第 {} 条: {}", i + 1, item.error().message);
    out.push_back(std::move(*item));
  }
  return ok();
}

void writeItems(json::Writer& w, const std::vector<LedgerRestoreItem>& items) {
  w.beginArray();
  for (const auto& item : items) writeLedgerRestoreItem(w, item);
  w.endArray();
}

}  // namespace

Result<LedgerRestoreMsg> readLedgerRestoreMsg(const Json& doc) {
  if (!doc.is_object()) return fail("台账恢复清单应为 JSON 对象");
  LedgerRestoreMsg m;
  Status st;
  // The chain stops at the first failing read and st keeps its error; members after it are not
  // read.
  if (!(st = readInt(doc, "rev", m.rev)) || !(st = readString(doc, "src_gw", m.srcGw)) ||
      !(st = readInt(doc, "at", m.at)) || !(st = readItems(doc, m.items))) {
    return std::unexpected(st.error());
  }
  return m;
}

void writeLedgerRestoreItem(json::Writer& w, const LedgerRestoreItem& it) {
  // Empty strings are left out, so an empty member and an absent one encode alike and both decode
  // back to "".
  auto str = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.field(key, v);
  };
  w.beginObject();
  str("key", it.key);
  str("devid", it.devid);
  str("bed", it.bed);
  str("dept", it.dept);
  str("dept_code", it.deptCode);
  str("machine_no", it.machineNo);
  str("note", it.note);
  str("sn", it.sn);
  if (it.snDraft) w.field("sn_draft", true);
  if (!it.treatModes.empty()) {
    w.key("treat_modes").beginArray();
    for (const auto& m : it.treatModes) w.value(m);
    w.endArray();
  }
  str("port", it.port);
  str("lan_ip", it.lanIp);
  str("dev_type", it.devType);
  str("dev_model", it.devModel);
  str("serial_no", it.serialNo);
  if (it.at != 0) w.field("at", static_cast<long long>(it.at));
  w.endObject();
}

// rev is written even when 0; every other member is left out when empty or zero.
std::string encodeLedgerRestoreFile(const LedgerRestoreState& st) {
  json::Writer w(/*indent=*/true);
  w.beginObject();
  w.field("rev", static_cast<long long>(st.rev));
  if (!st.srcGw.empty()) w.field("src_gw", st.srcGw);
  if (st.at != 0) w.field("at", static_cast<long long>(st.at));
  if (st.gotAt != 0) w.field("got_at", static_cast<long long>(st.gotAt));
  if (!st.items.empty()) {
    w.key("items");
    writeItems(w, st.items);
  }
  if (st.doneAt != 0) w.field("done_at", static_cast<long long>(st.doneAt));
  w.endObject();
  return w.take();
}

Result<LedgerRestoreState> decodeLedgerRestoreFile(std::string_view text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("台账恢复文件不是合法 JSON");
  // The file shares its members with the message, so the message decoder reads them; got_at and
  // done_at are then read on top.
  auto msg = readLedgerRestoreMsg(doc);
  if (!msg) return std::unexpected(msg.error());
  LedgerRestoreState st;
  st.rev = msg->rev;
  st.srcGw = std::move(msg->srcGw);
  st.at = msg->at;
  st.items = std::move(msg->items);
  Status s;
  if (!(s = readInt(doc, "got_at", st.gotAt)) || !(s = readInt(doc, "done_at", st.doneAt))) {
    return std::unexpected(s.error());
  }
  return st;
}

LedgerRestore::LedgerRestore(std::string path, const platform::Clock& clock, WriteFileFn writeFile)
    : path_(std::move(path)),
      clock_(clock),
      writeFile_(writeFile ? std::move(writeFile)
                           : WriteFileFn([](const std::string& p, std::string_view d) {
                               return fs::writeFileAtomic(p, d);
                             })) {
  // A path of only whitespace counts as blank, and the store stays in memory only.
  if (text::trim(path_).empty()) return;
  auto data = fs::readFile(path_);
  // A missing, unreadable or undecodable file leaves the default empty state, with nothing logged.
  if (!data) return;
  auto st = decodeLedgerRestoreFile(*data);
  if (st) state_ = std::move(*st);
}

Status LedgerRestore::saveLocked() {
  if (text::trim(path_).empty()) return ok();
  std::string data;
  {
    // The lock is shared and held only for encoding, so snapshot readers never wait for
    // writeFile_.
    std::shared_lock lock(mu_);
    data = encodeLedgerRestoreFile(state_);
  }
  return writeFile_(path_, data);
}

Status LedgerRestore::apply(const LedgerRestoreMsg& msg, int64_t gotAt) {
  // An empty list returns before any lock, and the held list and its file stay unchanged.
  if (msg.items.empty()) return ok();
  std::lock_guard file(fileMu_);
  {
    std::unique_lock lock(mu_);
    state_.rev = msg.rev;
    state_.srcGw = msg.srcGw;
    state_.at = msg.at;
    state_.gotAt = gotAt;
    state_.items = msg.items;
    // done_at is cleared because a recorded run belonged to the list being replaced.
    state_.doneAt = 0;
  }
  // On a save error state_ already holds the new list, and the error goes back to the caller.
  return saveLocked();
}

void LedgerRestore::markDone(int64_t at) {
  std::lock_guard file(fileMu_);
  {
    std::unique_lock lock(mu_);
    // rev 0 with no items is the default state, meaning no list is held, so there is nothing to
    // stamp and no save.
    if (state_.rev == 0 && state_.items.empty()) return;
    state_.doneAt = at;
  }
  if (auto st = saveLocked(); !st) log::logf("台账恢复: 记录恢复时间落盘失败: {}", st.error().message);
}

LedgerRestoreState LedgerRestore::snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

bool LedgerRestore::changesState(const http::Request& req) { return req.method == "POST"; }

void LedgerRestore::handleRestore(const http::Request& req, http::Response& res) {
  json::Writer w;
  if (changesState(req)) {
    // POST reads no body; the run is stamped with the clock's current time.
    markDone(timeutil::unixSeconds(clock_.now()));
    w.beginObject().field("ok", true).endObject();
    http::writeJSON(res, 200, w);
    return;
  }
  LedgerRestoreState st = snapshot();
  // Keys in ascending byte order, as every answer built from a table.
  w.beginObject();
  // Unlike the file image, every member is written here, even when zero or empty.
  w.field("at", static_cast<long long>(st.at));
  w.field("done_at", static_cast<long long>(st.doneAt));
  w.field("got_at", static_cast<long long>(st.gotAt));
  w.key("items");
  writeItems(w, st.items);
  w.field("ok", true);
  w.field("rev", static_cast<long long>(st.rev));
  w.field("src_gw", st.srcGw);
  w.endObject();
  http::writeJSON(res, 200, w);
}

std::unique_ptr<LedgerRestore> openLedgerRestore(const std::string& path, const platform::Clock& clock) {
  return std::make_unique<LedgerRestore>(path, clock);
}

}  // namespace nerin::ledger
