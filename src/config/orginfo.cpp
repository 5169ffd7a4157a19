/*
 * Keeps the run-time overrides store: one State of operator-set values (institution, time source,
 * hospital address and adapter, box and vendor credentials, body limit, spill settings, upstream
 * addresses, revisions, relocation target, service switches) guarded by a shared mutex. The
 * constructor loads it once from a JSON file. Readers take a shared lock and return either the
 * override or the configured value the caller passes in. Setters change the state under an
 * exclusive lock and then rewrite the whole file through save(). Credentials are opened with the
 * SecretProtector on load and sealed again on every write.
 */
#include "config/orginfo.h"

#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"

namespace nerin::config {
namespace {

// The only two time sources; any other stored or requested value becomes kDevice.
constexpr std::string_view kBox = "box";
constexpr std::string_view kDevice = "device";

// Typed access to the members of the file. A member of the wrong type marks the whole file as
// not of the expected shape; a null member counts as absent.
class MemberReader {
 public:
  // Holds a reference to j, so it must not outlive the parsed document it reads.
  explicit MemberReader(const nlohmann::json& j) : j_(j) {}

  // An absent or null member gives nullopt without marking the file; a member of another type
  // gives nullopt and marks it.
  std::optional<std::string> str(const char* key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return mismatch<std::string>();
    return v->get<std::string>();
  }
  // nlohmann stores non-negative integers as unsigned, and values above INT64_MAX would wrap, so
  // 9223372036854775808 counts as a mismatch. A float such as 1.5 is not an integer and also
  // counts as a mismatch.
  std::optional<int64_t> integer(const char* key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return mismatch<int64_t>();
      }
      return static_cast<int64_t>(v->get<uint64_t>());
    }
    if (!v->is_number_integer()) return mismatch<int64_t>();
    return v->get<int64_t>();
  }
  std::optional<bool> boolean(const char* key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) return mismatch<bool>();
    return v->get<bool>();
  }

  bool bad() const { return bad_; }

 private:
  const nlohmann::json* find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Sets a sticky flag, so one mismatch anywhere is seen by the single bad() check after all the
  // reads.
  template <class T>
  std::optional<T> mismatch() {
    bad_ = true;
    return std::nullopt;
  }

  const nlohmann::json& j_;
  bool bad_ = false;
};

}  // namespace

