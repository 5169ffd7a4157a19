// The heartbeat answer as the gateway reads it: what the vendor cloud's server sends back, so
// it is read strictly and never trusted further than its types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerin::cloud {

// The members of a heartbeat answer the gateway reads.
struct BeatAnswer {
  int64_t serverMs = 0;  // 0: no usable cloud time
  bool clockSet = false; // clock_set was exactly the number 1
  std::string sec;       // "" when absent, not a string or blank
};
// Parses a 2xx body; nullopt when it is not a JSON object.
std::optional<BeatAnswer> parseBeatAnswer(std::string_view body);

}  // namespace nerin::cloud
