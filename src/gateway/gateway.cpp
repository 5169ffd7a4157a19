// The gateway assembly: opens the stores in a fixed order, starts the background tasks, serves
// HTTP until the run is cancelled, and closes the disk queue at the end.
#include "gateway/gateway.h"
#include "gateway/gateway_parts.h"
#include "gateway/routes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"
#include "common/log.h"
#include "common/time_util.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "box/discovery.h"
#include "box/ssh_client.h"
#include "box/ssh_pins_api.h"
#include "box/url_fix.h"
#include "cloud/clock_sync.h"
#include "cloud/control.h"
#include "cloud/heartbeat.h"
#include "cloud/ops_report.h"
#include "cloud/ops_tracker.h"
#include "cloud/vendor_endpoints.h"
#include "console/admin.h"
#include "console/sessions.h"
#include "console/stats.h"
#include "console/status.h"
#include "common/fs.h"
#include "forward/adapter.h"
#include "forward/dead_letter.h"
#include "forward/forwarder.h"
#include "forward/rate_limiter.h"
#include "forward/status_report.h"
#include "forward/time_source.h"
#include "http/http_server.h"
#include "http/router.h"
#include "ingest/ingest.h"
#include "ledger/forwarding_view.h"
#include "ledger/mapping_store.h"
#include "ledger/registry.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/net_lan.h"
#include "queue/disk_queue.h"
#include "queue/spill.h"

namespace nerin::gateway {

using http::HttpServer;
using http::ReplyFn;
using http::Request;
using http::Response;
using http::Router;
using http::ServerOptions;

namespace {

// The forwarder's view of the ledger, the current adapter and the overrides store.
class GatewayForwardSource final : public forward::ForwardSource {
 public:
  // It holds references to cfg, mapping, registry and adapter, so those must outlive it. Only org
  // is shared-owned.
  GatewayForwardSource(const config::Config& cfg, std::shared_ptr<config::OrgInfo> org,
                       ledger::Mapping& mapping, const ledger::SeenRegistry& registry,
                       forward::AdapterSelector& adapter)
      : cfg_(cfg), org_(std::move(org)), mapping_(mapping), registry_(registry), adapter_(adapter) {}

  void maybeReload() override { mapping_.maybeReload(); }
  void noteMiss(const std::vector<std::string>& devs) override {
    mapping_.noteMiss(std::set<std::string, std::less<>>(devs.begin(), devs.end()));
  }
  Result<std::vector<forward::OutReq>> transform(const std::vector<std::string>& records) override {
    // The adapter is fetched again on every batch, and the mapping is viewed with registry
    // addresses. A changed adapter therefore applies from the next transform.
    return adapter_.current()->transform(records, ledger::upstreamMapping(mapping_, &registry_));
  }
  // This is asked on every call with the configured URL as the alternative, so the value is never
  // cached here.
  std::string hospitalURL() override { return org_->hospitalURLOr(cfg_.hospital.url); }
  std::pair<std::string, std::string> boxCreds() override {
    return org_->boxCredsOr(cfg_.hospital.access_key, cfg_.hospital.secret);
  }
  forward::UpstreamTarget upstream() override {
    config::HospitalTarget t =
        org_->hospitalTargetOr(cfg_.hospital.url, cfg_.hospital.access_key, cfg_.hospital.secret);
    return {std::move(t.url), std::move(t.accessKey), std::move(t.secret)};
  }

 private:
  const config::Config& cfg_;
  std::shared_ptr<config::OrgInfo> org_;
  ledger::Mapping& mapping_;
  const ledger::SeenRegistry& registry_;
  forward::AdapterSelector& adapter_;
};

// Reads the gateway knob that benchmarks use to measure the one-flush-per-append baseline.
queue::QueueOptions queueOptionsFromEnv() {
  queue::QueueOptions opt;
  // Only the exact text "1" turns group commit off. Any other value keeps the defaults.
  if (const char* v = std::getenv("NERIN_QUEUE_NO_GROUP_COMMIT"); v && std::string_view(v) == "1") {
    opt.maxGroupBytes = 0;  // every append writes and flushes alone
  }
  return opt;
}

// Ingest's treatment readings, counted by the operations tracker.
class OpsObserver final : public ingest::TreatmentObserver {
 public:
  explicit OpsObserver(std::shared_ptr<cloud::OpsTracker> tracker) : tracker_(std::move(tracker)) {}
  void observe(const std::string& dev, std::string_view ts, std::string_view state,
               platform::Clock::TimePoint now) override {
    // Every treatment reading ingest sees reaches the tracker that the status reporter and the
    // operations report read.
    tracker_->observe(dev, ts, state, now);
  }

