// The operations report: once a minute the vendor cloud learns per box how long ago it last
// treated, the sessions and minutes of today and yesterday, the gateway's health, the enrolled
// boxes with their ledger data, the boxes waiting for enrolment and the results of recent cloud
// jobs.
//
// POST <vendor server>/api/gateway/report, Content-Type application/json, with the header
// X-Gateway-Token carrying the effective vendor token when one is set, through the endpoint
// picker's fallback. Any HTTP status counts as delivered; it is shown in the statistics.
//
// The task also flushes the operations tracker every 30 seconds and once more at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cloud/ops_tracker.h"
#include "cloud/vendor_endpoints.h"
#include "common/run_context.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "forward/forwarder.h"
#include "forward/replay.h"
#include "ledger/dev_meta.h"
#include "ledger/registry.h"
#include "platform/clock.h"
#include "platform/http_client.h"

namespace nerin::cloud {

inline constexpr std::chrono::seconds kOpsReportPeriod{60};
inline constexpr std::chrono::seconds kOpsFlushPeriod{30};

// One enrolled box (all strings trimmed; all but devid and seen_age left out when empty or
// false).
struct OpsAllBox {
  std::string devid, mac, name, bed, sn, machineNo, dept, note, deptCode;
  std::vector<std::string> treatModes;
  int64_t seenAge = -1;  // -1: never seen
  std::string lanIp, port;
  bool snDraft = false;
  std::string devType, devModel, serialNo;
};

// One box seen but not enrolled (all but devid left out when empty).
struct OpsPendingBox {
  std::string devid, mac, ip;
  int64_t at = 0;
  bool shared = false;
};

// Box key folding: an enrolled box's devid maps to its enrolment MAC (itself when it has
// none) and the MAC to itself; any other seen box with a MAC maps to that MAC.
std::map<std::string, std::string> opsKeyFold(
    const std::vector<std::pair<std::string, std::string>>& enrolled,
    const std::map<std::string, ledger::SeenDev>& seen);

// The enrolled boxes with their ledger rows and latest sightings (under the devid or the MAC,
// whichever is later). deptCode gives a row's effective area code (empty: as written).
std::vector<OpsAllBox> boxesAllReport(
    const std::vector<std::pair<std::string, std::string>>& enrolled,
    const ledger::DevMetaTable& ledger, const std::map<std::string, ledger::SeenDev>& seen,
    const std::function<std::string(const ledger::DevMeta&)>& deptCode, int64_t now);

// The pending list as the report carries it, by devid.
std::vector<OpsPendingBox> pendingsReport(const std::vector<ledger::SeenDev>& pending);

struct OpsReportBody {
  std::string gatewayId;
  OpsBuilt built;
  std::string health;  // encoded JSON; "" writes {}
  std::vector<OpsAllBox> boxesAll;
  int64_t devsnRev = 0;
  std::vector<forward::JobResult> replays;
  std::vector<OpsPendingBox> pendings;
};
// Compact JSON, keys in order: gateway_id, boxes, days, health, boxes_all (when any),
// devsn_rev (when not 0), replays (when any), pendings.
std::string encodeOpsReport(const OpsReportBody& body);

// What a report reads from the rest of the gateway. Empty functions contribute nothing.
struct OpsReportSources {
  std::function<std::string()> health;  // the health snapshot, encoded
  std::function<std::map<std::string, std::string>()> fold;
  std::function<std::vector<OpsAllBox>(int64_t now)> boxesAll;
  std::function<std::vector<OpsPendingBox>()> pendings;
  std::function<std::vector<forward::JobResult>()> replays;
  // The statistics' setOpsReport.
  std::function<void(const std::string& status)> setOpsReport;
};

// The sources above from the registry and the ledger.
OpsReportSources opsSourcesFrom(const ledger::SeenRegistry& registry,
                                std::function<ledger::DevMetaTable()> ledger,
                                std::function<std::string(const ledger::DevMeta&)> deptCode);

struct OpsReporterDeps {
  const config::Config* cfg = nullptr;     // required: gateway_id, vendor server, token
  const config::OrgInfo* org = nullptr;    // null: no overrides store
  VendorPicker* picker = nullptr;          // null: no fallback
  platform::HttpClient* http = nullptr;    // required: the shared vendor client
  const platform::Clock* clock = nullptr;  // required (the gateway time)
  OpsTracker* tracker = nullptr;           // required
  OpsReportSources src;
  std::chrono::nanoseconds reportPeriod = kOpsReportPeriod;
  std::chrono::nanoseconds flushPeriod = kOpsFlushPeriod;
  forward::Sleeper sleep;                  // empty: ctx.sleepFor
};

class OpsReporter {
 public:
  explicit OpsReporter(OpsReporterDeps deps) : deps_(std::move(deps)) {}

  // The task: one report at once, then a report every reportPeriod and a tracker flush every
  // flushPeriod until ctx is cancelled; a last flush at the end.
  void run(const RunContext& ctx);
  // One report; returns what was recorded with setOpsReport ("" when skipped: no vendor
  // server or gateway_id).
  std::string sendOnce();
  // The body of a report now; *boxes (when given) receives the number of `boxes` entries.
  std::string buildBody(size_t* boxes = nullptr) const;

 private:
  OpsReporterDeps deps_;
};

}  // namespace nerin::cloud
