/*
 * Exercises the forwarder in two layers. The first is its pure rules: which HTTP answers count as
 * success, rejection or outage, failure text, header names, masking, log clipping and the lane
 * hash. The second is whole runs on the fixture's Rig, where scripted HTTP answers drive the
 * back-off, batch halving on 413, dead-lettering of a record rejected 20 times in a row, adapter
 * failures and cancellation. Runs end by themselves because the rig's sleeper cancels the context
 * at the idle poll or after a set number of sleeps, and the sleeps it records are what many tests
 * compare.
 */
#include "forward/forwarder.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "box/box_sign.h"

#include "forwarder_fixture.h"

namespace nerin::forward {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::idOf;
using testing::rec;
using testing::Rig;

// Ids "0" to "n-1", all for one device, so idOf can tell the queue order of each request.
std::vector<std::string> records(int n, const std::string& dev = "dev1") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(rec(std::to_string(i), dev));
  return out;
}

// A failed Result, not an HTTP status: a transport error, which the tests below treat as an
// outage.
Result<platform::HttpResponse> transportError() {
  return fail("POST http://127.0.0.1:9/up/rec: Connection refused");
}

// In this table 2xx succeeds unless the body is a JSON object with success false or a numeric code
// other than 0 or 200. A code given as a string is ignored. Non-2xx rejections are 400, 403, 404
// and 413; 302, 408, 429 and 5xx are outages that reject nothing.
TEST(ForwardRules, SuccessRuleAndFailureText) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    bool rejection;
  };
  const Case cases[] = {
      {200, "", true, false},
      {201, "", true, false},
      {200, "  plain text  ", true, false},
      {200, R"({"success":false})", false, true},
      {200, R"({"success":true,"code":0})", true, false},
      {200, R"({"code":"0"})", true, false},
      {200, R"({"code":"1"})", true, false},  // a code that is not a number is not read
      {200, R"({"code":1})", false, true},
      {200, R"({"code":200})", true, false},
      {200, R"({"code":200.5})", false, true},
      {200, R"({"success":"no","code":1})", true, false},  // does not decode: success
      {200, R"({not json)", true, false},
      {204, R"( {"code":500} )", false, true},
      {302, "", false, false},  // a redirect is a failure, and an outage
      {400, "bad", false, true},
      {403, "", false, true},
      {404, "", false, true},
      {408, "", false, false},
      {413, "", false, true},
      {429, "", false, false},
      {500, "", false, false},
      {502, "", false, false},
  };
  // No row is both ok and a rejection; only outages and successes are non-rejections.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
    EXPECT_EQ(respOK(c.status, c.body), c.ok);
    EXPECT_EQ(isRejection(c.status, c.body), c.rejection);
  }
  // failMsg trims the body, drops the colon when the body is empty, uses the transport text when
  // the status is 0, and keeps 200 bytes of a 300-byte body.
  EXPECT_EQ(failMsg(400, "  bad input \n", ""), "HTTP 400: bad input");
  EXPECT_EQ(failMsg(502, "", ""), "HTTP 502");
  EXPECT_EQ(failMsg(0, "", "refused"), "refused");
  EXPECT_EQ(failMsg(500, std::string(300, 'x'), ""), "HTTP 500: " + std::string(200, 'x'));
}

TEST(ForwardRules, HeaderNamesMaskingClippingAndLanes) {
  // Each hyphen-separated word gets one capital letter followed by lower case; a name containing a
  // space is returned unchanged.
  EXPECT_EQ(canonicalHeaderName("MedinsCode"), "Medinscode");
  EXPECT_EQ(canonicalHeaderName("HD-VID"), "Hd-Vid");
  EXPECT_EQ(canonicalHeaderName("x-box-sign"), "X-Box-Sign");
  EXPECT_EQ(canonicalHeaderName("bad name"), "bad name");

  // For these inputs: Authorization keeps only its last four characters, the 8-character token
  // shows no tail, X-Box-Sign and X-Trace pass through, and an empty value drops the header.
  auto m = maskHeaders({{"Authorization", std::string(40, 'a') + "WXYZ"},
                        {"X-Token", "12345678"},
                        {"X-Box-Sign", "sig=="},
                        {"X-Empty-Key", ""},
                        {"X-Trace", "t1"}});
  EXPECT_EQ(m["Authorization"], "已配置(尾号 WXYZ)");
  EXPECT_EQ(m["X-Token"], "已配置");
  EXPECT_EQ(m["X-Box-Sign"], "sig==");
  EXPECT_EQ(m["X-Trace"], "t1");
  EXPECT_FALSE(m.contains("X-Empty-Key"));

  // 4095 bytes, a three-byte character and 902 bytes make 5000. The kept prefix ends before the
  // character, not in the middle of it, and the note gives the full size.
  std::string big = std::string(4095, 'a') + "中" + std::string(902, 'b');  // 5000 bytes
  EXPECT_EQ(clipForLog(big), std::string(4095, 'a') + "…(共 5000 字节,已截断)");
  EXPECT_EQ(clipForLog("short"), "short");

  // The empty input hashes to the FNV-1a 32-bit offset basis.
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
}

