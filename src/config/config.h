// gateway.json: the configuration file, read once at start.
//
// The structs mirror the file: each field is named exactly like its JSON key, so that a key in
// an operator's file, a log line and the code read the same. Values are kept as written except
// for the defaults applyDefaults() fills in; the effective-value accessors combine them with
// the run-time overrides store and the built-in installation settings.
//
// Thread safety: a Config is built once, then read by every task without a lock. The one
// field that changes later, admin_pass, is read and written under the gateway's password lock.
// attachOverrides/attachVendorPicker are called during assembly, before any task starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/overrides_source.h"

namespace nerin::config {

// Upstream (hospital platform) settings: the "hospital" object.
struct HospitalCfg {
  std::string adapter;  // "passthrough" when blank; compared exactly
  std::string url;
  std::string token;
  std::string access_key;
  std::string secret;
  std::map<std::string, std::string> headers;
  int timeout_sec = 0;         // 10 when <= 0
  int batch_max = 0;           // 100 when <= 0
  std::string inst_id;
  std::string inst_name;
  int status_report_secs = 0;  // kept as written (negative matters); see statusReportSecs()
  double rate_limit_max = 0;   // kept as written; negative turns the limiter off
  int concurrency = 0;         // kept as written; 1 or negative: sequential
  int64_t conc_backlog_gate = 0;  // kept as written; negative: parallel whatever the backlog

  // Period of device status reports: 60 when the setting is below 10.
  int statusReportSecs() const { return status_report_secs < 10 ? 60 : status_report_secs; }
  // Rate limiter ceiling: 100 when 0 (a negative value means no limiter; callers check first).
  double rateLimitMax() const { return rate_limit_max == 0 ? 100 : rate_limit_max; }
  // Forwarding lanes: 4 when 0, 1 when 1 or negative.
  int concurrencyLanes() const { return concurrency == 0 ? 4 : (concurrency < 1 ? 1 : concurrency); }
  // Backlog below which forwarding stays sequential: 2000 when 0 (negative kept).
  int64_t concBacklogGate() const { return conc_backlog_gate == 0 ? 2000 : conc_backlog_gate; }
};

// Self-update settings: the "self_update" object.
struct SelfUpdateCfg {
  bool enabled = true;  // true when absent
  std::string manifest_url;
  int check_every_sec = 0;  // 300 when <= 0, at least 30
  bool allow_downgrade = false;
  int confirm_sec = 0;      // 600 when <= 0
  std::string window;       // "07:00-08:30" when blank
  int quiet_sec = 0;        // -1 when 0 (unset)
};

// What the effective-value accessors ask of the vendor endpoint picker. The picker is built
// from vendorEndpoints() and attached by the assembly; it chooses the endpoint in use.
class VendorEndpointSource {
 public:
  virtual ~VendorEndpointSource() = default;
  virtual std::string current() const = 0;
  virtual std::vector<std::string> all() const = 0;
};

inline constexpr const char kDefaultListen[] = ":9090";
inline constexpr int64_t kDefaultQueueMaxBytes = 4294967296LL;
inline constexpr int64_t kDefaultMaxBodyBytes = 2097152;
inline constexpr int kDefaultDiscoverPort = 9099;
inline constexpr const char kDefaultWindow[] = "07:00-08:30";
inline constexpr const char kAdapters[][12] = {"passthrough", "mock", "hospital_v1", "hospital_v2"};

struct Config {
  std::string listen;
  std::string token;
  std::string queue_dir;
  int64_t queue_max_bytes = 0;
  std::string queue_spill_dir;
  int64_t queue_spill_free_mb = 0;  // kept as written; queue::spillSettings clamps it
  int64_t max_body_bytes = 0;
  HospitalCfg hospital;
  std::string ota_upstream;
  std::string vendor_server;
  std::string vendor_token;
  std::string vendor_pubkey;  // the vendor's Ed25519 key, 64 hexadecimal characters; see vendorPubkey()
  std::string ops_state_file;
  std::string cloud_server;
  std::string advertise_addr;
  std::string gateway_id;
  std::string mapping_file;
  std::vector<std::string> fwdl_whitelist;
  int discover_port = 0;  // kept as written: a negative value also turns discovery off
  bool box_url_fix_off = false;
  std::string cert_platform_url;
  bool cert_relay_off = false;
  std::string nerincert_source;
  std::string admin_pass;  // plain text or a hash made by hashAdminPass
  std::string box_ssh_user;
  std::string box_ssh_pass;
  SelfUpdateCfg self_update;

