/*
 * Records devices seen on the network, keyed by device id with their last address, MAC, port and
 * data times, together with the enrolled devices, and persists both tables to one JSON file.
 * Sighting methods update seen_ under mu_; when something worth keeping changed they bump
 * requestedGen_ and wake a background saver thread that encodes one snapshot and writes it.
 * Enrolment instead writes synchronously on the caller's thread. Derived views (contested IPs, the
 * freshest address per MAC, addresses taken over by another MAC, the pending list) are computed on
 * demand from seen_ under mu_. writeMu_ is taken before mu_, and activate and unbind call into the
 * Mapping while holding mu_.
 */
#include "ledger/registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "ledger/dev_meta.h"
#include "ledger/mapping_store.h"

namespace nerin::ledger {
namespace {

// Only lowercase hex counts; normMac lowers letters before this test.
bool isHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Null counts as absent; a member of the wrong type fails the whole file.
Status readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  // An absent or null member leaves `out` untouched, so the field keeps its default.
  if (it == obj.end() || it->is_null()) return ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return ok();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // A float is accepted only when it is integral: 5.0 reads as 5, while 5.5 fails.
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return ok();
    }
  }
  return fail("{} 不是整数", key);
}

Status readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail("{} 不是字符串", key);
  out = it->get<std::string>();
  return ok();
}

Result<SeenDev> readSeenDev(const std::string& key, const nlohmann::json& obj) {
  if (!obj.is_object()) return fail("seen.{} 不是对象", key);
  SeenDev d;
  Status st;
  // The chain stops at the first failing reader, and `st` then holds that reader's error.
  if (!(st = readString(obj, "devid", d.devid)) || !(st = readInt(obj, "first_at", d.firstAt)) ||
      !(st = readInt(obj, "last_at", d.lastAt)) || !(st = readString(obj, "source", d.source)) ||
      !(st = readString(obj, "ip", d.ip)) || !(st = readString(obj, "mac", d.mac)) ||
      !(st = readString(obj, "port", d.port)) ||
      !(st = readInt(obj, "last_data_at", d.lastDataAt))) {
    return fail("seen.{}: {}", key, st.error().message);
  }
  d.devid = key;  // the table key is authoritative
  return d;
}

Result<DeviceEntry> readDeviceEntry(const std::string& key, const nlohmann::json& obj) {
  if (!obj.is_object()) return fail("devices.{} 不是对象", key);
  DeviceEntry e;
  Status st;
  if (!(st = readInt(obj, "at", e.at)) || !(st = readString(obj, "mac", e.mac))) {
    return fail("devices.{}: {}", key, st.error().message);
  }
  return e;
}

struct Tables {
  std::map<std::string, SeenDev> seen;
  std::map<std::string, DeviceEntry> devices;
};

