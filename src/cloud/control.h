// Signed control envelopes from the vendor cloud.
//
// The cloud cannot call into the hospital network; it answers the gateway's heartbeat, and
// when it has instructions it puts them into the answer's `sec` member:
//
//   base64url(payload) "." base64url(Ed25519 signature over the payload bytes)
//
// both halves unpadded. The payload is a JSON object naming the gateway (`id`) and echoing the
// challenge this very heartbeat sent (`cn`), so an envelope cannot be forged, sent to another
// gateway or replayed at a later beat. Secrets inside (the new console password `rp`, the
// remote-assist order `ra`) are AES-256-GCM blobs under keys derived from the vendor token,
// with the gateway id as additional data. Plain members: device serial numbers (`dm`), a cloud
// job (`rj`), a ledger-restore list (`lr`).
//
// No verification key (neither gateway.json vendor_pubkey nor the build setting) means no
// trust: every envelope is refused.
//
// How to wire (gateway assembly; the heartbeat calls handler.onEnvelope for every non-blank
// `sec` with this beat's challenge, which it made with newChallenge()):
//
//   cloud::ControlSettings cs;
//   cs.gatewayId = cfg.gateway_id;
//   cs.pubkeyHex = cfg.vendorPubkey();
//   cs.vendorToken = [org, &cfg] { return org->vendorTokenOr(cfg.vendor_token); };
//   cs.clock = &clock;
//   cloud::ControlSinks sinks;
//   sinks.setAdminPass = [admin](const std::string& p) { return admin->setAdminPass(p); };
//   sinks.applyDevMeta = [api](const ledger::DevMetaMsg& m, int64_t now) { return api->applyDevMeta(m, now); };
//   sinks.startJob = [jobs](const forward::ReplayMsg& m) { return jobs->start(m); };
//   sinks.applyLedgerRestore = [store](const nlohmann::json& lr, int64_t now) -> Status {
//     auto msg = ledger::readLedgerRestoreMsg(lr);
//     if (!msg) return std::unexpected(msg.error());
//     return store->apply(*msg, now);
//   };
//   sinks.setLedgerRev = [org](int64_t rev, int64_t now) { return org->setLedgerRev(rev, now); };
//   // sinks.startRemoteAssist: left unset until remote assist exists (answers "not available").
//   auto control = std::make_shared<cloud::ControlHandler>(std::move(cs), std::move(sinks));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "forward/replay.h"
#include "ledger/ledger_api.h"
#include "platform/clock.h"

namespace nerin::cloud {

// Key-derivation labels of the two blob kinds (12 ASCII characters each; the cloud uses the
// same texts).
inline constexpr std::string_view kResetPassLabel = "nerin-rp-key";
inline constexpr std::string_view kRemoteAssistLabel = "nerin-ra-key";

// An encrypted member: n = 12-byte GCM nonce, c = ciphertext || 16-byte tag, both standard
// Base64 with '=' padding.
struct EncBlob {
  std::string n;
  std::string c;
};

// The decrypted `ra` member.
struct RemoteAssistOrder {
  std::string code;   // the remote-assist code: a secret, never logged
  std::string devid;  // the box to reach
};

// The `lr` member: the head the log needs, and the whole member for the restore store.
struct LedgerRestoreList {
  int64_t rev = 0;
  std::string srcGw;
  int64_t at = 0;
  size_t items = 0;
  nlohmann::json doc;  // the member as sent (an object)
};

// An opened envelope: the instructions it carries.
struct Control {
  std::string resetPass;                     // empty: none
  std::optional<RemoteAssistOrder> remote;
  std::optional<ledger::DevMetaMsg> devMeta;
  std::optional<forward::ReplayMsg> job;
  std::optional<LedgerRestoreList> ledger;
};

// The challenge of one heartbeat: 16 random bytes, unpadded URL-safe Base64 (22 characters).
std::string newChallenge();

// HMAC-SHA256(secret, message): the 32-byte AES key of a blob. message = label + gateway id.
std::string deriveKey(std::string_view secret, std::string_view message);

// Decrypts and authenticates one blob. Errors: "nonce 非法: %w", "密文非法: %w",
// "nonce 长度 %d 非法", "解密/校验失败(密钥不符或被篡改): %w".
Result<std::string> openBlob(std::string_view key, std::string_view aad, const EncBlob& blob);

// The new console password of an `rp` blob.
Result<std::string> openResetPass(std::string_view vendorToken, std::string_view gatewayId,
                                  const EncBlob& blob);

// The 32-byte verification key from its 64 hexadecimal characters.
Result<std::string> loadVerifyKey(std::string_view pubkeyHex);

// Verifies and opens one envelope. gatewayId is the configured gateway_id, challenge the one
// this beat sent, vendorToken the effective vendor token, pubkeyHex the effective verification
// key (Config::vendorPubkey()). Any failure refuses the whole envelope.
Result<Control> openControl(std::string_view envelope, std::string_view gatewayId,
                            std::string_view challenge, std::string_view vendorToken,
                            std::string_view pubkeyHex);

// Where an opened envelope's instructions go, one function per target (set by the assembly).
// An unset target refuses its instruction with a log line.
struct ControlSinks {
  // Stores the new password and ends every console session.
  std::function<Status(const std::string& password)> setAdminPass;
  // Starts a remote-assist tunnel; logs its own outcome. Unset: "not available".
  std::function<void(const RemoteAssistOrder& order)> startRemoteAssist;
  // (applied, missed); records the table's revision itself.
  std::function<std::pair<int, int>(const ledger::DevMetaMsg& msg, int64_t now)> applyDevMeta;
  // Starts a cloud job on its own task (ignores an id already run or running).
  std::function<bool(const forward::ReplayMsg& job)> startJob;
  // Stores a ledger-restore list (the `lr` member as sent).
  std::function<Status(const nlohmann::json& list, int64_t now)> applyLedgerRestore;
  // Records the accepted list's revision (reported with the heartbeat).
  std::function<Status(int64_t rev, int64_t now)> setLedgerRev;
};

// Carries out an opened envelope in the fixed order: password, remote assist, device
// metadata, job, ledger-restore list. A failed instruction is logged and does not undo the
// ones before it.
void applyControl(const Control& control, const ControlSinks& sinks, int64_t now);

// What the handler needs besides the sinks.
struct ControlSettings {
  std::string gatewayId;
  std::string pubkeyHex;                     // empty: every envelope is refused
  std::function<std::string()> vendorToken;  // the effective token, read per envelope
  const platform::Clock* clock = nullptr;    // nullptr: the system clock
};

// The heartbeat's entry: one envelope at a time, from the heartbeat task.
class ControlHandler {
 public:
  ControlHandler(ControlSettings settings, ControlSinks sinks)
      : settings_(std::move(settings)), sinks_(std::move(sinks)) {}

  // Opens sec (the untrimmed `sec` text of a heartbeat answer) against this beat's challenge
  // and applies it; a refusal is one log line and applies nothing.
  void onEnvelope(std::string_view sec, std::string_view challenge) const;

 private:
  const ControlSettings settings_;
  const ControlSinks sinks_;
};

}  // namespace nerin::cloud
