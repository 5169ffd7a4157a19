// One row of the device ledger and its JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_writer.h"

namespace nerin::ledger {

// What the hospital platform needs to know about the dialysis machine behind one box. Field
// order is the order of the JSON object in the mapping file.
struct DevMeta {
  std::string machineNo;            // machine_no
  std::string dept;                 // dept: area name, empty when the device has no area
  std::string deptCode;             // dept_code: written only when non-empty
  std::string bed;                  // bed
  std::string note;                 // note
  std::string ip;                   // ip: as entered; the forwarding view fills it from sightings
  std::string equipmentId;          // equipment_id
  std::string equipmentSn;          // equipment_sn (医保SN)
  bool equipmentSnManaged = false;  // equipment_sn_managed: written only when true
  bool snDraft = false;             // sn_draft: written only when true
  int64_t snPubAt = 0;              // sn_pub_at: Unix seconds, written only when non-zero
  std::string devType;              // dev_type
  std::string devModel;             // dev_model
  std::string serialNo;             // serial_no
  std::vector<std::string> treatModes;  // treat_modes: written only when non-empty
  std::string instId;               // inst_id: empty means the gateway's institution applies
  std::string instName;             // inst_name
  std::string timeSource;           // time_source: "device", "box" or empty (gateway default)

  bool operator==(const DevMeta&) const = default;
};

// Device id (or a box's 12-digit MAC) to row. Ordered by key bytes, which is also the order of
// the mapping file.
using DevMetaTable = std::map<std::string, DevMeta, std::less<>>;

// Writes one row as a JSON object with its fields in declared order.
void writeDevMeta(json::Writer& w, const DevMeta& row);

// Reads one row from a decoded JSON object. Unknown members are ignored and null counts as
// absent; a known member of the wrong type is an error.
Result<DevMeta> readDevMeta(const nlohmann::json& obj);

// The mapping file image: an object of rows keyed by device id in ascending byte order,
// two-space indent, no final line feed.
std::string encodeTable(const DevMetaTable& table);
// Decodes a mapping file (any formatting).
Result<DevMetaTable> decodeTable(std::string_view text);

}  // namespace nerin::ledger
