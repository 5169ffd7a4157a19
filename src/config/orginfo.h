// The run-time overrides store (orginfo.json).
//
// Everything an operator changes from the console while the gateway runs, and a few facts the
// gateway records about itself, live here and win over gateway.json. For each overridable
// setting the store knows whether an override is set: a string override that is present but
// empty is an override to "empty", unlike an absent one (use the configuration). Readers ask
// for the effective value and pass the configured one as the fallback (the ...Or calls).
//
// The file is one JSON object, members in a fixed order, two-space indent, no final line feed,
// written whole and atomically with owner-only permissions. The credential members
// (access_key, secret, vendor_token) are sealed at rest; plain values from older files are
// read as they are and sealed at the next save.
//
// Absent store: code that may run without a store holds a null `const OrgInfo*` and reads
// through orgInfoOr(ptr), which gives an empty store (every reader returns its fallback or
// zero). Writers are only ever called on a real store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "config/overrides_source.h"
#include "platform/secret_protect.h"

namespace nerin::config {

// Where and as whom the gateway sends to the hospital platform: the effective address and box
// credentials, read together.
struct HospitalTarget {
  std::string url;
  std::string accessKey;
  std::string secret;
};

// The two service switches of the store, each unset or a boolean.
struct SwitchState {
  std::optional<bool> discover;
  std::optional<bool> status;
};

class OrgInfo final : public OverridesSource {
 public:
  // Seeds the state with the configured institution code and name (trimmed) and, when `path`
  // is not empty, reads the file over it. Prefer newOrgInfo.
  OrgInfo(std::string path, const std::string& instId, const std::string& instName,
          std::shared_ptr<platform::SecretProtector> protector);

  // ---- Readers: each copies under the read lock. ----

  // (institution code, institution name).
  std::pair<std::string, std::string> get() const;
  // "box" when the stored default is box, otherwise "device".
  std::string timeSource() const;

  std::string hospitalURLOr(const std::string& cfg) const;  // override even when empty
  bool hospitalURLOverridden() const;
  std::string adapterOr(const std::string& cfg) const;  // override only when non-empty
  // (access key, secret): the override pair when set (even empty), else the configured pair.
  std::pair<std::string, std::string> boxCredsOr(const std::string& cfgKey,
                                                 const std::string& cfgSecret) const;
  // hospitalURLOr and boxCredsOr from one hold of the lock: a caller that sends with the
  // result never pairs an address with credentials from before or after a change.
  HospitalTarget hospitalTargetOr(const std::string& cfgURL, const std::string& cfgKey,
                                  const std::string& cfgSecret) const;
  std::string vendorTokenOr(const std::string& cfg) const;  // override even when empty
  // Whether the effective vendor token is non-empty.
  bool vendorTokenState(const std::string& cfg) const;
  bool vendorTokenOverridden() const;
  int64_t maxBodyOr(int64_t cfg) const;  // override only when positive
  bool maxBodyOverridden() const;
  // (spill folder, free-space watermark): the override pair when set (even an empty folder).
  std::pair<std::string, int64_t> spillOr(const std::string& cfgDir, int64_t cfgFree) const;
  bool spillOverridden() const;

  // Overrides only when non-empty.
  std::string vendorServerOr(const std::string& cfg) const override;
  std::string certPlatformOr(const std::string& cfg) const override;
  std::string otaUpstreamOr(const std::string& cfg) const override;
  std::string nerincertSourceOr(const std::string& cfg) const override;
  // Flags of vendor server, certificate platform, firmware upstream, certificate-tool source.
  std::array<bool, 4> upstreamOverrides() const;

  // (target, start time); an empty target when no relocation is in progress.
  std::pair<std::string, int64_t> relocate() const;
  int64_t managedRev() const;
  // (hosp_rev, managed_at).
  std::pair<int64_t, int64_t> managedInfo() const;
  int64_t devMetaRevNow() const;
  int64_t ledgerRevNow() const;
  // The stored switches as they are (unset stays unset).
  SwitchState switches() const;

  // ---- Writers: change memory, then save the whole file and return the save's result. ----
  // Except for setServiceSwitches, a change stays in memory when its save fails.

