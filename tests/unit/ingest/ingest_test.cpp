/*
 * Drives IngestHandler through recording fakes. Fixture builds the handler with an append callback
 * that either writes into an in-memory queue, fails, or parks its completion in pending, and with
 * stats and registry sinks that log every call. Tests post batch envelopes built by rec and env.
 * Each one checks the status, the exact reply body, what was queued and what was reported.
 * DedupSet's eviction rules are exercised directly at the end.
 */
#include "ingest/ingest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nerin::ingest {
namespace {

using http::Request;
using http::Response;

// Keeps each report and each failure status in call order, so a test can compare whole sequences.
// The two message arguments of a failure are dropped.
class RecordingStats final : public IngestStats {
 public:
  void onIngest(IngestReport r) override { reports.push_back(std::move(r)); }
  void onIngestFail(int status, const std::string&, const std::string&) override {
    fails.push_back(status);
  }
  void onIngestOK() override { ++oks; }
  std::vector<IngestReport> reports;
  std::vector<int> fails;
  int oks = 0;
};

// Joins each call's arguments with '|' into one string, so one vector comparison checks both the
// values and the order of calls.
class RecordingRegistry final : public SeenRegistry {
 public:
  void noteSeen(const std::string& dev, const std::string& via, const std::string& ip,
                const std::string& mac) override {
    seen.push_back(dev + "|" + via + "|" + ip + "|" + mac);
  }
  void notePort(const std::string& dev, const std::string& port) override {
    ports.push_back(dev + "|" + port);
  }
  void noteData(const std::string& dev) override { data.push_back(dev); }
  std::vector<std::string> seen, ports, data;
};

// The option callbacks capture this, so a Fixture must stay where it was built. Members are
// initialised in declaration order, which puts stats and registry ahead of handler, so they
// already exist when the options copy them.
struct Fixture {
  std::vector<std::string> queued;
  bool failAppend = false;
  bool deferAppend = false;  // the append completes when the test calls pending
  // Filled only in deferred mode. Calling it queues the lines on success and then runs the
  // handler's completion, which lets the test choose when, and on which thread, the append
  // finishes.
  AppendDone pending;
  // 2 << 20 is 2 MiB. It is read through a lambda on every call, so a later change reaches
  // bodyLimit without rebuilding the handler.
  int64_t maxBody = 2 << 20;
  std::shared_ptr<RecordingStats> stats = std::make_shared<RecordingStats>();
  std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
  IngestHandler handler;

  explicit Fixture(std::string token = "")
      : handler([&] {
          IngestOptions o;
          o.token = std::move(token);
          o.maxBodyBytes = [this] { return maxBody; };
          o.append = [this](std::vector<std::string_view> lines, AppendDone done) {
            if (deferAppend) {
              pending = [this, lines, done](Status st) {
                if (st) queued.insert(queued.end(), lines.begin(), lines.end());
                done(st);
              };
              return;
            }
            if (failAppend) return done(fail("disk full"));
            queued.insert(queued.end(), lines.begin(), lines.end());
            done({});
          };
          o.stats = stats;
          o.registry = registry;
          return o;
        }()) {}

