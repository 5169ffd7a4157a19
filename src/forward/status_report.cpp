/*
 * Reports a state (treating, standby or offline) for each machine in the device ledger to the
 * hospital platform. reportOnce runs only when the switch is on, a hospital URL is set and the
 * adapter is a hospital one. computeRows builds one row per ledger device from the registry, last
 * reports and treatment observations. dedupStatusRows merges the rows of one machine, and each
 * remaining row is encoded, turned into one request by the adapter and posted. run repeats this
 * every period until cancelled.
 */
#include "forward/status_report.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "common/fair_shared_mutex.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"

namespace nerin::forward {

namespace {

std::string upperAscii(std::string_view s) {
  std::string out(s);
  // toupper on an unsigned char avoids undefined behaviour for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Treating outranks standby, and standby outranks every other state.
int stateRank(std::string_view state) {
  if (state == kStateTreating) return 3;
  if (state == kStateStandby) return 2;
  return 1;
}

bool macsCompatible(const std::string& a, const std::string& b) {
  // An empty MAC is compatible with any MAC.
  return a.empty() || b.empty() || a == b;
}

// Whether `candidate` is preferred over `held` as the row that stands for the machine.
bool preferred(const StatusRow& candidate, const StatusRow& held) {
  // Rank first, then the later report time, then the smaller devid. Example: two standby rows with
  // lastAt 100 and 200 keep the one at 200.
  const int rc = stateRank(candidate.state), rh = stateRank(held.state);
  if (rc != rh) return rc > rh;
  if (candidate.lastAt != held.lastAt) return candidate.lastAt > held.lastAt;
  return candidate.devid < held.devid;
}

// Times count as current within `limit` seconds before now; a missing time (0) never does.
bool within(int64_t now, int64_t at, int64_t limit) { return at > 0 && now - at <= limit; }

bool isHospital(std::string_view name) { return name == kHospitalV1 || name == kHospitalV2; }

constexpr char kDupCleared[] =
    "设备状态上报:台账重复记录已清零(status_report_dup=0),每台一条";
constexpr char kDupFound[] =
    "设备状态上报:台账有 {} 条记录与其它记录指向同一台设备(status_report_dup),已按设备医保SN "
    "合并、每台只报一条;台账里的重复条目仍需现场核对清理";

}  // namespace

// Example: an SN of " ab12 " gives "sn:AB12". Without an SN the lowercased MAC is used, and
// without a MAC the devid.
std::string statusDedupKey(const std::string& devid, const ledger::DevMeta& row,
                           const std::string& mac) {
  std::string_view sn = text::trim(row.equipmentSn);
  if (!sn.empty()) return "sn:" + upperAscii(sn);
  if (!mac.empty()) return "mac:" + text::toLower(mac);
  return "dev:" + devid;
}

// Kept rows stay in first-seen order, and dup counts the rows merged away: three rows of one key
// become one row with dup 2. The merged row keeps the first non-empty MAC even when a preferred
// row replaces it.
DedupResult dedupStatusRows(const std::vector<StatusRow>& rows) {
  DedupResult out;
  for (const StatusRow& r : rows) {
    auto it = std::find_if(out.rows.begin(), out.rows.end(), [&](const StatusRow& kept) {
      return kept.key == r.key && macsCompatible(kept.mac, r.mac);
    });
    if (it == out.rows.end()) {
      out.rows.push_back(r);
      continue;
    }
    ++out.dup;
    std::string mac = it->mac.empty() ? r.mac : it->mac;
    if (preferred(r, *it)) *it = r;
    it->mac = std::move(mac);
  }
  return out;
}

// Without lastObs both times are 0. With a MAC, each time is the latest over every other seen id
// with that MAC, taken field by field.
TreatObs treatObs(const LastObsFn& lastObs, const std::string& devid, const std::string& mac,
                  const RegistrySnapshot& seen) {
  if (!lastObs) return {};
  TreatObs best = lastObs(devid);
  if (mac.empty()) return best;
  for (const auto& [id, box] : seen.seen) {
    if (id == devid || box.mac != mac) continue;
    TreatObs o = lastObs(id);
    best.lastTreatAt = std::max(best.lastTreatAt, o.lastTreatAt);
    best.lastActiveAt = std::max(best.lastActiveAt, o.lastActiveAt);
  }
  return best;
}

// Treating wins on recent activity. Offline needs all three times to be stale or missing; anything
// else is standby.
std::string_view statusState(int64_t now, const TreatObs& obs, int64_t lastSeen,
                             int64_t lastReport) {
  if (within(now, obs.lastActiveAt, kTreatActiveSecs)) return kStateTreating;
  if (!within(now, lastSeen, kSeenCurrentSecs) && !within(now, lastReport, kReportCurrentSecs) &&
      !within(now, obs.lastTreatAt, kTreatRecentSecs)) {
    return kStateOffline;
  }
  return kStateStandby;
}

std::string statusRecord(const StatusRow& row, int64_t now) {
  json::Writer w;
  w.beginObject();
  w.field("ver", "1.0");
  w.field("id", fmt::format("st-{}-{}", row.devid, now));
  w.field("dev", row.devid);
  w.field("type", "status");
  w.field("ts", row.lastTS);
  w.field("bts", row.lastBTS);
  w.key("data").beginObject().field("state", row.state).endObject();
  w.endObject();
  return w.take();
}

StatusReporter::StatusReporter(std::chrono::nanoseconds period, StatusReporterDeps deps)
    : period_(period), deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &platform::SystemClock::instance();
}

// Sleeps before each pass, so the first report comes one period after start. A failure is logged
// only when it differs from the one before, and an empty result resets this, so a failure that
// comes back is logged again.
void StatusReporter::run(const RunContext& ctx) {
  std::string previous;
  while (true) {
    const bool waited = deps_.sleep ? deps_.sleep(ctx, period_) : ctx.sleepFor(period_);
    if (!waited || ctx.cancelled()) return;
    std::string failure = reportOnce(ctx);
    if (!failure.empty() && failure != previous) log::logf("设备状态上报失败: {}", failure);
    previous = std::move(failure);
  }
}

// The MAC comes from enrolment, or else from the device's own seen entry, and is then lowercased.
// lastSeen is the later of the device's seen time and that of a seen entry keyed by the MAC. On
// cancel the partial rows are flagged through cancelled.
std::vector<StatusRow> StatusReporter::computeRows(const RunContext& ctx,
                                                   const ledger::DevMetaTable& table,
                                                   const RegistrySnapshot& reg, int64_t now,
                                                   bool& cancelled) {
  std::vector<StatusRow> rows;
  rows.reserve(table.size());
  for (const auto& [devid, meta] : table) {  // ascending key order
    if (ctx.cancelled()) {
      cancelled = true;
      return rows;
    }
    std::string mac;
    if (auto e = reg.enrolled.find(devid); e != reg.enrolled.end()) mac = e->second;
    const auto own = reg.seen.find(devid);
    if (mac.empty() && own != reg.seen.end()) mac = own->second.mac;
    mac = text::toLower(mac);

    LastReport rep = deps_.src.lastReport(devid, mac, reg);
    TreatObs obs = treatObs(deps_.src.lastObs, devid, mac, reg);
    int64_t lastSeen = own != reg.seen.end() ? own->second.lastAt : 0;
    if (!mac.empty()) {
      if (auto m = reg.seen.find(mac); m != reg.seen.end())
        lastSeen = std::max(lastSeen, m->second.lastAt);
    }

    StatusRow row;
    row.devid = devid;
    row.key = statusDedupKey(devid, meta, mac);
    row.mac = mac;
    row.state = std::string(statusState(now, obs, lastSeen, rep.at));
    row.lastTS = rep.ts;
    // bts falls back to ts when empty.
    row.lastBTS = rep.bts.empty() ? rep.ts : rep.bts;
    row.lastAt = rep.at;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns the last failure message, or an empty string when nothing failed, the report is switched
// off or the pass was cancelled before sending. The ledger supplies the rows, and the forwarding
// view goes to the adapter.
std::string StatusReporter::reportOnce(const RunContext& ctx) {
  const StatusSources& src = deps_.src;
  if (!src.enabled()) return {};
  if (text::trim(src.hospitalURL()).empty()) return {};
  std::shared_ptr<const Adapter> adapter = src.adapter();
  if (!adapter || !isHospital(adapter->name())) return {};

  src.maybeReload();
  const ledger::DevMetaTable table = src.ledger();
  if (table.empty()) return {};
  const ledger::DevMetaTable view = src.forwardingView();
  const RegistrySnapshot reg = src.registry();
  const int64_t now = timeutil::unixSeconds(deps_.clock->now());

  bool cancelled = false;
  std::vector<StatusRow> rows = computeRows(ctx, table, reg, now, cancelled);
  if (cancelled) return {};
  DedupResult merged = dedupStatusRows(rows);

  uint64_t ok = 0, failed = 0;
  std::string failure;
  for (const StatusRow& row : merged.rows) {
    if (ctx.cancelled()) return failure;
    const std::string record = statusRecord(row, now);
    auto reqs = adapter->transform(std::vector<std::string>{record}, view);
    // A record the adapter cannot turn into exactly one request is left out quietly; the next
    // pass tries it again.
    if (!reqs || reqs->size() != 1 || reqs->front().body.empty()) continue;

    // The optional shared lock is held only around the post.
    std::shared_lock<FairSharedMutex> lock;
    if (deps_.serviceMu != nullptr) lock = std::shared_lock(*deps_.serviceMu);
    // A switch turned off while we waited for the lock ends the sending at once.
    if (!src.enabled()) break;
    PostResult p = deps_.post(reqs->front());
    if (lock.owns_lock()) lock.unlock();
    // A cancelled post returns before onStatusReport, so that pass goes unrecorded.
    if (p.cancelled) return failure;
    if (p.err.empty() && respOK(p.status, p.body)) {
      ++ok;
    } else {
      ++failed;
      failure = failMsg(p.status, p.body, p.err);
    }
  }

  // The duplicate message is logged only when onStatusReport returns true.
  if (src.onStatusReport(ok, failed, merged.dup, failure)) {
    if (merged.dup == 0) {
      log::line(kDupCleared);
    } else {
      log::logf(kDupFound, merged.dup);
    }
  }
  return failure;
}

}  // namespace nerin::forward