 private:
  std::shared_ptr<cloud::OpsTracker> tracker_;
};

// A test knob <var>=<n> shortens a task's waits n times, never below 10 ms. Unset: real waits.
//   NERIN_FWD_WAIT_DIVISOR: the forwarder's own waits (idle poll, back-off), so end-to-end
//     tests walk the back-off ladder up to its 60 s ceiling and reach the poison threshold in
//     seconds. The logged delays stay the nominal ones.
//   NERIN_STATUS_WAIT_DIVISOR: the device status reporter's period, so end-to-end tests see
//     several passes in seconds.
//   NERIN_CLOUD_WAIT_DIVISOR: the vendor link's heartbeat, return probe and operations report.
//   NERIN_URLFIX_WAIT_DIVISOR: the URL fixer's scan pause and its grace before a box counts as
//     never sending its heartbeat here.
// The divisor of such a knob; 1 when it is unset or not a number above 1.
long divisorFromEnv(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr) return 1;
  char* end = nullptr;
  const long div = std::strtol(v, &end, 10);
  // Anything but a whole decimal number above 1 gives 1. For example, "10" gives 10, while "10x",
  // "0", "-5" and "" each give 1.
  return end == v || *end != '\0' || div <= 1 ? 1 : div;
}

forward::Sleeper dividedSleepFromEnv(const char* var) {
  const long div = divisorFromEnv(var);
  // An empty Sleeper leaves the task on its default waits.
  if (div == 1) return {};
  return [div](const RunContext& ctx, std::chrono::nanoseconds d) {
    // The floor is min(d, 10 ms), so a wait never grows past its nominal length. With divisor 100:
    // 60 s becomes 600 ms, 500 ms becomes 5 ms and is raised to 10 ms, and 4 ms stays 4 ms.
    const std::chrono::nanoseconds floor =
        std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(10));
    return ctx.sleepFor(std::max(d / div, floor));
  };
}

}  // namespace

