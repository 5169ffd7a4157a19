#include "ledger/forwarding_view.h"

#include "ledger/mapping_store.h"

namespace nerin::ledger {
namespace {

const std::string& lookup(const std::map<std::string, std::string>& m, const std::string& k) {
  static const std::string kEmpty;
  auto it = m.find(k);
  return it == m.end() ? kEmpty : it->second;
}

}  // namespace

DevMetaTable applySeen(DevMetaTable view, const SeenIndex& seen) {
  // A box enrolled before it had a device id is keyed by its MAC; let that row serve the id
  // it reports under now.
  for (const auto& [dev, mac] : seen.macByDev) {
    if (mac.empty() || mac == dev || view.contains(dev)) continue;
    auto it = view.find(mac);
    if (it != view.end()) view.emplace(dev, it->second);
  }
  for (auto& [key, row] : view) {
    if (!row.ip.empty()) continue;
    std::string ip = lookup(seen.ipByDev, key);
    if (ip.empty()) {
      const std::string& mac = lookup(seen.macByDev, key);
      if (!mac.empty()) ip = lookup(seen.freshIpByMac, mac);
    }
    if (!ip.empty()) row.ip = std::move(ip);
  }
  for (const auto& [dev, ip] : seen.ipByDev) {
    if (ip.empty() || view.contains(dev)) continue;
    DevMeta row;
    row.ip = ip;
    view.emplace(dev, std::move(row));
  }
  return view;
}

DevMetaTable upstreamMapping(const Mapping& ledger, const RegistryView* registry) {
  // Registry first, then the ledger: the registry's lock is never taken inside the ledger's.
  if (registry == nullptr) return ledger.snapshot();
  SeenIndex seen = registry->seenIndex();
  return applySeen(ledger.snapshot(), seen);
}

}  // namespace nerin::ledger
