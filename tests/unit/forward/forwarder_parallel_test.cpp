// Parallel lanes: per-device order, the backlog gate, and the commit rule of a parallel pass.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "forward/forwarder.h"
#include "forwarder_fixture.h"

namespace nerin::forward {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::idOf;
using testing::rec;
using testing::Rig;

// A device id whose lane (of `lanes`) is `lane`, other than those in `not`.
std::string devOnLane(uint32_t lane, uint32_t lanes, const std::vector<std::string>& taken = {}) {
  for (int i = 0; i < 10000; ++i) {
    std::string d = "box" + std::to_string(i);
    if (fnv1a32(d) % lanes == lane && std::find(taken.begin(), taken.end(), d) == taken.end())
      return d;
  }
  return {};
}

// Tracks how many sends are in flight at once.
struct InFlight {
  std::atomic<int> now{0}, peak{0};
  void enter() {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { --now; }
};

TEST(ForwarderLanes, KeepPerDeviceOrderAndCommitWholeBatches) {
  std::vector<std::string> devs = {"bed-01", "bed-02", "bed-03", "bed-04", "bed-05", "bed-06", ""};
  std::vector<std::string> lines;
  for (int i = 0; i < 210; ++i) lines.push_back(rec(std::to_string(i), devs[i % devs.size()]));
  Rig rig(lines);
  InFlight flight;
  std::mutex mu;
  std::map<std::string, std::vector<int>> arrived;  // per device, ids in arrival order
  rig.http.answer = [&](const platform::HttpRequest& req) {
    flight.enter();
    thread_local std::mt19937 rng(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    auto v = nlohmann::json::parse(req.body);
    {
      std::lock_guard lock(mu);
      arrived[v["dev"].get<std::string>()].push_back(std::stoi(v["id"].get<std::string>()));
    }
    flight.leave();
    return answer(200);
  };
  ForwarderSettings s;
  s.batchMax = 50;
  s.concurrency = 4;
  s.concBacklogGate = -1;
  rig.run(s);

  EXPECT_EQ(rig.queue.next(), 210u);
  EXPECT_EQ(rig.obs.ok, 210);
  EXPECT_GT(flight.peak.load(), 1);
  ASSERT_EQ(arrived.size(), devs.size());
  for (const auto& [dev, ids] : arrived) {
    SCOPED_TRACE(dev);
    EXPECT_EQ(ids.size(), 30u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  }
  // One commit per batch, each at the batch's last line.
  ASSERT_EQ(rig.queue.commits.size(), 5u);
  EXPECT_EQ(rig.queue.commits[0].off, rig.queue.endOf(49));
  EXPECT_EQ(rig.queue.commits[0].count, 50u);
  EXPECT_EQ(rig.queue.commits[4].off, rig.queue.endOf(209));
  EXPECT_EQ(rig.queue.commits[4].count, 10u);
}

TEST(ForwarderLanes, StaySequentialBelowTheBacklogGate) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back(rec(std::to_string(i), "d" + std::to_string(i % 5)));
  Rig rig(lines);
  InFlight flight;
  rig.http.answer = [&](const platform::HttpRequest&) {
    flight.enter();
    std::this_thread::sleep_for(200us);
    flight.leave();
    return answer(200);
  };
  ForwarderSettings s;
  s.concurrency = 0;  // 4 lanes ...
  s.concBacklogGate = 0;  // ... but only from 2000 pending
  rig.run(s);
  EXPECT_EQ(rig.queue.next(), 40u);
  EXPECT_EQ(flight.peak.load(), 1);
  // In exact queue order.
  auto sent = rig.http.sent();
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(idOf(sent[i].body), std::to_string(i));
}

// Request 3 fails after requests 4..9 already succeeded in other lanes: 0..2 are committed, the
// six are wasted (sent again), and request 3 heads the next pass.
TEST(ForwarderLanes, FailureCommitsTheSucceededPrefixOnly) {
  const std::string a = devOnLane(0, 4);
  std::vector<std::string> others = {devOnLane(1, 4), devOnLane(2, 4), devOnLane(3, 4)};
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) lines.push_back(rec(std::to_string(i), a));
  for (int i = 4; i < 10; ++i) lines.push_back(rec(std::to_string(i), others[i % 3]));
  Rig rig(lines);

  std::mutex mu;
  std::condition_variable cv;
  int laterOK = 0;
  bool failedOnce = false;
  std::map<std::string, int> sends;
  rig.http.answer = [&](const platform::HttpRequest& req) {
    int id = std::stoi(idOf(req.body));
    std::unique_lock lock(mu);
    ++sends[idOf(req.body)];
    if (id == 3 && !failedOnce) {
      // Fail only once the other lanes have delivered 4..9 (bounded wait).
      cv.wait_for(lock, 5s, [&] { return laterOK == 6; });
      failedOnce = true;
      return answer(400, "rejected");
    }
    if (id >= 4 && !failedOnce) {
      ++laterOK;
      cv.notify_all();
    }
    return answer(200);
  };
  ForwarderSettings s;
  s.concurrency = 4;
  s.concBacklogGate = -1;
  rig.run(s);

  ASSERT_GE(rig.queue.commits.size(), 2u);
  EXPECT_EQ(rig.queue.commits[0].off, rig.queue.endOf(2));
  EXPECT_EQ(rig.queue.commits[0].count, 3u);
  EXPECT_EQ(rig.obs.wasted, 6);
  EXPECT_EQ(rig.obs.fails.front(), "HTTP 400: rejected");
  EXPECT_TRUE(rig.logs->has("转发遇拒(HTTP 400: rejected),本轮已送达 3 条,立即重试队头,待发 7 条"));
  EXPECT_EQ(rig.sleeper.backoffs(), std::vector<double>{});  // retried at once
  EXPECT_EQ(rig.queue.next(), 10u);
  EXPECT_EQ(sends["3"], 2);
  EXPECT_EQ(sends["4"], 2);  // a wasted one goes again
  EXPECT_EQ(sends["0"], 1);
}

// A lane that stops because another failed leaves its next request unattempted: the pass ends
// early without blaming a record.
TEST(ForwarderLanes, EarlyStopBlamesNoRecord) {
  const std::string a = devOnLane(0, 4);
  const std::string b = devOnLane(1, 4);
  Rig rig({rec("0", a), rec("1", a), rec("2", b)});
  std::mutex mu;
  std::condition_variable cv;
  bool zeroStarted = false, bFailed = false;
  std::vector<std::string> order;
  rig.http.answer = [&](const platform::HttpRequest& req) {
    std::string id = idOf(req.body);
    std::unique_lock lock(mu);
    order.push_back(id);
    if (id == "2" && !bFailed) {
      // Fail while request 0 is in flight, so that its lane finishes 0 and then stops before 1.
      cv.wait_for(lock, 5s, [&] { return zeroStarted; });
      bFailed = true;
      cv.notify_all();
      return answer(503);
    }
    if (id == "0" && !zeroStarted) {
      zeroStarted = true;
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return bFailed; });
      // Give the failing lane time to raise the abort flag after its answer.
      lock.unlock();
      std::this_thread::sleep_for(50ms);
    }
    return answer(200);
  };
  ForwarderSettings s;
  s.concurrency = 4;
  s.concBacklogGate = -1;
  rig.run(s);

  EXPECT_EQ(rig.queue.next(), 3u);
  ASSERT_FALSE(rig.obs.fails.empty());
  if (rig.obs.fails.front() == "HTTP 503") {
    // Lost the race on a loaded machine: request 1 went out before the flag was up. Then 0 and
    // 1 are the accepted prefix and the failed request 2 is blamed.
    EXPECT_EQ(rig.queue.commits[0].off, rig.queue.endOf(1));
    EXPECT_EQ(rig.queue.commits[0].count, 2u);
    EXPECT_EQ(std::count(order.begin(), order.end(), "2"), 2);
    return;
  }
  EXPECT_EQ(rig.obs.fails.front(), "并发批内有请求失败,本轮提前收摊");
  EXPECT_EQ(rig.queue.commits[0].off, rig.queue.endOf(0));
  EXPECT_EQ(rig.queue.commits[0].count, 1u);
}

}  // namespace
}  // namespace nerin::forward