// doPost joins "/api/" and "/machine/box-treat" with a single slash and canonicalises every header
// name. A configured header overrides the request's own with the same name, and the token becomes
// X-Token. The signer gets signPath, not path, and the settings' timeout goes with the request.
TEST(Forwarder, DoPostBuildsAddressAndHeadersInPrecedenceOrder) {
  Rig rig({});
  rig.source.url = "http://127.0.0.1:9/api/";
  rig.source.creds = {"AK", "SECRET"};
  rig.http.answer = [](const platform::HttpRequest&) { return answer(200, R"({"code":0})"); };
  ForwarderSettings s;
  s.headers = {{"hd-vid", "2.0.0"}, {"x-extra", "1"}};
  s.token = "tok";
  s.timeout = 7s;
  auto deps = rig.deps();
  // This signer echoes secret, path and body, so the test can see exactly which values doPost
  // passed to it.
  deps.signer = [](const std::string& key, const std::string& secret, const std::string& path,
                   std::string_view body, platform::Clock::TimePoint) {
    return HeaderList{{"X-Box-Access-Key", key},
                      {"X-Box-Sign", secret + "|" + path + "|" + std::string(body)}};
  };
  Forwarder f(s, deps);

  OutReq r;
  r.path = "/machine/box-treat";
  r.signPath = "/api/machine/box-treat";
  r.body = "{}";
  r.contentType = "application/json; charset=utf-8";
  r.headers = {{"HD-VID", "1.0.0"}, {"MedinsCode", "H1"}};
  r.dev = "dev9";
  PostResult p = f.doPost(r);
  EXPECT_EQ(p.status, 200);

  auto sent = rig.http.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:9/api/machine/box-treat");
  EXPECT_EQ(sent[0].timeout, 7s);
  // Expected headers are in name order, with the signer's headers and X-Token mixed in among the
  // request's.
  HeaderList want = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Hd-Vid", "2.0.0"},  // the configured header wins, in the first one's place
                     {"Medinscode", "H1"},
                     {"X-Box-Access-Key", "AK"},
                     {"X-Box-Sign", "SECRET|/api/machine/box-treat|{}"},
                     {"X-Extra", "1"},
                     {"X-Token", "tok"}};
  EXPECT_EQ(sent[0].headers, want);

  ASSERT_EQ(rig.obs.events.size(), 1u);
  const FwdEvent& ev = rig.obs.events[0];
  EXPECT_TRUE(ev.ok);
  EXPECT_EQ(ev.http, 200);
  // The event kind is the last segment of the path; with an empty path it is "batch".
  EXPECT_EQ(ev.kind, "box-treat");
  EXPECT_EQ(ev.dev, "dev9");
  EXPECT_EQ(ev.resp, R"({"code":0})");
  EXPECT_EQ(ev.at, 1765870000);
  // Events carry masked headers, so the token and access key show only as configured.
  EXPECT_EQ(ev.hdrs.at("X-Token"), "已配置");
  EXPECT_EQ(ev.hdrs.at("X-Box-Access-Key"), "已配置");

  // Without both credentials, or with an empty path, nothing is signed and the address stays.
  rig.source.creds = {"AK", ""};
  // An empty secret disables signing and an empty path leaves the base address as sent.
  r.path.clear();
  f.doPost(r);
  sent = rig.http.sent();
  EXPECT_EQ(sent[1].url, "http://127.0.0.1:9/api/");
  for (const auto& [k, v] : sent[1].headers) EXPECT_NE(k.rfind("X-Box-", 0), 0u) << k;
  EXPECT_EQ(rig.obs.events[1].kind, "batch");
}

