// Protection of credentials at rest.
//
// Credentials that the gateway stores in its state files are sealed with AES-256-GCM under a
// 32-byte machine key. The key lives in its own file in the state directory, readable by the
// owner only (0600), and is created on first use. A protected value is written as
//   "enc:v1:" + base64(nonce(12) || ciphertext || tag(16))
// so that a value without the prefix is recognised as a plain value written by an older
// version: it is read as it is and sealed at the next save.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nerin::platform {

inline constexpr std::string_view kProtectedPrefix = "enc:v1:";

// Whether a stored value carries the protected-value prefix.
bool isProtected(std::string_view stored);

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The at-rest form of `plain`. An empty value stays empty (nothing to hide). `purpose` is
  // bound into the seal (the member name, say), so a sealed value copied into another member
  // does not open there.
  virtual Result<std::string> protect(std::string_view plain, std::string_view purpose) = 0;
  // The plain value of a stored one. A value without the prefix is returned as it is; a
  // protected value that does not open (wrong or missing key, damaged text) is an error.
  virtual Result<std::string> unprotect(std::string_view stored, std::string_view purpose) = 0;
};

// The machine-key protector. `keyPath` is the key file (e.g. "machine.key" beside the state
// file). protect() creates the key when the file does not exist yet; unprotect() never
// creates one (a new key could not open anything sealed before).
class MachineKeyProtector final : public SecretProtector {
 public:
  explicit MachineKeyProtector(std::string keyPath);

  Result<std::string> protect(std::string_view plain, std::string_view purpose) override;
  Result<std::string> unprotect(std::string_view stored, std::string_view purpose) override;

  const std::string& keyPath() const { return keyPath_; }

 private:
  // Loads the key (creating it when `create`), caching it once loaded.
  Result<std::string> key(bool create);

  const std::string keyPath_;
  std::mutex mu_;    // guards key_
  std::string key_;  // 32 bytes once loaded, empty before
};

// Name of the key file kept beside a state file.
inline constexpr std::string_view kMachineKeyFile = "machine.key";

}  // namespace nerin::platform
