// The hardware descriptions the boxes' agents report with their update checks, kept in the
// statistics object (memory only), and the console's look-up of one box's description.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace nerin::ledger {
class SeenRegistry;
}

namespace nerin::console {

class Stats;

// Largest description kept.
inline constexpr size_t kMaxHwBytes = 16384;

// Non-empty, at most kMaxHwBytes, a JSON object whose member v is the number 1 (written "1").
bool validHW(std::string_view raw);
// The key a description is kept under: the normalised MAC when id is one, else the trimmed id.
std::string hwKey(std::string_view id);
// Stores a valid description of box id; returns whether it stored.
bool noteHW(Stats& stats, std::string_view id, std::string raw);

class BoxHwApi {
 public:
  // Both must outlive this object.
  BoxHwApi(const Stats& stats, const ledger::SeenRegistry& registry)
      : stats_(stats), registry_(registry) {}

  // Query id, else devid: the box's last description ("hw", raw, or null) and its time ("at").
  void handleBoxHw(const http::Request& req, http::Response& res);

 private:
  const Stats& stats_;
  const ledger::SeenRegistry& registry_;
};

}  // namespace nerin::console