// The address and credentials change while a batch is on its way: the rest of that batch still
// goes where it started, signed as it started, and the next batch goes to the new address with
// the new credentials. No request pairs one with the other.
TEST(Forwarder, ABatchKeepsTheAddressAndCredentialsItStartedWith) {
  // Four records with batchMax 2 make two batches. The first answer switches the source, so
  // requests 0 and 1 must keep the old target and 2 and 3 must use the new one.
  Rig rig(records(4));
  // upstream() hands out address and credentials together, so the forwarder can take one snapshot
  // per batch, not read them per request.
  struct Switching final : ForwardSource {
    UpstreamTarget now{"http://127.0.0.1:9/old", "AK-old", "S-old"};
    void maybeReload() override {}
    void noteMiss(const std::vector<std::string>&) override {}
    Result<std::vector<OutReq>> transform(const std::vector<std::string>& lines) override {
      std::vector<OutReq> out;
      for (const auto& l : lines) {
        OutReq r;
        r.first = out.size();
        r.count = 1;
        r.body = l;
        r.path = "/rec";
        r.signPath = "/api/rec";
        out.push_back(std::move(r));
      }
      return out;
    }
    std::string hospitalURL() override { return now.url; }
    std::pair<std::string, std::string> boxCreds() override { return {now.accessKey, now.secret}; }
    UpstreamTarget upstream() override { return now; }
  } source;
  auto deps = rig.deps();
  deps.source = &source;
  deps.signer = [](const std::string& key, const std::string& secret, const std::string&,
                   std::string_view, platform::Clock::TimePoint) {
    return HeaderList{{"X-Box-Access-Key", key}, {"X-Box-Sign", secret}};
  };
  int calls = 0;
  rig.http.answer = [&](const platform::HttpRequest&) {
    if (++calls == 1) source.now = {"http://127.0.0.1:9/new", "AK-new", "S-new"};
    return answer(200);
  };
  ForwarderSettings s;
  // Two per batch puts the switch exactly between the batches.
  s.batchMax = 2;
  Forwarder(s, deps).run(rig.ctx);

  auto sent = rig.http.sent();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string era = i < 2 ? "old" : "new";
    std::map<std::string, std::string> h(sent[i].headers.begin(), sent[i].headers.end());
    EXPECT_EQ(sent[i].url, "http://127.0.0.1:9/" + era + "/rec") << i;
    EXPECT_EQ(h["X-Box-Access-Key"], "AK-" + era) << i;
    EXPECT_EQ(h["X-Box-Sign"], "S-" + era) << i;
  }
}

TEST(Forwarder, SignsWithTheBoxSignatureByDefault) {
  Rig rig({});
  rig.source.creds = {"AK1", "S3cret"};
  rig.http.answer = [](const platform::HttpRequest&) { return answer(200); };
  Forwarder f(ForwarderSettings{}, rig.deps());
  OutReq r;
  r.path = "/machine/box-status";
  r.signPath = "/api/machine/box-status";
  r.body = R"({"isAct":true})";
  f.doPost(r);
  auto sent = rig.http.sent();
  ASSERT_EQ(sent.size(), 1u);
  std::map<std::string, std::string> h(sent[0].headers.begin(), sent[0].headers.end());
  EXPECT_EQ(h["X-Box-Access-Key"], "AK1");
  // The default signer stamps the fake clock in milliseconds: 1765870000 s gives 1765870000000.
  EXPECT_EQ(h["X-Box-Timestamp"], "1765870000000");  // the gateway clock, in milliseconds
  ASSERT_EQ(h["X-Box-Nonce"].size(), 32u);
  // The signature is recomputed with the same timestamp and the random nonce the request carried;
  // the last header of the result is the signature.
  auto want = box::boxSignHeadersAt("AK1", "S3cret", "/api/machine/box-status", r.body,
                                    1765870000000, h["X-Box-Nonce"]);
  EXPECT_EQ(h["X-Box-Sign"], want.back().second);
}

