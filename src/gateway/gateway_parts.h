// The assembled gateway's members, for the assembly's own files (gateway.cpp, routes.cpp) and
// their tests. Nothing outside src/gateway includes this.
#pragma once

#include <memory>
#include <atomic>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "box/box_ops.h"
#include "cloud/clock_sync.h"
#include "cloud/control.h"
#include "cloud/heartbeat.h"
#include "box/discovery.h"
#include "box/ssh_client.h"
#include "box/ssh_pins_api.h"
#include "box/url_fix.h"
#include "cloud/ops_report.h"
#include "cloud/ops_tracker.h"
#include "cloud/vendor_endpoints.h"
#include "common/fair_shared_mutex.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "console/admin.h"
#include "console/box_hw.h"
#include "console/dead_letter_api.h"
#include "console/metrics.h"
#include "console/sessions.h"
#include "console/replay_api.h"
#include "console/settings.h"
#include "console/stats.h"
#include "console/status.h"
#include "forward/adapter.h"
#include "forward/dead_letter.h"
#include "forward/forwarder.h"
#include "forward/fwd_metrics.h"
#include "forward/rate_limiter.h"
#include "forward/replay.h"
#include "forward/status_report.h"
#include "ingest/ingest.h"
#include "ledger/ledger_api.h"
#include "ledger/mapping_store.h"
#include "ledger/spreadsheet.h"
#include "ledger/registry.h"
#include "ledger/restore.h"
#include "platform/clock_setter.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "queue/disk_queue.h"

namespace nerin::gateway {

class Gateway {
 public:
  config::Config cfg;
  std::string cfgPath;
  std::shared_mutex passMu;  // guards cfg.admin_pass
  // Between the services that address boxes (readers) and the changes that redirect them
  // (writers: service switches, later relocation and computer transfer).
  FairSharedMutex serviceMu;
  std::unique_ptr<queue::DiskQueue> queue;
  std::shared_ptr<config::OrgInfo> org;
  std::unique_ptr<forward::OrgInfoView> orgView;
  std::unique_ptr<forward::AdapterSelector> adapter;
  std::unique_ptr<ledger::Mapping> mapping;
  std::shared_ptr<ledger::SeenRegistry> registry;
  std::shared_ptr<console::Stats> stats;
  std::unique_ptr<console::SessionStore> sessions;
  std::unique_ptr<console::Admin> admin;
  std::unique_ptr<console::StatusView> status;
  std::unique_ptr<console::Settings> settings;
  std::shared_ptr<forward::Replayer> replayer;
  std::unique_ptr<forward::ReplayJobs> rjobs;
  std::unique_ptr<console::ReplayApi> replayApi;
  std::shared_ptr<ingest::IngestHandler> ingest;
  std::shared_ptr<box::BoxOps> boxOps;
  std::unique_ptr<ledger::LedgerApi> ledgerApi;
  std::unique_ptr<console::BoxHwApi> boxHw;
  std::unique_ptr<ledger::Spreadsheets> spreadsheets;
  std::unique_ptr<forward::RateLimiter> limiter;  // null when rate_limit_max is negative
  // The forwarder and what only it uses.
  std::unique_ptr<forward::DiskForwardQueue> fwdQueue;
  std::unique_ptr<forward::ForwardSource> fwdSource;
  std::shared_ptr<platform::HttpClient> httpClient;
  std::unique_ptr<forward::DeadLetter> deadLetter;
  std::shared_ptr<forward::ForwardMetrics> fwdMetrics;
  std::unique_ptr<console::Metrics> metrics;
  std::unique_ptr<forward::DeadLetterRecovery> deadLetterRecovery;
  std::unique_ptr<console::DeadLetterApi> deadLetterApi;
  std::unique_ptr<ledger::LedgerRestore> ledgerRestore;

  // The vendor cloud link.
  std::shared_ptr<cloud::VendorPicker> vendorPicker;  // null: no built-in fallback applies
  std::unique_ptr<cloud::ClockSync> clockSync;
  std::unique_ptr<platform::ClockSetter> clockSetter;
  std::shared_ptr<cloud::OpsTracker> opsTracker;
  std::unique_ptr<cloud::ControlHandler> control;
  std::shared_ptr<platform::HttpClient> vendorHttp;
  std::unique_ptr<cloud::Heartbeat> heartbeat;
  cloud::VendorProbeDeps probeDeps;
  std::unique_ptr<cloud::OpsReporter> opsReporter;
  // The ward LAN.
  std::shared_ptr<box::BoxSsh> boxSsh;
  std::unique_ptr<box::SshPinsApi> sshPinsApi;
  std::unique_ptr<box::Discovery> discovery;
  std::shared_ptr<box::UrlFixer> urlFixer;
  std::atomic<int> listenPort{0};  // known once the server listens
  std::unique_ptr<forward::Forwarder> forwarder;
  // Device status reports: their HTTP client, the sender they post through, the task.
  std::shared_ptr<platform::HttpClient> statusHttpClient;
  std::unique_ptr<forward::Forwarder> statusPoster;
  std::unique_ptr<forward::StatusReporter> statusReporter;
  platform::Clock::TimePoint startAt;
  std::vector<std::thread> tasks;  // background tasks; each ends when the run is cancelled
  // Called once serving has bound its listening socket (the service reports readiness then).
  std::function<void()> onListening;

  ~Gateway() {
    // closeGateway joins the tasks after the run was cancelled. Should a fatal path skip it,
    // the process is about to exit: do not turn that into an abort.
    for (auto& t : tasks) {
      if (t.joinable()) t.detach();
    }
  }
};

}  // namespace nerin::gateway
