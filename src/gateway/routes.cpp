/*
 * Builds the gateway's route table from its assembled subsystems and turns it into an http::Router
 * with each line's guard wrapped around its handler. routeTable takes references into a fully
 * built Gateway and pairs each path with an access kind and a bound member handler. buildRouter
 * walks the lines once: it rejects I/O-thread lines that are guarded or not exact, wraps each
 * worker-pool handler first in the Admin check its Access names and then in the method check, and
 * registers it by its match kind. The handlers hold plain references and pointers, so the Gateway
 * and the Admin must outlive the router.
 */
#include "gateway/routes.h"

#include <stdexcept>
#include <utility>

#include "console/admin.h"
#include "console/page.h"
#include "console/status.h"
#include "gateway/gateway_parts.h"
#include "http/http_conventions.h"
#include "ingest/ingest.h"

namespace nerin::gateway {

using http::Request;
using http::Response;

namespace {

// A handler that calls a member function of a subsystem object that outlives the router.
template <class T, class Method>
http::Handler on(T& obj, Method m) {
  // obj is captured by reference and the member pointer by value; nothing keeps obj alive, so the
  // subsystem must outlive every copy of this handler.
  return [&obj, m](const Request& req, Response& res) { (obj.*m)(req, res); };
}

RouteLine exact(std::string path, Access access, http::Handler h, http::BodyLimit limit = {}) {
  // The braces follow RouteLine's field order (path, match, access, handler, async, bodyLimit), so
  // async stays empty; an empty limit means the JSON request limit.
  return RouteLine{std::move(path), Match::Exact, access, std::move(h), {}, std::move(limit)};
}

// The line, answering 405 to every other method than `method` before its guard.
RouteLine only(std::string_view method, RouteLine line) {
  // Only the view is stored; every call in routeTable passes a string literal, so the view stays
  // valid after the table itself is gone.
  line.method = method;
  return line;
}

RouteLine exactAsync(std::string path, Access access, http::AsyncHandler h, http::BodyLimit limit) {
  // Unlike exact, there is no default limit: the I/O-thread line must name its body limit, and its
  // worker-pool handler stays empty.
  return RouteLine{std::move(path), Match::Exact, access, {}, std::move(h), std::move(limit)};
}

}  // namespace

// Each *gw.x below dereferences without a null check, which is why every member used must already
// be built; the references taken here are what the handlers keep.
std::vector<RouteLine> routeTable(Gateway& gw) {
  using Status = console::StatusView;
  using Admin = console::Admin;
  Status& status = *gw.status;
  Admin& admin = *gw.admin;
  using Ledger = ledger::LedgerApi;
  Ledger& ledger = *gw.ledgerApi;
  using Settings = console::Settings;
  Settings& settings = *gw.settings;
  using Sheets = ledger::Spreadsheets;
  const Sheets& sheets = *gw.spreadsheets;
  // The ingest handler is copied by shared_ptr into both lambdas, so unlike the on() handlers it
  // stays alive as long as the router holds them.
  std::shared_ptr<ingest::IngestHandler> ingest = gw.ingest;
  auto ingestAsync = [ingest](const Request& req, Response& res, http::ReplyFn reply) {
    ingest->handleAsync(req, res, std::move(reply));
  };
  // The path argument is ignored, and the handler is asked for its limit on every call rather than
  // once when the table is built.
  auto ingestLimit = [ingest](std::string_view) { return ingest->bodyLimit(); };

  // Forward events show what was sent upstream, so the box history and the forward log are
  // readable only by a logged-in operator while a password is in force.
  // clang-format off
  return {
    // The boxes' hot path, on the I/O thread: answered when the queue has flushed.
    exactAsync("/ingest",                 owner("box token"), ingestAsync, ingestLimit),

    // The console page, whatever the method.
    exact("/",                            kOpen,  console::handleHome),
    exact("/status",                      kOpen,  on(status, &Status::handleStatus)),
    only("GET", exact("/metrics",         kOpen,  on(*gw.metrics, &console::Metrics::handleMetrics))),
    exact("/api/devices",                 kOpen,  on(status, &Status::handleDevices)),
    exact("/api/box/history",             kRead,  on(status, &Status::handleBoxHistory)),
    exact("/api/forward/history",         kRead,  on(status, &Status::handleForwardHistory)),
    exact("/api/forward/logs",            kRead,  on(status, &Status::handleForwardLogs)),
    exact("/api/forward/logs/detail",     kRead,  on(status, &Status::handleForwardLogDetail)),

    exact("/api/pending",                 kOpen,  on(ledger, &Ledger::handlePending)),
    exact("/api/ledger",                  kOpen,  on(ledger, &Ledger::handleLedger)),
    exact("/api/activate",                kWrite, on(ledger, &Ledger::handleActivate)),
    exact("/api/mapping/update",          kWrite, on(ledger, &Ledger::handleMappingUpdate)),
    exact("/api/mapping/delete",          kWrite, on(ledger, &Ledger::handleMappingDelete)),
    exact("/api/mapping/collector",       kWrite, on(ledger, &Ledger::handleMappingCollector)),
    exact("/api/device/publish",          kWrite, on(ledger, &Ledger::handleDevicePublish)),
    exact("/api/ledger.xlsx",             kOpen,  on(sheets, &Sheets::handleLedgerXlsx)),
    exact("/api/import-template.xlsx",    kOpen,  on(sheets, &Sheets::handleImportTemplate)),
    only("POST", exact("/api/xlsx/parse", kWrite, on(sheets, &Sheets::handleXlsxParse),
                       http::fixedBodyLimit(ledger::kMaxUpload))),
    exact("/api/box/hw",                  kOpen,  on(*gw.boxHw, &console::BoxHwApi::handleBoxHw)),
    // The boxes fetch their repair package and report how it went.
    only("GET", exact("/fixpkg",          kOpen,  on(*gw.urlFixer, &box::UrlFixer::handleFixPkg))),
    exact("/fixreport",                   kOpen,  on(*gw.urlFixer, &box::UrlFixer::handleFixReport)),
    only("POST", exact("/api/box/ssh-hostkey-forget", kWrite,
                       on(*gw.sshPinsApi, &box::SshPinsApi::handleForgetHostKey))),

    exact("/api/org",                     kWrite,   on(settings, &Settings::handleOrg)),
    exact("/api/time-default",            kWrite,   on(settings, &Settings::handleTimeDefault)),
    exact("/api/hospital-url",            kWrite,   on(settings, &Settings::handleHospitalURL)),
    exact("/api/adapter",                 kWrite,   on(settings, &Settings::handleAdapter)),
    exact("/api/box-creds",               kWrite,   on(settings, &Settings::handleBoxCreds)),
    exact("/api/vendor-token",            kWrite,   on(settings, &Settings::handleVendorToken)),
    exact("/api/max-body",                kWrite,   on(settings, &Settings::handleMaxBody)),
    exact("/api/upstreams",               kWrite,   on(settings, &Settings::handleUpstreams)),
    exact("/api/queue-spill",             kWrite,   on(settings, &Settings::handleQueueSpill)),
    exact("/api/service-switches",        kGetOpen, on(settings, &Settings::handleServiceSwitches)),

    exact("/api/replay",                  kWrite,   on(*gw.replayApi, &console::ReplayApi::handleReplay)),
    exact("/api/dead-letter",             kRead,    on(*gw.deadLetterApi, &console::DeadLetterApi::handleList)),
    exact("/api/dead-letter/requeue",     kWrite,   on(*gw.deadLetterApi, &console::DeadLetterApi::handleRequeue)),
    exact("/api/ledger/restore",          writeWhen("POST", &ledger::LedgerRestore::changesState),
                                                    on(*gw.ledgerRestore, &ledger::LedgerRestore::handleRestore)),

    exact("/api/box/op",                  writeWhen("operations that change the box", &box::BoxOps::changesBox),
                                                  on(*gw.boxOps, &box::BoxOps::handleBoxOp)),

    exact("/api/session",                 kOpen,  on(admin, &Admin::handleSession)),
    exact("/api/login",                   kOpen,  on(admin, &Admin::handleLogin)),
    exact("/api/logout",                  kOpen,  on(admin, &Admin::handleLogout)),
  };
  // clang-format on
}

// The table is taken by value and its strings and handlers are moved out line by line; the guards
// capture a raw pointer to admin, so admin must outlive the router.
std::shared_ptr<http::Router> buildRouter(std::vector<RouteLine> table, const console::Admin& admin) {
  auto r = std::make_shared<http::Router>();
  const console::Admin* a = &admin;
  for (RouteLine& line : table) {
    // An I/O-thread line skips all wrapping below, so its method field, if set, is never checked.
    if (line.async) {
      // The guards may block (a session lookup takes a lock): not on the I/O thread.
      if ((line.access.kind != Access::Open && line.access.kind != Access::Owner) ||
          line.match != Match::Exact) {
        // The build fails instead of serving a line without its guard: for example, exactAsync
        // with kRead or kWrite throws here. Owner passes because its subsystem makes the check
        // itself.
        throw std::logic_error("route " + line.path + ": an I/O-thread handler must be exact and unguarded");
      }
      r->exactAsync(std::move(line.path), std::move(line.async), std::move(line.bodyLimit));
      continue;
    }
    http::Handler h = std::move(line.handler);
    // The method is copied out before line's members are moved away further down.
    const std::string_view method = line.method;
    switch (line.access.kind) {
      case Access::Open:
      case Access::Owner:
        break;
      case Access::Read:
        // The wrapped handler runs only when requireRead returns true.
        h = [a, h = std::move(h)](const Request& req, Response& res) {
          if (a->requireRead(req, res)) h(req, res);
        };
        break;
      case Access::Write:
        h = [a, h = std::move(h)](const Request& req, Response& res) {
          if (a->requireWrite(req, res)) h(req, res);
        };
        break;
      case Access::GetOpen:
        h = [a, h = std::move(h)](const Request& req, Response& res) {
          // A GET skips the check through short-circuiting; a POST or any other method must pass
          // requireWrite before the handler runs.
          if (req.method == "GET" || a->requireWrite(req, res)) h(req, res);
        };
        break;
      case Access::WriteWhen:
        // The wrapper below calls changes on every request, so a null test is rejected while the
        // router is being built.
        if (line.access.changes == nullptr) throw std::logic_error("route " + line.path + ": no test for changes");
        h = [a, changes = line.access.changes, h = std::move(h)](const Request& req, Response& res) {
          // For /api/ledger/restore, a request for which changesState returns false runs
          // unchecked; one for which it returns true must also pass requireWrite.
          if (!changes(req) || a->requireWrite(req, res)) h(req, res);
        };
        break;
    }
    // This wrapper is applied after the guard, so it is the outermost one and its method check
    // runs first: a wrong method never reaches the session check.
    if (!method.empty()) {
      h = [method, h = std::move(h)](const Request& req, Response& res) {
        if (http::requireMethod(req, res, method)) h(req, res);
      };
    }
    // routeTable produces only Exact lines, but all three kinds register here; Fallback drops the
    // path, since it takes every path no other route matches.
    switch (line.match) {
      case Match::Exact:
        r->exact(std::move(line.path), std::move(h), std::move(line.bodyLimit));
        break;
      case Match::Prefix:
        r->prefix(std::move(line.path), std::move(h), std::move(line.bodyLimit));
        break;
      case Match::Fallback:
        r->fallback(std::move(h), std::move(line.bodyLimit));
        break;
    }
  }
  // The shared router holds copies of the wrapped handlers, which keep the Admin pointer and the
  // subsystem references taken above.
  return r;
}

}  // namespace nerin::gateway
