// Box operations against a scripted HTTP client (what goes to the box, what the console gets
// back), and the box client against a loopback socket with real libcurl.
#include "box/box_ops.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "ledger/dev_meta.h"
#include "ledger/mapping_store.h"
#include "ledger/registry.h"
#include "platform/clock.h"

namespace nerin::box {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;

// Every box address resolves to this base in the scripted tests, and send() cuts exactly this many
// characters off each URL, so a URL built on any other base would be split into a wrong path and
// query.
constexpr char kBase[] = "http://box.test:8088";

// One recorded request, with the URL split into path and query so that tests can compare them
// without the base.
struct Sent {
  HttpRequest req;
  std::string path;
  std::string query;
  bool fresh = false;  // went through a client made for one fresh connection
};

// Answers by path with a scripted function; records every request.
class ScriptedHttp final : public platform::HttpClient {
 public:
  using Script = std::function<Result<HttpResponse>(const Sent&)>;
  // The log, mutex and script are shared pointers, so the shared client and every fresh-connection
  // client that makeOps builds write to one log and answer from one script, which SetUp fills in
  // after the clients exist.
  ScriptedHttp(std::shared_ptr<std::vector<Sent>> log, std::shared_ptr<std::mutex> mu,
               std::shared_ptr<Script> script, bool fresh)
      : log_(std::move(log)), mu_(std::move(mu)), script_(std::move(script)), fresh_(fresh) {}

  // Splits the URL at its first '?': ".../cfg/wifi?ssid=w" gives path "/cfg/wifi" and query
  // "ssid=w", and a URL without '?' leaves the query empty. The request is logged before the
  // script runs, so it is recorded even when the script answers with a failure.
  Result<HttpResponse> send(const HttpRequest& req) override {
    Sent s{req, "", "", fresh_};
    std::string rest = req.url.substr(std::string(kBase).size());
    auto q = rest.find('?');
    s.path = rest.substr(0, q);
    if (q != std::string::npos) s.query = rest.substr(q + 1);
    {
      // Every client from makeOps appends to this one log, so appends go under the one shared
      // mutex.
      std::lock_guard lock(*mu_);
      log_->push_back(s);
    }
    // The script is read through the pointer at call time, so reassigning *script_ changes the
    // answers of clients that already exist.
    return (*script_)(s);
  }

 private:
  std::shared_ptr<std::vector<Sent>> log_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<Script> script_;
  bool fresh_;
};

// Builds a canned box answer; the content type defaults to JSON because most scripted endpoints
// answer JSON.
HttpResponse answer(int status, std::string body, std::string ctype = "application/json") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(ctype);
  return r;
}

// What libcurl's client says when nothing answers: method and the full URL first.
Result<HttpResponse> unreachable(const Sent& s) {
  // The text carries the full URL with its query, the way the real client reports a transport
  // error, so tests can check that box operations strip the query before the text reaches an
  // error, a log line or the console.
  return fail("{} {}: Failed to connect to box.test port 8088: Connection refused", s.req.method,
              s.req.url);
}

// Records the noteRun and noteSrc hook calls in order, so a test can compare exactly which run
// states and sources were reported, and in which order.
struct Notes {
  std::vector<std::pair<std::string, int>> run;
  std::vector<std::pair<std::string, std::string>> src;
};

