#include "cloud/beat_answer.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace nerin::cloud {
namespace {

// A JSON number as a double; nullopt for any other type.
std::optional<double> numberOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A positive JSON number truncated to int64 (0 for anything else). Integers are read as
// integers, so a millisecond time keeps every digit.
int64_t positiveInt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
    }
    const int64_t v = it->get<int64_t>();
    return v > 0 ? v : 0;
  }
  const double d = it->get<double>();
  if (!(d > 0) || d >= 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

std::optional<BeatAnswer> parseBeatAnswer(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  BeatAnswer a;
  a.serverMs = positiveInt(doc, "now_ms");
  if (a.serverMs == 0) {
    const int64_t s = positiveInt(doc, "now");
    if (s > 0 && s < INT64_MAX / 1000) a.serverMs = s * 1000;
  }
  if (auto cs = numberOf(doc, "clock_set"); cs && *cs == 1) a.clockSet = true;
  if (auto it = doc.find("sec"); it != doc.end() && it->is_string()) {
    std::string sec = it->get<std::string>();
    if (!text::trim(sec).empty()) a.sec = std::move(sec);
  }
  return a;
}

}  // namespace nerin::cloud
