// The heartbeat answer reader on arbitrary bodies: no crash, no undefined behaviour, and only
// well-typed values come out (a cloud time that is positive, an envelope text that is not
// blank, the clock order only for the number 1).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/beat_answer.h"
#include "common/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = nerin::cloud::parseBeatAnswer(body);
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  check(got.has_value() == (!doc.is_discarded() && doc.is_object()));
  if (!got) return 0;
  check(got->serverMs >= 0);
  check(got->sec.empty() || !nerin::text::trim(got->sec).empty());
  if (got->clockSet) {
    const auto& cs = doc["clock_set"];
    check(cs.is_number() && cs.get<double>() == 1);
  }
  return 0;
}