// A registry with one enrolled box (box-1 at 10.0.0.5, MAC aa..01) and one seen box not enrolled
// (box-2 at 10.0.0.6), a scripted client, and the console's write check.
class BoxOpsTest : public ::testing::Test {
 protected:
  // The directory is named by process id and test name, so concurrent runs and separate tests
  // never share a mapping file.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("box_ops_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // A fake clock at a fixed point keeps the registry's times the same on every run.
    clock_ = std::make_unique<platform::FakeClock>(platform::Clock::TimePoint{} + 1'800'000'000s);
    registry_ = std::make_shared<ledger::SeenRegistry>("", *clock_);
    mapping_ = std::make_unique<ledger::Mapping>((dir_ / "mapping.json").string());
    // Both boxes are noted as seen, but only box-1 is activated below, which leaves box-2 seen and
    // not enrolled.
    registry_->noteSeen("box-1", "ingest", "10.0.0.5", "aa:bb:cc:dd:ee:01");
    registry_->noteSeen("box-2", "ingest", "10.0.0.6", "aa:bb:cc:dd:ee:02");
    ledger::DevMeta row;
    row.bed = "3";
    // ASSERT here ends the test when activation fails, because every case below relies on box-1
    // being enrolled.
    ASSERT_TRUE(registry_->activate("box-1", row, *mapping_));

    *script_ = [this](const Sent& s) -> Result<HttpResponse> {
      // Routes by path through answers_, and any path without an entry gets 200 with {"ok":1}, so
      // each test scripts only the endpoints it checks.
      auto it = answers_.find(s.path);
      if (it == answers_.end()) return answer(200, R"({"ok":1})");
      return it->second(s);
    };
    // Built after the script is installed; tests that need another gateway token build their own.
    ops_ = makeOps("gw-token");
  }
  // Removes the per-test directory together with the mapping file.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The base URL callback ignores the address, so every box maps to kBase. Ordinary calls go
  // through the shared client (fresh=false), while the factory builds a new client marked
  // fresh=true for each use, letting tests see which requests went over a fresh connection.
  std::unique_ptr<BoxOps> makeOps(std::string gatewayToken) {
    auto shared = std::make_shared<ScriptedHttp>(log_, mu_, script_, false);
    auto client = std::make_shared<BoxClient>(
        shared, [](const std::string&) { return std::string(kBase); },
        [this] { return std::make_shared<ScriptedHttp>(log_, mu_, script_, true); });
    BoxOpsDeps d;
    d.registry = registry_;
    d.client = client;
    d.gatewayToken = std::move(gatewayToken);
    // The run and source hooks only record into notes_, in call order.
    d.noteRun = [this](const std::string& k, int r) { notes_.run.emplace_back(k, r); };
    d.noteSrc = [this](const std::string& k, const std::string& s) { notes_.src.emplace_back(k, s); };
    // Counts each time the write check is asked, so tests can prove that read-only operations
    // never ask, and answers with mayWrite_.
    d.mayWrite = [this](const http::Request&) {
      ++guardCalls_;
      return mayWrite_;
    };
    return std::make_unique<BoxOps>(std::move(d));
  }

  // Requests other than the write-token lookup.
  std::vector<Sent> calls() const {
    // Drops only a /config request sent with kWriteTokenTimeout, which is the token lookup. The
    // config operation's own /config call uses a different timeout (8 s, against the lookup's 3 s
    // checked below), so it stays in the list.
    std::vector<Sent> out;
    for (const auto& s : *log_) {
      if (s.path != "/config" || s.req.timeout != kWriteTokenTimeout) out.push_back(s);
    }
    return out;
  }

  // Sends a JSON body to the console route as a POST from a fixed remote address and returns
  // exactly what the handler wrote.
  http::Response post(const nlohmann::json& body) {
    http::Request req;
    req.method = "POST";
    req.path = "/api/box/op";
    req.body = body.dump();
    req.remoteAddr = "192.168.1.20:50000";
    http::Response res;
    ops_->handleBoxOp(req, res);
    return res;
  }

  std::filesystem::path dir_;
  std::unique_ptr<platform::FakeClock> clock_;
  std::shared_ptr<ledger::SeenRegistry> registry_;
  std::unique_ptr<ledger::Mapping> mapping_;
  // These are set up where they are declared, so they exist before SetUp and makeOps capture them.
  std::shared_ptr<std::vector<Sent>> log_ = std::make_shared<std::vector<Sent>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<ScriptedHttp::Script> script_ = std::make_shared<ScriptedHttp::Script>();
  // Scripted answers keyed by request path; an entry stays in place across the cases of one test
  // until it is replaced.
  std::map<std::string, ScriptedHttp::Script> answers_;
  Notes notes_;
  // The answer the write check gives, and guardCalls_ below counts how many times it was asked.
  bool mayWrite_ = true;
  int guardCalls_ = 0;
  std::unique_ptr<BoxOps> ops_;
};

// Each operation must send exactly one request besides the token lookup, with its own method, path
// and timeout and an empty body, since parameters travel only in the query.
TEST_F(BoxOpsTest, EveryOperationCallsItsEndpointWithItsTimeOut) {
  answers_["/config"] = [](const Sent&) { return answer(200, R"({"token":"box-tok"})"); };
  struct Case {
    std::string op, method, path;
    bool write;
    std::chrono::milliseconds timeout;
  };
  const std::vector<Case> cases = {
      {"probe", "GET", "/probe", false, 8s},          {"state", "GET", "/state", false, 8s},
      {"version", "GET", "/version", false, 8s},      {"config", "GET", "/config", false, 8s},
      {"diag", "GET", "/diag", false, 150s},          {"hwinfo", "GET", "/hwinfo", false, 8s},
      {"stop", "POST", "/stop", true, 8s},            {"sta-off", "POST", "/cfg/wifi-sta", true, 150s},
      {"start", "POST", "/start", true, 8s},          {"cfg-wan", "POST", "/cfg/wan", true, 8s},
      {"cfg-wifi", "POST", "/cfg/wifi", true, 8s},    {"cfg-console", "POST", "/cfg/console", true, 8s},
      {"cfg-access", "POST", "/cfg/access", true, 8s}, {"ota", "POST", "/ota", true, 150s},
  };
  // The size check makes any operation added to the table without a case here fail this test.
  EXPECT_EQ(boxOpTable().size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Cleared for each case, so that the counts below belong to one operation only.
    log_->clear();
    auto r = ops_->boxOp("box-1", c.op, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->ip, "10.0.0.5");
    auto sent = calls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].req.method, c.method);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].req.timeout, c.timeout);
    EXPECT_TRUE(sent[0].req.body.empty());
    // Writing calls look the token up first and carry it; reading calls do neither.
    EXPECT_EQ(log_->size(), c.write ? 2u : 1u);
    // The lookup answers "box-tok", so only writing calls carry token=box-tok in their query.
    EXPECT_EQ(sent[0].query.find("token=box-tok") != std::string::npos, c.write);
  }
}

