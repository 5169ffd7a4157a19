// The forwarding figures for monitoring: the latency histogram and the per-adapter counts, as
// the forwarder keeps them.
#include "forward/fwd_metrics.h"

#include <unistd.h>

#include <filesystem>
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

TEST(LatencyHistogram, BucketsAreCumulativeAndBoundsInclusive) {
  LatencyHistogram h;
  // 5 ms lies on a bound and belongs to it; a negative time counts as zero; 31 s is above them all.
  for (auto d : std::initializer_list<std::chrono::nanoseconds>{-3ms, 5ms, 5001us, 240ms, 31s}) h.observe(d);
  auto s = h.snapshot();
  ASSERT_EQ(s.bounds.size(), kLatencyBucketsSec.size());
  const std::vector<uint64_t> want = {2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4};
  EXPECT_EQ(s.cumulative, want);
  EXPECT_EQ(s.count, 5u);
  EXPECT_NEAR(s.sum, 0.005 + 0.005001 + 0.24 + 31, 1e-9);
}

TEST(LatencyHistogram, ConcurrentObservationsAllCount) {
  LatencyHistogram h;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&h, t] {
        for (int i = 0; i < 5000; ++i) h.observe(std::chrono::milliseconds(t * 20));
      });
    }
  }
  auto s = h.snapshot();
  EXPECT_EQ(s.count, 20000u);
  EXPECT_EQ(s.cumulative.front(), 5000u);  // the 0 ms lane
  EXPECT_NEAR(s.sum, 5000 * (0.02 + 0.04 + 0.06), 1e-6);
}

// The forwarder counts per adapter under the adapter it asked for before the batch's transform,
// and times every post the platform answered (a transport error has no answer to time).
TEST(ForwarderMetrics, CountsPerAdapterAndTimesAnsweredPosts) {
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) lines.push_back(rec(std::to_string(i), "dev1"));
  Rig rig(lines);
  std::atomic<int> calls1{0}, calls2{0};
  rig.http.answer = [&](const platform::HttpRequest& req) -> Result<platform::HttpResponse> {
    const std::string id = idOf(req.body);
    if (id == "1" && calls1++ == 0) return answer(503, "busy");
    if (id == "2" && calls2++ == 0) return fail("POST {}: Connection refused", req.url);
    return answer(200);
  };
  ForwardMetrics metrics;
  int batches = 0;
  auto deps = rig.deps();
  deps.metrics = &metrics;
  deps.adapterName = [&batches] { return ++batches == 1 ? "hospital_v1" : "hospital_v2"; };
  Forwarder f({}, std::move(deps));
  f.run(rig.ctx);

  ASSERT_EQ(rig.queue.next(), 4u);
  auto s = metrics.snapshot();
  ASSERT_EQ(s.byAdapter.size(), 2u);
  // Batch 1 (v1): record 0 delivered, record 1 answered 503. Batch 2 (v2): record 1 delivered,
  // record 2 refused. Batch 3 (v2): records 2 and 3 delivered.
  EXPECT_EQ(s.byAdapter["hospital_v1"].forwarded, 1u);
  EXPECT_EQ(s.byAdapter["hospital_v1"].failed, 1u);
  EXPECT_EQ(s.byAdapter["hospital_v2"].forwarded, 3u);
  EXPECT_EQ(s.byAdapter["hospital_v2"].failed, 1u);
  // The statistics saw the same totals.
  EXPECT_EQ(rig.obs.ok, 4);
  EXPECT_EQ(rig.obs.fails.size(), 2u);
  // Six posts, five of them answered.
  EXPECT_EQ(rig.http.sent().size(), 6u);
  EXPECT_EQ(s.latency.count, 5u);
}

TEST(ForwarderMetrics, PoisonSkipCountsUnderTheAdapter) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fwd-metrics-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Rig rig({rec("0", "dev1"), rec("1", "dev1")});
  rig.deadLetter = std::make_unique<DeadLetter>((dir / kDeadLetterFile).string());
  rig.http.answer = [](const platform::HttpRequest& req) {
    return idOf(req.body) == "0" ? answer(400, "bad field") : answer(200);
  };
  ForwardMetrics metrics;
  auto deps = rig.deps();
  deps.metrics = &metrics;
  deps.adapterName = [] { return std::string("hospital_v2"); };
  Forwarder f({}, std::move(deps));
  f.run(rig.ctx);
  std::filesystem::remove_all(dir);

  auto s = metrics.snapshot();
  const AdapterCounts c = s.byAdapter["hospital_v2"];
  EXPECT_EQ(c.poisonSkipped, 1u);
  EXPECT_EQ(c.failed, static_cast<uint64_t>(kPoisonThreshold - 1));  // the skip is no failure
  EXPECT_EQ(c.forwarded, 1u);
  EXPECT_EQ(rig.obs.poison, 1);
  EXPECT_EQ(s.latency.count, static_cast<uint64_t>(kPoisonThreshold + 1));
}

}  // namespace
}  // namespace nerin::forward
