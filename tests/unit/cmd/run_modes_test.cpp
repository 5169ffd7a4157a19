#include "cmd/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "gateway/gateway_parts.h"
#include "unit/cmd/notify_listener.h"

namespace nerin::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CaptureSink : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

// Serving that ends by itself (as when the listen address is taken) in both run modes.
TEST(RunModes, ServingThatEndsByItself) {
  char tmpl[] = "/tmp/nerin-runmodes-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string cfgPath = dir + "/gateway.json";
  std::ofstream(cfgPath) << R"({"queue_dir": ")" << dir << R"(/queue", "discover_port": -1, "box_url_fix_off": true})";

  struct Case {
    bool service;
    bool serveFails;
    int wantExit;
    bool wantClosed;
    const char* wantLog;  // nullptr: no error line
  };
  const Case cases[] = {
      {true, true, 2, true, "服务异常退出: HTTP 服务退出: boom"},
      {true, false, 2, true, nullptr},
      // A fatal serving error still stops the background tasks and closes the queue.
      {false, true, 1, true, "HTTP 服务退出: boom"},
      {false, false, 0, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service ? "service" : "console") + (c.serveFails ? " error" : " ok"));
    auto sink = std::make_shared<CaptureSink>();
    log::addSink(sink);
    bool closed = false;
    GatewayOps ops;
    // A serving error here stands for a port that could not be bound: no readiness before it.
    ops.serve = [&](gateway::Gateway& gw, RunContext&) -> Status {
      if (c.serveFails) return fail("HTTP 服务退出: boom");
      if (gw.onListening) gw.onListening();
      return ok();
    };
    // The real close: it joins the background tasks, which must not outlive the gateway.
    ops.close = [&](gateway::Gateway& gw) {
      gateway::closeGateway(gw);
      closed = true;
    };
    int rc;
    if (c.service) {
      const std::string sock = dir + "/notify";
      testutil::NotifyListener listener(sock);
      ASSERT_TRUE(listener.bound());
      rc = runAsService(cfgPath, sock, ops);
      if (!c.serveFails) EXPECT_EQ(listener.receive(), "READY=1");
      EXPECT_EQ(listener.receive(), "STOPPING=1");
      EXPECT_EQ(listener.receive(), "(nothing)");
      ::unlink(sock.c_str());
    } else {
      rc = runConsole(cfgPath, ops);
    }
    log::removeSink(sink);
    EXPECT_EQ(rc, c.wantExit);
    EXPECT_EQ(closed, c.wantClosed);
    if (c.wantLog != nullptr) {
      EXPECT_THAT(sink->text(), HasSubstr(c.wantLog));
    } else {
      EXPECT_THAT(sink->text(), Not(HasSubstr("boom")));
    }
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RunModes, BuildFailureIsExitOneWithoutReadiness) {
  auto sink = std::make_shared<CaptureSink>();
  log::addSink(sink);
  char tmpl[] = "/tmp/nerin-runmodes-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string sock = std::string(tmpl) + "/notify";
  {
    testutil::NotifyListener listener(sock);
    ASSERT_TRUE(listener.bound());
    EXPECT_EQ(runAsService(std::string(tmpl) + "/absent.json", sock), 1);
    EXPECT_EQ(runConsole(std::string(tmpl) + "/absent.json"), 1);
    log::removeSink(sink);
    EXPECT_THAT(sink->text(), HasSubstr("服务启动失败: 配置错误: 读配置 "));
    EXPECT_EQ(listener.receive(), "(nothing)");  // never reported ready
  }
  std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

}  // namespace
}  // namespace nerin::cmd
