/*
 * Turns a box's /config JSON object into a BoxLedger and writes a BoxLedger back out as a JSON
 * object. boxLedgerFromConfig reads each member through stringMember, so strings arrive trimmed
 * and absent or non-string members become empty. It then cleans them with the helpers here:
 * cutRunes caps machine_no, normTreatModes keeps known modes, validEquipmentSn gates the serial
 * and makerName derives dev_type from brand. writeBoxLedger emits the fields in the struct's
 * declared order.
 */
#include "ledger/box_ledger.h"

#include <array>
#include <utility>

#include "common/text.h"

namespace nerin::ledger {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kMakers{{
    {"fresenius", "费森尤斯"},
    {"toray", "东丽"},
    {"bbraun", "贝朗"},
    {"wego", "威高"},
    {"gambro", "金宝(Gambro)"},
    {"nipro", "尼普洛"},
    {"sws", "山外山"},
    {"jms", "JMS"},
    {"biolight", "宝莱特"},
    {"wesley", "威力生"},
}};

// The order of this list is the output order of normTreatModes, whatever order the box sent the
// modes in.
constexpr std::array<std::string_view, 15> kTreatModes{
    "HD", "HDF",     "HD+HP", "HP",  "HF",     "SCUF", "IUF",      "HFHD",
    "UF", "HFHD+HP", "PHF",   "HFR", "HDF+HP", "CRRT", "腹水回收",
};

std::string stringMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return text::trimCopy(it->get_ref<const std::string&>());
}

}  // namespace

std::string makerName(std::string_view brand) {
  for (const auto& [code, name] : kMakers) {
    if (code == brand) return std::string(name);
  }
  return {};
}

std::vector<std::string> normTreatModes(const std::vector<std::string>& modes) {
  std::vector<std::string> out;
  if (modes.empty()) return out;
  std::vector<std::string_view> given;
  given.reserve(modes.size());
  for (const auto& m : modes) given.push_back(text::trim(m));
  // The outer loop runs over the fixed list, so the output follows its order and each mode appears
  // at most once even when repeated in the input; e.g. {" HDF", "HD", "HD", "XX"} yields {"HD",
  // "HDF"}.
  for (auto code : kTreatModes) {
    for (auto g : given) {
      if (g == code) {
        out.emplace_back(code);
        break;
      }
    }
  }
  return out;
}

bool validEquipmentSn(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string cutRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  // Each step advances by the byte length of one decoded code point and stops early when s runs
  // out, so an n larger than the count returns all of s.
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += text::decodeRune(s.substr(pos)).len;
  return std::string(s.substr(0, pos));
}

BoxLedger boxLedgerFromConfig(const nlohmann::json& obj) {
  BoxLedger b;
  b.bed = stringMember(obj, "bed");
  b.machineNo = cutRunes(stringMember(obj, "machine_no"), 64);
  b.dept = stringMember(obj, "dept");
  b.treatModes = normTreatModes(text::split(stringMember(obj, "treat_modes"), ','));
  b.equipmentSn = stringMember(obj, "equipment_sn");
  // An invalid serial is cleared rather than failing the build; the other fields are still kept.
  if (!validEquipmentSn(b.equipmentSn)) b.equipmentSn.clear();
  b.brand = stringMember(obj, "brand");
  b.model = stringMember(obj, "model");
  b.src = stringMember(obj, "src");
  b.devType = makerName(b.brand);
  return b;
}

void writeBoxLedger(json::Writer& w, const BoxLedger& b) {
  w.beginObject();
  w.field("bed", b.bed);
  w.field("machine_no", b.machineNo);
  w.field("dept", b.dept);
  w.key("treat_modes").beginArray();
  for (const auto& m : b.treatModes) w.value(m);
  w.endArray();
  w.field("equipment_sn", b.equipmentSn);
  w.field("brand", b.brand);
  w.field("model", b.model);
  w.field("src", b.src);
  w.field("dev_type", b.devType);
  w.endObject();
}

}  // namespace nerin::ledger
