// The operations tracker: treatment activity per box, for the vendor's operations report and
// the console's box list.
//
// The ingest endpoint hands it every accepted "treat" reading. Per box it keeps the last
// reading of any state and the last active one (any state but "standby"); per box and China
// Standard Time calendar day it counts treatment sessions and minutes: readings of one box at
// most 30 minutes apart belong to one session, and the time between them counts as treatment
// time (a session running past midnight counts on both days). Days are kept from three days
// back to one day ahead; readings dated outside that window (a box or machine clock gone
// astray) are counted and logged at most once a minute, not aggregated.
//
// The state survives restarts in a small JSON file, flushed every 30 seconds when something
// changed. A save that fails leaves the state marked unsaved, so the next flush writes it
// again: nothing observed is dropped because the disk was briefly full.
//
// Locking: mu_ guards the tables; observe runs concurrently from the ingest handlers. The file
// is written after mu_ is released, under saveMu_, so saves never overlap and a slow disk
// never holds up ingest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "forward/status_report.h"
#include "platform/clock.h"

namespace nerin::cloud {

inline constexpr int64_t kSessionGapSecs = 1800;
inline constexpr int kWindowDaysBack = 3;
inline constexpr int kWindowDaysAhead = 1;

// Per box. JSON: last_treat_at, last_active_at (left out when 0), last_treat_ts,
// last_active_ts (left out when empty), cur.
struct OpsDev {
  int64_t lastTreatAt = 0;
  int64_t lastActiveAt = 0;
  std::string lastTreatTs;
  std::string lastActiveTs;
  int64_t cur = 0;  // machine time (Unix seconds) of the last reading counted into a session

  bool operator==(const OpsDev&) const = default;
};

// Per box and day. JSON: sessions, minutes.
struct OpsDevDay {
  int sessions = 0;
  double minutes = 0;

  bool operator==(const OpsDevDay&) const = default;
};

using OpsDays = std::map<std::string, std::map<std::string, OpsDevDay>>;  // date -> box -> day

// "2024-03-18": the calendar date of t in China Standard Time (UTC+8).
std::string cstDate(platform::Clock::TimePoint t);

// One box of the report: seconds since its last active reading and that reading's machine
// time.
struct OpsReportBox {
  std::string id;
  int64_t treatAge = 0;
  std::string lastTreatTs;  // left out when empty
};

struct OpsBuilt {
  std::vector<OpsReportBox> boxes;  // by folded key
  OpsDays days;                     // today and yesterday, summed per folded key
};

class OpsTracker {
 public:
  // Replaces the state file with data; the default is the atomic state-file write (0644).
  using WriteFileFn = std::function<Status(const std::string& path, std::string_view data)>;

  // Loads the state file at path ("" keeps the state in memory only). A missing, unreadable or
  // undecodable file starts empty.
  explicit OpsTracker(std::string path, WriteFileFn writeFile = {});

  // One treatment reading of box dev with machine time ts and state, received at now.
  void observe(const std::string& dev, std::string_view ts, std::string_view state,
               platform::Clock::TimePoint now);
  // (last_treat_at, last_active_at) of dev; zeros when unknown.
  forward::TreatObs lastObs(const std::string& dev) const;
  // Whether any box had an active reading within d before now.
  bool activeWithin(std::chrono::seconds d, platform::Clock::TimePoint now) const;
  // The report's boxes and days, box keys folded through fold (unmapped keys stand for
  // themselves).
  OpsBuilt buildReport(platform::Clock::TimePoint now,
                       const std::map<std::string, std::string>& fold) const;
  // Writes the state when it changed: prunes days outside the window, then saves. A failed
  // save keeps the state unsaved (the next flush retries) and is logged when its text
  // changes. Returns the save's result (success when there was nothing to save).
  Status flush(platform::Clock::TimePoint now);

  // Readings dated outside the window so far.
  int64_t badDays() const;
  bool dirty() const;
  // The state file's text for the current state.
  std::string encodeState() const;

 private:
  void load();
  // REQUIRES: mu_ held.
  std::string encodeLocked() const;

  const std::string path_;
  const WriteFileFn writeFile_;
  mutable std::mutex mu_;  // guards the fields below; taken after saveMu_ when both are held
  std::map<std::string, OpsDev> devs_;
  OpsDays days_;
  bool dirty_ = false;
  int64_t badDays_ = 0;
  int64_t badLogAt_ = 0;
  std::mutex saveMu_;      // one save at a time; guards lastSaveErr_
  std::string lastSaveErr_;
};

}  // namespace nerin::cloud
