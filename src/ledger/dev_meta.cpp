/*
 * Converts the device ledger between DevMeta rows and JSON. writeDevMeta writes one row, leaving
 * out dept_code, the serial-number flags, sn_pub_at and treat_modes when they hold their empty,
 * false or zero value. readDevMeta reads a row back through the field readers and stops at the
 * first member that fails. encodeTable and decodeTable apply these to the whole table, whose JSON
 * object is keyed by device id.
 */
#include "ledger/dev_meta.h"

#include "ledger/json_fields.h"

namespace nerin::ledger {
namespace {

using Json = nlohmann::json;

}  // namespace

void writeDevMeta(json::Writer& w, const DevMeta& r) {
  w.beginObject();
  w.field("machine_no", r.machineNo);
  w.field("dept", r.dept);
  if (!r.deptCode.empty()) w.field("dept_code", r.deptCode);
  w.field("bed", r.bed);
  w.field("note", r.note);
  w.field("ip", r.ip);
  w.field("equipment_id", r.equipmentId);
  w.field("equipment_sn", r.equipmentSn);
  if (r.equipmentSnManaged) w.field("equipment_sn_managed", true);
  if (r.snDraft) w.field("sn_draft", true);
  if (r.snPubAt != 0) w.field("sn_pub_at", static_cast<long long>(r.snPubAt));
  w.field("dev_type", r.devType);
  w.field("dev_model", r.devModel);
  w.field("serial_no", r.serialNo);
  if (!r.treatModes.empty()) {
    w.key("treat_modes").beginArray();
    for (const auto& m : r.treatModes) w.value(m);
    w.endArray();
  }
  w.field("inst_id", r.instId);
  w.field("inst_name", r.instName);
  w.field("time_source", r.timeSource);
  w.endObject();
}

Result<DevMeta> readDevMeta(const nlohmann::json& obj) {
  if (!obj.is_object()) return fail("台账行应为 JSON 对象");
  DevMeta r;
  Status st;
  // Each reader's result is stored in st before it is tested, and the || chain stops at the first
  // failure, so st holds that member's error when the branch is taken.
  if (!(st = readString(obj, "machine_no", r.machineNo)) ||
      !(st = readString(obj, "dept", r.dept)) ||
      !(st = readString(obj, "dept_code", r.deptCode)) ||
      !(st = readString(obj, "bed", r.bed)) || !(st = readString(obj, "note", r.note)) ||
      !(st = readString(obj, "ip", r.ip)) ||
      !(st = readString(obj, "equipment_id", r.equipmentId)) ||
      !(st = readString(obj, "equipment_sn", r.equipmentSn)) ||
      !(st = readBool(obj, "equipment_sn_managed", r.equipmentSnManaged)) ||
      !(st = readBool(obj, "sn_draft", r.snDraft)) ||
      !(st = readInt(obj, "sn_pub_at", r.snPubAt)) ||
      !(st = readString(obj, "dev_type", r.devType)) ||
      !(st = readString(obj, "dev_model", r.devModel)) ||
      !(st = readString(obj, "serial_no", r.serialNo)) ||
      !(st = readStrings(obj, "treat_modes", r.treatModes)) ||
      !(st = readString(obj, "inst_id", r.instId)) ||
      !(st = readString(obj, "inst_name", r.instName)) ||
      !(st = readString(obj, "time_source", r.timeSource))) {
    return std::unexpected(st.error());
  }
  return r;
}

std::string encodeTable(const DevMetaTable& table) {
  // The table is written pretty-printed, each device id as a key whose value is the row object
  // from writeDevMeta.
  json::Writer w(/*indent=*/true);
  w.beginObject();
  for (const auto& [id, row] : table) {
    w.key(id);
    writeDevMeta(w, row);
  }
  w.endObject();
  return w.take();
}

Result<DevMetaTable> decodeTable(std::string_view text) {
  // With exceptions disabled, malformed text yields a discarded value instead of throwing; the
  // next line checks for it.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("映射表不是合法 JSON");
  if (!doc.is_object()) return fail("映射表应为 JSON 对象");
  DevMetaTable table;
  for (const auto& [id, v] : doc.items()) {
    auto row = readDevMeta(v);
    // One bad row fails the whole table, with its device id put in front of the row's message; no
    // partial table is returned.
    if (!row) return fail("设备 {}: {}", id, row.error().message);
    table.emplace(id, std::move(*row));
  }
  return table;
}

}  // namespace nerin::ledger
