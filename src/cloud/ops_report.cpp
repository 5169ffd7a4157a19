/*
 * Builds and sends the operations report. opsKeyFold, boxesAllReport and pendingsReport turn
 * registry and ledger snapshots into report rows, and opsSourcesFrom wraps them in functions that
 * read the registry at call time. buildBody calls each source that is set and encodeOpsReport
 * writes the JSON. OpsReporter::run sends one report at once, then flushes the tracker on every
 * flush tick and sends on every ratio-th tick, and flushes once more on exit.
 */
#include "cloud/ops_report.h"

#include <algorithm>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"

namespace nerin::cloud {

using namespace std::chrono;

std::map<std::string, std::string> opsKeyFold(
    const std::vector<std::pair<std::string, std::string>>& enrolled,
    const std::map<std::string, ledger::SeenDev>& seen) {
  std::map<std::string, std::string> fold;
  // Enrolled pairs are folded first so that they win. A devid maps to its MAC, or to itself when
  // it has none, and the MAC maps to itself. A later duplicate devid overwrites an earlier one.
  for (const auto& [devid, mac] : enrolled) {
    fold[devid] = mac.empty() ? devid : mac;
    if (!mac.empty()) fold[mac] = mac;
  }
  // Seen boxes only add devids not already present, and only when they have a MAC. With enrolled
  // (A, m1) and seen B carrying m1, the fold is {A:m1, m1:m1, B:m1}. A seen A carrying m2 is
  // ignored.
  for (const auto& [devid, dev] : seen) {
    if (dev.mac.empty() || fold.contains(devid)) continue;
    fold[devid] = dev.mac;
  }
  return fold;
}

std::vector<OpsAllBox> boxesAllReport(
    const std::vector<std::pair<std::string, std::string>>& enrolled,
    const ledger::DevMetaTable& ledger, const std::map<std::string, ledger::SeenDev>& seen,
    const std::function<std::string(const ledger::DevMeta&)>& deptCode, int64_t now) {
  std::vector<OpsAllBox> out;
  out.reserve(enrolled.size());
  // A box with no ledger row reads this empty static row, so its ledger fields come out empty
  // without a copy. deptCode is filled only when a real row exists.
  static const ledger::DevMeta kNoRow;
  for (const auto& [devid, mac] : enrolled) {
    auto rowIt = ledger.find(devid);
    const ledger::DevMeta& row = rowIt == ledger.end() ? kNoRow : rowIt->second;
    const bool hasRow = rowIt != ledger.end();
    // The sighting under the devid, and the latest one of the enrolment MAC.
    const ledger::SeenDev* byDev = nullptr;
    const ledger::SeenDev* byMac = nullptr;
    if (auto it = seen.find(devid); it != seen.end()) byDev = &it->second;
    if (!mac.empty()) {
      // Every sighting is scanned for each enrolled box with a MAC, so the cost is enrolled ×
      // seen. On equal lastAt the first match stays, because the comparison is strict.
      for (const auto& [k, d] : seen) {
        if (d.mac == mac && (byMac == nullptr || d.lastAt > byMac->lastAt)) byMac = &d;
      }
    }
    const ledger::SeenDev* latest = byDev;
    // latest is the later of the devid and MAC sightings, and a tie keeps the devid sighting.
    if (byMac != nullptr && (latest == nullptr || byMac->lastAt > latest->lastAt)) latest = byMac;

    OpsAllBox b;
    b.devid = text::trimCopy(devid);
    b.mac = text::trimCopy(mac);
    // Dept and bed are joined by a space and trimmed again. A missing bed gives just the dept, and
    // both missing give "", which the writer leaves out.
    b.name = text::trimCopy(fmt::format("{} {}", text::trim(row.dept), text::trim(row.bed)));
    b.bed = text::trimCopy(row.bed);
    b.sn = text::trimCopy(row.equipmentSn);
    b.machineNo = text::trimCopy(row.machineNo);
    b.dept = text::trimCopy(row.dept);
    b.note = text::trimCopy(row.note);
    if (hasRow) b.deptCode = text::trimCopy(deptCode ? deptCode(row) : row.deptCode);
    for (const auto& m : row.treatModes) {
      std::string t = text::trimCopy(m);
      if (!t.empty()) b.treatModes.push_back(std::move(t));
    }
    // seenAge stays -1 when the box was never seen or lastAt is not positive. A lastAt ahead of
    // now clamps to 0.
    if (latest != nullptr && latest->lastAt > 0) {
      b.seenAge = std::max<int64_t>(0, now - latest->lastAt);
      b.lanIp = text::trimCopy(latest->ip);
    }
    // The port comes from the devid sighting when that is non-blank, otherwise from the MAC
    // sighting, whichever of the two is later.
    if (byDev != nullptr && !text::trim(byDev->port).empty()) {
      b.port = text::trimCopy(byDev->port);
    } else if (byMac != nullptr) {
      b.port = text::trimCopy(byMac->port);
    }
    // sn_draft is reported only for a draft serial that the org data does not manage.
    b.snDraft = row.snDraft && !row.equipmentSnManaged;
    b.devType = text::trimCopy(row.devType);
    b.devModel = text::trimCopy(row.devModel);
    b.serialNo = text::trimCopy(row.serialNo);
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<OpsPendingBox> pendingsReport(const std::vector<ledger::SeenDev>& pending) {
  std::vector<OpsPendingBox> out;
  out.reserve(pending.size());
  for (const auto& d : pending) out.push_back({d.devid, d.mac, d.ip, d.lastAt, d.ipShared});
  // std::sort is not stable, so the order among equal devids is unspecified.
  std::sort(out.begin(), out.end(),
            [](const OpsPendingBox& a, const OpsPendingBox& b) { return a.devid < b.devid; });
  return out;
}

namespace {

// devid and seen_age are always written, seen_age as -1 for a box never seen. Other strings appear
// only when non-empty, treat_modes only when any, and sn_draft only when true.
void writeAllBox(json::Writer& w, const OpsAllBox& b) {
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) w.field(k, v);
  };
  w.beginObject();
  w.field("devid", b.devid);
  str("mac", b.mac);
  str("name", b.name);
  str("bed", b.bed);
  str("sn", b.sn);
  str("machine_no", b.machineNo);
  str("dept", b.dept);
  str("note", b.note);
  str("dept_code", b.deptCode);
  if (!b.treatModes.empty()) {
    w.key("treat_modes").beginArray();
    for (const auto& m : b.treatModes) w.value(m);
    w.endArray();
  }
  w.field("seen_age", static_cast<long long>(b.seenAge));
  str("lan_ip", b.lanIp);
  str("port", b.port);
  if (b.snDraft) w.field("sn_draft", true);
  str("dev_type", b.devType);
  str("dev_model", b.devModel);
  str("serial_no", b.serialNo);
  w.endObject();
}

}  // namespace

std::string encodeOpsReport(const OpsReportBody& body) {
  json::Writer w;
  w.beginObject();
  w.field("gateway_id", body.gatewayId);
  w.key("boxes").beginArray();
  for (const auto& b : body.built.boxes) {
    w.beginObject().field("id", b.id).field("treat_age", static_cast<long long>(b.treatAge));
    if (!b.lastTreatTs.empty()) w.field("last_treat_ts", b.lastTreatTs);
    w.endObject();
  }
  w.endArray();
  w.key("days").beginObject();
  for (const auto& [date, boxes] : body.built.days) {
    w.key(date).beginObject();
    for (const auto& [k, d] : boxes)
      w.key(k).beginObject().field("sessions", d.sessions).field("minutes", d.minutes).endObject();
    w.endObject();
  }
  w.endObject();
  // health is spliced in raw, so the source must already give valid JSON; an empty string writes
  // {}. boxes, days and pendings are written even when empty.
  w.key("health").raw(body.health.empty() ? std::string_view("{}") : std::string_view(body.health));
  if (!body.boxesAll.empty()) {
    w.key("boxes_all").beginArray();
    for (const auto& b : body.boxesAll) writeAllBox(w, b);
    w.endArray();
  }
  if (body.devsnRev != 0) w.field("devsn_rev", static_cast<long long>(body.devsnRev));
  if (!body.replays.empty()) {
    w.key("replays").beginArray();
    for (const auto& r : body.replays) forward::writeJobResult(w, r);
    w.endArray();
  }
  w.key("pendings").beginArray();
  for (const auto& p : body.pendings) {
    w.beginObject().field("devid", p.devid);
    if (!p.mac.empty()) w.field("mac", p.mac);
    if (!p.ip.empty()) w.field("ip", p.ip);
    if (p.at != 0) w.field("at", static_cast<long long>(p.at));
    if (p.shared) w.field("shared", true);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

OpsReportSources opsSourcesFrom(const ledger::SeenRegistry& registry,
                                std::function<ledger::DevMetaTable()> ledger,
                                std::function<std::string(const ledger::DevMeta&)> deptCode) {
  OpsReportSources s;
  // Only a pointer to the registry is kept, so the registry must outlive the returned functions.
  // fold and boxesAll take their own snapshots, so within one report they may see different
  // registry states. health, replays and setOpsReport are left empty.
  const ledger::SeenRegistry* reg = &registry;
  s.fold = [reg] { return opsKeyFold(reg->activatedPairs(), reg->seenSnapshot().seen); };
  s.boxesAll = [reg, ledger = std::move(ledger), deptCode = std::move(deptCode)](int64_t now) {
    return boxesAllReport(reg->activatedPairs(), ledger ? ledger() : ledger::DevMetaTable{},
                          reg->seenSnapshot().seen, deptCode, now);
  };
  s.pendings = [reg] { return pendingsReport(reg->pendingList()); };
  return s;
}

// ---- OpsReporter --------------------------------------------------------------------------

std::string OpsReporter::buildBody(size_t* boxes) const {
  // now is read once and serves both the tracker report and boxesAll (as Unix seconds).
  const auto now = deps_.clock->now();
  const OpsReportSources& s = deps_.src;
  OpsReportBody body;
  body.gatewayId = deps_.cfg->gateway_id;
  body.built = deps_.tracker->buildReport(now, s.fold ? s.fold() : std::map<std::string, std::string>{});
  if (boxes != nullptr) *boxes = body.built.boxes.size();
  if (s.health) body.health = s.health();
  if (s.boxesAll) body.boxesAll = s.boxesAll(timeutil::unixSeconds(now));
  body.devsnRev = config::orgInfoOr(deps_.org).devMetaRevNow();
  if (s.replays) body.replays = s.replays();
  if (s.pendings) body.pendings = s.pendings();
  return encodeOpsReport(body);
}

std::string OpsReporter::sendOnce() {
  const config::Config& cfg = *deps_.cfg;
  const std::string base = cfg.vendorServer();
  // Checked on every send, so configuration changes take effect at the next tick. A skip records
  // nothing.
  if (base.empty() || cfg.gateway_id.empty()) return {};
  size_t boxes = 0;
  const std::string body = buildBody(&boxes);
  const std::string token = config::orgInfoOr(deps_.org).vendorTokenOr(cfg.vendor_token);
  auto send = [&](const std::string& ep) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = ep + "/api/gateway/report";
    req.headers.emplace_back("Content-Type", "application/json");
    // The token is resolved once per report, and the header is sent only when the token is
    // non-empty.
    if (!token.empty()) req.headers.emplace_back("X-Gateway-Token", token);
    req.body = body;
    req.timeout = kVendorTimeout;
    return deps_.http->send(req);
  };
  VendorSendOutcome out = sendWithFallback(activePicker(deps_.picker, cfg), base, send);
  std::string text;
  if (!out.resp) {
    text = out.alt.empty()
               ? "失败: " + out.err1
               : fmt::format("失败: {}(兜底 {} 也不通: {})", out.err1, out.alt, out.err2);
  } else if (out.viaAlternate) {
    if (out.switched) {
      log::logf("厂商上行:主端点 {} 不通({}),已切到兜底端点 {} 完成本轮状态同步", base, out.err1,
                out.alt);
    }
    text = fmt::format("HTTP {}({} 台,已切兜底端点)", out.resp->status, boxes);
  } else {
    text = fmt::format("HTTP {}({} 台)", out.resp->status, boxes);
  }
  // Any HTTP status is recorded as delivered. A failure on every endpoint records the "失败" text.
  if (deps_.src.setOpsReport) deps_.src.setOpsReport(text);
  return text;
}

void OpsReporter::run(const RunContext& ctx) {
  const config::Config& cfg = *deps_.cfg;
  // Missing configuration only logs. The task keeps running so that tracker flushes continue, and
  // each sendOnce returns "".
  if (cfg.vendorServer().empty() || cfg.gateway_id.empty()) {
    log::line("未配 vendor_server/gateway_id,治疗状态不上报厂商(仅本地聚合)");
  }
  auto sleep = [&](std::chrono::nanoseconds d) {
    return deps_.sleep ? deps_.sleep(ctx, d) : ctx.sleepFor(d);
  };
  // ratio is integer division clamped to 1. 60 s / 30 s gives 2, a report every second tick, and
  // 45 s / 30 s gives 1, a report every tick.
  const int64_t ratio = std::max<int64_t>(1, deps_.reportPeriod / deps_.flushPeriod);
  sendOnce();
  for (int64_t tick = 1; sleep(deps_.flushPeriod) && !ctx.cancelled(); ++tick) {
    deps_.tracker->flush(deps_.clock->now());
    if (tick % ratio == 0) sendOnce();
  }
  // The loop ends when the sleep fails or ctx is cancelled, and this last flush still runs.
  deps_.tracker->flush(deps_.clock->now());
}

}  // namespace nerin::cloud
