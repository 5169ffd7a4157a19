/*
 * Serves the console's ledger routes and the operations behind them. The two list handlers read a
 * ledger snapshot plus the registry and write JSON with no lock of this class held. Enrolment,
 * edit, unbinding and device-type changes take changeMu_, reload the ledger, check against a fresh
 * snapshot and then write through the registry or saveRowLocked. unsaved_ records rows whose
 * in-memory change did not reach disk. pending_ caches reads of a box's own placement for the
 * pending list and drops a device once it is enrolled or unbound.
 */
#include "ledger/ledger_api.h"

#include <algorithm>
#include <chrono>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "http/http_conventions.h"
#include "ledger/dept_codes.h"
#include "ledger/mapping_store.h"
#include "ledger/registry.h"

namespace nerin::ledger {
namespace {

using Json = nlohmann::json;

// unbindDevice compares the registry's error message against this exact text to treat "not in the
// ledger" as success.
constexpr std::string_view kNotInLedger = "该设备不在台账中";
constexpr std::string_view kBadSn = "设备医保SN 只能是字母/数字/符号且不能含空格,最多 100 位";

// Leaves out unchanged when the member is absent or null; any non-string value fails.
Status readStr(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail("字段 {} 应为字符串", key);
  out = it->get_ref<const std::string&>();
  return ok();
}

// 1 to 4 ASCII digits.
bool shortBed(std::string_view bed) {
  // "7" and "0123" pass; "", "12345" and "1a" fail.
  return !bed.empty() && bed.size() <= 4 && text::isDigits(bed);
}

// Refusals are HTTP 200 carrying ok:false and msg, so the console can tell them apart from
// transport errors.
void refuse(http::Response& res, std::string_view msg) {
  http::writeRefusal(res, 200, msg);
}

void answerOK(http::Response& res) {
  json::Writer w;
  w.beginObject().field("ok", true).endObject();
  http::writeJSON(res, 200, w);
}

// Reads the request object and its trimmed devid; false after answering a bad request.
bool readDevidBody(const http::Request& req, http::Response& res, Json& body, std::string& devid) {
  // readJSON writes its own error answer when it fails, so this path only returns.
  if (!http::readJSON(req, res, body)) return false;
  if (!body.is_object()) {
    http::answerBadJSON(res);
    return false;
  }
  std::string raw;
  // A missing devid leaves raw empty and is accepted here; each caller decides what an empty devid
  // means.
  if (!readStr(body, "devid", raw)) {
    http::answerBadJSON(res);
    return false;
  }
  devid = text::trimCopy(raw);
  return true;
}

}  // namespace

Result<MappingInput> readMappingInput(const Json& obj) {
  MappingInput in;
  // A non-object body fails before any field is read.
  if (!obj.is_object()) return fail("请求体应为 JSON 对象");
  struct Field {
    const char* key;
    std::string MappingInput::*member;
  };
  // Fields are read in this order, so the first wrong-typed one in this list is the one the error
  // names.
  static constexpr Field kFields[] = {
      {"machine_no", &MappingInput::machineNo},
      {"dept", &MappingInput::dept},
      {"dept_code", &MappingInput::deptCode},
      {"bed", &MappingInput::bed},
      {"note", &MappingInput::note},
      {"ip", &MappingInput::ip},
      {"equipment_id", &MappingInput::equipmentId},
      {"equipment_sn", &MappingInput::equipmentSn},
      {"dev_type", &MappingInput::devType},
      {"dev_model", &MappingInput::devModel},
      {"serial_no", &MappingInput::serialNo},
      {"inst_id", &MappingInput::instId},
      {"inst_name", &MappingInput::instName},
      {"time_source", &MappingInput::timeSource},
  };
  for (const auto& f : kFields) {
    if (auto st = readStr(obj, f.key, in.*f.member); !st) return std::unexpected(st.error());
  }
  // treat_modes is read separately because it is an array; a single non-string element fails the
  // whole input.
  if (auto it = obj.find("treat_modes"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return fail("字段 treat_modes 应为字符串数组");
    for (const auto& v : *it) {
      if (!v.is_string()) return fail("字段 treat_modes 应为字符串数组");
      in.treatModes.push_back(v.get<std::string>());
    }
  }
  return in;
}

DevMeta toMeta(const MappingInput& in) {
  DevMeta m;
  // Trimmed first, then cut to 64 characters, so surrounding spaces do not use up the limit.
  m.machineNo = cutRunes(text::trim(in.machineNo), 64);
  m.dept = in.dept;
  m.deptCode = in.deptCode;
  m.bed = in.bed;
  m.note = in.note;
  m.ip = in.ip;
  m.equipmentId = in.equipmentId;
  m.equipmentSn = in.equipmentSn;
  m.devType = in.devType;
  m.devModel = in.devModel;
  m.serialNo = in.serialNo;
  m.treatModes = normTreatModes(in.treatModes);
  m.instId = in.instId;
  m.instName = in.instName;
  std::string_view ts = text::trim(in.timeSource);
  // " box " is kept as "box", while any other value (for example "Box") leaves timeSource empty,
  // which means the gateway default.
  if (ts == "device" || ts == "box") m.timeSource = std::string(ts);
  return m;
}

LedgerApi::LedgerApi(Mapping& ledger, SeenRegistry& registry, Sources sources,
                     const platform::Clock& clock, PendingReads::Options pendingOpts)
    : ledger_(ledger), registry_(registry), src_(std::move(sources)), clock_(clock) {
  // Uses the member src_ because sources has already been moved into it.
  pending_ = std::make_unique<PendingReads>(src_.readBoxLedger, clock_, pendingOpts);
}

LedgerApi::~LedgerApi() = default;

int64_t LedgerApi::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

std::string LedgerApi::medinsPrefixNow() const {
  // With no instId source, medinsPrefix receives an empty code.
  return medinsPrefix(src_.instId ? src_.instId() : std::string());
}

std::string LedgerApi::effDeptCodeOf(const DevMeta& row) const {
  return effDeptCode(row, medinsPrefixNow());
}

bool LedgerApi::enrolled(const std::string& devid) const {
  // A device counts as enrolled when the registry holds an entry for it, whether or not it has a
  // ledger row.
  return registry_.deviceEntry(devid).has_value();
}

std::set<std::string> LedgerApi::unsavedForTest() const {
  std::lock_guard lock(changeMu_);
  return unsaved_;
}

Status LedgerApi::saveRowLocked(const std::string& devid, const DevMeta& row) {
  // A successful update writes the whole table, so every earlier unsaved row is on disk now. On
  // failure the device is marked only if the ledger still holds a row for it in memory.
  auto st = ledger_.update(devid, row);
  if (st) {
    unsaved_.clear();  // the whole table went to disk
  } else if (ledger_.get(devid)) {
    unsaved_.insert(devid);
  }
  return st;
}

void LedgerApi::writeCommon(json::Writer& w, const DevMetaTable& table) const {
  // A sorted set gives the dept_options list unique, trimmed, non-empty names in byte order.
  std::set<std::string> depts;
  for (const auto& [id, row] : table) {
    auto d = text::trim(row.dept);
    if (!d.empty()) depts.emplace(d);
  }
  w.key("dept_options").beginArray();
  for (const auto& d : depts) w.value(d);
  w.endArray();
  w.field("time_default", src_.timeDefault ? src_.timeDefault() : std::string());
}

// ---- Lists ----

namespace {

// The area-code members that close both lists.
void writeCodes(json::Writer& w, const std::string& prefix, const DeptCodeMap& codes) {
  w.field("medins_prefix", prefix);
  w.key("dept_codes").beginObject();
  for (const auto& [d, c] : codes) w.field(d, c);
  w.endObject();
  w.field("next_dept_code", nextDeptCode(codes));
}

}  // namespace

void LedgerApi::handlePending(const http::Request&, http::Response& res) {
  std::vector<SeenDev> rows = registry_.pendingList();
  // Ordered by first sighting, with device id breaking ties, so the pending list is stable between
  // calls.
  std::sort(rows.begin(), rows.end(), [](const SeenDev& a, const SeenDev& b) {
    if (a.firstAt != b.firstAt) return a.firstAt < b.firstAt;
    return a.devid < b.devid;
  });
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.devid);
  // Box reads happen here with no lock of this class held; boxes is indexed by the same position
  // as rows below.
  std::vector<std::optional<BoxLedger>> boxes = pending_->readAll(ids);

  DevMetaTable table = ledger_.snapshot();
  const std::string prefix = medinsPrefixNow();
  DeptCodeMap codes = deptCodeMap(table, prefix);

  json::Writer w;
  w.beginObject().field("ok", true);
  w.key("pending").beginArray();
  for (size_t i = 0; i < rows.size(); ++i) {
    json::Writer one;
    writeSeenDev(one, rows[i]);
    std::string enc = one.take();
    // Splicing keeps the seen-device encoding as writeSeenDev produced it: {"devid":"a"} becomes
    // {"devid":"a","box":{…}}.
    if (boxes[i]) {
      // A seen-device object always has members, so the box goes in before its closing brace.
      json::Writer box;
      writeBoxLedger(box, *boxes[i]);
      enc.pop_back();
      enc += ",\"box\":";
      enc += box.str();
      enc += '}';
    }
    w.raw(enc);
  }
  w.endArray();
  writeCommon(w, table);
  writeCodes(w, prefix, codes);
  w.endObject();
  http::writeJSON(res, 200, w);
}

void LedgerApi::handleLedger(const http::Request&, http::Response& res) {
  DevMetaTable table = ledger_.snapshot();
  RiskIndex risk = registry_.riskIndex();
  const std::string prefix = medinsPrefixNow();
  DeptCodeMap codes = deptCodeMap(table, prefix);

  struct RowInfo {
    std::optional<DeviceEntry> entry;
    std::string mac;
  };
  std::vector<RowInfo> infos;
  std::vector<std::pair<std::string, std::string>> keys;
  infos.reserve(table.size());
  keys.reserve(table.size());
  // The MAC comes from the registry entry, or else from the risk index's last-seen MAC; the pairs
  // in keys are later answered in this same order.
  for (const auto& [id, row] : table) {
    RowInfo ri;
    ri.entry = registry_.deviceEntry(id);
    if (ri.entry) ri.mac = ri.entry->mac;
    if (ri.mac.empty()) {
      if (auto it = risk.macByDev.find(id); it != risk.macByDev.end()) ri.mac = it->second;
    }
    keys.emplace_back(id, ri.mac);
    infos.push_back(std::move(ri));
  }
  // takenBy and reports are indexed by the same position as keys.
  std::vector<std::string> takenBy = registry_.ipTakenByMany(keys);
  std::vector<LastReport> reports;
  if (src_.lastReports) reports = src_.lastReports(keys);
  // The resize pads a missing or short lastReports answer with zero reports, so reports[i] is
  // always valid.
  reports.resize(keys.size());

  json::Writer w;
  w.beginObject().field("ok", true);
  w.key("devices").beginArray();
  size_t i = 0;
  // Map iteration repeats the first loop's order, so i lines up with infos, reports and takenBy; i
  // is incremented early, hence takenBy[i - 1] below.
  for (const auto& [id, row] : table) {
    const RowInfo& ri = infos[i];
    const LastReport& rep = reports[i];
    ++i;
    std::string ip;
    // Prefer the device's last seen IP; otherwise use the fresh IP of its MAC.
    if (auto it = risk.ipByDev.find(id); it != risk.ipByDev.end()) ip = it->second;
    if (ip.empty() && !ri.mac.empty()) {
      if (auto it = risk.freshIpByMac.find(ri.mac); it != risk.freshIpByMac.end()) ip = it->second;
    }
    std::vector<std::string> peers;
    bool shared = false;
    if (!ip.empty()) {
      // A contested IP lists every MAC seen on it; peers are those other than this row's MAC.
      if (auto it = risk.contested.find(ip); it != risk.contested.end()) {
        shared = true;
        for (const auto& m : it->second) {
          if (m != ri.mac) peers.push_back(m);
        }
      }
    }
    // An unset source gives zeros.
    ClockNote suspect = src_.clockSuspect ? src_.clockSuspect(id) : ClockNote{};

    w.beginObject();
    w.field("devid", id);
    w.key("meta");
    writeDevMeta(w, row);
    // mac shows only the registry entry's MAC, while no_mac below also takes the risk-index
    // fallback into account.
    w.field("mac", ri.entry ? ri.entry->mac : std::string());
    w.field("activated_at", static_cast<long long>(ri.entry ? ri.entry->at : 0));
    w.field("last_report_at", static_cast<long long>(rep.at));
    w.field("last_ts", rep.ts);
    w.field("activated", ri.entry.has_value());
    w.field("time_down_at", static_cast<long long>(src_.timeDownAt ? src_.timeDownAt(id) : 0));
    w.field("clock_suspect_at", static_cast<long long>(suspect.at));
    w.field("clock_skew_sec", static_cast<long long>(suspect.skewSec));
    if (!ip.empty()) w.field("ip", ip);
    if (shared) w.field("ip_shared", true);
    if (ri.mac.empty()) w.field("no_mac", true);
    if (!peers.empty()) {
      w.key("share_peers").beginArray();
      for (const auto& p : peers) w.value(p);
      w.endArray();
    }
    if (!takenBy[i - 1].empty()) w.field("ip_taken_by", takenBy[i - 1]);
    w.endObject();
  }
  w.endArray();
  writeCommon(w, table);
  w.field("boot_at", static_cast<long long>(src_.bootAt ? src_.bootAt() : 0));
  writeCodes(w, prefix, codes);
  w.endObject();
  http::writeJSON(res, 200, w);
}

// ---- Enrolment ----

std::expected<std::string, LedgerApi::ActivateRefusal> LedgerApi::activateChecked(
    const std::string& devid, bool confirmShared, const MappingInput& in,
    const std::string& operatorIp) {
  // Plain refusals carry needConfirm false and no peers; only the shared-IP refusal sets them.
  auto refusal = [](std::string msg) {
    return std::unexpected(ActivateRefusal{std::move(msg), false, {}});
  };
  DevMeta row = toMeta(in);
  if (!acceptableDevid(devid)) return refusal("devid 缺失或含非法字符");
  // The shared-IP check comes before the lock, and the operator bypasses it by resending with
  // confirm_shared.
  if (!confirmShared) {
    if (auto peers = registry_.contestedFor(devid)) {
      return std::unexpected(
          ActivateRefusal{fmt::format("该设备与另 {} 台盒子共用同一源 IP(疑似串接/插错 LAN "
                                      "口)。请核对床位/机型确属此盒后再确认激活。",
                                      peers->size()),
                          true, *peers});
    }
  }
  const std::string bed = text::trimCopy(in.bed);
  if (!shortBed(bed)) return refusal("床号必填,且只能是 1~4 位数字");
  const std::string area = text::trimCopy(in.dept);
  const std::string sn = text::trimCopy(in.equipmentSn);

  // Held until activate returns, so the bed and SN checks and the write see the same ledger.
  // maybeReload comes first so the checks include changes made to the file on disk.
  std::lock_guard change(changeMu_);
  ledger_.maybeReload();
  const DevMetaTable table = ledger_.snapshot();
  const std::string prefix = medinsPrefixNow();
  // An area-code error message is passed to the operator unchanged.
  auto code = resolveDeptCode(area, in.deptCode, deptCodeMap(table, prefix));
  if (!code) return refusal(code.error().message);
  auto isEnrolled = [this](const std::string& id) { return enrolled(id); };
  // A non-empty result is the id of the device already holding this bed in the same area.
  if (auto other = bedConflict(table, isEnrolled, prefix, *code, area, bed, devid, sn);
      !other.empty()) {
    return refusal(fmt::format("{} 床号 {} 已被设备 {} 占用,同一区域内床号不能重复",
                               deptLabel(area, *code), bed, other));
  }
  row.bed = bed;
  row.dept = area;
  row.deptCode = *code;
  // The bed check comes before the SN checks, so an operator with both wrong sees the bed refusal
  // first.
  if (sn.empty()) return refusal("设备医保SN 必填,请按院方给的编号人工输入(系统不再自动生成)");
  if (!validEquipmentSn(sn)) return refusal(std::string(kBadSn));
  if (auto other = snConflict(table, isEnrolled, sn, devid); !other.empty()) {
    return refusal(fmt::format("设备医保SN {} 已被设备 {} 占用,不能重复", sn, other));
  }
  row.equipmentSn = sn;
  // A newly enrolled serial number starts as a draft.
  row.snDraft = true;
  if (auto st = registry_.activate(devid, row, ledger_); !st) return refusal(st.error().message);
  // Treated like a successful whole-table save, as in saveRowLocked.
  unsaved_.clear();
  pending_->forget(devid);
  log::logf("设备已激活:devid={} 医保SN={}(操作 IP {})", devid, sn, operatorIp);
  return sn;
}

void LedgerApi::handleActivate(const http::Request& req, http::Response& res) {
  Json body;
  std::string devid;
  if (!readDevidBody(req, res, body, devid)) return;
  auto in = readMappingInput(body);
  bool confirm = false;
  // A wrong-typed confirm_shared turns in into a failure, so it gets the same bad-JSON answer as a
  // bad field.
  if (auto it = body.find("confirm_shared"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean())
      in = fail("字段 confirm_shared 应为布尔值");
    else
      confirm = it->get<bool>();
  }
  if (!in) {
    http::answerBadJSON(res);
    return;
  }
  auto r = activateChecked(devid, confirm, *in, http::clientIP(req));
  if (!r) {
    // For the shared-IP refusal, the answer also lists the other MACs so the console can ask for
    // confirmation.
    Json ans{{"ok", false}, {"msg", r.error().msg}};
    if (r.error().needConfirm) {
      ans["need_confirm"] = true;
      ans["share_peers"] = r.error().sharePeers;
    }
    http::writeJSON(res, 200, ans);
    return;
  }
  json::Writer w;
  w.beginObject().field("ok", true).field("medins_sn", *r).endObject();
  http::writeJSON(res, 200, w);
}

// ---- Edit ----

Status LedgerApi::updateMapping(const std::string& devid, const MappingInput& in) {
  if (devid.empty()) return fail("缺 devid");
  DevMeta row = toMeta(in);
  std::lock_guard change(changeMu_);
  ledger_.maybeReload();
  const DevMetaTable table = ledger_.snapshot();
  auto oldIt = table.find(devid);
  if (oldIt == table.end()) return fail(std::string(kNotInLedger));
  const DevMeta& old = oldIt->second;
  // toMeta clears the serial-number state, so it is copied from the stored row; an edit never
  // changes it.
  row.equipmentSnManaged = old.equipmentSnManaged;
  row.snDraft = old.snDraft;
  row.snPubAt = old.snPubAt;
  const bool provisional = old.snDraft && !old.equipmentSnManaged;
  const std::string oldSn = text::trimCopy(old.equipmentSn);
  // The SN can be edited only when it is not managed and is either a draft or empty; for example,
  // a managed draft stays fixed.
  const bool snEditable = !old.equipmentSnManaged && (provisional || oldSn.empty());
  auto isEnrolled = [this](const std::string& id) { return enrolled(id); };

  // By default the old SN is kept; an empty SN or one equal to the stored value is ignored.
  row.equipmentSn = old.equipmentSn;
  const std::string sentSn = text::trimCopy(in.equipmentSn);
  if (snEditable && !sentSn.empty() && sentSn != oldSn) {
    if (!validEquipmentSn(sentSn)) return fail(std::string(kBadSn));
    if (auto other = snConflict(table, isEnrolled, sentSn, devid); !other.empty()) {
      return fail("设备医保SN {} 已被设备 {} 占用,不能重复", sentSn, other);
    }
    row.equipmentSn = sentSn;
  }

  const std::string prefix = medinsPrefixNow();
  std::string code;
  // Provisional rows take a freshly resolved area code. Others keep their stored code, and the bed
  // check uses the effective code.
  if (provisional) {
    auto resolved = resolveDeptCode(in.dept, in.deptCode, deptCodeMap(table, prefix));
    if (!resolved) return std::unexpected(resolved.error());
    code = *resolved;
    row.deptCode = code;
  } else {
    row.deptCode = old.deptCode;
    code = effDeptCode(old, prefix);
  }

  const std::string bed = text::trimCopy(in.bed);
  // The placement counts as moved when the bed, the effective code or the trimmed area differs. An
  // unchanged placement skips the bed format and conflict checks, so an older bed value can still
  // be saved.
  const bool moved = bed != text::trim(old.bed) || code != effDeptCode(old, prefix) ||
                     text::trim(in.dept) != text::trim(old.dept);
  if (moved) {
    if (!shortBed(bed)) return fail("床号只能是 1~4 位数字");
    if (auto other =
            bedConflict(table, isEnrolled, prefix, code, in.dept, bed, devid, row.equipmentSn);
        !other.empty()) {
      return fail("{} 床号 {} 已被设备 {} 占用,同一区域内床号不能重复", deptLabel(in.dept, code),
                  bed, other);
    }
  }
  row.bed = bed;
  return saveRowLocked(devid, row);
}

void LedgerApi::handleMappingUpdate(const http::Request& req, http::Response& res) {
  Json body;
  std::string devid;
  if (!readDevidBody(req, res, body, devid)) return;
  // Unlike unbinding, an edit with an empty devid is refused here before the body's fields are
  // read.
  if (devid.empty()) return refuse(res, "缺 devid");
  auto in = readMappingInput(body);
  if (!in) {
    http::answerBadJSON(res);
    return;
  }
  if (auto st = updateMapping(devid, *in); !st) return refuse(res, st.error().message);
  log::logf("台账已编辑:devid={}(操作 IP {})", devid, http::clientIP(req));
  answerOK(res);
}

// ---- Unbinding ----

Status LedgerApi::unbindDevice(const std::string& devid) {
  if (devid.empty()) return fail("缺 devid");
  std::lock_guard change(changeMu_);
  auto st = registry_.unbind(devid, ledger_);
  // Not being in the ledger counts as success, so a repeated unbind succeeds; the device is
  // dropped from unsaved_ and pending_ either way.
  if (!st && st.error().message != kNotInLedger) return st;
  unsaved_.erase(devid);
  pending_->forget(devid);
  return ok();
}

void LedgerApi::handleMappingDelete(const http::Request& req, http::Response& res) {
  Json body;
  std::string devid;
  if (!readDevidBody(req, res, body, devid)) return;
  if (auto st = unbindDevice(devid); !st) return refuse(res, st.error().message);
  log::logf("设备已解绑:devid={}(操作 IP {})", devid, http::clientIP(req));
  answerOK(res);
}

// ---- Device type and model ----

Result<std::pair<std::string, std::string>> LedgerApi::setCollectorIdentity(
    const std::string& devidIn, const std::string& devTypeIn, const std::string& devModelIn) {
  const std::string devid = text::trimCopy(devidIn);
  const std::string devType = text::trimCopy(devTypeIn);
  const std::string devModel = text::trimCopy(devModelIn);
  if (devid.empty()) return fail("缺 devid");
  // At least one of the two must be sent; an empty one keeps the stored value.
  if (devType.empty() && devModel.empty()) return fail("缺设备类型/型号");
  std::lock_guard change(changeMu_);
  auto row = ledger_.get(devid);
  if (!row) return fail(std::string(kNotInLedger));
  if (!devType.empty()) row->devType = devType;
  if (!devModel.empty()) row->devModel = devModel;
  // Saved through saveRowLocked, so a failed save marks the row unsaved.
  if (auto st = saveRowLocked(devid, *row); !st) return std::unexpected(st.error());
  // Returns the row's values after the merge, including whichever field was kept.
  return std::pair{row->devType, row->devModel};
}

void LedgerApi::handleMappingCollector(const http::Request& req, http::Response& res) {
  Json body;
  std::string devid;
  if (!readDevidBody(req, res, body, devid)) return;
  std::string devType, devModel;
  // A wrong-typed dev_type or dev_model gets a bad-JSON answer before any change is made.
  if (!readStr(body, "dev_type", devType) || !readStr(body, "dev_model", devModel)) {
    http::answerBadJSON(res);
    return;
  }
  auto r = setCollectorIdentity(devid, devType, devModel);
  if (!r) return refuse(res, r.error().message);
  log::logf("台账设备类型/型号已按配采集同步:devid={} type={} model={}(操作 IP {})", devid,
            text::trim(devType), text::trim(devModel), http::clientIP(req));
  json::Writer w;
  w.beginObject()
      .field("ok", true)
      .field("dev_type", r->first)
      .field("dev_model", r->second)
      .endObject();
  http::writeJSON(res, 200, w);
}

}  // namespace nerin::ledger