// The trimmed instId/instName are defaults that the file replaces only where it has them. With an
// empty path nothing is loaded, and saveLocked writes nothing.
OrgInfo::OrgInfo(std::string path, const std::string& instId, const std::string& instName,
                 std::shared_ptr<platform::SecretProtector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {
  st_.instId = text::trimCopy(instId);
  st_.instName = text::trimCopy(instName);
  if (path_.empty()) return;
  load();
  // Plain credentials left by an older version are sealed now rather than whenever an
  // operator next changes a setting.
  if (plainFound_) {
    if (auto s = save(); !s) log::logf("覆盖配置: 加密保存 {} 中的明文凭据失败: {}", path_, s.error());
  }
}

// A missing file or a file that is not a JSON object is silently ignored, leaving the constructed
// state. Parsing without exceptions turns malformed text into a non-object, so the early return
// also covers it.
void OrgInfo::load() {
  auto data = fs::readFile(path_);
  if (!data) return;
  const nlohmann::json j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return;

  MemberReader r(j);
  // Works on a copy so that a badly shaped file leaves st_ untouched; st_ is replaced only at the
  // very end.
  State s = st_;
  // Switches stay nullopt when absent, which lets effectiveServiceSwitches fall back to the
  // configured port and period.
  s.sw.discover = r.boolean("discover_enabled");
  s.sw.status = r.boolean("status_report_enabled");
  if (auto v = r.str("inst_id")) s.instId = text::trimCopy(*v);
  if (auto v = r.str("inst_name")) s.instName = text::trimCopy(*v);
  // Compared before trimming: only exactly "box" selects the box, and an absent key means device.
  s.timeSrc = r.str("time_src").value_or("") == kBox ? kBox : kDevice;
  // A present but blank hosp_url still marks the override as set, and hospitalURLOr then returns
  // "" rather than the configured address.
  if (auto v = r.str("hosp_url")) s.hospURL = {true, text::trimCopy(*v)};
  if (auto v = r.str("adapter")) s.adapter = {true, text::trimCopy(*v)};
  const auto accessKey = r.str("access_key");
  const auto secret = r.str("secret");
  const auto vendorToken = r.str("vendor_token");
  // A zero or negative max_body_bytes is treated as absent.
  if (auto v = r.integer("max_body_bytes"); v && *v > 0) {
    s.maxBodySet = true;
    s.maxBody = *v;
  }
  const auto spillDir = r.str("queue_spill_dir");
  const auto spillFree = r.integer("queue_spill_free");
  // The spill override exists whenever queue_spill_dir is present, even when blank; a missing
  // queue_spill_free then becomes 0.
  if (spillDir) {
    s.spillSet = true;
    s.spillDir = text::trimCopy(*spillDir);
    s.spillFree = spillFree.value_or(0);
  }
  // Upstream addresses are slash-trimmed, and a value that is blank after trimming is not recorded
  // as an override.
  auto upstream = [&](const char* key, StrOverride& o) {
    if (auto v = r.str(key)) {
      std::string t = text::trimSlash(*v);
      if (!t.empty()) o = {true, std::move(t)};
    }
  };
  upstream("vendor_server", s.vendorServer);
  upstream("cert_platform_url", s.certPlatform);
  upstream("ota_upstream", s.otaUpstream);
  upstream("nerincert_source", s.nerincertSource);
  s.hospRev = r.integer("hosp_rev").value_or(0);
  s.managedAt = r.integer("managed_at").value_or(0);
  s.devMetaRev = r.integer("devmeta_rev").value_or(0);
  s.devMetaAt = r.integer("devmeta_at").value_or(0);
  s.ledgerRev = r.integer("ledger_rev").value_or(0);
  s.ledgerAt = r.integer("ledger_at").value_or(0);
  const auto relocTarget = r.str("relocate_target");
  const auto relocAt = r.integer("relocate_at");
  // A relocation is recorded only with a non-blank target; a missing relocate_at becomes 0.
  if (relocTarget) {
    std::string t = text::trimSlash(*relocTarget);
    if (!t.empty()) {
      s.relocateTarget = std::move(t);
      s.relocateAt = relocAt.value_or(0);
    }
  }
  // Any wrong-typed member discards the whole file. Credentials are then not opened and
  // plainFound_ stays false, so the constructor does not rewrite the file.
  if (r.bad()) return;

  // Credentials last: only a file of the right shape gets this far.
  std::vector<std::string> unreadable;
  std::string why;
  auto open = [&](const std::optional<std::string>& stored, const char* key, Credential& c) {
    c = {};
    if (!stored) return;
    if (protector_ == nullptr) {
      if (platform::isProtected(*stored)) {
        c.keep = *stored;
        unreadable.push_back(key);
      } else {
        c.value = text::trimCopy(*stored);
      }
      return;
    }
    auto plain = protector_->unprotect(*stored, key);
    if (!plain) {
      c.keep = *stored;
      unreadable.push_back(key);
      // Only the first failure's message is kept, for the single log line below.
      if (why.empty()) why = plain.error().message;
      return;
    }
    c.value = text::trimCopy(*plain);
    if (!platform::isProtected(*stored) && !c.value.empty()) plainFound_ = true;
  };
  // Either key being present makes both credentials come from the store, so a file with only
  // access_key yields an empty secret.
  s.credsSet = accessKey.has_value() || secret.has_value();
  open(accessKey, "access_key", s.accessKey);
  open(secret, "secret", s.secret);
  s.vendorTokenSet = vendorToken.has_value();
  open(vendorToken, "vendor_token", s.vendorToken);
  // The fallback reason covers the case where no protector error message was recorded.
  if (!unreadable.empty()) {
    log::logf("覆盖配置: {} 中的 {} 无法解密,按空值处理: {}", path_, text::join(unreadable, ", "),
              why.empty() ? std::string("没有可用的机器密钥") : why);
  }
  st_ = std::move(s);
}

// ---- Readers ----

std::pair<std::string, std::string> OrgInfo::get() const {
  std::shared_lock l(mu_);
  return {st_.instId, st_.instName};
}

std::string OrgInfo::timeSource() const {
  std::shared_lock l(mu_);
  return std::string(st_.timeSrc == kBox ? kBox : kDevice);
}

// A set override wins even when empty. This differs from adapterOr, which falls back to cfg when
// the override is blank.
std::string OrgInfo::hospitalURLOr(const std::string& cfg) const {
  std::shared_lock l(mu_);
  return st_.hospURL.set ? st_.hospURL.value : cfg;
}

bool OrgInfo::hospitalURLOverridden() const {
  std::shared_lock l(mu_);
  return st_.hospURL.set;
}

std::string OrgInfo::adapterOr(const std::string& cfg) const {
  std::shared_lock l(mu_);
  return st_.adapter.set && !st_.adapter.value.empty() ? st_.adapter.value : cfg;
}

// Returns both values from the store or both from the configuration, never a mix of the two.
std::pair<std::string, std::string> OrgInfo::boxCredsOr(const std::string& cfgKey,
                                                        const std::string& cfgSecret) const {
  std::shared_lock l(mu_);
  if (st_.credsSet) return {st_.accessKey.value, st_.secret.value};
  return {cfgKey, cfgSecret};
}

// Reads the address and both credentials under one lock, so a concurrent setter cannot produce a
// mixed target.
HospitalTarget OrgInfo::hospitalTargetOr(const std::string& cfgURL, const std::string& cfgKey,
                                         const std::string& cfgSecret) const {
  std::shared_lock l(mu_);
  HospitalTarget t;
  t.url = st_.hospURL.set ? st_.hospURL.value : cfgURL;
  t.accessKey = st_.credsSet ? st_.accessKey.value : cfgKey;
  t.secret = st_.credsSet ? st_.secret.value : cfgSecret;
  return t;
}

std::string OrgInfo::vendorTokenOr(const std::string& cfg) const {
  std::shared_lock l(mu_);
  return st_.vendorTokenSet ? st_.vendorToken.value : cfg;
}

// True when the effective token, override or configured, is non-blank.
bool OrgInfo::vendorTokenState(const std::string& cfg) const { return !vendorTokenOr(cfg).empty(); }

bool OrgInfo::vendorTokenOverridden() const {
  std::shared_lock l(mu_);
  return st_.vendorTokenSet;
}

int64_t OrgInfo::maxBodyOr(int64_t cfg) const {
  std::shared_lock l(mu_);
  return st_.maxBodySet && st_.maxBody > 0 ? st_.maxBody : cfg;
}

bool OrgInfo::maxBodyOverridden() const {
  std::shared_lock l(mu_);
  return st_.maxBodySet;
}

// When set, the whole pair comes from the store, including a blank directory or a free value of 0.
std::pair<std::string, int64_t> OrgInfo::spillOr(const std::string& cfgDir, int64_t cfgFree) const {
  std::shared_lock l(mu_);
  if (st_.spillSet) return {st_.spillDir, st_.spillFree};
  return {cfgDir, cfgFree};
}

bool OrgInfo::spillOverridden() const {
  std::shared_lock l(mu_);
  return st_.spillSet;
}

namespace {
// A blank override falls back to the configured value.
std::string nonEmptyOr(bool set, const std::string& value, const std::string& cfg) {
  return set && !value.empty() ? value : cfg;
}
}  // namespace

std::string OrgInfo::vendorServerOr(const std::string& cfg) const {
  std::shared_lock l(mu_);
  return nonEmptyOr(st_.vendorServer.set, st_.vendorServer.value, cfg);
}

std::string OrgInfo::certPlatformOr(const std::string& cfg) const {
  std::shared_lock l(mu_);
  return nonEmptyOr(st_.certPlatform.set, st_.certPlatform.value, cfg);
}

std::string OrgInfo::otaUpstreamOr(const std::string& cfg) const {
  std::shared_lock l(mu_);
  return nonEmptyOr(st_.otaUpstream.set, st_.otaUpstream.value, cfg);
}

std::string OrgInfo::nerincertSourceOr(const std::string& cfg) const {
  std::shared_lock l(mu_);
  return nonEmptyOr(st_.nerincertSource.set, st_.nerincertSource.value, cfg);
}

// The order matches the setUpstreams parameters: vendor_server, cert_platform_url, ota_upstream,
// nerincert_source.
std::array<bool, 4> OrgInfo::upstreamOverrides() const {
  std::shared_lock l(mu_);
  return {st_.vendorServer.set, st_.certPlatform.set, st_.otaUpstream.set,
          st_.nerincertSource.set};
}

// Returns ("", 0) when no relocation is pending.
std::pair<std::string, int64_t> OrgInfo::relocate() const {
  std::shared_lock l(mu_);
  return {st_.relocateTarget, st_.relocateAt};
}

int64_t OrgInfo::managedRev() const {
  std::shared_lock l(mu_);
  return st_.hospRev;
}

std::pair<int64_t, int64_t> OrgInfo::managedInfo() const {
  std::shared_lock l(mu_);
  return {st_.hospRev, st_.managedAt};
}

int64_t OrgInfo::devMetaRevNow() const {
  std::shared_lock l(mu_);
  return st_.devMetaRev;
}

int64_t OrgInfo::ledgerRevNow() const {
  std::shared_lock l(mu_);
  return st_.ledgerRev;
}

SwitchState OrgInfo::switches() const {
  std::shared_lock l(mu_);
  return st_.sw;
}

// ---- Writers ----

Status OrgInfo::set(const std::string& id, const std::string& name) {
  {
    // The lock is released before save(), which takes the same non-recursive shared_mutex again.
    // The in-memory change stays even when the write fails.
    std::unique_lock l(mu_);
    st_.instId = text::trimCopy(id);
    st_.instName = text::trimCopy(name);
  }
  return save();
}

Status OrgInfo::setTimeSource(const std::string& s) {
  {
    std::unique_lock l(mu_);
    st_.timeSrc = s == kBox ? kBox : kDevice;
  }
  return save();
}

Status OrgInfo::setHospitalURL(const std::string& url) {
  {
    std::unique_lock l(mu_);
    // An empty URL still marks the override as set, so the configured address is hidden.
    st_.hospURL = {true, text::trimCopy(url)};
  }
  return save();
}

Status OrgInfo::setAdapter(const std::string& name) {
  {
    std::unique_lock l(mu_);
    st_.adapter = {true, text::trimCopy(name)};
  }
  return save();
}

Status OrgInfo::setBoxCreds(const std::string& key, const std::string& secret) {
  {
    std::unique_lock l(mu_);
    st_.credsSet = true;
    // Replacing the whole Credential clears keep, so an earlier unreadable sealed value is
    // dropped. A blank value is written as "".
    st_.accessKey = {text::trimCopy(key), {}};
    st_.secret = {text::trimCopy(secret), {}};
  }
  return save();
}

Status OrgInfo::setVendorToken(const std::string& token) {
  {
    std::unique_lock l(mu_);
    st_.vendorTokenSet = true;
    st_.vendorToken = {text::trimCopy(token), {}};
  }
  return save();
}

Status OrgInfo::setMaxBody(int64_t n) {
  {
    std::unique_lock l(mu_);
    // Setting n to 0 or less removes the override; for example, setMaxBody(0) omits max_body_bytes
    // from the file.
    st_.maxBodySet = n > 0;
    st_.maxBody = n > 0 ? n : 0;
  }
  return save();
}

Status OrgInfo::setSpill(const std::string& dir, int64_t freeBytes) {
  {
    std::unique_lock l(mu_);
    st_.spillSet = true;
    st_.spillDir = text::trimCopy(dir);
    st_.spillFree = freeBytes;
  }
  return save();
}

Status OrgInfo::setUpstreams(const std::optional<std::string>& vendorServer,
                             const std::optional<std::string>& certPlatform,
                             const std::optional<std::string>& otaUpstream,
                             const std::optional<std::string>& nerincertSource) {
  // nullopt leaves a field unchanged, while a value that is blank after trimSlash clears that
  // override.
  auto apply = [](const std::optional<std::string>& arg, StrOverride& o) {
    if (!arg) return;
    std::string t = text::trimSlash(*arg);
    o.set = !t.empty();
    o.value = std::move(t);
  };
  {
    std::unique_lock l(mu_);
    apply(vendorServer, st_.vendorServer);
    apply(certPlatform, st_.certPlatform);
    apply(otaUpstream, st_.otaUpstream);
    apply(nerincertSource, st_.nerincertSource);
  }
  return save();
}

Status OrgInfo::setRelocate(const std::string& target, int64_t at) {
  {
    std::unique_lock l(mu_);
    st_.relocateTarget = text::trimSlash(target);
    // A blank target also zeroes the time, so the pair reads as "none pending".
    st_.relocateAt = st_.relocateTarget.empty() ? 0 : at;
  }
  return save();
}

Status OrgInfo::setDevMetaRev(int64_t rev, int64_t at) {
  {
    std::unique_lock l(mu_);
    st_.devMetaRev = rev;
    st_.devMetaAt = at;
  }
  return save();
}

Status OrgInfo::setLedgerRev(int64_t rev, int64_t at) {
  {
    std::unique_lock l(mu_);
    st_.ledgerRev = rev;
    st_.ledgerAt = at;
  }
  return save();
}

// Unlike the other setters, this one holds the lock through the write and restores the previous
// switches if it fails, so memory and file agree. A nullopt argument leaves a switch as it is; it
// cannot clear an explicit setting.
Status OrgInfo::setServiceSwitches(std::optional<bool> discover, std::optional<bool> status) {
  std::unique_lock l(mu_);
  const SwitchState before = st_.sw;
  if (discover) st_.sw.discover = discover;
  if (status) st_.sw.status = status;
  Status s = saveLocked();
  if (!s) st_.sw = before;
  return s;
}

// The exclusive lock covers both encoding and writing, so concurrent saves are serialized and each
// writes a consistent image.
Status OrgInfo::save() {
  std::unique_lock l(mu_);
  return saveLocked();
}

Result<std::string> OrgInfo::encodeForSave() const {
  std::shared_lock l(mu_);
  return encodeLocked();
}

// An empty path keeps the store in memory only and reports success.
Status OrgInfo::saveLocked() {
  if (path_.empty()) return ok();
  auto image = encodeLocked();
  if (!image) return std::unexpected(image.error());
  // Owner-only: the file holds credentials (sealed, but still nobody else's business).
  return fs::writeFileAtomic(path_, *image, fs::WriteOptions{.mode = 0600, .flush = true});
}

Result<std::string> OrgInfo::encodeLocked() const {
  // An empty value writes keep back: the sealed original that did not open, or "" when there is
  // none.
  auto seal = [&](const Credential& c, std::string_view purpose) -> Result<std::string> {
    // A sealed value that did not open is written back as it was until it is replaced.
    if (c.value.empty()) return c.keep;
    if (protector_ == nullptr) return fail("没有可用的凭据加密方式");
    auto sealed = protector_->protect(c.value, purpose);
    if (!sealed) return fail("加密凭据 {} 失败: {}", purpose, sealed.error());
    return sealed;
  };

  json::Writer w(/*indent=*/true);
  w.beginObject();
  w.field("inst_id", st_.instId);
  w.field("inst_name", st_.instName);
  w.field("time_src", st_.timeSrc == kBox ? kBox : kDevice);
  if (st_.hospURL.set) w.field("hosp_url", st_.hospURL.value);
  if (st_.adapter.set) w.field("adapter", st_.adapter.value);
  if (st_.credsSet) {
    auto key = seal(st_.accessKey, "access_key");
    if (!key) return std::unexpected(key.error());
    auto secret = seal(st_.secret, "secret");
    if (!secret) return std::unexpected(secret.error());
    w.field("access_key", *key);
    w.field("secret", *secret);
  }
  if (st_.vendorTokenSet) {
    auto token = seal(st_.vendorToken, "vendor_token");
    if (!token) return std::unexpected(token.error());
    w.field("vendor_token", *token);
  }
  if (st_.maxBodySet) w.field("max_body_bytes", st_.maxBody);
  if (st_.spillSet) {
    w.field("queue_spill_dir", st_.spillDir);
    w.field("queue_spill_free", st_.spillFree);
  }
  if (st_.vendorServer.set) w.field("vendor_server", st_.vendorServer.value);
  if (st_.certPlatform.set) w.field("cert_platform_url", st_.certPlatform.value);
  if (st_.otaUpstream.set) w.field("ota_upstream", st_.otaUpstream.value);
  if (st_.nerincertSource.set) w.field("nerincert_source", st_.nerincertSource.value);
  // Zero values are omitted, which matches load's value_or(0) defaults.
  auto number = [&](std::string_view key, int64_t v) {
    if (v != 0) w.field(key, v);
  };
  number("hosp_rev", st_.hospRev);
  number("managed_at", st_.managedAt);
  number("devmeta_rev", st_.devMetaRev);
  number("devmeta_at", st_.devMetaAt);
  number("ledger_rev", st_.ledgerRev);
  number("ledger_at", st_.ledgerAt);
  if (!st_.relocateTarget.empty()) {
    w.field("relocate_target", st_.relocateTarget);
    number("relocate_at", st_.relocateAt);
  }
  // Switches are written only when explicitly set; an absent switch leaves the decision to the
  // configuration.
  if (st_.sw.discover) w.field("discover_enabled", *st_.sw.discover);
  if (st_.sw.status) w.field("status_report_enabled", *st_.sw.status);
  w.endObject();
  return w.take();
}

// ---- Construction and helpers ----

std::shared_ptr<OrgInfo> newOrgInfo(const std::string& path, const std::string& instId,
                                    const std::string& instName,
                                    std::shared_ptr<platform::SecretProtector> protector) {
  // The default protector uses a machine key file kept in the same directory as the overrides
  // file. With an empty path no protector is made, because nothing is ever saved.
  if (protector == nullptr && !path.empty()) {
    protector = std::make_shared<platform::MachineKeyProtector>(
        fs::joinPath(fs::dirName(path), std::string(platform::kMachineKeyFile)));
  }
  return std::make_shared<OrgInfo>(path, instId, instName, std::move(protector));
}

// Values of up to 12 characters give only the configured marker; longer values also show their
// last 4 characters. For example, "abcdefghijklmn" has 14 characters and tail 10, so it shows
// "klmn".
std::string maskCredential(std::string_view value) {
  if (value.empty()) return {};
  // Characters, not bytes: a cut never splits one, and the 12 counts what an operator sees.
  size_t chars = 0;
  size_t tail = value.size();  // start of the last 4 characters
  for (size_t i = value.size(); i > 0; --i) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so each character is counted once at its lead
    // byte and tail lands on a character boundary.
    if ((static_cast<unsigned char>(value[i - 1]) & 0xC0) == 0x80) continue;
    if (++chars <= 4) tail = i - 1;
  }
  if (chars <= 12) return "已配置";
  return fmt::format("已配置(尾号 {})", value.substr(tail));
}

const OrgInfo& orgInfoOr(const OrgInfo* org) {
  // Allocated once and never freed, so the returned reference stays valid for the life of the
  // program. It has no path, so reads see the empty state.
  static const OrgInfo* const kEmpty = new OrgInfo("", "", "", nullptr);  // never destroyed
  return org != nullptr ? *org : *kEmpty;
}

ServiceSwitches effectiveServiceSwitches(const OrgInfo* org, int discoverPort,
                                         int statusReportSecs, bool transferGuardActive) {
  // An active transfer guard turns both services off whatever was set.
  if (transferGuardActive) return {false, false};
  const SwitchState sw = orgInfoOr(org).switches();
  // An explicit switch wins. Otherwise discovery is on when discoverPort >= 0, and status reports
  // are on when statusReportSecs >= 0; for example, a port of -1 with no switch turns discovery
  // off.
  return {sw.discover.value_or(discoverPort >= 0), sw.status.value_or(statusReportSecs >= 0)};
}

}  // namespace nerin::config
