// The route table of the real assembly: every guarded route refuses a caller without a session,
// whatever its handler would do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/run_context.h"
#include "console/admin.h"
#include "gateway/gateway.h"
#include "gateway/gateway_parts.h"
#include "gateway/routes.h"

namespace nerin::gateway {
namespace {

namespace fsys = std::filesystem;

class RouteTable : public ::testing::Test {
 protected:
  // A gateway on a temporary directory; an empty adminPass puts the console in read-only mode.
  void build(const std::string& adminPass) {
    char tmpl[] = "/tmp/nerin-routes-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    nlohmann::json cfg = {{"listen", "127.0.0.1:0"},        {"queue_dir", dir_ + "/queue"},
                          {"mapping_file", dir_ + "/mapping.json"}, {"discover_port", -1},
                          {"box_url_fix_off", true},        {"admin_pass", adminPass},
                          {"hospital", {{"adapter", "mock"}}}};
    std::ofstream(dir_ + "/gateway.json") << cfg.dump();
    auto gw = buildGateway(ctx_, dir_ + "/gateway.json");
    ASSERT_TRUE(gw.has_value()) << gw.error().message;
    gw_ = *gw;
    table_ = routeTable(*gw_);
    router_ = buildRouter(routeTable(*gw_), *gw_->admin);
  }

  void TearDown() override {
    ctx_.cancel();
    if (gw_) closeGateway(*gw_);
    gw_.reset();
    if (!dir_.empty()) fsys::remove_all(dir_);
  }

  // A request from a browser without a session cookie.
  http::Response call(const std::string& method, const std::string& path) {
    http::Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.remoteAddr = "127.0.0.1:50000";
    req.headers.emplace_back("Host", "gw.local");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = "{}";
    req.contentLength = 2;
    http::Response res;
    router_->serve(req, res);
    return res;
  }

  static std::string msgOf(const http::Response& res) {
    auto doc = nlohmann::json::parse(res.body, nullptr, false);
    return doc.is_object() && doc.contains("msg") ? doc["msg"].get<std::string>() : "";
  }

  RunContext ctx_;
  std::string dir_;
  std::shared_ptr<Gateway> gw_;
  std::vector<RouteLine> table_;
  std::shared_ptr<http::Router> router_;
};

TEST_F(RouteTable, EveryGuardedRouteRefusesACallerWithoutASession) {
  build("s3cret-pass");
  int guarded = 0;
  for (const RouteLine& line : table_) {
    SCOPED_TRACE(line.path);
    switch (line.access.kind) {
      case Access::Read:
      case Access::Write:
        for (const std::string method : {"GET", "POST"}) {
          http::Response res = call(method, line.path);
          if (!line.method.empty() && method != line.method) {
            // A route for one method refuses the others before it asks for a session.
            EXPECT_EQ(res.status, 405) << method;
            EXPECT_EQ(msgOf(res), "只支持 " + std::string(line.method)) << method;
            continue;
          }
          EXPECT_EQ(res.status, 403) << method;
          EXPECT_EQ(msgOf(res), console::kMsgNotLoggedIn) << method;
        }
        ++guarded;
        break;
      case Access::GetOpen: {
        http::Response res = call("POST", line.path);
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(msgOf(res), console::kMsgNotLoggedIn);
        EXPECT_NE(call("GET", line.path).status, 403);
        ++guarded;
        break;
      }
      case Access::Open:
        EXPECT_NE(msgOf(call("GET", line.path)), console::kMsgNotLoggedIn);
        break;
      case Access::WriteWhen:
        // Requests that change nothing pass (a GET on every such route); what counts as a
        // change is tested with the owner, the refusal end to end.
        ASSERT_NE(line.access.changes, nullptr);
        EXPECT_NE(msgOf(call("GET", line.path)), console::kMsgNotLoggedIn);
        break;
      case Access::Owner:  // the owner's own check is tested with the owner
        EXPECT_FALSE(line.access.check.empty());
        break;
    }
  }
  EXPECT_GT(guarded, 0);
}

TEST_F(RouteTable, WritesAreRefusedInReadOnlyModeAndReadsPass) {
  build("");
  for (const RouteLine& line : table_) {
    SCOPED_TRACE(line.path);
    if (line.access.kind == Access::Write || line.access.kind == Access::GetOpen) {
      http::Response res = call("POST", line.path);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(msgOf(res), console::kMsgReadOnly);
    } else if (line.access.kind == Access::Read) {
      EXPECT_NE(call("GET", line.path).status, 403);
    }
  }
}

TEST_F(RouteTable, PathsAreUniqueAndUnknownPathsAnswer404) {
  build("");
  std::set<std::string> seen;
  for (const RouteLine& line : table_) EXPECT_TRUE(seen.insert(line.path).second) << line.path;
  http::Response res = call("GET", "/favicon.ico");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

}  // namespace
}  // namespace nerin::gateway