// The limiter paces on the monotonic clock: a step of the wall clock back an hour (NTP, the
// vendor cloud's clock order) must not hold forwarding up for that hour.
TEST(Forwarder, WallClockSteppingBackDoesNotStallThePacing) {
  Rig rig(records(6));
  std::vector<std::chrono::nanoseconds> paused;
  // At 5 per second sends are 200 ms apart; each wait advances the fake clock by exactly the time
  // asked for.
  RateLimiter limiter(5, rig.clock, [&](std::chrono::nanoseconds d) {
    paused.push_back(d);
    rig.clock.advance(d);  // the wait passes
    return true;
  });
  std::atomic<int> calls{0};
  rig.http.answer = [&](const platform::HttpRequest&) {
    // The wall clock jumps back an hour after the second send; a pause longer than 200 ms would
    // mean the limiter paced on wall time.
    if (++calls == 2) rig.clock.stepWall(-1h);
    return answer(200);
  };
  auto deps = rig.deps();
  deps.limiter = &limiter;
  ForwarderSettings s;
  s.batchMax = 1;
  Forwarder(s, deps).run(rig.ctx);
  EXPECT_EQ(rig.queue.next(), 6u);
  EXPECT_EQ(rig.obs.ok, 6);
  for (auto d : paused) EXPECT_LE(d, 200ms);
}