// Parsing without exceptions; a discarded document means malformed text. The first bad entry fails
// the whole file, and the caller then keeps its previous tables.
Result<Tables> decodeFile(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("JSON 格式错误");
  if (!doc.is_object()) return fail("顶层不是对象");
  Tables t;
  // A missing or null section gives an empty table.
  if (auto it = doc.find("devices"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("devices 不是对象");
    for (const auto& [k, v] : it->items()) {
      auto e = readDeviceEntry(k, v);
      if (!e) return std::unexpected(e.error());
      t.devices.emplace(k, std::move(*e));
    }
  }
  if (auto it = doc.find("seen"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("seen 不是对象");
    for (const auto& [k, v] : it->items()) {
      auto d = readSeenDev(k, v);
      if (!d) return std::unexpected(d.error());
      t.seen.emplace(k, std::move(*d));
    }
  }
  return t;
}

// Other MACs of a contested IP.
std::vector<std::string> peersOf(const std::vector<std::string>& macs, const std::string& own) {
  std::vector<std::string> out;
  for (const auto& m : macs) {
    if (m != own) out.push_back(m);
  }
  return out;
}

}  // namespace

// Trims, drops colons anywhere, and lowers letters. Any other non-hex character, or more or fewer
// than 12 digits, gives "". For example "AA:bb:CC:dd:EE:ff" becomes "aabbccddeeff", while
// "aa-bb-cc-dd-ee-ff" gives "" because '-' is not hex.
std::string normMac(std::string_view s) {
  std::string_view t = text::trim(s);
  std::string out;
  out.reserve(12);
  for (char c : t) {
    if (c == ':') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The size test runs before the push, so a 13th digit fails at once.
    if (!isHexLower(c) || out.size() == 12) return "";
    out.push_back(c);
  }
  return out.size() == 12 ? out : "";
}

// Display form: "aabbccddeeff" becomes "AA:BB:CC:DD:EE:FF". A string of any other length is
// returned unchanged.
std::string fmtMacColon(std::string_view mac) {
  if (mac.size() != 12) return std::string(mac);
  std::string out;
  out.reserve(17);
  for (size_t i = 0; i < 12; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(':');
    char c = mac[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

// 1 to 64 characters drawn from letters, digits, '.', '_' and '-'. The sighting methods drop any
// other id silently, so they never create a key outside this set.
bool acceptableDevid(std::string_view devid) {
  if (devid.empty() || devid.size() > 64) return false;
  for (char c : devid) {
    bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

void writeSeenDev(json::Writer& w, const SeenDev& d) {
  w.beginObject();
  w.field("devid", d.devid);
  w.field("first_at", static_cast<long long>(d.firstAt));
  w.field("last_at", static_cast<long long>(d.lastAt));
  w.field("source", d.source);
  w.field("ip", d.ip);
  w.field("mac", d.mac);
  // Optional fields are written only when set. The risk fields (ip_shared, no_mac, share_peers,
  // ip_taken_by) are output only: readSeenDev does not read them back.
  if (!d.port.empty()) w.field("port", d.port);
  if (d.lastDataAt != 0) w.field("last_data_at", static_cast<long long>(d.lastDataAt));
  if (d.ipShared) w.field("ip_shared", true);
  if (d.noMac) w.field("no_mac", true);
  if (!d.sharePeers.empty()) {
    w.key("share_peers").beginArray();
    for (const auto& p : d.sharePeers) w.value(p);
    w.endArray();
  }
  if (!d.ipTakenBy.empty()) w.field("ip_taken_by", d.ipTakenBy);
  w.endObject();
}

SeenRegistry::SeenRegistry(std::string path, const platform::Clock& clock, size_t maxSeen,
                           WriteFileFn writeFile)
    : path_(std::move(path)),
      clock_(clock),
      maxSeen_(maxSeen),
      writeFile_(writeFile ? std::move(writeFile)
                           : [](const std::string& p, std::string_view data) {
                               // The default writer writes atomically with mode 0644 and flushes;
                               // tests can pass their own writer instead.
                               return fs::writeFileAtomic(
                                   p, data, fs::WriteOptions{.mode = 0644, .flush = true});
                             }) {
  if (path_.empty()) return;  // memory only: nothing to write, no thread
  saverRunning_ = true;       // before the thread exists, so no lock is needed
  saver_ = std::thread([this] { saverLoop(); });
}

SeenRegistry::~SeenRegistry() { close(); }

// Sighting times are whole seconds of wall-clock time since the epoch.
int64_t SeenRegistry::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

Status SeenRegistry::load() {
  if (path_.empty()) return ok();
  Tables t;
  // A missing file loads as empty tables, not as an error. Read and decode failures return before
  // mu_ is taken, so the current tables stay.
  if (fs::exists(path_)) {
    auto data = fs::readFile(path_);
    if (!data) return fail("读取 {} 失败: {}", path_, data.error().message);
    auto decoded = decodeFile(*data);
    if (!decoded) return fail("解析 {} 失败: {}", path_, decoded.error().message);
    t = std::move(*decoded);
  }
  std::lock_guard lock(mu_);
  seen_ = std::move(t.seen);
  devices_ = std::move(t.devices);
  // The cap applies to a loaded file too, with no key exempt.
  enforceCapLocked("");
  return ok();
}

// ---- Recording. ----

SeenDev& SeenRegistry::insertLocked(const std::string& devid, int64_t now,
                                    const std::string& source) {
  SeenDev d;
  d.devid = devid;
  d.firstAt = now;
  d.lastAt = now;
  d.source = source;
  auto [it, inserted] = seen_.emplace(devid, std::move(d));
  (void)inserted;
  // Capping may evict other rows to make room for the new one, but never this one.
  if (seen_.size() > maxSeen_) enforceCapLocked(devid);
  // enforceCapLocked never removes `devid`, so the iterator stays valid (std::map).
  return it->second;
}

// Enrolled ids and rows whose MAC is enrolled are never evicted; the rest go oldest lastAt first,
// ties by id. Example: maxSeen 3 with 5 rows, one of them enrolled, evicts the 2 oldest of the
// other 4. If fewer candidates exist than the excess, the table stays above the cap.
void SeenRegistry::enforceCapLocked(const std::string& keep) {
  if (seen_.size() <= maxSeen_) return;
  std::set<std::string> enrolledMacs;
  for (const auto& [id, e] : devices_) {
    if (!e.mac.empty()) enrolledMacs.insert(e.mac);
  }
  // Candidates: boxes not enrolled under their device id nor by their MAC, oldest first.
  std::vector<std::pair<int64_t, std::string>> victims;
  for (const auto& [id, d] : seen_) {
    if (id == keep || devices_.contains(id)) continue;
    if (!d.mac.empty() && enrolledMacs.contains(d.mac)) continue;
    victims.emplace_back(d.lastAt, id);
  }
  size_t excess = std::min(seen_.size() - maxSeen_, victims.size());
  if (excess == 0) return;
  std::partial_sort(victims.begin(), victims.begin() + static_cast<ptrdiff_t>(excess),
                    victims.end());
  for (size_t i = 0; i < excess; ++i) seen_.erase(victims[i].second);
  // Logged only the first time in this object's life, naming the first evicted id.
  if (!capLogged_) {
    capLogged_ = true;
    log::logf("已见设备: 超过上限 {} 台,忘记最久未见的未激活盒子(首个: {})", maxSeen_,
              victims[0].second);
  }
}

void SeenRegistry::noteSeen(const std::string& devid, const std::string& source,
                            const std::string& ip, const std::string& mac) {
  if (!acceptableDevid(devid)) return;
  std::string nmac = normMac(mac);
  int64_t now = nowUnix();
  std::unique_lock lock(mu_);
  bool dirty = false;
  auto it = seen_.find(devid);
  SeenDev* d;
  if (it == seen_.end()) {
    d = &insertLocked(devid, now, source);
    dirty = true;
  } else {
    d = &it->second;
  }
  // An empty address or MAC in a sighting never erases the stored value.
  if (!ip.empty() && ip != d->ip) {
    d->ip = ip;
    dirty = true;
  }
  if (!nmac.empty() && nmac != d->mac) {
    d->mac = nmac;
    dirty = true;
  }
  // Updating only the time or the source does not request a save; these values reach the disk with
  // the next save requested for another reason.
  d->lastAt = now;
  d->source = source;
  if (dirty) requestSave(lock);
}

void SeenRegistry::notePort(const std::string& devid, const std::string& port) {
  // A port is recorded only for a device already seen; it never creates a row.
  if (port.empty() || !acceptableDevid(devid)) return;
  std::unique_lock lock(mu_);
  auto it = seen_.find(devid);
  if (it == seen_.end() || it->second.port == port) return;
  it->second.port = port;
  requestSave(lock);
}

void SeenRegistry::noteData(const std::string& devid) {
  if (!acceptableDevid(devid)) return;
  int64_t now = nowUnix();
  std::unique_lock lock(mu_);
  auto it = seen_.find(devid);
  // Data from an unseen device creates its row, with source "ingest".
  SeenDev& d = it == seen_.end() ? insertLocked(devid, now, "ingest") : it->second;
  int64_t prev = d.lastDataAt;
  d.lastDataAt = now;
  // The first data from a device always requests a save. After that, lastDataSave_ is shared by
  // all devices, so later data requests at most one save per kDataSaveSecs.
  if (prev == 0 || now - lastDataSave_ >= kDataSaveSecs) {
    lastDataSave_ = now;
    requestSave(lock);
  }
}

// ---- Derived views. ----

ContestedIPs SeenRegistry::contestedIPsLocked(int64_t now) const {
  // Only recent records with both an address and a MAC count. An address is contested when at
  // least 2 distinct MACs use it; one MAC under two ids counts once, because of the set.
  std::map<std::string, std::set<std::string>> macsByIp;
  for (const auto& [id, d] : seen_) {
    if (d.ip.empty() || d.mac.empty() || d.lastAt < now - kFreshSecs) continue;
    macsByIp[d.ip].insert(d.mac);
  }
  ContestedIPs out;
  for (auto& [ip, macs] : macsByIp) {
    if (macs.size() >= 2) out.emplace(ip, std::vector<std::string>(macs.begin(), macs.end()));
  }
  return out;
}

// Starts from the device's own record, then lets any record with the same MAC and an equal or
// later lastAt take over; on equal times the later key in map order wins. Gives ("", 0) when
// nothing has an address.
std::pair<std::string, int64_t> SeenRegistry::freshAddrLocked(const std::string& devid,
                                                               const std::string& mac) const {
  std::string ip;
  int64_t at = 0;
  if (auto it = seen_.find(devid); it != seen_.end() && !it->second.ip.empty()) {
    ip = it->second.ip;
    at = it->second.lastAt;
  }
  if (!mac.empty()) {
    for (const auto& [id, d] : seen_) {
      if (d.mac != mac || d.ip.empty()) continue;
      if (d.lastAt >= at) {
        ip = d.ip;
        at = d.lastAt;
      }
    }
  }
  return {ip, at};
}

// Looks for another MAC on the same address seen more than kFreshSecs after `since`; the newest
// wins, and on equal times the first in key order. The margin keeps near-simultaneous sightings
// from counting as a takeover.
std::string SeenRegistry::takenByLocked(const std::string& ip, const std::string& mac,
                                        int64_t since) const {
  if (ip.empty() || mac.empty()) return "";
  std::string best;
  int64_t bestAt = 0;
  bool found = false;
  for (const auto& [id, d] : seen_) {
    if (d.ip != ip || d.mac.empty() || d.mac == mac) continue;
    if (d.lastAt <= since + kFreshSecs) continue;
    if (!found || d.lastAt > bestAt) {
      found = true;
      best = d.mac;
      bestAt = d.lastAt;
    }
  }
  return best;
}

void SeenRegistry::annotateRiskLocked(std::vector<SeenDev>& rows,
                                      const ContestedIPs& contested) const {
  for (auto& r : rows) {
    // Works on the caller's copies; the records in seen_ are never annotated.
    r.noMac = r.mac.empty();
    if (auto it = contested.find(r.ip); !r.ip.empty() && it != contested.end()) {
      r.ipShared = true;
      r.sharePeers = peersOf(it->second, r.mac);
    }
    r.ipTakenBy = takenByLocked(r.ip, r.mac, r.lastAt);
  }
}

bool SeenRegistry::hasSeenIP(std::string_view ip) const {
  std::string_view want = text::trim(ip);
  std::lock_guard lock(mu_);
  for (const auto& [id, d] : seen_) {
    // The non-empty test means an empty or blank query never matches.
    if (!d.ip.empty() && d.ip == want) return true;
  }
  return false;
}

std::string SeenRegistry::seenMacOf(const std::string& devid) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(devid);
  return it == seen_.end() ? "" : it->second.mac;
}

SeenSnapshot SeenRegistry::seenSnapshot() const {
  int64_t now = nowUnix();
  std::lock_guard lock(mu_);
  // Copies all of seen_ while holding mu_.
  return SeenSnapshot{seen_, contestedIPsLocked(now)};
}

RiskIndex SeenRegistry::riskIndex() const {
  int64_t now = nowUnix();
  std::lock_guard lock(mu_);
  RiskIndex r;
  r.contested = contestedIPsLocked(now);
  for (const auto& [id, d] : seen_) {
    r.ipByDev[id] = d.ip;
    r.macByDev[id] = d.mac;
    // For a MAC seen under several ids, the record later in key order overwrites the entry in
    // freshIpByMac.
    if (!d.mac.empty() && !d.ip.empty() && d.lastAt >= now - kFreshSecs) {
      r.freshIpByMac[d.mac] = d.ip;
    }
  }
  return r;
}

SeenIndex SeenRegistry::seenIndex() const {
  RiskIndex r = riskIndex();
  SeenIndex s;
  s.ipByDev = std::move(r.ipByDev);
  s.macByDev = std::move(r.macByDev);
  s.freshIpByMac = std::move(r.freshIpByMac);
  return s;
}

std::optional<std::vector<std::string>> SeenRegistry::contestedFor(
    const std::string& devid) const {
  int64_t now = nowUnix();
  std::lock_guard lock(mu_);
  auto it = seen_.find(devid);
  // nullopt covers both an unknown device or one with no address, and an address that is not
  // contested.
  if (it == seen_.end() || it->second.ip.empty()) return std::nullopt;
  ContestedIPs contested = contestedIPsLocked(now);
  auto c = contested.find(it->second.ip);
  if (c == contested.end()) return std::nullopt;
  return peersOf(c->second, it->second.mac);
}

// Uses the given MAC or, failing that, the stored one. It then picks the freshest address for that
// device or MAC, and refuses when that address is contested or has since been taken by another
// MAC.
Result<std::string> SeenRegistry::boxAddr(const std::string& devid, const std::string& mac) const {
  std::string want = normMac(mac);
  int64_t now = nowUnix();
  std::lock_guard lock(mu_);
  if (want.empty()) {
    if (auto it = seen_.find(devid); it != seen_.end()) want = it->second.mac;
  }
  auto [ip, at] = freshAddrLocked(devid, want);
  if (ip.empty()) return fail("盒子不可达(无最近来源 IP,可能已离线)");
  if (contestedIPsLocked(now).contains(ip)) {
    return fail("该盒与他机共用同一 IP({}),无法定位到具体盒子——请先解决 IP 冲突再操作", ip);
  }
  if (!want.empty()) {
    std::string other = takenByLocked(ip, want, at);
    if (!other.empty()) {
      return fail(
          "这台盒子已不在线,它最后用的地址 {} 现在是另一台盒子({})在用。处理:到现场确认这台盒子是否通电联网",
          ip, fmtMacColon(other));
    }
  }
  return ip;
}

std::string SeenRegistry::ipTakenBy(const std::string& devid, const std::string& mac) const {
  std::string want = normMac(mac);
  std::lock_guard lock(mu_);
  if (want.empty()) {
    if (auto it = seen_.find(devid); it != seen_.end()) want = it->second.mac;
  }
  auto [ip, at] = freshAddrLocked(devid, want);
  return takenByLocked(ip, want, at);
}

std::vector<std::string> SeenRegistry::ipTakenByMany(
    const std::vector<std::pair<std::string, std::string>>& devMacs) const {
  std::vector<std::string> out(devMacs.size());
  std::lock_guard lock(mu_);
  // The records by MAC and by address, each in key order, so that the rules below pick the
  // same record as freshAddrLocked and takenByLocked do with their scans.
  std::map<std::string_view, std::vector<const SeenDev*>> byMac, byIp;
  for (const auto& [id, d] : seen_) {
    if (!d.mac.empty() && !d.ip.empty()) {
      byMac[d.mac].push_back(&d);
      byIp[d.ip].push_back(&d);
    }
  }
  for (size_t i = 0; i < devMacs.size(); ++i) {
    const auto& [devid, macIn] = devMacs[i];
    std::string want = normMac(macIn);
    auto self = seen_.find(devid);
    if (want.empty() && self != seen_.end()) want = self->second.mac;
    // Without any MAC there is nothing to compare, and the row stays "".
    if (want.empty()) continue;
    std::string_view ip;
    int64_t at = 0;
    if (self != seen_.end() && !self->second.ip.empty()) {
      ip = self->second.ip;
      at = self->second.lastAt;
    }
    if (auto it = byMac.find(want); it != byMac.end()) {
      for (const SeenDev* d : it->second) {
        // `>=` keeps the tie rule of freshAddrLocked: the later record in key order wins.
        if (d->lastAt >= at) {
          ip = d->ip;
          at = d->lastAt;
        }
      }
    }
    if (ip.empty()) continue;
    auto it = byIp.find(ip);
    if (it == byIp.end()) continue;
    const SeenDev* best = nullptr;
    for (const SeenDev* d : it->second) {
      // Same skips as takenByLocked; records without a MAC are already left out of byIp.
      if (d->mac == want || d->lastAt <= at + kFreshSecs) continue;
      if (best == nullptr || d->lastAt > best->lastAt) best = d;
    }
    if (best != nullptr) out[i] = best->mac;
  }
  return out;
}

// Lists rows enrolled neither by id nor by MAC. A row keyed by its own MAC is dropped when the
// same MAC is also pending under a proper id. Each row gets the freshest known address, and the
// rows are annotated with address risks.
std::vector<SeenDev> SeenRegistry::pendingListLocked() const {
  std::set<std::string> enrolledMacs;
  for (const auto& [id, e] : devices_) {
    if (!e.mac.empty()) enrolledMacs.insert(e.mac);
  }
  std::vector<SeenDev> cands;
  for (const auto& [id, d] : seen_) {
    if (devices_.contains(id)) continue;
    if (!d.mac.empty() && enrolledMacs.contains(d.mac)) continue;
    cands.push_back(d);
  }
  // MACs that are pending under a proper device id as well.
  std::set<std::string> macsWithDevid;
  for (const auto& c : cands) {
    if (c.devid != c.mac) macsWithDevid.insert(c.mac);
  }
  std::vector<SeenDev> rows;
  for (auto& c : cands) {
    // For example, rows "aabbccddeeff" (id equal to its MAC) and "box-1" with that MAC list only
    // "box-1".
    if (c.devid == c.mac && macsWithDevid.contains(c.mac)) continue;
    auto [ip, at] = freshAddrLocked(c.devid, c.mac);
    if (!ip.empty()) {
      c.ip = ip;
      // lastAt only moves forward when a fresher address comes from another record.
      if (at > c.lastAt) c.lastAt = at;
    }
    rows.push_back(std::move(c));
  }
  annotateRiskLocked(rows, contestedIPsLocked(nowUnix()));
  return rows;
}

std::vector<SeenDev> SeenRegistry::pendingList() const {
  std::lock_guard lock(mu_);
  return pendingListLocked();
}

size_t SeenRegistry::pendingCount() const {
  std::lock_guard lock(mu_);
  // Builds the full list, annotations included, just to count it.
  return pendingListLocked().size();
}

// ---- Enrolment. ----

// Enrolment changes memory under mu_ (with the ledger call inside it, so two enrolments of one
// device cannot both pass the check) and then writes the file on the caller's thread without
// mu_, so that sightings go on meanwhile. The snapshot written includes this change (it is
// taken afterwards), and the write is ordered with the background writer's by writeMu_.
Status SeenRegistry::activate(const std::string& devid, const DevMeta& row, Mapping& ledger) {
  int64_t now = nowUnix();
  {
    std::lock_guard lock(mu_);  // registry first, then the ledger inside upsert
    if (devices_.contains(devid)) return fail("该设备已激活过,勿重复激活");
    // The ledger is updated before devices_, so a ledger failure leaves devices_ unchanged. If
    // saveNow fails later, the enrolment stays in memory and in the ledger, and the error is
    // returned.
    if (auto st = ledger.upsert(devid, row); !st) return st;
    DeviceEntry e;
    e.at = now;
    if (auto it = seen_.find(devid); it != seen_.end()) e.mac = it->second.mac;
    devices_[devid] = std::move(e);
  }
  if (auto st = saveNow(); !st) {
    log::logf("激活账本落盘失败 devid={}: {}", devid, st.error().message);
    return st;
  }
  return ok();
}

Status SeenRegistry::unbind(const std::string& devid, Mapping& ledger) {
  {
    std::lock_guard lock(mu_);  // registry first, then the ledger inside remove
    // Ledger removal comes first, and a ledger failure leaves devices_ unchanged.
    if (auto st = ledger.remove(devid); !st) return st;
    if (devices_.erase(devid) == 0) return fail("该设备不在台账中");
  }
  return saveNow();
}

std::optional<DeviceEntry> SeenRegistry::deviceEntry(const std::string& devid) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(devid);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

size_t SeenRegistry::activatedCount() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

std::vector<std::pair<std::string, std::string>> SeenRegistry::activatedPairs() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(devices_.size());
  for (const auto& [id, e] : devices_) out.emplace_back(id, e.mac);
  return out;
}

size_t SeenRegistry::seenCount() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// ---- The file. ----

std::string SeenRegistry::encodeLocked() const {
  // "devices" is always written, even when empty; "seen" only when non-empty, which decodeFile
  // reads back as an empty table.
  json::Writer w(/*indent=*/true);
  w.beginObject();
  w.key("devices").beginObject();
  for (const auto& [id, e] : devices_) {
    w.key(id).beginObject();
    w.field("at", static_cast<long long>(e.at));
    if (!e.mac.empty()) w.field("mac", e.mac);
    w.endObject();
  }
  w.endObject();
  if (!seen_.empty()) {
    w.key("seen").beginObject();
    for (const auto& [id, d] : seen_) {
      w.key(id);
      writeSeenDev(w, d);
    }
    w.endObject();
  }
  w.endObject();
  return w.take();
}

Status SeenRegistry::writeSnapshot(const std::function<void()>& atSnapshot) {
  // Holding writeMu_ from snapshot through write means writes reach the file in snapshot order, so
  // an older snapshot can never overwrite a newer one.
  std::lock_guard write(writeMu_);  // lock order: writeMu_ before mu_
  std::string data;
  {
    std::lock_guard lock(mu_);
    // atSnapshot runs under mu_ at the exact moment of the snapshot.
    if (atSnapshot) atSnapshot();
    data = encodeLocked();
  }
  return writeFile_(path_, data);
}

Status SeenRegistry::saveNow() {
  if (path_.empty()) return ok();
  return writeSnapshot();
}

void SeenRegistry::saveQuiet() {
  if (auto st = saveNow(); !st) log::logf("已见设备落盘失败(不影响运行): {}", st.error().message);
}

void SeenRegistry::requestSave(std::unique_lock<std::mutex>& lock) {
  if (path_.empty()) return;
  // Once closing has begun, the save runs synchronously on this thread. The caller's lock is
  // released first because writeSnapshot takes mu_.
  if (stopping_) {
    lock.unlock();
    saveQuiet();
    return;
  }
  // Each request bumps the generation. The saver is woken only on the change from idle to pending;
  // later requests ride on that one.
  ++requestedGen_;
  if (!savePending_) {
    savePending_ = true;
    saveCv_.notify_one();
  }
}

// Waits for a request, then takes one snapshot covering every request made so far and writes
// it. Requests made while a write runs set savePending_ again and are covered by the next
// snapshot, so a burst costs at most one write beyond the one in progress. On close() it
// writes what is still pending and ends.
void SeenRegistry::saverLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    saveCv_.wait(lock, [this] { return savePending_ || stopping_; });
    // After stop, anything still pending is written first, and the loop ends only when nothing is
    // left.
    if (!savePending_) break;  // stopping, nothing left to write
    lock.unlock();
    uint64_t covered = 0;
    // Clearing savePending_ and reading requestedGen_ inside the snapshot ties `covered` to
    // exactly the changes that were encoded.
    Status st = writeSnapshot([&] {
      savePending_ = false;
      covered = requestedGen_;
    });
    if (!st) log::logf("已见设备落盘失败(不影响运行): {}", st.error().message);
    lock.lock();
    // savedGen_ advances even when the write failed, so flushSaves waiters are released either
    // way.
    savedGen_ = covered;
    savedCv_.notify_all();
  }
  saverRunning_ = false;
  savedCv_.notify_all();
}

void SeenRegistry::flushSaves() {
  std::unique_lock lock(mu_);
  uint64_t target = requestedGen_;
  // Returns at once when there is no saver thread, since saverRunning_ is then false.
  savedCv_.wait(lock, [&] { return savedGen_ >= target || !saverRunning_; });
}

void SeenRegistry::close() {
  // closeMu_ serialises concurrent closes, including the destructor's, so only one of them joins
  // the thread.
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  saveCv_.notify_all();
  if (saver_.joinable()) saver_.join();
}

std::shared_ptr<SeenRegistry> openRegistry(std::string path, const platform::Clock& clock,
                                           size_t maxSeen, SeenRegistry::WriteFileFn writeFile) {
  auto r = std::make_shared<SeenRegistry>(std::move(path), clock, maxSeen, std::move(writeFile));
  // The saver thread is already running by this point; a failed load is logged and the registry is
  // returned with empty tables.
  if (auto st = r->load(); !st) {
    log::logf("激活账本加载失败(先空跑): {}", st.error().message);
  } else if (!r->path().empty()) {
    log::logf("激活账本已加载:{} 台已激活设备({})", r->activatedCount(), r->path());
  }
  return r;
}

}  // namespace nerin::ledger
