#include "gateway/routes.h"

#include <stdexcept>
#include <utility>

#include "console/admin.h"
#include "console/status.h"
#include "gateway/gateway_parts.h"
#include "ingest/ingest.h"

namespace nerin::gateway {

using http::Request;
using http::Response;

namespace {

// A handler that calls a member function of a subsystem object that outlives the router.
template <class T, class Method>
http::Handler on(T& obj, Method m) {
  return [&obj, m](const Request& req, Response& res) { (obj.*m)(req, res); };
}

RouteLine exact(std::string path, Access access, http::Handler h, http::BodyLimit limit = {}) {
  return RouteLine{std::move(path), Match::Exact, access, std::move(h), {}, std::move(limit)};
}

RouteLine exactAsync(std::string path, Access access, http::AsyncHandler h, http::BodyLimit limit) {
  return RouteLine{std::move(path), Match::Exact, access, {}, std::move(h), std::move(limit)};
}

}  // namespace

std::vector<RouteLine> routeTable(Gateway& gw) {
  using Status = console::StatusView;
  using Admin = console::Admin;
  Status& status = *gw.status;
  Admin& admin = *gw.admin;
  std::shared_ptr<ingest::IngestHandler> ingest = gw.ingest;
  auto ingestAsync = [ingest](const Request& req, Response& res, http::ReplyFn reply) {
    ingest->handleAsync(req, res, std::move(reply));
  };
  auto ingestLimit = [ingest](std::string_view) { return ingest->bodyLimit(); };

  // Forward events show what was sent upstream, so the box history and the forward log are
  // readable only by a logged-in operator while a password is in force.
  // clang-format off
  return {
    // The boxes' hot path, on the I/O thread: answered when the queue has flushed.
    exactAsync("/ingest",                 owner("box token"), ingestAsync, ingestLimit),

    exact("/status",                      kOpen,  on(status, &Status::handleStatus)),
    exact("/api/devices",                 kOpen,  on(status, &Status::handleDevices)),
    exact("/api/box/history",             kRead,  on(status, &Status::handleBoxHistory)),
    exact("/api/forward/history",         kRead,  on(status, &Status::handleForwardHistory)),
    exact("/api/forward/logs",            kRead,  on(status, &Status::handleForwardLogs)),
    exact("/api/forward/logs/detail",     kRead,  on(status, &Status::handleForwardLogDetail)),

    exact("/api/session",                 kOpen,  on(admin, &Admin::handleSession)),
    exact("/api/login",                   kOpen,  on(admin, &Admin::handleLogin)),
    exact("/api/logout",                  kOpen,  on(admin, &Admin::handleLogout)),
  };
  // clang-format on
}

std::shared_ptr<http::Router> buildRouter(std::vector<RouteLine> table, const console::Admin& admin) {
  auto r = std::make_shared<http::Router>();
  const console::Admin* a = &admin;
  for (RouteLine& line : table) {
    if (line.async) {
      // The guards may block (a session lookup takes a lock): not on the I/O thread.
      if ((line.access.kind != Access::Open && line.access.kind != Access::Owner) ||
          line.match != Match::Exact) {
        throw std::logic_error("route " + line.path + ": an I/O-thread handler must be exact and unguarded");
      }
      r->exactAsync(std::move(line.path), std::move(line.async), std::move(line.bodyLimit));
      continue;
    }
    http::Handler h = std::move(line.handler);
    switch (line.access.kind) {
      case Access::Open:
      case Access::Owner:
        break;
      case Access::Read:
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
          if (req.method == "GET" || a->requireWrite(req, res)) h(req, res);
        };
        break;
    }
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
  return r;
}

}  // namespace nerin::gateway
