// What the ingest endpoint tells other parts of the gateway: plain interfaces, no HTTP, so the
// statistics and the operations tracker need not know the endpoint.
#pragma once

#include <string>
#include <string_view>

#include "ledger/sightings.h"
#include "platform/clock.h"

namespace nerin::ingest {

// The seen-device registry.
using SeenRegistry = ledger::Sightings;

// One accepted batch, as the statistics see it.
struct IngestReport {
  std::string dev;
  int records = 0;     // non-simulator records
  int duplicates = 0;  // among them, ids already queued
  std::string lastTs, lastBts;
  std::string types;                 // "treat×2 bp×1"
  // Raw text of the first 50 records, one per line (as queued: a record never spans lines).
  std::string samples;
};

// The run-time statistics.
class IngestStats {
 public:
  virtual ~IngestStats() = default;
  virtual void onIngest(IngestReport report) = 0;
  virtual void onIngestFail(int status, const std::string& msg, const std::string& err) = 0;
  virtual void onIngestOK() = 0;
};

// The operations tracker: treatment activity per device.
class TreatmentObserver {
 public:
  virtual ~TreatmentObserver() = default;
  virtual void observe(const std::string& dev, std::string_view ts, std::string_view state,
                       platform::Clock::TimePoint now) = 0;
};

}  // namespace nerin::ingest