// Nine transport failures on the first record, then everything succeeds.
TEST(Forwarder, BacksOffOneSecondDoublingToAMinuteAndLogsTheRecovery) {
  Rig rig(records(3));
  std::atomic<int> calls{0};
  rig.http.answer = [&](const platform::HttpRequest&) {
    return ++calls <= 9 ? transportError() : answer(200);
  };
  rig.run();

  // The delay doubles from 1 s and is capped at 60 s: 32 would double to 64, so the last three are
  // 60.
  EXPECT_EQ(rig.sleeper.backoffs(), (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(rig.queue.next(), 3u);
  EXPECT_EQ(rig.obs.ok, 3);
  EXPECT_TRUE(rig.logs->has("转发失败(POST http://127.0.0.1:9/up/rec: Connection refused),1s 后重试,待发 3 条"));
  EXPECT_TRUE(rig.logs->has("转发失败(POST http://127.0.0.1:9/up/rec: Connection refused),60s 后重试,待发 3 条"));
  EXPECT_TRUE(rig.logs->has("转发恢复:本批 3 条已送达医院,剩余待发 0 条"));
  // Delivered in queue order after the outage.
  auto sent = rig.http.sent();
  ASSERT_EQ(sent.size(), 12u);
  // Sends 0 to 8 all failed, so the tenth send is record 0 again, and the three successes go in
  // queue order.
  EXPECT_EQ(idOf(sent[9].body), "0");
  EXPECT_EQ(idOf(sent[11].body), "2");
}

// Without an address each wait is 5 s. The sleeper limit of 3 cancels the run after the third,
// with nothing sent or committed.
TEST(Forwarder, NoAddressWaitsAndSendsNothing) {
  Rig rig(records(2));
  rig.source.url = "";
  rig.sleeper.limit = 3;
  rig.http.answer = [](const platform::HttpRequest&) { return answer(200); };
  rig.run();
  EXPECT_EQ(rig.sleeper.asked, (std::vector<std::chrono::nanoseconds>{5s, 5s, 5s}));
  EXPECT_TRUE(rig.http.sent().empty());
  EXPECT_EQ(rig.queue.next(), 0u);
  EXPECT_EQ(rig.obs.errs.front(), "未配置 hospital.url,暂不转发");
}

TEST(Forwarder, TooLargeBatchHalvesUntilAcceptedThenRecovers) {
  Rig rig(records(6));
  rig.source.wholeBatch = true;
  std::vector<size_t> sizes;
  rig.http.answer = [&](const platform::HttpRequest& req) {
    // The whole-batch source joins lines with '\n', so newlines plus one gives the number of
    // records in a request.
    size_t lines = static_cast<size_t>(std::count(req.body.begin(), req.body.end(), '\n')) + 1;
    sizes.push_back(lines);
    return lines > 2 ? answer(413) : answer(200);
  };
  ForwarderSettings s;
  // Halving starts from this limit, not from the size last sent. That is why the four records left
  // after the first success go out as 4 twice: once with the restored limit of 8 and once after
  // halving it to 4.
  s.batchMax = 8;
  rig.run(s);

  // 6 → 413 (batch 4) → 413 (batch 2) → ok (batch back to 8) → the 4 left → 4 → 2 → ok.
  EXPECT_EQ(sizes, (std::vector<size_t>{6, 4, 2, 4, 4, 2, 2}));
  EXPECT_EQ(rig.queue.next(), 6u);
  EXPECT_EQ(rig.sleeper.backoffs(), std::vector<double>{});  // a 413 is retried at once
  EXPECT_EQ(rig.obs.errs.front(), "413 体过大,batch 降为 4 重试");
}

// An adapter that returns one default request, with no body, for the whole batch: nothing goes
// out, yet the batch is committed in one commit at the end of its last line.
TEST(Forwarder, WholeBatchWithNothingToSendIsCommitted) {
  Rig rig(records(3));
  rig.source.wholeBatch = true;
  rig.http.answer = [](const platform::HttpRequest&) { return answer(200); };
  auto deps = rig.deps();
  struct Empty final : ForwardSource {
    void maybeReload() override {}
    void noteMiss(const std::vector<std::string>&) override {}
    Result<std::vector<OutReq>> transform(const std::vector<std::string>&) override {
      return std::vector<OutReq>(1);
    }
    std::string hospitalURL() override { return "http://127.0.0.1:9"; }
    std::pair<std::string, std::string> boxCreds() override { return {}; }
  } empty;
  deps.source = &empty;
  Forwarder(ForwarderSettings{}, deps).run(rig.ctx);
  EXPECT_TRUE(rig.http.sent().empty());
  ASSERT_EQ(rig.queue.commits.size(), 1u);
  EXPECT_EQ(rig.queue.commits[0].off, rig.queue.endOf(2));
  EXPECT_EQ(rig.queue.commits[0].count, 3u);
}

// "skip" and "not json" produce requests without a body, so two are skipped and two sent. noteMiss
// receives the batch's devices once each, "a" and "b", though "a" appears twice.
TEST(Forwarder, SkipsEmptyRequestsAndReportsTheDistinctDevices) {
  std::vector<std::string> lines = {rec("0", "a"), rec("skip", "b"), rec("2", "a"), "not json"};
  Rig rig(lines);
  rig.http.answer = [](const platform::HttpRequest&) { return answer(200); };
  rig.run();
  EXPECT_EQ(rig.http.sent().size(), 2u);
  EXPECT_EQ(rig.obs.skips, 2);
  EXPECT_EQ(rig.queue.next(), 4u);
  ASSERT_FALSE(rig.source.misses.empty());
  EXPECT_EQ(rig.source.misses[0], (std::vector<std::string>{"a", "b"}));
}

// Creates a unique directory and removes it with all contents when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fwd-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A record the platform rejects on its own merits is skipped after 20 rejections in a row and
// kept in the dead-letter file; the records around it are delivered.
TEST(Forwarder, PoisonRecordIsDeadLetteredAfterTwentyRejections) {
  // Each case is one kind of rejection of record 1 only. text is the failure message expected in
  // the log and in the dead-letter entry's err field.
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"400", 400, "bad field", "HTTP 400: bad field"},
      {"413 single", 413, "", "HTTP 413"},
      {"success false", 200, R"({"success":false,"msg":"no"})", R"(HTTP 200: {"success":false,"msg":"no"})"},
      {"code 1", 200, R"({"code":1})", R"(HTTP 200: {"code":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Rig rig(records(3));
    rig.deadLetter = std::make_unique<DeadLetter>(dir.file(kDeadLetterFile));
    std::atomic<int> rejected{0};
    rig.http.answer = [&](const platform::HttpRequest& req) {
      if (idOf(req.body) == "1") {
        ++rejected;
        return answer(c.status, c.body);
      }
      return answer(200);
    };
    rig.run();

    // The record is rejected exactly kPoisonThreshold times, 20 as the log line says, and the
    // records on either side are delivered.
    EXPECT_EQ(rejected, kPoisonThreshold);
    EXPECT_EQ(rig.queue.next(), 3u);
    EXPECT_EQ(rig.obs.poison, 1);
    EXPECT_EQ(rig.obs.ok, 2);
    EXPECT_TRUE(rig.logs->has(fmt::format("毒记录:同一条被医院连续拒绝 20 次({}),跳过该条继续转发", c.text)));
    // The first rejection came after record 0 was committed and is retried at once; rejections
    // 2 to 19 back off; the 20th skips.
    EXPECT_EQ(rig.sleeper.backoffs().size(), 18u);
    // The skip commits exactly the poison record.
    bool skipCommit = false;
    // Among the commits there must be one ending at record 1's line with a count of 1, so skipping
    // commits only the poison record.
    for (const auto& cm : rig.queue.commits)
      if (cm.off == rig.queue.endOf(1) && cm.count == 1) skipCommit = true;
    EXPECT_TRUE(skipCommit);

    auto dl = readLines(dir.file(kDeadLetterFile));
    ASSERT_EQ(dl.size(), 1u);
    auto v = nlohmann::json::parse(dl[0]);
    EXPECT_EQ(v["record"], nlohmann::json::parse(rec("1", "dev1")));
    EXPECT_EQ(v["err"], c.text);
    // The entry records the queue position of the skipped line: segment 1, the only segment of the
    // in-memory queue, and the offset just past its line feed.
    EXPECT_EQ(v["seg"], 1);
    EXPECT_EQ(v["off"], rig.queue.endOf(1));
    EXPECT_EQ(v["at"], 1765870000);
  }
}

// Outages say nothing about the record: however long they last, nothing is skipped.
TEST(Forwarder, OutagesNeverSkipARecord) {
  // Each outage fails the first 60 calls, three times the rejection threshold, and still no record
  // is skipped.
  struct Case {
    const char* name;
    std::function<Result<platform::HttpResponse>()> fail;
  };
  const Case cases[] = {
      {"502", [] { return answer(502, "<html>Bad Gateway</html>"); }},
      {"503", [] { return answer(503); }},
      {"408", [] { return answer(408); }},
      {"429", [] { return answer(429); }},
      {"302 redirect", [] { return answer(302); }},
      {"transport", [] { return transportError(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Rig rig(records(2));
    rig.deadLetter = std::make_unique<DeadLetter>(dir.file(kDeadLetterFile));
    std::atomic<int> calls{0};
    rig.http.answer = [&](const platform::HttpRequest&) {
      return ++calls <= 60 ? c.fail() : answer(200);
    };
    rig.run();
    EXPECT_EQ(rig.obs.poison, 0);
    EXPECT_EQ(rig.obs.ok, 2);  // both delivered once the platform is back
    EXPECT_EQ(rig.queue.next(), 2u);
    // Both records go in one batch, so nothing is committed until the platform answers again, and
    // no dead-letter file is ever created.
    EXPECT_EQ(rig.queue.commits.size(), 1u);  // nothing committed before the success
    EXPECT_FALSE(std::filesystem::exists(dir.file(kDeadLetterFile)));
  }
}

TEST(Forwarder, AnOutageBetweenRejectionsRestartsTheCount) {
  TempDir dir;
  Rig rig(records(1));
  rig.deadLetter = std::make_unique<DeadLetter>(dir.file(kDeadLetterFile));
  std::atomic<int> calls{0};
  rig.http.answer = [&](const platform::HttpRequest&) {
    int n = ++calls;
    // A transport error on call 11 sits between ten rejections and the rest. The count starts
    // again after it, so the skip comes only at call 31: ten, one outage, then twenty.
    if (n == 11) return transportError();
    return answer(400, "bad");
  };
  rig.run();
  // 10 rejections, one transport error, then 20 further rejections.
  EXPECT_EQ(calls, 31);
  // With the count restarted after the outage, the single record is still skipped once.
  EXPECT_EQ(rig.obs.poison, 1);
  EXPECT_EQ(rig.queue.next(), 1u);
}

TEST(Forwarder, PoisonRecordStaysWhenItCannotBeKept) {
  Rig rig(records(1));
  // A dead-letter path inside a directory that does not exist.
  rig.deadLetter = std::make_unique<DeadLetter>("/nonexistent-dir-for-test/deadletter.ndjson");
  // The dead-letter write fails, so the record is never skipped. The limit of 30 sleeps is what
  // ends the run.
  rig.sleeper.limit = 30;
  rig.http.answer = [](const platform::HttpRequest&) { return answer(400, "bad"); };
  rig.run();
  EXPECT_EQ(rig.obs.poison, 0);
  EXPECT_EQ(rig.queue.next(), 0u);
  EXPECT_TRUE(rig.logs->has("毒记录:写入死信文件失败("));
}

// An adapter that fails, or whose requests do not cover the batch, holds the batch back.
TEST(Forwarder, AdapterFailureBacksOffAndRetriesTheSameBatch) {
  // Returns a fixed result whatever the batch: an error, or a number of requests that does not
  // match the three records.
  struct Failing final : ForwardSource {
    Result<std::vector<OutReq>> result;
    void maybeReload() override {}
    void noteMiss(const std::vector<std::string>&) override {}
    Result<std::vector<OutReq>> transform(const std::vector<std::string>&) override {
      return result;
    }
    std::string hospitalURL() override { return "http://127.0.0.1:9"; }
    std::pair<std::string, std::string> boxCreds() override { return {}; }
  };
  OutReq one;
  one.body = "{}";
  struct Case {
    Result<std::vector<OutReq>> result;
    const char* text;
  };
  const Case cases[] = {
      {fail("编码失败"), "适配器转换失败: 编码失败"},
      {std::vector<OutReq>{one, one}, "适配器转换失败: 3 条记录得到 2 个请求"},
      {std::vector<OutReq>{}, "适配器转换失败: 3 条记录得到 0 个请求"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig(records(3));
    rig.http.answer = [](const platform::HttpRequest&) { return answer(200); };
    Failing failing;
    failing.result = c.result;
    auto deps = rig.deps();
    deps.source = &failing;
    // Four sleeps end the run, enough to see the 1, 2, 4, 8 back-off without sending or
    // committing.
    rig.sleeper.limit = 4;
    Forwarder(ForwarderSettings{}, deps).run(rig.ctx);
    EXPECT_EQ(rig.sleeper.backoffs(), (std::vector<double>{1, 2, 4, 8}));
    EXPECT_EQ(rig.obs.fails.front(), c.text);
    EXPECT_TRUE(rig.http.sent().empty());
    EXPECT_TRUE(rig.queue.commits.empty());
  }
}

// Every sleep of the forwarder ends at once when the gateway stops: here with the real
// context sleeps, the no-address wait, the back-off and the rate limiter's wait.
TEST(Forwarder, StopEndsEverySleepAtOnce) {
  // stopAfter is picked to land inside the sleep under test: 100 ms into the 5 s no-address wait,
  // 300 ms into the 1 s back-off, and 1300 ms, after the 1 s back-off, into the limiter wait.
  struct Case {
    const char* name;
    bool noAddress;
    bool limiter;
    std::chrono::milliseconds stopAfter;
  };
  const Case cases[] = {
      {"no address wait (5 s)", true, false, 100ms},
      {"back-off (1 s)", false, false, 300ms},
      // The limiter at 0.01/s: after the 1 s back-off the next send waits 100 s.
      {"rate limiter wait", false, true, 1300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(records(1));
    if (c.noAddress) rig.source.url = "";
    rig.http.answer = [](const platform::HttpRequest&) { return transportError(); };
    RunContext ctx;
    std::unique_ptr<RateLimiter> limiter;
    auto deps = rig.deps();
    // A null sleep makes the forwarder sleep on its context, so cancel has to wake it.
    deps.sleep = nullptr;  // the real context sleep
    if (c.limiter) {
      // At 0.01 per second sends are 100 s apart. The wait goes through ctx.sleepFor, so
      // cancelling the context must cut it short.
      limiter = std::make_unique<RateLimiter>(
          0.01, platform::SystemClock::instance(),
          [&ctx](std::chrono::nanoseconds d) { return ctx.sleepFor(d); });
      deps.limiter = limiter.get();
    }
    Forwarder f(ForwarderSettings{}, deps);
    std::atomic<bool> done{false};
    std::thread t([&] {
      f.run(ctx);
      done = true;
    });
    std::this_thread::sleep_for(c.stopAfter);
    EXPECT_FALSE(done.load());
    auto t0 = std::chrono::steady_clock::now();
    ctx.cancel();
    t.join();
    // Returning within 200 ms of cancel shows the sleep was interrupted, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
    if (c.limiter) {
      EXPECT_EQ(rig.http.sent().size(), 1u);  // the second send never went out
    }
  }
}

}  // namespace
}  // namespace nerin::forward