Result<std::shared_ptr<Gateway>> buildGateway(RunContext& ctx, const std::string& cfgPath) {
  auto cfg = config::loadConfig(cfgPath);
  // A bad config returns before any store is opened.
  if (!cfg) return fail("配置错误: {}", cfg.error().message);

  auto gw = std::make_shared<Gateway>();
  gw->cfg = std::move(*cfg);
  gw->cfgPath = cfgPath;
  const config::Config& c = gw->cfg;

  gw->org = config::newOrgInfo(c.orgInfoPath(), c.hospital.inst_id, c.hospital.inst_name);

  // The org info is created first because spillSettings reads it to place the spill directory.
  auto [spillDir, spillFree] = queue::spillSettings(c, gw->org.get());
  auto q = queue::openQueueWithSpill(c.queue_dir, spillDir, spillFree, c.queue_max_bytes,
                                     queueOptionsFromEnv());
  // On failure the half-built gateway is dropped; no task has started yet.
  if (!q) return fail("打开磁盘队列失败: {}", q.error().message);
  gw->queue = std::move(*q);

  // Overrides are attached only after the queue is open, so the queue was sized from the file's
  // values alone.
  gw->cfg.attachOverrides(gw->org);
  {
    // The built-in primary hosts and fallback apply only when the configured server is one of
    // the vendor's own (both are installation settings, empty in the source tree).
    const auto eps = c.vendorEndpoints();
    const std::string base = eps.empty() ? "" : eps.front();
    // Tests put fake clouds on loopback in place of the installation's lists.
    const char* testHosts = std::getenv("NERIN_TEST_VENDOR_HOSTS");
    const char* testFallback = std::getenv("NERIN_TEST_VENDOR_FALLBACK");
    // If either variable is set, the whole built-in list is replaced. A variable that is not set
    // counts as empty text.
    gw->vendorPicker = cloud::newVendorPicker(
        testHosts != nullptr || testFallback != nullptr
            ? cloud::vendorEndpointList(base, cloud::parsePrimaryHosts(testHosts ? testHosts : ""),
                                        testFallback ? testFallback : "")
            : cloud::builtinVendorEndpoints(base),
        platform::SystemClock::instance());
    // The picker may come back null, and then nothing is attached to the config.
    if (gw->vendorPicker) gw->cfg.attachVendorPicker(gw->vendorPicker);
  }

  const platform::Clock& clock = platform::SystemClock::instance();
  gw->orgView = std::make_unique<forward::OrgInfoView>(gw->org.get());
  {
    std::shared_ptr<config::OrgInfo> org = gw->org;
    std::string cfgAdapter = c.hospital.adapter;
    // The lambda asks the org info for the adapter name on each call, with the configured adapter
    // as the alternative.
    gw->adapter = std::make_unique<forward::AdapterSelector>(
        [org, cfgAdapter] { return org->adapterOr(cfgAdapter); },
        forward::AdapterEnv{gw->orgView.get(), nullptr, &clock});
  }
  gw->mapping = ledger::newMapping(c.mapping_file);
  gw->clockSync = std::make_unique<cloud::ClockSync>(clock);
  // Tests run the clock order without moving the machine's clock.
  if (const char* dry = std::getenv("NERIN_CLOCK_SET_DRYRUN"); dry != nullptr && std::string_view(dry) == "1") {
    // Any value other than "1" gives the real clock setter.
    gw->clockSetter = std::make_unique<platform::DryRunClockSetter>();
  } else {
    gw->clockSetter = std::make_unique<platform::SystemClockSetter>();
  }
  gw->opsTracker = std::make_shared<cloud::OpsTracker>(c.opsStatePath());
  gw->stats = std::make_shared<console::Stats>(clock);
  gw->registry = ledger::openRegistry(c.activationsPath(), clock);
  gw->sessions = std::make_unique<console::SessionStore>(clock);
  gw->admin = std::make_unique<console::Admin>(gw->cfg, gw->cfgPath, gw->passMu, *gw->sessions);
  // The replayer keeps &ctx, so the run context must outlive the gateway's stores and tasks.
  gw->replayer = std::make_shared<forward::Replayer>(forward::replayDepsFor(*gw->queue, *gw->registry, &ctx));
  gw->rjobs = forward::newReplayJobs(c.replayJobsPath(), gw->replayer, clock);
  gw->ledgerRestore = ledger::openLedgerRestore(c.ledgerRestorePath(), clock);
  gw->replayApi = std::make_unique<console::ReplayApi>(*gw->replayer);

  ingest::IngestOptions io;
  io.token = c.token;
  {
    std::weak_ptr<config::OrgInfo> org = gw->org;
    const int64_t cfgMax = c.max_body_bytes;
    // A weak pointer keeps this closure from holding the org info alive; the limit is looked up
    // per request.
    io.maxBodyBytes = [org, cfgMax] {
      auto o = org.lock();
      return config::orgInfoOr(o.get()).maxBodyOr(cfgMax);
    };
  }
  queue::DiskQueue* dq = gw->queue.get();
  // Appends are asynchronous: ingest hands over views of the lines, and the queue reports through
  // done when the write ends.
  io.append = [dq](std::vector<std::string_view> lines, ingest::AppendDone done) {
    dq->AppendViewsAsync(std::move(lines), std::move(done));
  };
  io.registry = gw->registry;
  io.stats = gw->stats;
  io.ops = std::make_shared<OpsObserver>(gw->opsTracker);
  gw->ingest = std::make_shared<ingest::IngestHandler>(std::move(io));

  {
    box::BoxOpsDeps d;
    d.registry = gw->registry;
    d.client = std::make_shared<box::BoxClient>(platform::newCurlHttpClient());
    d.gatewayToken = c.token;
    std::shared_ptr<console::Stats> stats = gw->stats;
    d.noteRun = [stats](const std::string& key, int run) { stats->noteRun(key, run); };
    d.noteSrc = [stats](const std::string& key, const std::string& src) { stats->noteSrc(key, src); };
    console::Admin* admin = gw->admin.get();
    d.mayWrite = [admin](const Request& req) { return admin->mayWrite(req); };
    gw->boxOps = std::make_shared<box::BoxOps>(std::move(d));
  }

  {
    // The closures below capture a raw Gateway pointer. They are owned by members of the same
    // gateway and must not be called after it is destroyed.
    Gateway* g = gw.get();
    ledger::LedgerApi::Sources src;
    src.instId = [g] { return config::orgInfoOr(g->org).get().first; };
    src.timeDefault = [g] { return config::orgInfoOr(g->org).timeSource(); };
    src.bootAt = [g] { return g->stats->bootTime(); };
    src.lastReports = [g](const std::vector<std::pair<std::string, std::string>>& ids) {
      // One registry snapshot serves every id in the call, so all of them are judged against the
      // same sightings.
      const forward::RegistrySnapshot seen = console::registrySnapshotOf(*g->registry);
      std::vector<ledger::LastReport> out;
      out.reserve(ids.size());
      for (const auto& [devid, mac] : ids) {
        const console::DevReport r = console::devReportOf(*g->stats, devid, mac, seen);
        out.push_back(ledger::LastReport{r.at, r.ts});
      }
      return out;
    };
    src.timeDownAt = [](const std::string& devid) {
      return forward::processTimeLog().timeDowngradeAt(devid);
    };
    src.clockSuspect = [](const std::string& devid) {
      const forward::ClockSuspect cs = forward::processTimeLog().clockSuspectOf(devid);
      return ledger::ClockNote{cs.at, cs.skewSec};
    };
    src.setDevMetaRev = [g](int64_t rev, int64_t at) { return g->org->setDevMetaRev(rev, at); };
    // The box ledger reader comes from boxOps, which is why boxOps is built above this block.
    src.readBoxLedger = gw->boxOps->ledgerReader();
    gw->ledgerApi = std::make_unique<ledger::LedgerApi>(*gw->mapping, *gw->registry, std::move(src), clock);
    gw->boxHw = std::make_unique<console::BoxHwApi>(*gw->stats, *gw->registry);
    gw->spreadsheets = std::make_unique<ledger::Spreadsheets>(
        *gw->mapping, gw->registry.get(), [g] { return config::orgInfoOr(g->org).get().second; },
        [&clock] { return timeutil::localDate8(clock.now()); });
  }

  // The limiter waits through ctx.sleepFor, tying its pauses to this run context.
  gw->limiter = forward::newRateLimiter(c.hospital.rate_limit_max, clock,
                                        [&ctx](std::chrono::nanoseconds d) { return ctx.sleepFor(d); });

  gw->startAt = clock.now();

  {
    Gateway* g = gw.get();
    console::StatusDeps sd;
    sd.clock = &clock;
    sd.cfg = &g->cfg;
    sd.org = g->org.get();
    sd.queueStats = [g] { return g->queue->Stats(); };
    sd.queueDir = c.queue_dir;
    sd.spill = [g] { return g->queue->Spill(); };
    sd.checkSpillAlive = [g] { g->queue->CheckSpillAlive(); };
    sd.adapterName = [g] { return std::string(g->adapter->current()->name()); };
    sd.ledger = [g] { return g->mapping->snapshot(); };
    sd.mappingSize = [g] { return g->mapping->size(); };
    sd.deptCode = [g](const ledger::DevMeta& row) { return g->ledgerApi->effDeptCodeOf(row); };
    sd.mappingMiss = [g] { return g->mapping->missCount(); };
    sd.registry = [g] { return console::registrySnapshotOf(*g->registry); };
    // newRateLimiter may give null. In that case rateLimit stays empty and the status view has no
    // rate-limit section.
    if (g->limiter) {
      sd.rateLimit = [g]() -> std::optional<forward::RateLimiter::Snapshot> {
        return g->limiter->snapshot();
      };
    }
    // This counts devices with a clock-suspect note in the last 900 seconds.
    sd.clockSuspects = [] { return forward::processTimeLog().clockSuspectCount(900); };
    sd.clockView = [g] { return g->clockSync->snapshotJSON(); };
    sd.vendorEndpoints = [g] { return cloud::vendorEndpointsStatusJSON(g->cfg, g->vendorPicker.get()); };
    sd.vendorWarning = [g] { return cloud::plainHttpWarning(g->cfg.vendorServer()); };
    // urlFixer is created further down this function, so a call before then gets empty text.
    sd.urlFix = [g] { return g->urlFixer ? g->urlFixer->reportJSON() : std::string(); };
    // For a machine known under several ids, the latest treatment time and the latest activity
    // time are each kept separately.
    sd.treatTimes = [t = g->opsTracker](const std::vector<std::string>& ids) {
      console::TreatTimes out;
      for (const auto& id : ids) {
        const forward::TreatObs o = t->lastObs(id);
        out.treatAt = std::max(out.treatAt, o.lastTreatAt);
        out.activeAt = std::max(out.activeAt, o.lastActiveAt);
      }
      return out;
    };
    gw->status = std::make_unique<console::StatusView>(gw->stats, std::move(sd));
  }

  gw->fwdMetrics = std::make_shared<forward::ForwardMetrics>();
  {
    Gateway* g = gw.get();
    console::MetricsSources ms;
    ms.stats = [g] { return g->stats->snapshot(); };
    ms.bootTime = [g] { return g->stats->bootTime(); };
    ms.queueStats = [g] { return g->queue->Stats(); };
    ms.forward = [g] { return g->fwdMetrics->snapshot(); };
    ms.adapterName = [g] { return std::string(g->adapter->current()->name()); };
    ms.mappingSize = [g] { return g->mapping->size(); };
    ms.mappingMiss = [g] { return g->mapping->missCount(); };
    ms.registry = [g] { return console::registrySnapshotOf(*g->registry); };
    if (g->limiter) {
      ms.rateLimit = [g]() -> std::optional<forward::RateLimiter::Snapshot> {
        return g->limiter->snapshot();
      };
    }
    gw->metrics = std::make_unique<console::Metrics>(std::move(ms));
  }

  {
    Gateway* g = gw.get();
    console::SettingsDeps d;
    d.cfg = &g->cfg;
    d.org = g->org;
    d.adapterName = [g] { return std::string(g->adapter->current()->name()); };
    d.serviceMu = &g->serviceMu;
    d.queue = g->queue.get();
    gw->settings = std::make_unique<console::Settings>(std::move(d));
  }

  // Background tasks.
  gw->fwdQueue = std::make_unique<forward::DiskForwardQueue>(*gw->queue);
  gw->fwdSource = std::make_unique<GatewayForwardSource>(gw->cfg, gw->org, *gw->mapping,
                                                         *gw->registry, *gw->adapter);
  gw->httpClient = platform::newCurlHttpClient();
  gw->deadLetter = std::make_unique<forward::DeadLetter>(fs::joinPath(c.queue_dir, forward::kDeadLetterFile));
  {
    queue::DiskQueue* q = gw->queue.get();
    gw->deadLetterRecovery = std::make_unique<forward::DeadLetterRecovery>(
        *gw->deadLetter, fs::joinPath(c.queue_dir, forward::kDeadLetterRequeuedFile),
        [q](std::span<const std::string> lines) { return q->Append(lines); },
        [q] { return q->Pending(); }, clock);
    gw->deadLetterApi = std::make_unique<console::DeadLetterApi>(*gw->deadLetterRecovery);
  }
  forward::ForwarderDeps deps;
  deps.queue = gw->fwdQueue.get();
  deps.source = gw->fwdSource.get();
  deps.http = gw->httpClient.get();
  deps.limiter = gw->limiter.get();
  deps.observer = gw->stats.get();
  deps.deadLetter = gw->deadLetter.get();
  deps.clock = &clock;
  deps.sleep = dividedSleepFromEnv("NERIN_FWD_WAIT_DIVISOR");
  // Only the forwarder's batches are timed: status posts would skew the latency histogram.
  deps.metrics = gw->fwdMetrics.get();
  {
    Gateway* g = gw.get();
    deps.adapterName = [g] { return std::string(g->adapter->current()->name()); };
  }
  gw->forwarder = std::make_unique<forward::Forwarder>(
      forward::ForwarderSettings::fromConfig(c.hospital), std::move(deps));
  // Each task keeps &ctx. They end only when ctx is cancelled and are joined in closeGateway.
  gw->tasks.emplace_back([fwd = gw->forwarder.get(), &ctx] { fwd->run(ctx); });

  // Device status reports: their own HTTP client, sent as the forwarder sends (signature,
  // pacing, forward events) through a second Forwarder used only for doPost.
  {
    Gateway* g = gw.get();
    gw->statusHttpClient = platform::newCurlHttpClient();
    forward::ForwarderDeps pd;
    pd.queue = gw->fwdQueue.get();
    pd.source = gw->fwdSource.get();
    pd.http = gw->statusHttpClient.get();
    pd.limiter = gw->limiter.get();
    pd.observer = gw->stats.get();
    pd.clock = &clock;
    // Unlike deps, pd sets no dead letter, metrics, sleeper or adapter name. This Forwarder is
    // never run; only its doPost is called.
    gw->statusPoster = std::make_unique<forward::Forwarder>(
        forward::ForwarderSettings::fromConfig(c.hospital), std::move(pd));

    forward::StatusReporterDeps sr;
    // The switch is evaluated on each call from the org info and config. It uses the same call as
    // discovery's switch below, taking its status member.
    sr.src.enabled = [g] {
      return config::effectiveServiceSwitches(g->org.get(), g->cfg.discover_port,
                                              g->cfg.hospital.status_report_secs, false)
          .status;
    };
    // The address goes through fwdSource, so status records go to the same hospital address as
    // forwarded batches.
    sr.src.hospitalURL = [g] { return g->fwdSource->hospitalURL(); };
    sr.src.adapter = [g] { return g->adapter->current(); };
    sr.src.maybeReload = [g] { g->mapping->maybeReload(); };
    sr.src.ledger = [g] { return g->mapping->snapshot(); };
    sr.src.forwardingView = [g] { return ledger::upstreamMapping(*g->mapping, g->registry.get()); };
    sr.src.registry = [g] { return console::registrySnapshotOf(*g->registry); };
    sr.src.lastReport = [g](const std::string& devid, const std::string& mac,
                            const forward::RegistrySnapshot& seen) {
      console::DevReport r = console::devReportOf(*g->stats, devid, mac, seen);
      return forward::LastReport{r.at, std::move(r.ts), std::move(r.bts)};
    };
    sr.src.lastObs = [t = g->opsTracker](const std::string& d) { return t->lastObs(d); };
    sr.src.onStatusReport = [g](uint64_t ok, uint64_t fail, int dup, const std::string& err) {
      return g->stats->onStatusReport(ok, fail, dup, err);
    };
    sr.post = [g](const forward::OutReq& r) { return g->statusPoster->doPost(r); };
    sr.serviceMu = &gw->serviceMu;
    sr.clock = &clock;
    sr.sleep = dividedSleepFromEnv("NERIN_STATUS_WAIT_DIVISOR");
    gw->statusReporter = std::make_unique<forward::StatusReporter>(
        std::chrono::seconds(c.hospital.statusReportSecs()), std::move(sr));
    gw->tasks.emplace_back([sr = gw->statusReporter.get(), &ctx] { sr->run(ctx); });
  }

  // The vendor cloud link: signed control envelopes, heartbeat, the endpoints' return probe
  // and the operations report, on one HTTP client.
  {
    Gateway* g = gw.get();
    cloud::ControlSettings cs;
    cs.gatewayId = c.gateway_id;
    cs.pubkeyHex = c.vendorPubkey();
    // The token is asked on each call, with the configured vendor_token as the alternative.
    cs.vendorToken = [g] { return g->org->vendorTokenOr(g->cfg.vendor_token); };
    cs.clock = &clock;
    cloud::ControlSinks sinks;
    sinks.setAdminPass = [g](const std::string& p) { return g->admin->setAdminPass(p); };
    sinks.applyDevMeta = [g](const ledger::DevMetaMsg& m, int64_t now) {
      return g->ledgerApi->applyDevMeta(m, now);
    };
    sinks.startJob = [g](const forward::ReplayMsg& m) { return g->rjobs->start(m); };
    sinks.applyLedgerRestore = [g](const nlohmann::json& lr, int64_t now) -> Status {
      auto msg = ledger::readLedgerRestoreMsg(lr);
      if (!msg) return std::unexpected(msg.error());
      return g->ledgerRestore->apply(*msg, now);
    };
    sinks.setLedgerRev = [g](int64_t rev, int64_t now) { return g->org->setLedgerRev(rev, now); };
    gw->control = std::make_unique<cloud::ControlHandler>(std::move(cs), std::move(sinks));

    gw->vendorHttp = platform::newCurlHttpClient();
    // One Sleeper is shared by the heartbeat, the return probe and the operations report, so one
    // divisor scales all three.
    const forward::Sleeper sleep = dividedSleepFromEnv("NERIN_CLOUD_WAIT_DIVISOR");
    cloud::HeartbeatDeps hd;
    hd.cfg = &g->cfg;
    hd.org = g->org.get();
    hd.picker = g->vendorPicker.get();
    hd.http = g->vendorHttp.get();
    hd.clock = &clock;
    hd.clockSync = g->clockSync.get();
    hd.clockSetter = g->clockSetter.get();
    hd.startAt = g->startAt;
    hd.version = build::kVersion;
    hd.setHeartbeat = [g](const std::string& st) { g->stats->setHeartbeat(st); };
    hd.onEnvelope = [g](std::string_view sec, std::string_view cn) { g->control->onEnvelope(sec, cn); };
    hd.sleep = sleep;
    gw->heartbeat = std::make_unique<cloud::Heartbeat>(std::move(hd));
    gw->tasks.emplace_back([hb = gw->heartbeat.get(), &ctx] { hb->run(ctx); });

    gw->probeDeps.cfg = &g->cfg;
    gw->probeDeps.picker = g->vendorPicker.get();
    gw->probeDeps.http = g->vendorHttp.get();
    gw->probeDeps.sleep = sleep;
    gw->tasks.emplace_back([g, &ctx] { cloud::runVendorProbe(ctx, g->probeDeps); });

    cloud::OpsReporterDeps od;
    od.cfg = &g->cfg;
    od.org = g->org.get();
    od.picker = g->vendorPicker.get();
    od.http = g->vendorHttp.get();
    // The operations reporter takes its time from the clock-sync object rather than the system
    // clock.
    od.clock = g->clockSync.get();
    od.tracker = g->opsTracker.get();
    od.src = cloud::opsSourcesFrom(
        *g->registry, [g] { return g->mapping->snapshot(); },
        [g](const ledger::DevMeta& r) { return g->ledgerApi->effDeptCodeOf(r); });
    od.src.health = [g] { return g->status->healthSnapshot(); };
    od.src.replays = [g] { return g->rjobs->results(); };
    od.src.setOpsReport = [g](const std::string& st) { g->stats->setOpsReport(st); };
    od.sleep = sleep;
    gw->opsReporter = std::make_unique<cloud::OpsReporter>(std::move(od));
    gw->tasks.emplace_back([op = gw->opsReporter.get(), &ctx] { op->run(ctx); });
  }

  // Boxes installed with a wrong report or heartbeat address are found and repaired through
  // their own update mechanism.
  {
    Gateway* g = gw.get();
    box::UrlFixDeps d;
    d.clock = &clock;
    d.client = std::make_shared<box::BoxClient>(platform::newCurlHttpClient());
    d.seen = [g] { return g->registry->seenSnapshot(); };
    d.off = c.box_url_fix_off;
    d.advertiseAddr = c.advertise_addr;
    // The port is read on each call. serve stores it only after the listener is bound.
    d.listenPort = [g] { return g->listenPort.load(); };
    d.localAddrs = [] {
      std::vector<std::string> out;
      for (const platform::IfAddr& a : platform::listInterfaceAddrs()) {
        // Only addresses of interfaces that are up, not loopback and 4 bytes long are kept,
        // formatted as dotted decimal.
        if (!a.up || a.loopback || a.addr.size() != 4) continue;
        out.push_back(fmt::format("{}.{}.{}.{}", a.addr[0], a.addr[1], a.addr[2], a.addr[3]));
      }
      return out;
    };
    d.serviceMu = &g->serviceMu;
    d.sleep = dividedSleepFromEnv("NERIN_URLFIX_WAIT_DIVISOR");
    // The grace is scaled by the same divisor as the scan pause; with the variable unset it stays
    // box::kNoHeartbeatGrace.
    d.noHeartbeatGrace =
        std::chrono::nanoseconds(box::kNoHeartbeatGrace) / divisorFromEnv("NERIN_URLFIX_WAIT_DIVISOR");
    gw->urlFixer = std::make_shared<box::UrlFixer>(std::move(d));
    gw->tasks.emplace_back([f = gw->urlFixer.get(), &ctx] { f->runURLFixScan(ctx); });
  }

  // The ward LAN: SSH to the boxes (host keys pinned per box) and the discovery beacons. The
  // beacon task always runs: with the switch off it holds the port and stays silent, so that
  // turning the switch on needs no restart.
  {
    Gateway* g = gw.get();
    box::BoxSshDeps sd;
    sd.cfg = &g->cfg;
    sd.pins = std::make_shared<box::HostKeyPins>(fs::joinPath(g->cfg.stateDir(), "box_ssh_hostkeys.json"));
    sd.macOf = [g](const std::string& devid) { return g->registry->seenMacOf(devid); };
    gw->boxSsh = std::make_shared<box::BoxSsh>(std::move(sd));
    gw->sshPinsApi = std::make_unique<box::SshPinsApi>(gw->boxSsh);
    box::DiscoveryDeps dd;
    dd.cfg = &g->cfg;
    // This is read on each call. The beacon task keeps running and asks this switch whether to
    // send.
    dd.enabled = [g] {
      return config::effectiveServiceSwitches(g->org.get(), g->cfg.discover_port,
                                              g->cfg.hospital.status_report_secs, false)
          .discover;
    };
    dd.serviceMu = &g->serviceMu;
    dd.version = build::kVersion;
    gw->discovery = std::make_unique<box::Discovery>(std::move(dd));
    gw->tasks.emplace_back([dv = gw->discovery.get(), &ctx] { dv->run(ctx); });
  }
  return gw;
}