// The looked-up token " box-tok " comes out trimmed, while parameter values do not. Spaces become
// '+', and reserved or non-ASCII bytes are percent-encoded ('=' as %3D, '/' as %2F, '&' as %26, é
// as its UTF-8 bytes %C3%A9). The op name is trimmed, sta-off sends off=1 whatever the caller
// gave, and probe sends no parameters at all, not even a token.
TEST_F(BoxOpsTest, ParametersAreFilteredAndEncoded) {
  answers_["/config"] = [](const Sent&) { return answer(200, R"({"token":" box-tok "})"); };
  struct Case {
    std::string op;
    std::map<std::string, std::string> params;
    std::string query;
  };
  const std::vector<Case> cases = {
      // Unknown names and blank values are dropped; the box's token replaces the caller's.
      {"start", {{"url", ""}, {"src", "sim"}, {"foo", "1"}, {"token", "mine"}},
       "src=sim&token=box-tok"},
      // Values go on untrimmed; names come out sorted.
      {"start", {{"src", " sim "}, {"baud", "9600"}}, "baud=9600&src=+sim+&token=box-tok"},
      {" sta-off ", {{"off", "0"}}, "off=1&token=box-tok"},
      {"cfg-wifi", {{"ssid", "ward 3&4"}, {"key", "k=1/é"}},
       "key=k%3D1%2F%C3%A9&ssid=ward+3%264&token=box-tok"},
      {"probe", {{"token", "x"}, {"url", "y"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    log_->clear();
    // Only the request query is checked here; calls() leaves out the token lookup.
    ASSERT_TRUE(ops_->boxOp("box-1", c.op, c.params));
    auto sent = calls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, c.query);
  }
}

// Every kind of failed lookup (transport error, error status, a body that is not JSON, a blank
// token) falls back to the gateway token, and with neither token the stop call goes out with no
// token parameter at all. The lookup itself uses a 3 s timeout and a 64 KiB (65536-byte) body cap.
TEST_F(BoxOpsTest, WriteTokenFallsBackToTheGatewayToken) {
  struct Case {
    std::string name;
    ScriptedHttp::Script config;
    std::string gatewayToken;
    std::string query;  // of the /stop call
  };
  const std::vector<Case> cases = {
      {"unreachable", unreachable, "gw-token", "token=gw-token"},
      {"error status", [](const Sent&) { return answer(500, R"({"token":"t"})"); }, "gw-token",
       "token=gw-token"},
      {"not json", [](const Sent&) { return answer(200, "<html>"); }, "gw-token", "token=gw-token"},
      {"blank token", [](const Sent&) { return answer(200, R"({"token":"  "})"); }, "gw-token",
       "token=gw-token"},
      {"nothing at all", unreachable, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_["/config"] = c.config;
    // Rebuilt for each case because the gateway token is fixed when BoxOps is built.
    ops_ = makeOps(c.gatewayToken);
    log_->clear();
    auto r = ops_->boxOp("box-1", "stop", {});
    ASSERT_TRUE(r) << r.error().message;
    // Exactly two requests in either case: the lookup never stops the write from being sent.
    ASSERT_EQ(log_->size(), 2u);
    EXPECT_EQ((*log_)[0].path, "/config");
    EXPECT_EQ((*log_)[0].req.timeout, 3s);
    EXPECT_EQ((*log_)[0].req.maxBody, 64u << 10);
    EXPECT_EQ((*log_)[1].path, "/stop");
    EXPECT_EQ((*log_)[1].query, c.query);
  }
}

// A devid with '/' or 65 characters is refused, a box seen without an address counts as not in the
// ledger, surrounding spaces are trimmed, and a seen but unenrolled box resolves to its pending
// address. Every refusal happens before any request goes out.
TEST_F(BoxOpsTest, AddressResolutionErrors) {
  registry_->noteSeen("box-3", "ingest", "", "");  // seen, but without an address
  struct Case {
    std::string devid;
    std::string msg;  // empty: succeeds at ip
    std::string ip;
  };
  const std::vector<Case> cases = {
      {"a/b", "devid 非法", ""},
      {std::string(65, 'a'), "devid 非法", ""},
      {"never-seen", "设备不在台账(仅已激活设备可操作)", ""},
      {"box-3", "设备不在台账(仅已激活设备可操作)", ""},
      {" box-1 ", "", "10.0.0.5"},
      {"box-2", "", "10.0.0.6"},  // seen, not enrolled: its pending address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devid);
    log_->clear();
    auto r = ops_->boxOp(c.devid, "probe", {});
    if (c.msg.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->ip, c.ip);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.msg);
      EXPECT_TRUE(log_->empty());
    }
  }
  // An operation missing from the table fails with its own text.
  auto unknown = ops_->boxOp("box-1", "reboot", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "未知操作");
}

// Writing calls carry the box's token, and cfg-wifi the Wi-Fi key, in the query: neither may
// reach an error text, the console's msg or a log line.
TEST_F(BoxOpsTest, SecretsInTheQueryNeverReachErrorsOrLogs) {
  // Collects every log line under its own mutex; stderr is turned off so that the test's output
  // stays in the sink.
  struct Capture : log::Sink {
    std::mutex mu;
    std::string text;
    void write(std::string_view line) override {
      std::lock_guard lock(mu);
      text += line;
    }
  };
  auto capture = std::make_shared<Capture>();
  log::addSink(capture);
  log::setStderr(false);

  answers_["/config"] = [](const Sent&) { return answer(200, R"({"token":"SECRET-TOKEN"})"); };
  answers_["/cfg/wifi"] = unreachable;
  // The same failure is driven twice, once directly and once through the console handler, so both
  // the error text and the JSON reply can be checked.
  auto direct = ops_->boxOp("box-1", "cfg-wifi", {{"ssid", "w"}, {"key", "SECRET-KEY"}});
  auto res = post({{"devid", "box-1"}, {"op", "cfg-wifi"},
                   {"params", {{"ssid", "w"}, {"key", "SECRET-KEY"}}}});

  // The sink is removed and stderr restored before any assertion runs, so a failing ASSERT cannot
  // leave logging redirected for the tests that follow.
  log::removeSink(capture);
  log::setStderr(true);
  ASSERT_FALSE(direct);
  // The URL in the error keeps its path but loses the query, and with it both the token and the
  // key.
  EXPECT_EQ(direct.error().message,
            "盒子不可达(10.0.0.5:8088): POST http://box.test:8088/cfg/wifi: Failed to connect to "
            "box.test port 8088: Connection refused");
  auto doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc["msg"], direct.error().message);
  EXPECT_NE(capture->text.find("cfg-wifi"), std::string::npos) << "the failure is logged";
  // Even the bare "token=" and "key=" markers must not appear, in the log or in the reply.
  for (const std::string secret : {"SECRET-TOKEN", "SECRET-KEY", "token=", "key="}) {
    EXPECT_EQ(capture->text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
}

// Arguments are the text, the full URL, the URL without its query, and the query. The full URL is
// replaced by the bare one and any other copy of the query is cut out, so "(key=K&token=T)"
// becomes "()". An empty query leaves the text unchanged.
TEST(RedactQuery, RemovesEveryCopyOfTheQuery) {
  const std::string q = "key=K&token=T";
  EXPECT_EQ(redactQuery("POST http://h:8088/x?" + q + ": boom (" + q + ")",
                        "http://h:8088/x?" + q, "http://h:8088/x", q),
            "POST http://h:8088/x: boom ()");
  EXPECT_EQ(redactQuery("GET http://h/x: boom", "http://h/x", "http://h/x", ""),
            "GET http://h/x: boom");
}

// When the write check says no, the config body comes back with the token key removed and is
// dumped again with its keys sorted. A body that is not JSON becomes empty, and a writer gets the
// body exactly as the box sent it.
TEST_F(BoxOpsTest, ConfigAnswerKeepsTheWriteTokenFromReaders) {
  answers_["/config"] = [](const Sent&) {
    return answer(200, R"({"url":"http://gw/ingest","token":"SECRET-TOKEN","bed":"3"})");
  };
  mayWrite_ = false;
  auto res = post({{"devid", "box-1"}, {"op", "config"}});
  EXPECT_EQ(res.status, 200);
  auto doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["http"], 200);
  EXPECT_EQ(doc["ctype"], "application/json");
  EXPECT_EQ(doc["ip"], "10.0.0.5");
  EXPECT_EQ(doc["body"], R"({"bed":"3","url":"http://gw/ingest"})");
  EXPECT_EQ(res.body.find("SECRET-TOKEN"), std::string::npos);

  // A body that cannot be cleaned is not shown to a reader at all.
  answers_["/config"] = [](const Sent&) { return answer(200, "token: SECRET-TOKEN"); };
  doc = nlohmann::json::parse(post({{"devid", "box-1"}, {"op", "config"}}).body);
  EXPECT_EQ(doc["body"], "");

  // A writer sees it as the box sent it.
  mayWrite_ = true;
  doc = nlohmann::json::parse(post({{"devid", "box-1"}, {"op", "config"}}).body);
  EXPECT_EQ(doc["body"], "token: SECRET-TOKEN");
}

TEST_F(BoxOpsTest, OnlyWritingOperationsAskForTheWriteCheck) {
  // What the route table asks before it lets a request through without a session.
  auto request = [](const std::string& body, const std::string& method = "POST") {
    http::Request req;
    req.method = method;
    req.body = body;
    return req;
  };
  struct Case {
    std::string body;
    bool changes;
  } cases[] = {
      {R"({"devid":"box-1","op":"stop"})", true},
      {R"({"devid":"box-1","op":" cfg-wifi ","params":{"ssid":"w"}})", true},
      {R"({"op":"ota"})", true},
      {R"({"devid":"box-1","op":"probe"})", false},
      {R"({"devid":"box-1","op":"config"})", false},
      {R"({"devid":"box-1","op":"format-disk"})", false},  // unknown: the handler refuses it
      {R"({"devid":5,"op":"stop"})", false},                 // malformed: answered 400
      {"not json", false},
  };
  // changesBox is static and judges the raw request alone: a trimmed writing op counts even
  // without a devid, while an unknown op, a malformed or non-JSON body, or any GET does not.
  for (const auto& c : cases) EXPECT_EQ(BoxOps::changesBox(request(c.body)), c.changes) << c.body;
  EXPECT_FALSE(BoxOps::changesBox(request(R"({"op":"stop"})", "GET")));

  mayWrite_ = false;
  guardCalls_ = 0;
  // A read-only op passes with the write check refused and never asks it.
  auto res = post({{"devid", "box-1"}, {"op", "probe"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(guardCalls_, 0);
  EXPECT_EQ(nlohmann::json::parse(res.body)["ok"], true);

  res = post({{"devid", "box-1"}, {"op", "format-disk"}});
  EXPECT_EQ(res.status, 200);
  // The exact bytes: keys in sorted order and a trailing newline.
  EXPECT_EQ(res.body, "{\"msg\":\"未知操作\",\"ok\":false}\n");
  EXPECT_EQ(guardCalls_, 0);

  // The box's error status is the console's to show, not a failure of the call.
  answers_["/state"] = [](const Sent&) { return answer(503, "busy", "text/plain"); };
  // The box's own 503 comes back with ok true, carrying the box's status, content type and body.
  res = post({{"devid", "box-1"}, {"op", "state"}});
  EXPECT_EQ(res.body,
            "{\"body\":\"busy\",\"ctype\":\"text/plain\",\"http\":503,\"ip\":\"10.0.0.5\","
            "\"ok\":true}\n");

  // A body that is an array, a devid that is not a string, or a parameter value that is not a
  // string gets a 400.
  for (const auto& bad : {nlohmann::json::array(), nlohmann::json{{"devid", 5}},
                          nlohmann::json{{"op", "start"}, {"params", {{"src", 1}}}}}) {
    res = post(bad);
    EXPECT_EQ(res.status, 400) << bad.dump();
  }
}

// start reports run 1 and two sources, first the box's "real" and then the requested "sim"; stop
// reports run 0. probe reports nothing when ok is 0, the status is not 200, or running is not a
// number, and state reports nothing even for a good answer.
TEST_F(BoxOpsTest, RunStateIsNotedAfterStartStopAndProbe) {
  struct Case {
    std::string op;
    std::map<std::string, std::string> params;
    HttpResponse box;
    std::vector<std::pair<std::string, int>> run;
    std::vector<std::pair<std::string, std::string>> src;
  };
  const std::vector<Case> cases = {
      {"start", {{"src", "sim"}}, answer(200, R"({"ok":1,"running":1,"src":"real"})"),
       {{"box-1", 1}}, {{"box-1", "real"}, {"box-1", "sim"}}},
      {"stop", {}, answer(200, R"({"running":0})"), {{"box-1", 0}}, {}},
      {"probe", {}, answer(200, R"({"ok":0,"running":1,"src":"net"})"), {}, {}},
      {"probe", {}, answer(500, R"({"ok":1,"running":1})"), {}, {}},
      {"probe", {}, answer(200, R"({"ok":1,"running":"yes"})"), {}, {}},
      {"state", {}, answer(200, R"({"ok":1,"running":1,"src":"net"})"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.box.body);
    notes_ = {};
    auto box = c.box;
    // The answer is captured by value, so the stored script does not depend on the loop variable.
    answers_[std::string("/") + c.op] = [box](const Sent&) { return box; };
    ASSERT_TRUE(ops_->boxOp("box-1", c.op, c.params));
    EXPECT_EQ(notes_.run, c.run);
    EXPECT_EQ(notes_.src, c.src);
  }
}

// With on=1, the first call goes over the shared connection. The probe and the confirm go over
// fresh ones, each with an 8 s timeout and a 64 KiB body cap, and the confirm carries the box's
// pending code plus the token. An empty pending code in the probe ends the operation without a
// confirm, and a missing code fails before any probe is sent.
TEST_F(BoxOpsTest, AccessRestrictionIsConfirmedOverAFreshConnection) {
  answers_["/config"] = [](const Sent&) { return answer(200, R"({"token":"box-tok"})"); };
  const std::string applied = R"({"ok":1,"access_only_gateway":1,"access_pending":"c0de"})";
  const std::string saved = R"({"ok":1,"access_only_gateway":1,"access_pending":""})";
  struct Case {
    std::string name;
    std::string on;
    std::string first;       // the box's answer to on=...
    ScriptedHttp::Script probe;
    ScriptedHttp::Script confirm;
    std::string result;      // body, or the error text when error is set
    bool error;
    std::vector<std::string> paths;  // calls after the token lookup
  };
  auto fixed = [](int status, std::string body) {
    return [status, body](const Sent&) { return answer(status, body); };
  };
  const std::vector<Case> cases = {
      {"off passes through", "0", applied, fixed(200, applied), fixed(200, saved), applied, false,
       {"/cfg/access"}},
      {"confirmed", "1", applied, fixed(200, applied), fixed(200, saved), saved, false,
       {"/cfg/access", "/probe", "/cfg/access"}},
      {"already final", "1", saved, fixed(200, saved), fixed(500, ""), saved, false,
       {"/cfg/access", "/probe"}},
      {"no pending code", "1", R"({"ok":1,"access_only_gateway":1})", fixed(200, applied),
       fixed(200, saved), "盒子未确认访问限制已生效", true, {"/cfg/access"}},
      {"probe unreachable", "1", applied, unreachable, fixed(200, saved),
       "前置机连接验证失败,未确认的限制将在 60 秒内自动撤销: GET http://box.test:8088/probe: "
       "Failed to connect to box.test port 8088: Connection refused",
       true, {"/cfg/access", "/probe"}},
      {"probe shows another code", "1", applied,
       fixed(200, R"({"ok":1,"access_only_gateway":1,"access_pending":"beef"})"),
       fixed(200, saved), "访问限制状态未通过核对,未确认的限制将在 60 秒内自动撤销", true,
       {"/cfg/access", "/probe"}},
      {"confirm still pending", "1", applied, fixed(200, applied), fixed(200, applied),
       "访问限制保存结果未确认,请重新读取状态", true, {"/cfg/access", "/probe", "/cfg/access"}},
      {"confirm unreachable", "1", applied, fixed(200, applied), unreachable,
       "访问限制保存结果未确认,请重新读取状态: POST http://box.test:8088/cfg/access: Failed to "
       "connect to box.test port 8088: Connection refused",
       true, {"/cfg/access", "/probe", "/cfg/access"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    answers_["/probe"] = c.probe;
    // Captures the case by reference, and the entry is replaced before the next case runs. Only a
    // query that starts with "confirm=" gets the confirm answer; any other call gets the first
    // answer.
    answers_["/cfg/access"] = [&c](const Sent& s) {
      if (s.query.starts_with("confirm=")) return c.confirm(s);
      return Result<HttpResponse>(answer(200, c.first));
    };
    auto r = ops_->boxOp("box-1", "cfg-access", {{"on", c.on}});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.result);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, c.result);
    }
    auto sent = calls();
    std::vector<std::string> paths;
    for (const auto& s : sent) paths.push_back(s.path);
    EXPECT_EQ(paths, c.paths);
    // The first call after the lookup always uses the shared connection, and every later one a
    // fresh connection.
    EXPECT_FALSE(sent[0].fresh);
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_TRUE(sent[i].fresh) << sent[i].path;
      EXPECT_EQ(sent[i].req.timeout, 8s);
      EXPECT_EQ(sent[i].req.maxBody, 64u << 10);
    }
    // When a confirm went out, its query holds exactly the code from the first answer and the
    // token.
    if (sent.size() == 3) {
      EXPECT_EQ(sent[2].query, "confirm=c0de&token=box-tok");
    }
  }
}

// The expected MAC is compared with the probe's box_id, or with its mac when box_id is empty,
// ignoring case and separators. Each check sends exactly one probe with a 4 s timeout, and an
// expected value that is not a MAC skips the check without any request.
TEST_F(BoxOpsTest, VerifyBoxAtErrors) {
  struct Case {
    std::string name;
    std::string mac;
    ScriptedHttp::Script probe;
    std::string msg;  // empty: passes
  };
  auto fixed = [](int status, std::string body) {
    return [status, body](const Sent&) { return answer(status, body); };
  };
  const std::vector<Case> cases = {
      {"same box by box_id", "AA:BB:CC:DD:EE:01", fixed(200, R"({"box_id":"aabbccddee01"})"), ""},
      {"same box by mac", "aabbccddee01", fixed(200, R"({"box_id":"","mac":"AA:BB:CC:DD:EE:01"})"),
       ""},
      {"unreachable", "aabbccddee01", unreachable,
       "盒子不可达(10.0.0.5:8088): GET http://box.test:8088/probe: Failed to connect to box.test "
       "port 8088: Connection refused"},
      {"error status", "aabbccddee01", fixed(404, R"({"box_id":"aabbccddee01"})"),
       "无法确认 10.0.0.5 上应答的是不是这台盒子(读不到它的身份信息)"},
      {"not an object", "aabbccddee01", fixed(200, "[1]"),
       "无法确认 10.0.0.5 上应答的是不是这台盒子(读不到它的身份信息)"},
      {"no identity", "aabbccddee01", fixed(200, R"({"box_id":"x","ok":1})"),
       "无法确认 10.0.0.5 上应答的是不是这台盒子(应答里没有身份信息)"},
      {"another box", "aabbccddee01", fixed(200, R"({"box_id":"aabbccddee09"})"),
       "地址 10.0.0.5 上现在是另一台盒子(AA:BB:CC:DD:EE:09),不是这台(AA:BB:CC:DD:EE:01)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    answers_["/probe"] = c.probe;
    auto st = ops_->verifyBoxAt("10.0.0.5", c.mac);
    if (c.msg.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.msg);
    }
    // Exactly one request in every case, whether the check passes or fails.
    ASSERT_EQ(log_->size(), 1u);
    EXPECT_EQ((*log_)[0].req.timeout, 4s);
  }
  log_->clear();
  EXPECT_TRUE(ops_->verifyBoxAt("10.0.0.5", "not-a-mac"));
  EXPECT_TRUE(log_->empty()) << "nothing to verify against";
}

// The probe comes first, then /config with a 4 s timeout. The bed is trimmed, the brand becomes
// its display name, treat modes are split on commas, trimmed, cut down to known ones and sorted,
// and a serial containing a space comes back empty.
TEST_F(BoxOpsTest, ReadBoxLedger) {
  answers_["/probe"] = [](const Sent&) { return answer(200, R"({"box_id":"aabbccddee02"})"); };
  answers_["/config"] = [](const Sent&) {
    return answer(200, R"({"token":"t","bed":" 7 ","dept":"A区","brand":"toray","model":"TR-8",)"
                       R"("treat_modes":"HDF, HD,bogus","equipment_sn":"has space","src":"real"})");
  };
  auto got = ops_->readBoxLedger("box-2");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bed, "7");
  EXPECT_EQ(got->dept, "A区");
  EXPECT_EQ(got->devType, "东丽");
  EXPECT_EQ(got->treatModes, (std::vector<std::string>{"HD", "HDF"}));
  EXPECT_EQ(got->equipmentSn, "");
  ASSERT_EQ(log_->size(), 2u);
  EXPECT_EQ((*log_)[1].req.timeout, 4s);

  struct Case {
    std::string name;
    std::string devid;
    ScriptedHttp::Script config;
    std::string msg;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"bad devid", "box 2", nullptr, "devid 非法"},
      {"no address", "nobody", nullptr, "盒子不可达(无最近来源 IP,可能已离线)"},
      {"unreachable", "box-2", unreachable, "盒子不可达(10.0.0.6:8088): "},
      {"status", "box-2", [](const Sent&) { return answer(502, "{}"); }, "盒子 /config 回 HTTP 502"},
      {"home page", "box-2", [](const Sent&) { return answer(200, "<html>"); },
       "盒子 /config 不是合法 JSON(疑似旧固件返回了首页): "},
      {"array", "box-2", [](const Sent&) { return answer(200, "[]"); },
       "盒子 /config 不是合法 JSON(疑似旧固件返回了首页): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null script keeps the earlier answer; those cases fail before /config is asked.
    if (c.config) answers_["/config"] = c.config;
    auto r = ops_->readBoxLedger(c.devid);
    ASSERT_FALSE(r);
    // For a prefix case the message must also go on past the prefix, so that a detail follows.
    if (c.msg.ends_with(": ")) {
      EXPECT_TRUE(r.error().message.starts_with(c.msg)) << r.error().message;
      EXPECT_GT(r.error().message.size(), c.msg.size());
    } else {
      EXPECT_EQ(r.error().message, c.msg);
    }
  }

  // The identity check comes first: a different box at the address is never read.
  answers_["/probe"] = [](const Sent&) { return answer(200, R"({"box_id":"aabbccddee05"})"); };
  // Cleared so that the single probe below is the only request counted.
  log_->clear();
  auto other = ops_->readBoxLedger("box-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "地址 10.0.0.6 上现在是另一台盒子(AA:BB:CC:DD:EE:05),不是这台(AA:BB:CC:DD:EE:02)");
  EXPECT_EQ(log_->size(), 1u);
}

// ---- The box client over a real socket (libcurl). ----

// Accepts one connection at a time and answers each request with a fixed reply.
class OneShotServer {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back.
  // The thread accepts a single connection, reads up to the end of the headers, stores them,
  // writes the fixed reply and closes.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // Reading stops at the blank line after the headers; the request is expected to have no
      // body, which the test checks with Content-Length: 0.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        head_ = in;
      }
      ssize_t sent = ::write(c, reply_.data(), reply_.size());
      (void)sent;  // the client's side of the test sees a short answer
      ::close(c);
    });
  }
  // shutdown makes a pending accept return when no client ever connected, so the thread exits and
  // join does not hang.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Read under the mutex because the server thread writes head_.
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

// Through real libcurl, the endpoint callback gets the box address and sends the call to the
// loopback server. The query is sorted and encoded the same way as in the scripted tests, and the
// status, content type and body come back unchanged.
TEST(BoxClientTest, RealCallThroughTheEndpointSeam) {
  OneShotServer server(
      "HTTP/1.1 201 Created\r\nContent-Type: text/x-box\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\nhello");
  const int port = server.port();
  BoxClient client(platform::newCurlHttpClient(), [port](const std::string& ip) {
    EXPECT_EQ(ip, "10.9.9.9");
    return "http://127.0.0.1:" + std::to_string(port);
  });
  BoxCall c;
  c.method = "POST";
  c.path = "/cfg/wifi";
  c.query = {{"ssid", "a b"}, {"key", "K"}};
  auto r = client.call("10.9.9.9", c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->contentType, "text/x-box");
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(server.head().starts_with("POST /cfg/wifi?key=K&ssid=a+b HTTP/1.1\r\n"))
      << server.head();
  EXPECT_NE(server.head().find("Content-Length: 0"), std::string::npos) << "no body";
}

TEST(BoxClientTest, RealTransportErrorCarriesNoQuery) {
  // A port that nothing listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is noted and the socket closed, so connecting to it is refused.
  const int port = ntohs(a.sin_port);
  ::close(fd);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BoxClient client(platform::newCurlHttpClient(), [base](const std::string&) { return base; });
  BoxCall c;
  c.method = "POST";
  c.path = "/start";
  c.query = {{"token", "SECRET-TOKEN"}, {"url", "http://gw:9090/ingest?x=1"}};
  c.timeout = 2s;
  // The transport error must begin with method, base and path, and contain neither the token nor a
  // '?'.
  auto r = client.call("10.0.0.5", c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("POST " + base + "/start: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_EQ(r.error().message.find('?'), std::string::npos) << r.error().message;
}

// Without an endpoint callback the client uses boxBaseURL, which puts port 8088 on the given
// address.
TEST(BoxClientTest, ProductionEndpointIsPort8088) {
  EXPECT_EQ(boxBaseURL("192.168.10.21"), "http://192.168.10.21:8088");
  BoxClient client(platform::newCurlHttpClient());
  EXPECT_EQ(client.baseURL("192.168.10.21"), "http://192.168.10.21:8088");
}

}  // namespace
}  // namespace nerin::box
