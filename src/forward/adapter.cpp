/*
 * Maps an adapter name to one of the concrete adapters and keeps the gateway's current adapter. It
 * also holds the small helpers the adapters share. AdapterSelector asks for the effective name on
 * every call and rebuilds under its mutex only when the name differs from the one it last built
 * for. The string-vector overload of transform builds views over the strings and forwards them to
 * the span form each adapter overrides.
 */
#include "forward/adapter.h"

#include <array>
#include <cmath>

#include "config/orginfo.h"
#include "forward/adapter_impl.h"

namespace nerin::forward {

std::pair<std::string, std::string> OrgInfoView::institution() const {
  return config::orgInfoOr(org_).get();
}

std::string OrgInfoView::timeDefault() const { return config::orgInfoOr(org_).timeSource(); }

Result<std::vector<OutReq>> Adapter::transform(const std::vector<std::string>& records,
                                               const ledger::DevMetaTable& meta) const {
  // The views point into `records`, which outlives this call, so the span stays valid for the
  // whole of the inner transform.
  std::vector<std::string_view> views(records.begin(), records.end());
  return transform(std::span<const std::string_view>(views), meta);
}

// Matching is exact and case-sensitive, so "Mock", an empty name or "passthrough" itself all end
// in the passthrough adapter.
std::shared_ptr<const Adapter> newAdapter(std::string_view name, AdapterEnv env) {
  if (name == kMock) return detail::makeMock(env);
  if (name == kHospitalV1) return detail::makeHospital(1, env);
  if (name == kHospitalV2) return detail::makeHospital(2, env);
  return detail::makePassthrough();
}

AdapterSelector::AdapterSelector(std::function<std::string()> effectiveName, AdapterEnv env)
    : effectiveName_(std::move(effectiveName)), env_(env) {}

std::shared_ptr<const Adapter> AdapterSelector::current() const {
  // The callback runs before the lock is taken. An empty callback yields the empty name, which
  // builds passthrough.
  std::string name = effectiveName_ ? effectiveName_() : std::string();
  std::lock_guard lock(mu_);
  // Adapters are stateless, so rebuilding on a change of name is all a switch takes.
  if (!adapter_ || name != builtFor_) {
    adapter_ = newAdapter(name, env_);
    builtFor_ = std::move(name);
  }
  // Each caller holds its own shared_ptr, so a batch already in flight keeps the adapter it
  // started with even if a later call replaces adapter_.
  return adapter_;
}

std::string_view modeCode(std::string_view mode) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kModes{{
      {"HD", "1"},     {"HD+HP", "2"},    {"HDF", "3"},    {"HP", "4"},
      {"HF", "5"},     {"SCUF", "6"},     {"IUF", "7"},    {"UF", "8"},
      {"HFHD", "9"},   {"HFHD+HP", "10"}, {"PHE", "11"},   {"HFR", "12"},
      {"HDF+HP", "13"}, {"CRRT", "14"},   {"腹水回流", "15"}, {"其他", "16"},
  }};
  for (const auto& [m, code] : kModes) {
    if (m == mode) return code;
  }
  // Matching is exact: "HDF" gives "3", while "hdf" or an empty mode falls through to "16".
  return "16";
}

double roundHalfAway(double v) { return std::round(v); }

namespace detail {

const ledger::DevMeta& metaFor(const ledger::DevMetaTable& meta, const std::string& dev) {
  // Function-local static, so the returned reference stays valid after the call; every device
  // missing from the table shares this all-empty row.
  static const ledger::DevMeta kEmpty;
  auto it = meta.find(dev);
  return it == meta.end() ? kEmpty : it->second;
}

nlohmann::json parseLine(std::string_view line) {
  return nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
}

bool stringMember(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Absent and null count as success and leave `out` as the caller set it, so a missing field
  // reads as whatever default the caller chose.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

}  // namespace detail
}  // namespace nerin::forward
