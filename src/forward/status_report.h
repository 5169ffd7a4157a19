// The device status reporter: at a fixed period it tells the hospital platform, for every
// machine in the ledger, whether it is treating, on standby or offline, even when its box has
// gone silent. The state comes from what the gateway observed (registry sightings, box reports,
// treatment activity); ledger rows that stand for the same machine are merged; each machine's
// state goes out as one synthetic `status` record through the current hospital adapter,
// straight to the platform, never through the disk queue.
//
// It runs only for hospital_v1 and hospital_v2, only while a hospital address is configured and
// only while the status-report switch is on. Everything it reads from the rest of the gateway
// comes in through StatusSources, so a pass can run in tests against plain values.
//
// Locking: the service lock (readers: services that address boxes; writers: changes that
// redirect them) is taken for reading around each single send and released before the next
// record is built, never across a pass, so a relocation waits for one request at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fair_shared_mutex.h"
#include "common/run_context.h"
#include "forward/adapter.h"
#include "forward/forwarder.h"
#include "forward/fwdlog.h"
#include "ledger/dev_meta.h"
#include "platform/clock.h"

namespace nerin::forward {

// State thresholds, seconds before now.
inline constexpr int64_t kTreatActiveSecs = 180;  // treatment activity counts as current
inline constexpr int64_t kSeenCurrentSecs = 90;   // a registry sighting counts as current
inline constexpr int64_t kReportCurrentSecs = 180;  // a box report or data counts as current
inline constexpr int64_t kTreatRecentSecs = 900;  // the last treatment counts as recent

inline constexpr std::string_view kStateTreating = "treating";
inline constexpr std::string_view kStateStandby = "standby";
inline constexpr std::string_view kStateOffline = "offline";

// One ledger row's computed state.
struct StatusRow {
  std::string devid;    // ledger row key
  std::string key;      // merge key (statusDedupKey)
  std::string mac;      // the box's MAC, lower-cased; may be empty
  std::string state;    // treating, standby or offline
  std::string lastTS;   // ts of the box's last report
  std::string lastBTS;  // bts of the box's last report, lastTS when that is empty
  int64_t lastAt = 0;   // Unix seconds of the box's last report or data

  bool operator==(const StatusRow&) const = default;
};

// "sn:" + the trimmed, upper-cased equipment_sn when there is one; else "mac:" + the
// lower-cased MAC when known; else "dev:" + the row key.
std::string statusDedupKey(const std::string& devid, const ledger::DevMeta& row,
                           const std::string& mac);

struct DedupResult {
  std::vector<StatusRow> rows;  // merged, in the order their first row came
  int dup = 0;                  // rows folded into an earlier one
};

// Folds rows that stand for one machine: a row joins the first retained row with the same
// merge key whose MAC is compatible (either empty, or equal). Of the two the higher state wins
// (treating, standby, offline), then the later lastAt, then the smaller devid; the merged MAC
// is the earlier row's when it had one, else the joining row's.
DedupResult dedupStatusRows(const std::vector<StatusRow>& rows);

// Treatment observations of a box: last treatment reading and last active reading (Unix
// seconds; 0 when never).
struct TreatObs {
  int64_t lastTreatAt = 0;
  int64_t lastActiveAt = 0;

  bool operator==(const TreatObs&) const = default;
};

// The operations tracker's last observations of a device id. Empty: no tracker.
using LastObsFn = std::function<TreatObs(const std::string& devid)>;

// The tracker's observations of devid and, when mac is given, of every other seen device id
// with that MAC; the larger of each value wins. No tracker gives zeros.
TreatObs treatObs(const LastObsFn& lastObs, const std::string& devid, const std::string& mac,
                  const RegistrySnapshot& seen);

// The state at `now` from the treatment observations, the last sighting and the last report
// time (0: never).
std::string_view statusState(int64_t now, const TreatObs& obs, int64_t lastSeen,
                             int64_t lastReport);

// A box's last report: time of the last batch or data delivery, its machine and box times.
struct LastReport {
  int64_t at = 0;
  std::string ts, bts;
};

// What a pass reads from the rest of the gateway. Every member but lastObs must be set.
struct StatusSources {
  // The effective status-report switch.
  std::function<bool()> enabled;
  // The effective hospital address; empty when none is configured.
  std::function<std::string()> hospitalURL;
  // The current adapter.
  std::function<std::shared_ptr<const Adapter>()> adapter;
  // Picks up a changed mapping file.
  std::function<void()> maybeReload;
  // A copy of the ledger.
  std::function<ledger::DevMetaTable()> ledger;
  // The forwarding view for the adapter (the ledger with addresses from the registry).
  std::function<ledger::DevMetaTable()> forwardingView;
  // Seen boxes (with MACs and times) and the enrolment MACs.
  std::function<RegistrySnapshot()> registry;
  // The merged last report of a box (its own, or that of another device id of the same MAC).
  std::function<LastReport(const std::string& devid, const std::string& mac,
                           const RegistrySnapshot& seen)>
      lastReport;
  // The operations tracker; empty until there is one.
  LastObsFn lastObs;
  // Adds the pass's counts to the statistics; returns whether dup changed since last time.
  std::function<bool(uint64_t ok, uint64_t fail, int dup, const std::string& err)> onStatusReport;
};

// One send to the platform: address, headers, signature, pacing and forward event, as the
// forwarder sends (Forwarder::doPost).
using StatusPost = std::function<PostResult(const OutReq& req)>;

struct StatusReporterDeps {
  StatusSources src;
  StatusPost post;
  // The gateway's service lock, taken for reading around each send; null: none.
  FairSharedMutex* serviceMu = nullptr;
  const platform::Clock* clock = nullptr;  // gateway time; null: the system clock
  Sleeper sleep;                           // empty: ctx.sleepFor
};

// The synthetic status record of a row at `now`, encoded as a box sends one.
std::string statusRecord(const StatusRow& row, int64_t now);

class StatusReporter {
 public:
  // period: time between passes (callers apply the configuration's floor).
  StatusReporter(std::chrono::nanoseconds period, StatusReporterDeps deps);

  // The task: a pass one period after start and every period after, until ctx is cancelled.
  // Logs a pass's failure text when it differs from the previous pass's.
  void run(const RunContext& ctx);

  // One pass over the ledger. Returns the text of the last failed send; empty when none failed
  // or nothing was sent.
  std::string reportOnce(const RunContext& ctx);

 private:
  std::vector<StatusRow> computeRows(const RunContext& ctx, const ledger::DevMetaTable& table,
                                     const RegistrySnapshot& reg, int64_t now, bool& cancelled);

  std::chrono::nanoseconds period_;
  StatusReporterDeps deps_;
};

}  // namespace nerin::forward