  // Posts to /ingest from a fixed remote address. An empty dev leaves out X-Device-Id. No X-Token
  // is sent, which the default empty-token fixture accepts.
  Response post(const std::string& body, const std::string& dev = "dev1",
                http::HeaderList extra = {}) {
    Request req;
    req.method = "POST";
    req.path = "/ingest";
    req.remoteAddr = "10.0.0.7:5000";
    if (!dev.empty()) req.headers.emplace_back("X-Device-Id", dev);
    for (auto& h : extra) req.headers.push_back(h);
    req.body = body;
    Response res;
    handler.handle(req, res);
    return res;
  }
};

// A one-line record with the given id and a fixed type and ts. extra is spliced in before the
// closing brace, so it must begin with a comma.
std::string rec(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","type":"treat","ts":"2026-12-16T08:00:00+08:00")" + extra + "}";
}
// The default empty dev is accepted, and the header's device id is used instead, as the hdr-dev
// expectation in QueuesRawRecordsAndAnswersCount shows.
std::string env(const std::vector<std::string>& recs, const std::string& dev = "") {
  std::string b = R"({"ver":"1","dev":")" + dev + R"(","batch":[)";
  for (size_t i = 0; i < recs.size(); ++i) b += (i ? "," : "") + recs[i];
  return b + "]}";
}

// Each case gets a fresh Fixture with token "t", so exactly one failure status is reported per
// case, and nothing from earlier cases is left in the queue.
TEST(Ingest, RefusalsCarryStatusAndExactBody) {
  struct Case {
    const char* name;
    std::string method, dev, token, body;
    int status;
    const char* msg;
  };
  // Shape errors share one message whatever the cause: broken JSON, an empty or non-array batch,
  // or a numeric dev. A record whose data is an array gets the missing-id message even though its
  // id is present. A 65-character device id fails the dev check.
  const std::vector<Case> cases = {
      {"method", "GET", "d1", "t", env({rec("a")}), 405, "POST only"},
      {"no device header", "POST", "", "t", env({rec("a")}), 400, "缺 X-Device-Id"},
      {"wrong token", "POST", "d1", "x", env({rec("a")}), 401, "token 不对"},
      {"not json", "POST", "d1", "t", "{", 400, "不是 kb/44 批量信封"},
      {"empty batch", "POST", "d1", "t", R"({"batch":[]})", 400, "不是 kb/44 批量信封"},
      {"batch not array", "POST", "d1", "t", R"({"batch":{}})", 400, "不是 kb/44 批量信封"},
      {"numeric dev", "POST", "d1", "t", R"({"dev":5,"batch":[{"id":"a"}]})", 400, "不是 kb/44 批量信封"},
      {"bad envelope dev", "POST", "d1", "t", env({rec("a")}, "a/b"), 400, "dev 缺失或含非法字符"},
      {"bad header dev", "POST", "d 1", "t", env({rec("a")}), 400, "dev 缺失或含非法字符"},
      {"dev too long", "POST", std::string(65, 'x'), "t", env({rec("a")}), 400, "dev 缺失或含非法字符"},
      {"numeric id", "POST", "d1", "t", env({rec("a"), R"({"id":5})"}), 400, "batch 内有记录缺 id"},
      {"empty id", "POST", "d1", "t", env({R"({"id":""})"}), 400, "batch 内有记录缺 id"},
      {"data array", "POST", "d1", "t", env({R"({"id":"a","data":[1]})"}), 400, "batch 内有记录缺 id"},
      {"record not object", "POST", "d1", "t", env({"7"}), 400, "batch 内有记录缺 id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("t");
    Request req;
    req.method = c.method;
    if (!c.dev.empty()) req.headers.emplace_back("X-Device-Id", c.dev);
    req.headers.emplace_back("X-Token", c.token);
    req.body = c.body;
    Response res;
    f.handler.handle(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, std::string(R"({"ok":false,"msg":")") + c.msg + "\"}\n");
    EXPECT_TRUE(f.queued.empty());
    EXPECT_EQ(f.stats->fails, std::vector<int>{c.status});
  }
}

// r1 keeps its inner spaces in the queue, so records are passed on as sent. The registry gets the
// header's device, the source ingest, the remote host without its port and the X-Box-Mac value.
// X-Forwarded-For does not change the recorded IP. The report names each type with its count, here
// treat×2.
TEST(Ingest, QueuesRawRecordsAndAnswersCount) {
  Fixture f;
  const std::string r1 = R"({"id":"a", "type":"treat","data":{"state":"run"},"x":[1, 2]})";
  auto res = f.post(env({r1, rec("b")}), "hdr-dev",
                    {{"X-Box-Mac", "aa:bb"}, {"X-Forwarded-For", "1.2.3.4"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"n\":2,\"ok\":true}\n");
  EXPECT_EQ(f.queued, (std::vector<std::string>{r1, rec("b")}));  // bytes as sent
  EXPECT_EQ(f.registry->seen, std::vector<std::string>{"hdr-dev|ingest|10.0.0.7|aa:bb"});
  ASSERT_EQ(f.stats->reports.size(), 1u);
  EXPECT_EQ(f.stats->reports[0].types, "treat×2");
  EXPECT_EQ(f.stats->reports[0].samples, r1 + "\n" + rec("b"));
  EXPECT_EQ(f.registry->data, std::vector<std::string>{"hdr-dev"});
}

TEST(Ingest, MultiLineRecordBecomesOneCompactLine) {
  Fixture f;
  // The first record spans lines using both \n and \r\n. Compaction removes whitespace between
  // tokens but keeps the space inside the string "x y".
  auto res = f.post(env({"{\n  \"id\": \"a\",\r\n  \"note\": \"x y\"\n}", rec("b")}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(f.queued, (std::vector<std::string>{R"({"id":"a","note":"x y"})", rec("b")}));
  // The statistics keep one sample per line, so they see the compacted record too.
  ASSERT_EQ(f.stats->reports.size(), 1u);
  EXPECT_EQ(f.stats->reports[0].samples, R"({"id":"a","note":"x y"})" "\n" + rec("b"));
}

// Duplicates are tracked per device. The first post sends a, b, a, so the second a is a duplicate
// within the request (n=2, duplicates=1). The second post sends a and b, both already remembered
// (n=0, duplicates=2), and a report is still made.
TEST(Ingest, DuplicatesAcrossAndWithinRequests) {
  Fixture f;
  EXPECT_EQ(f.post(env({rec("a"), rec("b"), rec("a")})).body, "{\"n\":2,\"ok\":true}\n");
  EXPECT_EQ(f.post(env({rec("a"), rec("b")})).body, "{\"n\":0,\"ok\":true}\n");
  EXPECT_EQ(f.queued.size(), 2u);
  ASSERT_EQ(f.stats->reports.size(), 2u);
  EXPECT_EQ(f.stats->reports[0].duplicates, 1);
  EXPECT_EQ(f.stats->reports[1].duplicates, 2);
  // Another device may reuse the id.
  EXPECT_EQ(f.post(env({rec("a")}), "dev2").body, "{\"n\":1,\"ok\":true}\n");
}

// Both records name the simulator port, so neither reaches append. n is 0 and no report or data
// note is made, yet the request counts once as OK.
TEST(Ingest, SimulatorRecordsAreSetAside) {
  Fixture f;
  auto res = f.post(env({rec("a", R"(,"port":"/tmp/ttyHDSIM")"), rec("b", R"(,"port":"/tmp/ttyHDSIM")")}));
  EXPECT_EQ(res.body, "{\"n\":0,\"ok\":true}\n");
  EXPECT_TRUE(f.queued.empty());
  EXPECT_TRUE(f.stats->reports.empty());
  EXPECT_TRUE(f.registry->data.empty());
  EXPECT_EQ(f.stats->oks, 1);
}

TEST(Ingest, FailedAppendAnswers500AndRemembersNothing) {
  Fixture f;
  f.failAppend = true;
  auto res = f.post(env({rec("a")}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"ok\":false,\"msg\":\"落盘失败\"}\n");
  f.failAppend = false;
  EXPECT_EQ(f.post(env({rec("a")})).body, "{\"n\":1,\"ok\":true}\n");  // the retry is not a duplicate
}

// handleAsync must not reply until the append's completion has run. The ReplyFn receives a step
// that fills the response and does the stats bookkeeping, and the test runs that step itself. The
// loop covers one successful flush and one failing flush.
TEST(Ingest, AnswersOnlyOnceTheAppendHasCompleted) {
  for (bool appendFails : {false, true}) {
    SCOPED_TRACE(appendFails);
    Fixture f;
    f.deferAppend = true;
    Request req;
    req.method = "POST";
    req.headers.emplace_back("X-Device-Id", "d1");
    req.body = env({rec("a"), rec("b")});
    Response res;
    bool replied = false;
    std::function<void()> fill;
    f.handler.handleAsync(req, res, http::ReplyFn([&](std::function<void()> step) {
                            replied = true;
                            fill = std::move(step);
                          }));
    ASSERT_TRUE(f.pending);
    EXPECT_FALSE(replied);
    EXPECT_TRUE(f.stats->reports.empty());  // nothing is counted before the flush
    std::thread([&] { f.pending(appendFails ? Status(fail("flush failed")) : Status()); }).join();
    EXPECT_TRUE(replied);
    // The queue's thread only hands the bookkeeping back; the connection's thread does it.
    EXPECT_TRUE(f.stats->reports.empty());
    ASSERT_TRUE(fill);
    fill();
    EXPECT_EQ(res.status, appendFails ? 500 : 200);
    EXPECT_EQ(f.stats->reports.size(), appendFails ? 0u : 1u);
    // Ids of a failed append are not remembered: the box's retry is accepted.
    f.deferAppend = false;
    // A successful flush remembered a, so the retry is a duplicate (n=0). A failed flush did not,
    // so a is queued again (n=1).
    EXPECT_EQ(f.post(env({rec("a")}), "d1").body,
              appendFails ? "{\"n\":1,\"ok\":true}\n" : "{\"n\":0,\"ok\":true}\n");
  }
}

// The HTTP layer's bodyTooLarge flag alone yields 413. The request carries no body at all.
TEST(Ingest, BodyTooLargeIs413) {
  Fixture f;
  Request req;
  req.method = "POST";
  req.headers.emplace_back("X-Device-Id", "d");
  req.bodyTooLarge = true;
  Response res;
  f.handler.handle(req, res);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "{\"ok\":false,\"msg\":\"体过大\"}\n");
  // A negative configured limit is clamped: bodyLimit reports 0 for -5.
  f.maxBody = -5;
  EXPECT_EQ(f.handler.bodyLimit(), 0);
}

// With a ring of 3, remembering 1, 2, 3, 4 pushes out 1. So split reports 1 as new (false) and 2
// and 4 as seen (true). The empty split on a makes b the least recently seen of two devices, so
// remembering c evicts b. Then x is new again for b, while y is seen for c.
TEST(Dedup, RingForgetsOldestAndDevicesAreBounded) {
  DedupSet d(/*ringSize=*/3, /*maxDevices=*/2);
  d.remember("a", {"1", "2", "3", "4"});
  EXPECT_EQ(d.split("a", {"1", "2", "4"}), (std::vector<bool>{false, true, true}));
  d.remember("b", {"x"});
  d.split("a", {});  // a is now the most recently seen
  d.remember("c", {"y"});  // evicts b, the device least recently seen
  EXPECT_EQ(d.devices(), 2u);
  EXPECT_EQ(d.split("b", {"x"}), std::vector<bool>{false});
  EXPECT_EQ(d.split("c", {"y"}), std::vector<bool>{true});
}

}  // namespace
}  // namespace nerin::ingest
