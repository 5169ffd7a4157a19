// What a box's sighting tells the seen-device registry: the interface the ingest endpoint (and
// later the update check) reports through, kept apart so that they need not know the registry.
#pragma once

#include <string>

namespace nerin::ledger {

class Sightings {
 public:
  virtual ~Sightings() = default;
  // A box was seen: its device id, how ("ingest", "ota"), its address and MAC (either may be
  // empty).
  virtual void noteSeen(const std::string& dev, const std::string& via, const std::string& ip,
                        const std::string& mac) = 0;
  virtual void notePort(const std::string& dev, const std::string& port) = 0;
  // The box delivered readings.
  virtual void noteData(const std::string& dev) = 0;
};

}  // namespace nerin::ledger
