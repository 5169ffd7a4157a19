// What a collector box itself remembers about its placement (bed, area, machine), as read from
// the box's own configuration, and the small tables used to clean it up.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"

namespace nerin::ledger {

// A box's own placement. Field order is the order of its JSON object.
struct BoxLedger {
  std::string bed;                      // bed
  std::string machineNo;                // machine_no: at most 64 characters
  std::string dept;                     // dept
  std::vector<std::string> treatModes;  // treat_modes: normalised (normTreatModes)
  std::string equipmentSn;              // equipment_sn: empty unless printable ASCII, 1..100
  std::string brand;                    // brand: the box's maker code
  std::string model;                    // model
  std::string src;                      // src
  std::string devType;                  // dev_type: makerName(brand)

  bool operator==(const BoxLedger&) const = default;
};

// Reads a box's placement by device id (the box client implements it: address lookup, identity
// check, GET /config). Injected so that the ledger does not depend on the box client.
using BoxLedgerReader = std::function<Result<BoxLedger>(const std::string& devid)>;

// Display name of a maker code ("fresenius" -> "费森尤斯"); "" for a code not in the table.
std::string makerName(std::string_view brand);

// The known treatment modes among `modes` (each trimmed), in the fixed order of the mode list,
// each once; anything else is dropped.
std::vector<std::string> normTreatModes(const std::vector<std::string>& modes);

// Whether s is 1 to 100 printable ASCII characters without blanks (an insurance serial number).
bool validEquipmentSn(std::string_view s);

// The first n code points of s (invalid bytes count as one each).
std::string cutRunes(std::string_view s, size_t n);

// Builds a BoxLedger from the box's /config object: strings trimmed (members that are absent or
// not strings count as empty), machine_no cut to 64 characters, treat_modes split at ',' and
// normalised, equipment_sn kept only when valid, dev_type from the maker table.
BoxLedger boxLedgerFromConfig(const nlohmann::json& obj);

// Writes one BoxLedger as a JSON object in declared field order (treat_modes always a list).
void writeBoxLedger(json::Writer& w, const BoxLedger& b);

}  // namespace nerin::ledger
