// Deferred answers (Response::replyDelay): the client waits, no worker does.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_conventions.h"
#include "http_test_util.h"

namespace nerin::http::testing {
namespace {

using Steady = std::chrono::steady_clock;

std::shared_ptr<Router> delayRoutes() {
  auto r = std::make_shared<Router>();
  r->exact("/slow", [](const Request&, Response& res) {
    res.replyDelay = 1s;
    writeText(res, 401, "later");
  });
  r->exact("/fast", [](const Request&, Response& res) { writeText(res, 200, "now"); });
  return r;
}

Ms since(Steady::time_point t0) {
  return std::chrono::duration_cast<Ms>(Steady::now() - t0);
}

TEST(DeferredReply, HoldsNoWorkerWhileTheClientWaits) {
  ServerOptions opts = testOptions();
  opts.maxWorkers = 2;
  RunningServer srv(opts, delayRoutes());

  constexpr int kSlow = 20;
  std::vector<std::unique_ptr<RawClient>> slow;
  auto t0 = Steady::now();
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send(get("/slow")));
  }
  // Were the pause slept on a worker, two workers would need ten seconds for the slow ones
  // and this request would wait behind them.
  RawClient fast(srv.port());
  auto tf = Steady::now();
  ASSERT_TRUE(fast.send(get("/fast")));
  auto fr = fast.readReply(800ms);
  ASSERT_TRUE(fr.has_value());
  EXPECT_EQ(fr->status, 200);
  EXPECT_LT(since(tf), 800ms);
  EXPECT_LE(srv.server().workerThreads(), 2u);

  for (auto& c : slow) {
    auto r = c->readReply(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "later\n");
  }
  Ms all = since(t0);
  EXPECT_GE(all, 1000ms);  // none came early
  EXPECT_LT(all, 3000ms);  // and they waited side by side

  // The connection stays usable after a deferred answer.
  ASSERT_TRUE(slow[0]->send(get("/fast")));
  auto again = slow[0]->readReply(1s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

TEST(DeferredReply, StopSendsAHeldAnswerAtOnce) {
  RunningServer srv(testOptions(), delayRoutes());
  auto c = std::make_unique<RawClient>(srv.port());
  auto t0 = Steady::now();
  ASSERT_TRUE(c->send(get("/slow")));
  std::this_thread::sleep_for(200ms);  // the handler has returned; the answer is held
  Ms stopTook{};
  std::thread stopper([&] { stopTook = srv.stopAndJoin(5s); });
  auto r = c->readReply(2s);
  Ms answeredAfter = since(t0);
  c.reset();  // lets the server finish draining the connection
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_LT(answeredAfter, 900ms);
  EXPECT_LT(stopTook, 900ms);
}

}  // namespace
}  // namespace nerin::http::testing
