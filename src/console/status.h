// Read-only views over the statistics: the /status document, the box list, the box history,
// the forward history and forward log, and the health snapshot of the operations report.
//
// How to wire (gateway assembly):
//   1. After the disk queue, adapter, ledger and overrides store, build one console::Stats
//      (keep it in a shared_ptr) and hand it to the ingest endpoint as IngestOptions::stats and
//      to the forwarder as ForwarderDeps::observer.
//   2. Build a StatusView with StatusDeps filled from the gateway: cfg, org, queue stats and
//      directory, adapter name, ledger snapshot/size/misses, registry snapshot
//      (registrySnapshotOf), rate limiter snapshot, area code of a ledger row, and later the
//      clock-suspect count (forward::processTimeLog) and the operations tracker.
//   3. Routes and guards:
//        /status                      handleStatus           no guard
//        /api/devices                 handleDevices          no guard
//        /api/box/history             handleBoxHistory       requireRead (it shows the same
//                                                            forward events as the forward log)
//        /api/forward/history         handleForwardHistory   requireRead
//        /api/forward/logs            handleForwardLogs      requireRead
//        /api/forward/logs/detail     handleForwardLogDetail requireRead
//      The handlers here check nothing themselves.
//   4. The operations report embeds healthSnapshot() as raw JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "console/stats.h"
#include "forward/fwdlog.h"
#include "forward/rate_limiter.h"
#include "http/http.h"
#include "ledger/dev_meta.h"
#include "platform/clock.h"
#include "platform/disk_space.h"
#include "queue/disk_queue.h"

namespace nerin::config {
struct Config;
class OrgInfo;
}  // namespace nerin::config

namespace nerin::ledger {
class SeenRegistry;
}  // namespace nerin::ledger

namespace nerin::console {

inline constexpr int64_t kOnlineWindowSec = 90;
inline constexpr int64_t kMachineOnSec = 900;

using DiskSpace = platform::DiskSpace;
// Free and total bytes of the file system holding path (statvfs).
Result<DiskSpace> diskSpaceOf(const std::string& path);

// Latest treatment observations of a box and its aliases (operations tracker).
struct TreatTimes {
  int64_t treatAt = 0;   // last "treat" observation, 0 when none
  int64_t activeAt = 0;  // last "active" observation, 0 when none
};

// What the views read from other subsystems. Each is called without the statistics' lock.
// A function left empty means its source does not exist: the members it feeds are left out.
struct StatusDeps {
  const platform::Clock* clock = &platform::SystemClock::instance();
  const config::Config* cfg = nullptr;   // required; effective values consult its overrides
  const config::OrgInfo* org = nullptr;  // null: no overrides store
  std::function<queue::QueueStats()> queueStats;  // required
  std::string queueDir;
  std::function<Result<DiskSpace>(const std::string&)> diskSpace = diskSpaceOf;
  // The queue's spill state and its liveness watch. Empty: no spill members.
  std::function<queue::DiskQueue::SpillState()> spill;
  std::function<void()> checkSpillAlive;
  std::function<std::string()> adapterName;       // required
  std::function<ledger::DevMetaTable()> ledger;   // required
  std::function<size_t()> mappingSize;            // required
  std::function<uint64_t()> mappingMiss;          // required
  std::function<forward::RegistrySnapshot()> registry;
  std::function<std::optional<forward::RateLimiter::Snapshot>()> rateLimit;
  // The effective two-digit area code of a ledger row; empty: the row's dept_code as written.
  std::function<std::string(const ledger::DevMeta&)> deptCode;
  // Boxes with a suspicious clock in the last 900 seconds.
  std::function<int()> clockSuspects;
  // The clock synchroniser's view (encoded JSON object); empty: none.
  std::function<std::string()> clockView;
  // The vendor endpoint picker's snapshot (encoded JSON, "" when one endpoint or none).
  std::function<std::string()> vendorEndpoints;
  // A warning about the vendor link the operator should see ("" when none), e.g. the
  // gateway's token travelling over plain http.
  std::function<std::string()> vendorWarning;
  // The box URL fixer's state (encoded JSON object); empty or "": none.
  std::function<std::string()> urlFix;
  // Treatment observations over the given device ids.
  std::function<TreatTimes(const std::vector<std::string>&)> treatTimes;
};

class StatusView {
 public:
  StatusView(std::shared_ptr<Stats> stats, StatusDeps deps);

  void handleStatus(const http::Request& req, http::Response& res);
  void handleDevices(const http::Request& req, http::Response& res);
  void handleBoxHistory(const http::Request& req, http::Response& res);
  void handleForwardHistory(const http::Request& req, http::Response& res);
  void handleForwardLogs(const http::Request& req, http::Response& res);
  void handleForwardLogDetail(const http::Request& req, http::Response& res);

  // The encoded documents (what the handlers answer).
  std::string statusJSON() const;
  std::string devicesJSON() const;
  std::string boxHistoryJSON(const std::string& devidParam) const;
  std::string forwardHistoryJSON() const;
  // The health snapshot of the operations report, a JSON record.
  std::string healthSnapshot() const;

 private:
  // The queue's disks as one document shows them: read once per document, so its ingest
  // object and its spill members agree and no volume is asked twice.
  struct DiskReadings {
    Result<DiskSpace> queue = fail("未读取");
    std::optional<queue::DiskQueue::SpillState> spill;  // empty: no spill source
    std::optional<Result<DiskSpace>> spillDisk;         // the configured spill directory's
  };
  // Runs the spill liveness watch, then reads the spill state and both disks.
  DiskReadings readDisks() const;
  // The ingest health object.
  std::string ingestHealthJSON(const IngestView& v, const DiskReadings& d) const;
  // The spill members of the status document (main and spill disks, the setting and its
  // state).
  void spillViewInto(json::SortedObject& o, const DiskReadings& d) const;
  int forwardConc(uint64_t backlog) const;
  forward::FwdLogSources logSources() const;
  forward::RegistrySnapshot registry() const;

  std::shared_ptr<Stats> stats_;
  StatusDeps deps_;
};

// The registry as the views read it. The seen table and the enrolment list are copied under
// two separate holds of the registry's lock, so an enrolment made in between may show in one
// and not the other; the views only ever show such a box a moment early or late.
forward::RegistrySnapshot registrySnapshotOf(const ledger::SeenRegistry& reg);

// The access key as the status shows it: config::maskCredential ("" when empty, "已配置" up to
// 12 characters, else "已配置(尾号 " + its last 4 characters + ")").
std::string maskKey(const std::string& key);

}  // namespace nerin::console
