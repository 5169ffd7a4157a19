/*
 * Checks, stores and looks up the hardware descriptions that box agents report. noteHW keeps a
 * description in Stats under its hwKey, and only when validHW accepts it. handleBoxHw collects
 * every key the queried box may have been reported under: the id itself, the MAC of its registry
 * entry and the MAC last seen for it. It then hands those keys to Stats, which gives back one
 * stored description.
 */
#include "console/box_hw.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/text.h"
#include "console/stats.h"
#include "http/http_conventions.h"
#include "ledger/box_ledger.h"
#include "ledger/registry.h"

namespace nerin::console {

bool validHW(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxHwBytes) return false;
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("v");
  if (it == doc.end()) return false;
  // Only the text 1 parses as an integer equal to 1 (1.0 and 1e0 are floating point, 01 is
  // not JSON), so this is the member's own text being exactly 1.
  return it->is_number_integer() && it->dump() == "1";
}

std::string hwKey(std::string_view id) {
  std::string mac = ledger::normMac(id);
  if (!mac.empty()) return mac;
  return text::trimCopy(id);
}

bool noteHW(Stats& stats, std::string_view id, std::string raw) {
  std::string key = hwKey(id);
  if (key.empty() || !validHW(raw)) return false;
  stats.noteHW(key, std::move(raw));
  return true;
}

void BoxHwApi::handleBoxHw(const http::Request& req, http::Response& res) {
  std::string id = text::trimCopy(req.query("id"));
  if (id.empty()) id = text::trimCopy(req.query("devid"));
  // 1 to 64 characters.
  if (id.empty() || ledger::cutRunes(id, 64).size() < id.size()) {
    return http::writeRefusal(res, 200, "缺少设备号");
  }
  std::vector<std::string> keys{hwKey(id)};
  if (auto e = registry_.deviceEntry(id); e && !e->mac.empty()) keys.push_back(hwKey(e->mac));
  if (auto mac = registry_.seenMacOf(id); !mac.empty()) keys.push_back(hwKey(mac));
  Stats::HwFound hw = stats_.hwOf(keys);
  json::Writer w;
  w.beginObject().field("ok", true).key("hw");
  if (hw.found) {
    // The stored text passed validHW before it was kept, so it is a JSON object and is inserted as
    // it is, without re-encoding.
    w.raw(hw.raw);
  } else {
    w.null();
  }
  // When nothing is found, "at" is 0 and "hw" is null.
  w.field("at", static_cast<long long>(hw.found ? hw.at : 0));
  w.endObject();
  http::writeJSON(res, 200, w);
}

}  // namespace nerin::console