  Status set(const std::string& id, const std::string& name);  // both trimmed
  Status setTimeSource(const std::string& s);  // "box" when exactly "box", else "device"
  Status setHospitalURL(const std::string& url);  // trimmed
  Status setAdapter(const std::string& name);     // trimmed
  Status setBoxCreds(const std::string& key, const std::string& secret);  // both trimmed
  Status setVendorToken(const std::string& token);                       // trimmed
  Status setMaxBody(int64_t n);  // n <= 0 removes the override
  Status setSpill(const std::string& dir, int64_t freeBytes);  // folder trimmed
  // An absent argument leaves that setting alone; a present one is trimmed of white space and
  // every trailing '/', then sets the override when non-empty and clears it when empty.
  Status setUpstreams(const std::optional<std::string>& vendorServer,
                      const std::optional<std::string>& certPlatform = std::nullopt,
                      const std::optional<std::string>& otaUpstream = std::nullopt,
                      const std::optional<std::string>& nerincertSource = std::nullopt);
  // Target trimmed of white space and trailing '/'; an empty target also zeroes the time.
  Status setRelocate(const std::string& target, int64_t at);
  Status setDevMetaRev(int64_t rev, int64_t at);
  Status setLedgerRev(int64_t rev, int64_t at);
  // An absent argument leaves that switch alone. The change and the save happen under one
  // hold of the lock; when the save fails both switches return to their previous values, so
  // memory and file never disagree.
  Status setServiceSwitches(std::optional<bool> discover, std::optional<bool> status);

  // Writes the file (nothing to do with an empty path).
  Status save();

  // The exact bytes a save would write now (credential members sealed).
  Result<std::string> encodeForSave() const;

  const std::string& path() const { return path_; }

 private:
  struct StrOverride {
    bool set = false;
    std::string value;
  };
  // A credential member. `keep` is the stored text of a sealed value that did not open: it is
  // written back unchanged until the value is set again, so a machine key that went missing
  // and is later restored has not cost the credential.
  struct Credential {
    std::string value;
    std::string keep;
  };
  struct State {
    std::string instId, instName;
    std::string timeSrc;  // "", "box" or "device"; "" reads as device
    StrOverride hospURL, adapter;
    bool credsSet = false;
    Credential accessKey, secret;
    bool vendorTokenSet = false;
    Credential vendorToken;
    bool maxBodySet = false;
    int64_t maxBody = 0;
    bool spillSet = false;
    std::string spillDir;
    int64_t spillFree = 0;
    StrOverride vendorServer, certPlatform, otaUpstream, nerincertSource;
    int64_t hospRev = 0, managedAt = 0, devMetaRev = 0, devMetaAt = 0, ledgerRev = 0, ledgerAt = 0;
    std::string relocateTarget;
    int64_t relocateAt = 0;
    SwitchState sw;
  };

  // Reads the file over the initial state; any problem leaves the state as it is.
  void load();
  // REQUIRES: mu_ held (shared or exclusive).
  Result<std::string> encodeLocked() const;
  // REQUIRES: mu_ held exclusively.
  Status saveLocked();

  const std::string path_;
  const std::shared_ptr<platform::SecretProtector> protector_;  // null: no sealing possible
  // Guards st_. Readers hold it only while copying; a save holds it exclusively while it
  // encodes and writes, so the file always shows the state at the time of the save. Writers
  // are rare console actions and readers hold it for a copy only, so the reader preference of
  // the platform's rwlock cannot starve them in practice.
  mutable std::shared_mutex mu_;
  State st_;
  bool plainFound_ = false;  // the file held a credential in the clear (set while opening)
};

// Opens the store at `path` (may be empty: nothing is read or written), seeded with the
// configured institution code and name. A missing, unreadable or malformed file leaves the
// configured state. `protector` seals the credential members; null means the machine key
// beside the file ("machine.key" in the same folder).
std::shared_ptr<OrgInfo> newOrgInfo(const std::string& path, const std::string& instId,
                                    const std::string& instName,
                                    std::shared_ptr<platform::SecretProtector> protector = nullptr);

// How a credential value (access key, token, secret header) is shown in answers and logs: ""
// when empty; "已配置" up to 12 characters; longer, "已配置(尾号 " + its last 4 characters +
// ")". Never more of it, so a screenshot or a log file cannot give the value away.
std::string maskCredential(std::string_view value);

// The store, or an empty one when `org` is null: readers then return their fallbacks.
const OrgInfo& orgInfoOr(const OrgInfo* org);
inline const OrgInfo& orgInfoOr(const std::shared_ptr<OrgInfo>& org) { return orgInfoOr(org.get()); }

// The effective service switches (discovery beacons, device status reports).
struct ServiceSwitches {
  bool discover = false;
  bool status = false;
};
// While a computer transfer guard is active both are off. Otherwise discovery defaults to on
// when the configured discover port is not negative, status reports when the configured report
// interval is not negative, and a switch set in the store replaces its default. `org` may be
// null.
ServiceSwitches effectiveServiceSwitches(const OrgInfo* org, int discoverPort,
                                         int statusReportSecs, bool transferGuardActive);

}  // namespace nerin::config
