// What the configuration's effective-value accessors ask of the run-time overrides store.
// The store (orginfo.json) implements it and is attached to the Config once it is open; until
// then, and when absent, the configured values apply.
#pragma once

#include <string>

namespace nerin::config {

class OverridesSource {
 public:
  virtual ~OverridesSource() = default;
  // Each returns the override when it is set and non-empty, else `cfg`.
  virtual std::string vendorServerOr(const std::string& cfg) const = 0;
  virtual std::string certPlatformOr(const std::string& cfg) const = 0;
  virtual std::string otaUpstreamOr(const std::string& cfg) const = 0;
  virtual std::string nerincertSourceOr(const std::string& cfg) const = 0;
};

}  // namespace nerin::config