  // Fills the defaults in place and records the configured vendor endpoints. Idempotent.
  void applyDefaults();
  // The hard checks: queue_dir set, adapter known, vendor_pubkey blank or 64 hexadecimal
  // characters. Error texts are the operator's.
  Status validate() const;
  // Address sanity report for the five configured addresses; empty when all pass.
  std::vector<std::string> urlProblems() const;

  // Run-time links, attached by the assembly before any task starts.
  void attachOverrides(std::shared_ptr<const OverridesSource> overrides) { overrides_ = std::move(overrides); }
  void attachVendorPicker(std::shared_ptr<const VendorEndpointSource> picker) { picker_ = std::move(picker); }
  const std::shared_ptr<const OverridesSource>& overrides() const { return overrides_; }
  const std::shared_ptr<const VendorEndpointSource>& vendorPicker() const { return picker_; }

  // Effective values; each consults the overrides store first.
  // The vendor endpoints from the file: vendor_server, else cloud_server, slash-trimmed; empty
  // when neither is set. The endpoint picker is built from this list.
  std::vector<std::string> vendorEndpoints() const;
  // Override; else the picker's current endpoint; else the first configured one; else "".
  std::string vendorServer() const;
  // The override alone; else the picker's list; else vendorEndpoints().
  std::vector<std::string> vendorAllEndpoints() const;
  // Override; else ota_upstream; else cloud_server when both it and vendor_server are set;
  // else vendorServer().
  std::string otaUpstream() const;
  // Override; else slash-trimmed cert_platform_url; else the built-in endpoint.
  std::string certPlatform() const;
  // Override; else slash-trimmed nerincert_source; else the built-in package source.
  std::string nerincertSource() const;
  // self_update.manifest_url; else <vendorServer()>/gwupdate/manifest.json; else "".
  std::string selfUpdateManifest() const;
  // The key that control envelopes and updates are verified with: trimmed vendor_pubkey, else
  // the built-in key; empty when neither is set, and then nothing from the vendor is trusted.
  std::string vendorPubkey() const;

  // Values whose defaults are applied where they are read, because the written value matters.
  int discoverPort() const { return discover_port <= 0 ? kDefaultDiscoverPort : discover_port; }
  std::string boxSshUser() const;  // trimmed; "root" when blank
  std::string boxSshPass() const;  // the installation default when empty
  // Spill threshold in MiB: values outside 64..102400 become 500.

  // Placement of state files: beside the ledger file when mapping_file is set (trimmed),
  // otherwise in queue_dir.
  std::string stateDir() const;
  std::string orgInfoPath() const;          // <stateDir>/orginfo.json
  std::string replayJobsPath() const;       // <stateDir>/replayjobs.json
  std::string ledgerRestorePath() const;    // <stateDir>/ledgerrestore.json
  std::string computerTransferPath() const; // <stateDir>/computer-transfer.json
  // <dir of mapping_file>/activations.json; empty when mapping_file is not set.
  std::string activationsPath() const;
  // ops_state_file, or <queue_dir>/opsstate.json when empty.
  std::string opsStatePath() const;

 private:
  std::vector<std::string> endpoints_;  // computed by applyDefaults
  std::shared_ptr<const OverridesSource> overrides_;
  std::shared_ptr<const VendorEndpointSource> picker_;
};

// Reads, decodes, defaults and validates the file. Errors: "读配置 %s 失败: %w",
// "配置 %s 不是合法 JSON: %w", or a validation error. Address problems are not errors: they
// are logged (logUrlProblems) and loading goes on.
Result<Config> loadConfig(const std::string& path);

// Logs each address problem of cfg with the operator's advice.
void logUrlProblems(const Config& cfg);

// The address check of one labelled value: an empty string when it passes (blank passes).
std::string checkUrl(const std::string& label, const std::string& value);

// Rewrites admin_pass in the file at path with a hash of password; every other key survives
// as written. The old file stays on every failure.
Status saveAdminPass(const std::string& path, const std::string& password);

// A salted scrypt hash in a self-describing encoding:
// "$scrypt$ln=<log2 N>,r=<r>,p=<p>$<base64 salt>$<base64 key>" (standard alphabet, no padding).
Result<std::string> hashAdminPass(const std::string& password);
// Whether stored is a hash made by hashAdminPass (as opposed to a plain password).
bool isAdminPassHash(const std::string& stored);
// Checks an entered password against the stored admin_pass: a hash is verified, a plain
// value compared in constant time. An empty stored value never matches (read-only console);
// a malformed hash never matches.
bool verifyAdminPass(const std::string& stored, const std::string& entered);

// n random characters from an alphabet without look-alikes (no I, L, O, l, o, 0, 1).
std::string genPass(size_t n);
inline constexpr const char kPassAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";

}  // namespace nerin::config
