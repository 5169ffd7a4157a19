/*
 * Builds the console's read-only JSON documents and the handlers that answer with them. Each
 * document starts from one Stats snapshot and calls the StatusDeps functions for the other
 * subsystems, leaving out the members of any function left empty. Disk and spill readings are
 * taken once per document through readDisks, so the ingest object and the spill members agree. Box
 * views work from a RegistrySnapshot: a box counts only when enrolled, and its seen entries under
 * both its devid and its MAC are merged. Forward-log requests are passed to forward::forwardLogs
 * through logSources.
 */
#include "console/status.h"

#include "build_settings.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/text.h"
#include "common/time_util.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "forward/time_source.h"
#include "http/http_conventions.h"
#include "ingest/ingest.h"
#include "ledger/registry.h"
#include "queue/spill.h"

namespace nerin::console {

namespace {

using json::SortedObject;

// Widening casts so the JSON writer's signed and unsigned 64-bit overloads are picked the same way
// on every platform.
long long ll(int64_t v) { return static_cast<long long>(v); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Writes items as one JSON array, calling write once per item in vector order; an empty vector
// gives an empty array.
template <class T, class F>
std::string encodeList(const std::vector<T>& items, F write) {
  json::Writer w;
  w.beginArray();
  for (const auto& it : items) write(w, it);
  w.endArray();
  return w.take();
}

std::string eventsJSON(const std::vector<forward::FwdEvent>& evs) {
  return encodeList(evs, forward::writeFwdEvent);
}

// The spill members are written only when they carry something (non-empty text, spill_active only
// when true), so a queue without spill shows just the counters and the cursor.
std::string queueStatsJSON(const queue::QueueStats& q) {
  json::Writer w;
  w.beginObject();
  w.field("backlog", ull(q.backlog));
  w.field("bytes", ll(q.bytes));
  w.field("segments", ll(q.segments));
  w.field("written", ull(q.written));
  w.field("consumed", ull(q.consumed));
  w.field("dropped", ull(q.dropped));
  w.key("cursor").beginObject();
  w.field("seg", ull(q.cursor.seg));
  w.field("offset", ll(q.cursor.offset));
  w.endObject();
  if (!q.spillDir.empty()) w.field("spill_dir", q.spillDir);
  if (!q.spillCfgDir.empty()) w.field("spill_cfg_dir", q.spillCfgDir);
  if (!q.spillErr.empty()) w.field("spill_err", q.spillErr);
  if (q.spillActive) w.field("spill_active", true);
  if (!q.spillNote.empty()) w.field("spill_note", q.spillNote);
  w.endObject();
  return w.take();
}

std::string latencyJSON(const LatencyView& v) {
  json::Writer w;
  writeLatencyView(w, v);
  return w.take();
}

// The waited duration is cut down to whole milliseconds, e.g. 1.9 s of waiting shows as 1900.
std::string rateLimitJSON(const forward::RateLimiter::Snapshot& r) {
  SortedObject o;
  o.set("rate_per_sec", r.rate);
  o.set("max_per_sec", r.max);
  o.set("drops", ll(r.drops));
  o.set("waited_ms",
        ll(std::chrono::duration_cast<std::chrono::milliseconds>(r.waited).count()));
  return o.encode();
}

// Only these two exact values count as a per-row time source; any other value, including empty,
// falls back to the organisation's default in devicesJSON.
bool isDeviceOrBox(std::string_view s) { return s == "device" || s == "box"; }

}  // namespace

Result<DiskSpace> diskSpaceOf(const std::string& path) {
  return platform::systemDiskInfo().space(path);
}

// The seen entries are moved out of the local copy, which is thrown away afterwards. Only the
// contested IP addresses are kept, not their MACs, because the views only ask whether an IP is
// shared.
forward::RegistrySnapshot registrySnapshotOf(const ledger::SeenRegistry& reg) {
  forward::RegistrySnapshot out;
  ledger::SeenSnapshot seen = reg.seenSnapshot();
  for (auto& [id, dev] : seen.seen) {
    out.seen[id] = forward::SeenBox{std::move(dev.mac), std::move(dev.ip), dev.lastAt, dev.lastDataAt};
  }
  for (const auto& [ip, macs] : seen.contested) out.contestedIPs.insert(ip);
  for (auto& [id, mac] : reg.activatedPairs()) out.enrolled[id] = std::move(mac);
  out.pending = reg.pendingCount();
  return out;
}

std::string maskKey(const std::string& key) { return config::maskCredential(key); }

StatusView::StatusView(std::shared_ptr<Stats> stats, StatusDeps deps)
    : stats_(std::move(stats)), deps_(std::move(deps)) {}

// With no registry source the snapshot is empty, so devicesJSON lists no boxes and boxHistoryJSON
// reports every devid as not enrolled.
forward::RegistrySnapshot StatusView::registry() const {
  return deps_.registry ? deps_.registry() : forward::RegistrySnapshot{};
}

// Forwarding concurrency as the views report it: one lane when concurrency is 1 or negative, also
// one lane while the backlog is under the gate (when the gate is 0 or more), otherwise
// concurrencyLanes(). For example, with a gate of 100 a backlog of 50 gives 1, and a backlog of
// 200 gives the full lane count.
int StatusView::forwardConc(uint64_t backlog) const {
  const config::HospitalCfg& h = deps_.cfg->hospital;
  if (h.concurrency == 1 || h.concurrency < 0) return 1;
  const int lanes = h.concurrencyLanes();
  if (h.conc_backlog_gate >= 0 && backlog < static_cast<uint64_t>(h.concBacklogGate())) return 1;
  return lanes;
}

// The disk function falls back to diskSpaceOf when the dependency is empty. The queue directory is
// always measured, even when it is empty.
StatusView::DiskReadings StatusView::readDisks() const {
  const auto space = [&](const std::string& path) {
    return deps_.diskSpace ? deps_.diskSpace(path) : diskSpaceOf(path);
  };
  DiskReadings d;
  d.queue = space(deps_.queueDir);
  if (deps_.spill) {
    // The liveness watch runs before the spill state is read, so the state read next already
    // reflects its result.
    if (deps_.checkSpillAlive) deps_.checkSpillAlive();
    d.spill = deps_.spill();
    // spillDisk is set exactly when a spill state exists with a configured directory; the readers
    // below dereference it under that same condition.
    if (!d.spill->cfgDir.empty()) d.spillDisk = space(d.spill->cfgDir);
  }
  return d;
}

// Failure details show only once a failure time is recorded (lastFailAt not 0). Disk numbers show
// only when a disk function was supplied, even though readDisks measured anyway.
std::string StatusView::ingestHealthJSON(const IngestView& v, const DiskReadings& d) const {
  SortedObject o;
  o.set("ok", ull(v.ok));
  o.set("fail", ull(v.fail));
  if (!v.byCode.empty()) {
    SortedObject codes;
    // Status codes become decimal string keys, e.g. code 503 seen 7 times gives "503": 7.
    for (const auto& [code, n] : v.byCode) codes.set(std::to_string(code), ull(n));
    o.setRaw("by_code", codes.encode());
  }
  if (v.lastFailAt != 0) {
    o.set("last_err", v.lastErr);
    o.set("last_fail_at", ll(v.lastFailAt));
  }
  if (!deps_.queueDir.empty()) {
    o.set("queue_dir", deps_.queueDir);
    if (deps_.diskSpace) {
      if (d.queue) {
        o.set("disk_free_bytes", ull(d.queue->freeBytes));
        o.set("disk_total_bytes", ull(d.queue->totalBytes));
      } else {
        o.set("disk_err", d.queue.error().message);
      }
    }
    if (d.spill && !d.spill->cfgDir.empty()) {
      const auto& sp = *d.spill;
      o.set("spill_dir", sp.cfgDir);
      o.set("spill_ok", sp.err.empty());
      o.set("spill_active", sp.active);
      if (!sp.err.empty()) o.set("spill_err", sp.err);
      // True when a spill directory is configured but none is in use.
      o.set("spill_need_reenable", sp.dir.empty());
      // This dereference relies on readDisks having filled spillDisk whenever cfgDir is non-empty.
      if (*d.spillDisk) {
        o.set("spill_free_bytes", ull((*d.spillDisk)->freeBytes));
        o.set("spill_total_bytes", ull((*d.spillDisk)->totalBytes));
      } else {
        o.set("spill_disk_err", d.spillDisk->error().message);
      }
      if (!sp.note.empty()) o.set("spill_note", sp.note);
    }
  }
  return o.encode();
}

// Adds nothing without a spill source. Unlike the ingest object, spillDisk is checked before use,
// since it is empty when no spill directory is configured.
void StatusView::spillViewInto(SortedObject& o, const DiskReadings& d) const {
  if (!d.spill) return;
  const auto& sp = *d.spill;
  o.set("queue_dir", deps_.queueDir);
  if (d.queue) {
    o.set("queue_disk_free_bytes", ull(d.queue->freeBytes));
    o.set("queue_disk_total_bytes", ull(d.queue->totalBytes));
  } else {
    o.set("queue_disk_err", d.queue.error().message);
  }
  const int64_t threshold = queue::spillSettings(*deps_.cfg, deps_.org).second;
  o.set("spill_dir", sp.cfgDir);
  o.set("spill_ok", sp.err.empty());
  // Despite the name, this member carries the configured free-space threshold from spillSettings,
  // not a measured value; the measured one is spill_disk_free_bytes.
  o.set("spill_free_bytes", ll(threshold));
  o.set("spill_active", sp.active);
  o.set("spill_ovr", config::orgInfoOr(deps_.org).spillOverridden());
  if (!sp.note.empty()) o.set("spill_note", sp.note);
  if (!sp.err.empty()) o.set("spill_err", sp.err);
  // Reported only when spill is configured but not in use; otherwise the member is left out rather
  // than set to false.
  if (!sp.cfgDir.empty() && sp.dir.empty()) o.set("spill_need_reenable", true);
  if (d.spillDisk) {
    if (*d.spillDisk) {
      o.set("spill_disk_free_bytes", ull((*d.spillDisk)->freeBytes));
      o.set("spill_disk_total_bytes", ull((*d.spillDisk)->totalBytes));
    } else {
      o.set("spill_disk_err", d.spillDisk->error().message);
    }
  }
}

std::string StatusView::statusJSON() const {
  // The stats, queue stats and disk readings are each taken once, so forward_conc, the queue
  // object, the ingest object and the spill members all describe the same moment.
  const StatsSnapshot s = stats_->snapshot();
  const config::Config& cfg = *deps_.cfg;
  const config::OrgInfo& org = config::orgInfoOr(deps_.org);
  const queue::QueueStats q = deps_.queueStats();

  SortedObject o;
  o.set("version", build::kVersion);
  o.set("now", ll(timeutil::unixSeconds(deps_.clock->now())));
  o.set("received", ull(s.received));
  o.set("dedup", ull(s.dedup));
  o.set("forwarded_ok", ull(s.forwardedOK));
  o.set("forward_bt", ull(s.forwardBt));
  o.set("forward_fail", ull(s.forwardFail));
  o.set("skipped", ull(s.skipped));
  o.set("poison_skipped", ull(s.poisonSkip));
  o.set("forward_wasted", ull(s.fwdWasted));
  o.set("last_forward_err", s.lastForwardErr);
  o.set("last_forward_at", ll(s.lastForwardAt));
  o.set("last_success_at", ll(s.lastSuccessAt));
  o.set("cloud_status", s.cloudStatus);
  o.set("cloud_at", ll(s.cloudAt));
  o.set("heartbeat_status", s.hbStatus);
  o.set("heartbeat_at", ll(s.hbAt));
  o.set("ops_report_status", s.opsStatus);
  o.set("ops_report_at", ll(s.opsAt));
  o.set("status_report_ok", ull(s.statusOK));
  o.set("status_report_fail", ull(s.statusFail));
  o.set("status_report_err", s.lastStatusErr);
  o.set("status_report_at", ll(s.lastStatusAt));
  o.set("status_report_dup", s.statusDup);
  if (s.latency) o.setRaw("forward_latency", latencyJSON(*s.latency));
  const DiskReadings disks = readDisks();
  o.setRaw("ingest", ingestHealthJSON(s.ingest, disks));
  o.set("forward_conc", forwardConc(q.backlog));
  o.setRaw("devices", encodeList(s.devices, [](json::Writer& w, const StatsSnapshot::DevStatus& d) {
    w.beginObject();
    w.field("dev", d.dev);
    w.field("last_at", ll(d.lastAt));
    w.field("last_ts", d.lastTs);
    w.endObject();
  }));
  o.setRaw("queue", queueStatsJSON(q));
  o.set("adapter", deps_.adapterName());
  o.set("mapping_size", ull(deps_.mappingSize()));
  o.set("mapping_miss", ull(deps_.mappingMiss()));

  o.set("hospital_url", org.hospitalURLOr(cfg.hospital.url));
  // Overrides from the organisation store win over the config values; the flag needs both the
  // access key and the secret to be non-empty.
  auto [ak, sk] = org.boxCredsOr(cfg.hospital.access_key, cfg.hospital.secret);
  o.set("box_ak_masked", maskKey(ak));
  o.set("box_creds_set", !ak.empty() && !sk.empty());
  o.set("vendor_tok_set", org.vendorTokenState(cfg.vendor_token));
  o.set("vendor_tok_ovr", org.vendorTokenOverridden());
  o.set("max_body_bytes", ll(org.maxBodyOr(cfg.max_body_bytes)));
  o.set("max_body_ovr", org.maxBodyOverridden());

  o.set("ota_upstream", cfg.otaUpstream());
  o.set("vendor_server", cfg.vendorServer());
  o.set("cloud_server", cfg.cloud_server);
  o.set("cert_platform_url", cfg.certPlatform());
  o.set("nerincert_source", cfg.nerincertSource());
  // The four override flags are indexed in this order: vendor server, cert platform, OTA upstream,
  // nerincert source.
  const auto ovr = org.upstreamOverrides();
  o.set("vendor_server_ovr", ovr[0]);
  o.set("cert_platform_ovr", ovr[1]);
  o.set("ota_upstream_ovr", ovr[2]);
  o.set("nerincert_source_ovr", ovr[3]);
  // Where the OTA upstream comes from: "console" when overridden, "config" when ota_upstream is
  // set or both cloud and vendor servers are set (whitespace-only counts as unset), otherwise
  // "follow".
  std::string from = "follow";
  if (ovr[2]) {
    from = "console";
  } else if (!text::trim(cfg.ota_upstream).empty() ||
             (!text::trim(cfg.cloud_server).empty() && !text::trim(cfg.vendor_server).empty())) {
    from = "config";
  }
  o.set("ota_upstream_from", from);

  o.set("gateway_id", cfg.gateway_id);
  auto [instId, instName] = org.get();
  o.set("inst_id", instId);
  o.set("inst_name", instName);
  o.set("time_default", org.timeSource());
  auto [rev, managedAt] = org.managedInfo();
  o.set("hosp_rev", ll(rev));
  o.set("hosp_managed_at", ll(managedAt));

  if (deps_.rateLimit) {
    // A rate limiter with a rate of 0 or less, or no snapshot, is left out entirely.
    if (auto rl = deps_.rateLimit(); rl && rl->rate > 0) o.setRaw("rate_limit", rateLimitJSON(*rl));
  }
  if (deps_.clockView) {
    // These sources return encoded JSON and are embedded raw; an empty string means there is
    // nothing to show.
    if (std::string v = deps_.clockView(); !v.empty()) o.setRaw("clock", std::move(v));
  }
  if (deps_.vendorEndpoints) {
    if (std::string v = deps_.vendorEndpoints(); !v.empty()) o.setRaw("vendor_endpoints", std::move(v));
  }
  if (deps_.urlFix) {
    if (std::string v = deps_.urlFix(); !v.empty()) o.setRaw("box_url_fix", std::move(v));
  }
  if (deps_.vendorWarning) {
    if (std::string v = deps_.vendorWarning(); !v.empty()) o.set("vendor_warning", v);
  }
  // No computer transfer can be under way yet, so its guard never holds the switches off.
  const auto sw = config::effectiveServiceSwitches(deps_.org, cfg.discover_port,
                                                   cfg.hospital.status_report_secs, false);
  SortedObject swo;
  swo.set("discover_enabled", sw.discover);
  swo.set("status_report_enabled", sw.status);
  o.setRaw("service_switches", swo.encode());

  // The enrolment counts appear only when a registry source exists.
  if (deps_.registry) {
    const auto reg = deps_.registry();
    o.set("activated_count", ull(reg.enrolled.size()));
    o.set("pending_count", ull(reg.pending));
  }
  // Written last; it may add queue_dir and the spill members on top of what is already set.
  spillViewInto(o, disks);
  return o.encode();
}

// Uses the plain Writer, so members keep this written order. Zero or empty values of
// last_forward_err, clock_suspect and status_report_dup are left out to keep the record small.
std::string StatusView::healthSnapshot() const {
  const StatsSnapshot s = stats_->snapshot();
  const queue::QueueStats q = deps_.queueStats();
  json::Writer w;
  w.beginObject();
  w.field("version", build::kVersion);
  w.field("adapter", deps_.adapterName());
  w.field("backlog", ull(q.backlog));
  w.field("queue_bytes", ll(q.bytes));
  w.field("dropped", ull(q.dropped));
  w.field("forwarded_ok", ull(s.forwardedOK));
  w.field("forward_fail", ull(s.forwardFail));
  w.field("poison_skipped", ull(s.poisonSkip));
  if (!s.lastForwardErr.empty()) w.field("last_forward_err", s.lastForwardErr);
  w.field("last_success_at", ll(s.lastSuccessAt));
  if (deps_.registry) {
    const auto reg = deps_.registry();
    w.field("activated", ull(reg.enrolled.size()));
    w.field("pending", ull(reg.pending));
  }
  if (deps_.clockSuspects) {
    if (int n = deps_.clockSuspects(); n != 0) w.field("clock_suspect", n);
  }
  if (s.statusDup != 0) w.field("status_report_dup", s.statusDup);
  if (s.latency) {
    w.key("fwd_latency");
    writeLatencyView(w, *s.latency);
  }
  if (deps_.rateLimit) {
    if (auto rl = deps_.rateLimit(); rl && rl->rate > 0) w.key("rate_limit").raw(rateLimitJSON(*rl));
  }
  w.field("fwd_conc", forwardConc(q.backlog));
  w.field("fwd_wasted", ull(s.fwdWasted));
  // Reading disks here also runs the spill liveness watch, once per snapshot.
  w.key("ingest").raw(ingestHealthJSON(s.ingest, readDisks()));
  w.field("vendor_active", deps_.cfg->vendorServer());
  w.endObject();
  return w.take();
}

std::string StatusView::devicesJSON() const {
  // Ledger rows that are not enrolled are skipped, so a box shows only when it is in both the
  // ledger and the enrolment list.
  const ledger::DevMetaTable ledger = deps_.ledger();
  const forward::RegistrySnapshot reg = registry();
  const int64_t now = timeutil::unixSeconds(deps_.clock->now());
  const std::string timeDefault = config::orgInfoOr(deps_.org).timeSource();

  std::vector<std::string> rows;  // the ledger is ordered by key: rows come out by devid
  for (const auto& [devid, row] : ledger) {
    auto en = reg.enrolled.find(devid);
    if (en == reg.enrolled.end()) continue;
    const std::string& mac = en->second;
    // A box may be seen under its devid, under its MAC, or both. The newer time wins, and the IP
    // from the devid entry is preferred.
    const forward::SeenBox* byDev = nullptr;
    const forward::SeenBox* byMac = nullptr;
    if (auto it = reg.seen.find(devid); it != reg.seen.end()) byDev = &it->second;
    if (!mac.empty()) {
      if (auto it = reg.seen.find(mac); it != reg.seen.end()) byMac = &it->second;
    }
    int64_t lastSeen = 0;
    if (byDev != nullptr) lastSeen = byDev->lastAt;
    if (byMac != nullptr) lastSeen = std::max(lastSeen, byMac->lastAt);
    std::string ip = byDev != nullptr ? byDev->ip : std::string();
    if (ip.empty() && byMac != nullptr) ip = byMac->ip;
    // Online means seen within kOnlineWindowSec (90 s): with now 1000, a lastSeen of 950 is online
    // and 900 is not. A lastSeen of 0 is never online.
    const bool online = lastSeen >= 1 && now - lastSeen <= kOnlineWindowSec;
    const DevReport rep = devReportOf(*stats_, devid, mac, reg);
    const int run = stats_->runOf(devid, mac);
    std::string machine;
    // "on" when a report came within kMachineOnSec (900 s). "off" only when the box is online and
    // run is 1. Otherwise machine stays empty.
    if (rep.at >= 1 && now - rep.at <= kMachineOnSec) {
      machine = "on";
    } else if (online && run == 1) {
      machine = "off";
    }

    SortedObject r;
    r.set("devid", devid);
    r.set("bed", row.bed);
    r.set("dept", row.dept);
    r.set("dept_code", deps_.deptCode ? deps_.deptCode(row) : row.deptCode);
    r.set("dev_type", row.devType);
    r.set("dev_model", row.devModel);
    r.set("equipment_sn", row.equipmentSn);
    r.set("equipment_sn_managed", row.equipmentSnManaged);
    r.set("sn_draft", row.snDraft);
    r.set("mac", mac);
    r.set("ip", ip);
    r.set("online", online);
    r.set("run", run);
    r.set("src", stats_->srcOf(devid, mac));
    r.set("machine", machine);
    if (deps_.treatTimes) {
      // The lookup keys are the devid plus every other seen id that shares its MAC, so
      // observations recorded under aliases count. A box with no MAC uses its devid alone.
      std::vector<std::string> keys{devid};
      if (!mac.empty()) {
        for (const auto& [id, box] : reg.seen) {
          if (id != devid && box.mac == mac) keys.push_back(id);
        }
      }
      const TreatTimes t = deps_.treatTimes(keys);
      std::string data = "standby";
      // "reporting" when active within 180 s, "none" when there is no treat observation or it is
      // older than 900 s, and "standby" for a treat observation within 900 s without recent
      // activity.
      if (t.activeAt >= 1 && now - t.activeAt <= 180) {
        data = "reporting";
      } else if (t.treatAt < 1 || now - t.treatAt > kMachineOnSec) {
        data = "none";
      }
      r.set("data", data);
    }
    r.set("last_seen", ll(lastSeen));
    r.set("last_report", ll(rep.at));
    r.set("ts", rep.ts);
    r.set("bts", rep.bts);
    r.set("time_source", row.timeSource);
    r.set("no_mac", mac.empty());
    // A reporting time is chosen only when the device or the box sent a timestamp, using the row's
    // own source when it is "device" or "box".
    if (!rep.ts.empty() || !rep.bts.empty()) {
      const std::string source = isDeviceOrBox(row.timeSource) ? row.timeSource : timeDefault;
      const forward::TimeChoice c = forward::chooseTime(rep.ts, rep.bts, source);
      r.set("rep_time", c.time);
      r.set("rep_src", c.clock);
      r.set("clock_skew_sec", ll(c.skewSec));
      if (c.suspect) r.set("rep_auto", true);
      if (c.downgrade) r.set("rep_downgrade", true);
    }
    if (!ip.empty() && reg.contestedIPs.contains(ip)) r.set("ip_shared", true);
    rows.push_back(r.encode());
  }

  // The rows are already encoded, so they are appended raw.
  json::Writer list;
  list.beginArray();
  for (const auto& r : rows) list.raw(r);
  list.endArray();
  SortedObject o;
  o.set("ok", true);
  o.setRaw("devices", list.take());
  o.set("boot_at", ll(stats_->bootTime()));
  o.set("online_window", ll(kOnlineWindowSec));
  o.set("time_default", timeDefault);
  return o.encode();
}

std::string StatusView::boxHistoryJSON(const std::string& devidParam) const {
  // The devid is trimmed before validation, so surrounding spaces in the query do not cause a
  // rejection.
  const std::string devid = text::trimCopy(devidParam);
  SortedObject o;
  if (!ingest::validDeviceId(devid)) {
    o.set("ok", false).set("msg", "devid 非法");
    return o.encode();
  }
  const forward::RegistrySnapshot reg = registry();
  auto en = reg.enrolled.find(devid);
  if (en == reg.enrolled.end()) {
    o.set("ok", false).set("msg", "设备不在台账(仅已激活设备可查)");
    return o.encode();
  }
  const std::string& mac = en->second;
  // Uses the same alias keys as devicesJSON, so the history includes reports and forwards recorded
  // under other ids that share the MAC.
  std::vector<std::string> keys{devid};
  if (!mac.empty()) {
    for (const auto& [id, box] : reg.seen) {
      if (id != devid && box.mac == mac) keys.push_back(id);
    }
  }
  const auto reps = stats_->repsMerged(keys);
  const auto hist = stats_->devHistory(devid, mac);
  // Forward events are limited to kPerBoxRing per list, which is reported back as platform_cap.
  const auto fwd = stats_->forwardHistoryFor(keys, kPerBoxRing);
  o.set("ok", true);
  o.set("devid", devid);
  o.setRaw("reports", encodeList(reps, writeRepEvent));
  o.setRaw("heartbeats", encodeList(hist.second, writeHbEvent));
  o.setRaw("platform", eventsJSON(fwd.all));
  o.setRaw("platform_data", eventsJSON(fwd.data));
  o.setRaw("platform_status", eventsJSON(fwd.status));
  o.set("cap", ll(kPerBoxRing));
  o.set("platform_cap", ll(kPerBoxRing));
  return o.encode();
}

std::string StatusView::forwardHistoryJSON() const {
  const auto [okEvs, failEvs] = stats_->forwardHistory();
  SortedObject o;
  o.set("ok", true);
  o.setRaw("success", eventsJSON(okEvs));
  o.setRaw("failed", eventsJSON(failEvs));
  o.set("cap", forward::kFwdRingCap);
  return o.encode();
}

forward::FwdLogSources StatusView::logSources() const {
  forward::FwdLogSources src;
  // The stats lambdas hold their own shared_ptr, but registry captures this, so the returned
  // sources must not outlive this StatusView.
  std::shared_ptr<Stats> st = stats_;
  src.events = [st] { return st->forwardLogsAll(); };
  src.bySeq = [st](int64_t seq) { return st->forwardLogBySeq(seq); };
  src.ledger = deps_.ledger;
  src.registry = [this] { return registry(); };
  src.deptCode = deps_.deptCode;
  return src;
}

// The view handlers always answer 200; errors such as a bad devid are reported inside the body as
// ok:false.
void StatusView::handleStatus(const http::Request&, http::Response& res) {
  http::writeJSON(res, 200, http::RawJSON{statusJSON()});
}

void StatusView::handleDevices(const http::Request&, http::Response& res) {
  http::writeJSON(res, 200, http::RawJSON{devicesJSON()});
}

void StatusView::handleBoxHistory(const http::Request& req, http::Response& res) {
  http::writeJSON(res, 200, http::RawJSON{boxHistoryJSON(req.query("devid"))});
}

void StatusView::handleForwardHistory(const http::Request&, http::Response& res) {
  http::writeJSON(res, 200, http::RawJSON{forwardHistoryJSON()});
}

// The status code comes from the log query itself. The query lambda refers to req, and it is used
// only during this call.
void StatusView::handleForwardLogs(const http::Request& req, http::Response& res) {
  auto ans = forward::forwardLogs(logSources(),
                                  [&req](std::string_view k) { return req.query(k); });
  http::writeJSON(res, ans.status, http::RawJSON{std::move(ans.body)});
}

void StatusView::handleForwardLogDetail(const http::Request& req, http::Response& res) {
  auto ans = forward::forwardLogDetail(logSources(),
                                       [&req](std::string_view k) { return req.query(k); });
  http::writeJSON(res, ans.status, http::RawJSON{std::move(ans.body)});
}

}  // namespace nerin::console