Status serve(Gateway& gw, RunContext& ctx) {
  ServerOptions opt;
  opt.listen = gw.cfg.listen;
  // The router is built from this gateway's route table, with the admin gate for its routes.
  auto server = std::make_shared<HttpServer>(opt, buildRouter(routeTable(gw), *gw.admin));
  if (Status st = server->listen(); !st) return fail("HTTP 服务退出: {}", st.error().message);
  // The port is read after listen so that listenPort holds the bound port, which matters when the
  // configured listen address does not fix one.
  gw.listenPort = server->port();
  if (gw.onListening) gw.onListening();
  std::weak_ptr<HttpServer> weak = server;
  // The callback holds only a weak pointer, so a cancel after serve has returned finds no server
  // and does nothing. Otherwise the server gets 5 s to stop.
  ctx.onCancel([weak] {
    if (auto s = weak.lock()) s->stop(std::chrono::seconds(5));
  });

  const config::Config& c = gw.cfg;
  cloud::logDualLink(c);
  std::string vendor = c.vendorServer();
  log::logf("nerin-gateway {} 启动:监听 {} 适配器={} 队列={}(积压 {} 条) OTA上游={} 厂商心跳={}",
            build::kVersion, c.listen, c.hospital.adapter, c.queue_dir, gw.queue->Pending(),
            c.otaUpstream(), vendor.empty() ? "(未配,不心跳)" : vendor);

  // This blocks until the server stops, either through the cancel callback above or on an error.
  Status st = server->run();
  if (!st) return fail("HTTP 服务退出: {}", st.error().message);
  log::line("已停止");
  return ok();
}

void closeGateway(Gateway& gw) {
  // REQUIRES: the run context is cancelled (the tasks end only then).
  for (auto& t : gw.tasks) {
    // Joining waits for every background task, which is why the run context must already be
    // cancelled.
    if (t.joinable()) t.join();
  }
  gw.tasks.clear();
  // Readings that arrived while the tasks stopped still reach the tracker's file.
  if (gw.opsTracker) (void)gw.opsTracker->flush(platform::SystemClock::instance().now());
  // A running replay job finishes its appends before the queue closes.
  if (gw.rjobs) gw.rjobs->close();
  if (gw.queue) {
    // A failed close is logged and not returned, so the registry below is still closed.
    if (Status st = gw.queue->Close(); !st) log::logf("关闭磁盘队列失败: {}", st.error().message);
  }
  // Last: appends finishing during the queue's close still record their sightings.
  if (gw.registry) gw.registry->close();
}

}  // namespace nerin::gateway
