/*
 * Reads optional members of an nlohmann JSON object by type. Each reader looks the key up and
 * returns success without touching out when the member is absent or null. Otherwise it checks the
 * member's type, and on a mismatch returns an error naming the key.
 */
#include "ledger/json_fields.h"

#include <limits>

namespace nerin::ledger {

using Json = nlohmann::json;

Status readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail("字段 {} 应为字符串", key);
  out = it->get_ref<const std::string&>();
  return ok();
}

Status readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_boolean()) return fail("字段 {} 应为布尔值", key);
  out = it->get<bool>();
  return ok();
}

Status readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  // nlohmann stores a parsed non-negative integer as unsigned, so this branch only takes negative
  // values; 42 goes to the unsigned branch below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return ok();
  }
  // An unsigned value above the int64 maximum, such as 2^63, falls through to the error.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return ok();
  }
  return fail("字段 {} 应为整数", key);
}

Status readStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_array()) return fail("字段 {} 应为字符串数组", key);
  // out is cleared only once the member is known to be an array; a non-string element partway
  // fails after the earlier elements were already appended.
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return fail("字段 {} 应为字符串数组", key);
    out.push_back(v.get<std::string>());
  }
  return ok();
}

}  // namespace nerin::ledger
