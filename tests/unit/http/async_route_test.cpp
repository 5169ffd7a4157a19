// Routes served on the I/O thread (Router::exactAsync): the answer goes out when the handler's
// work calls reply, from whatever thread, and nothing else waits for it meanwhile.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_conventions.h"
#include "http_test_util.h"

namespace nerin::http::testing {
namespace {

// Holds the reply of /held until the test releases it.
struct Held {
  std::mutex mu;
  Response* res = nullptr;
  ReplyFn reply;
  bool waiting() {
    std::lock_guard lk(mu);
    return static_cast<bool>(reply);
  }
  // Completes the held request from the calling thread.
  void release(int status, const std::string& body) {
    std::lock_guard lk(mu);
    writeText(*res, status, body);
    reply();
    reply();  // a second call is ignored
    reply = nullptr;
  }
};

std::shared_ptr<Router> asyncRoutes(Held& held) {
  auto r = std::make_shared<Router>();
  r->exactAsync("/held", [&held](const Request&, Response& res, ReplyFn reply) {
    std::lock_guard lk(held.mu);
    held.res = &res;
    held.reply = std::move(reply);
  });
  r->exactAsync("/now", [](const Request& req, Response& res, ReplyFn reply) {
    writeText(res, 200, "now " + req.body);
    reply();
  });
  r->exactAsync("/throws", [](const Request&, Response&, ReplyFn) {
    throw std::runtime_error("boom");
  });
  r->exact("/sync", [](const Request&, Response& res) { writeText(res, 200, "sync"); });
  return r;
}

bool waitUntil(const std::function<bool()>& cond, Ms limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(AsyncRoute, ReplyFromAnotherThreadWhileOthersAreServed) {
  Held held;
  RunningServer srv(testOptions(), asyncRoutes(held));
  RawClient a(srv.port());
  ASSERT_TRUE(a.send(post("/held", "x")));
  ASSERT_TRUE(waitUntil([&] { return held.waiting(); }, 2s));

  // The pending reply holds up neither the I/O thread nor the workers.
  RawClient b(srv.port());
  for (const char* path : {"/now", "/sync", "/now"}) {
    ASSERT_TRUE(b.send(post(path, "b")));
    auto r = b.readReply(1s);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_FALSE(a.readReply(100ms).has_value());

  std::thread([&] { held.release(202, "done"); }).join();
  auto r = a.readReply(2s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "done\n");
  // Keep-alive goes on after an asynchronous answer.
  ASSERT_TRUE(a.send(post("/now", "again")));
  auto again = a.readReply(1s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "now again\n");
}

TEST(AsyncRoute, ThrowingHandlerAnswers500AndCloses) {
  Held held;
  RunningServer srv(testOptions(), asyncRoutes(held));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(get("/throws")));
  auto r = c.readReply(2s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(c.waitClosed(3s), CloseKind::Eof);
}

// reply(fill): the fill step runs on the connection's I/O thread, before the answer goes out,
// and also when the connection is gone by then (the handler's bookkeeping must not be lost).
TEST(AsyncRoute, FillStepRunsOnTheConnectionsThreadBeforeTheAnswer) {
  struct Seen {
    std::mutex mu;
    std::thread::id handlerThread, fillThread;
    int fills = 0;
    std::function<void()> parkedFill;
    ReplyFn parkedReply;
  };
  auto seen = std::make_shared<Seen>();
  auto r = std::make_shared<Router>();
  r->exactAsync("/fill", [seen](const Request& req, Response& res, ReplyFn reply) {
    {
      std::lock_guard lk(seen->mu);
      seen->handlerThread = std::this_thread::get_id();
    }
    std::thread([seen, &res, reply, mode = req.body] {
      std::function<void()> fill = [seen, &res, mode] {
        {
          std::lock_guard lk(seen->mu);
          seen->fillThread = std::this_thread::get_id();
          ++seen->fills;
        }
        if (mode == "throw") throw std::runtime_error("fill failed");
        writeText(res, 200, "filled");
      };
      if (mode == "park") {
        std::lock_guard lk(seen->mu);
        seen->parkedFill = std::move(fill);
        seen->parkedReply = reply;
        return;
      }
      reply(std::move(fill));
    }).detach();
  });
  ServerOptions opt = testOptions();
  opt.writeTimeout = 300ms;  // a handler slower than this has lost its connection
  RunningServer srv(opt, r);

  RawClient c(srv.port());
  ASSERT_TRUE(c.send(post("/fill", "ok")));
  auto rep = c.readReply(2s);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->status, 200);
  EXPECT_EQ(rep->body, "filled\n");
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->fillThread, seen->handlerThread);
  }

  RawClient t(srv.port());
  ASSERT_TRUE(t.send(post("/fill", "throw")));
  rep = t.readReply(2s);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->status, 500);
  EXPECT_EQ(t.waitClosed(3s), CloseKind::Eof);

  RawClient p(srv.port());
  ASSERT_TRUE(p.send(post("/fill", "park")));
  ASSERT_TRUE(waitUntil([&] { std::lock_guard lk(seen->mu); return static_cast<bool>(seen->parkedReply); }, 2s));
  EXPECT_NE(p.waitClosed(3s), CloseKind::Timeout);  // cut by the write deadline
  int before = 0;
  {
    std::lock_guard lk(seen->mu);
    before = seen->fills;
    seen->parkedReply(seen->parkedFill);
  }
  EXPECT_TRUE(waitUntil([&] { std::lock_guard lk(seen->mu); return seen->fills == before + 1; }, 2s));
}

TEST(AsyncRoute, StopCutsAReplyThatNeverComesAndALateReplyIsHarmless) {
  Held held;
  auto srv = std::make_unique<RunningServer>(testOptions(), asyncRoutes(held));
  RawClient c(srv->port());
  ASSERT_TRUE(c.send(get("/held")));
  ASSERT_TRUE(waitUntil([&] { return held.waiting(); }, 2s));
  Ms took = srv->stopAndJoin(300ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_NE(c.waitClosed(2s), CloseKind::Timeout);
  held.release(200, "late");  // the loop has ended: dropped
  srv.reset();
}

TEST(AsyncRoute, RouterServeWaitsForTheReply) {
  Router r;
  r.exactAsync("/later", [](const Request&, Response& res, ReplyFn reply) {
    std::thread([&res, reply] {
      std::this_thread::sleep_for(50ms);
      writeText(res, 201, "later");
      reply();
    }).detach();
  });
  Request req;
  req.method = "GET";
  req.path = "/later";
  Response res;
  r.serve(req, res);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "later\n");
}

}  // namespace
}  // namespace nerin::http::testing
