// The forwarding view: the ledger as the adapters see it for one batch, with box addresses
// filled in from the registry of seen boxes.
#pragma once

#include <map>
#include <string>

#include "ledger/dev_meta.h"

namespace nerin::ledger {

class Mapping;

// What the forwarding view needs from the registry of seen boxes.
struct SeenIndex {
  std::map<std::string, std::string> ipByDev;       // last IP of every seen device id (may be empty)
  std::map<std::string, std::string> macByDev;      // MAC of every seen device id (may be empty)
  std::map<std::string, std::string> freshIpByMac;  // IP of every MAC seen lately with an IP
};

class RegistryView {
 public:
  virtual ~RegistryView() = default;
  // A consistent copy, taken under the registry's own lock (which is always taken before the
  // ledger's, never inside it).
  virtual SeenIndex seenIndex() const = 0;
};

// A private copy of the ledger for the adapters:
//  - a box enrolled under its MAC and now reporting under a device id gets the MAC row;
//  - rows without an `ip` take the box's last seen address, else the fresh address of its MAC;
//  - seen boxes with an address and no row get a row holding only that address.
// Nothing is written back. `registry` may be null (no registry: the plain snapshot).
DevMetaTable upstreamMapping(const Mapping& ledger, const RegistryView* registry);

// The same over a given snapshot (the part above that does not touch the store).
DevMetaTable applySeen(DevMetaTable view, const SeenIndex& seen);

}  // namespace nerin::ledger
