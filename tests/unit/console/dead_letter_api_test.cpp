/*
 * Exercises DeadLetterApi over a real DeadLetter file in a fresh temporary directory. Records are
 * appended directly through forward::DeadLetter, read back with handleList and requeued with
 * handleRequeue. Requeueing goes through a DeadLetterRecovery whose enqueue callback appends to
 * queued_ and whose backlog callback reports queued_'s size. Appended records are stamped with
 * at_, while the fake clock supplies the requeue time, so the two times can be told apart in the
 * output. Captured log lines let the tests count audit entries.
 */
#include "console/dead_letter_api.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "forward/dead_letter.h"
#include "http/http.h"
#include "platform/clock.h"
#include "unit/log_capture.h"

namespace nerin::console {
namespace {

using nlohmann::json;

class DeadLetterApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer; TearDown
    // removes the whole directory.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dlapi-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    file_ = std::make_unique<forward::DeadLetter>(dir_ + "/" + forward::kDeadLetterFile);
    recovery_ = std::make_unique<forward::DeadLetterRecovery>(
        *file_, dir_ + "/" + forward::kDeadLetterRequeuedFile,
        [this](std::span<const std::string> lines) -> Status {
          queued_.insert(queued_.end(), lines.begin(), lines.end());
          return ok();
        },
        [this] { return static_cast<uint64_t>(queued_.size()); }, clock_);
    api_ = std::make_unique<DeadLetterApi>(*recovery_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }

  // Takes a pointer to either handler, so both share one request builder. path is the target up to
  // '?', and remoteAddr is fixed so the operator address in the audit line can be checked.
  http::Response call(void (DeadLetterApi::*h)(const http::Request&, http::Response&),
                      std::string method, std::string target, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string::npos) req.rawQuery = target.substr(q + 1);
    req.body = std::move(body);
    req.remoteAddr = "192.168.1.20:50000";
    http::Response res;
    ((*api_).*h)(req, res);
    return res;
  }
  json list(std::string query = "") {
    http::Response res = call(&DeadLetterApi::handleList, "GET", "/api/deadletter" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body);
  }
  http::Response requeue(std::string body) {
    return call(&DeadLetterApi::handleRequeue, "POST", "/api/deadletter/requeue", std::move(body));
  }

  std::string dir_;
  platform::FakeClock clock_{platform::Clock::TimePoint{} + std::chrono::seconds(1797400000)};
  const platform::Clock::TimePoint at_ = platform::Clock::TimePoint{} + std::chrono::seconds(1765870000);
  std::vector<std::string> queued_;
  // Members are destroyed in reverse order, so api_ goes before the recovery, and the recovery
  // before the file it refers to.
  std::unique_ptr<forward::DeadLetter> file_;
  std::unique_ptr<forward::DeadLetterRecovery> recovery_;
  std::unique_ptr<DeadLetterApi> api_;
  nerin::testing::ScopedLog logs_;
};

TEST_F(DeadLetterApiTest, ListShowsTheRecordAsTextAndPages) {
  const std::string rec = R"({"dev":"d-1","id":"<script>&","v":1.50})";
  ASSERT_TRUE(file_->append(rec, "HTTP 400: bad \"dev\"", 2, 300, at_));
  ASSERT_TRUE(file_->append(R"({"dev":"d-2","id":"r2"})", "HTTP 400", 2, 400, at_));
  { std::ofstream(file_->path(), std::ios::app) << "not a line\n"; }

  // Entries come newest first: offset 1 skips d-2 and the one-entry page shows d-1.
  http::Response res = call(&DeadLetterApi::handleList, "GET", "/api/deadletter?limit=1&offset=1");
  ASSERT_EQ(res.status, 200);
  // The id is derived from the same two numbers passed to append plus the record text, so the test
  // can compute it independently.
  const std::string id = forward::deadLetterId(2, 300, rec);
  // The record comes back as a JSON string, not an object, which keeps its exact text such as
  // 1.50. The quotes in err are escaped once by JSON.
  const std::string entry = R"({"id":")" + id +
      R"(","at":1765870000,"time":"2025-12-16 15:26:40","dev":"d-1","err":"HTTP 400: bad \"dev\"",)"
      R"("record":"{\"dev\":\"d-1\",\"id\":\"<script>&\",\"v\":1.50}","requeued":false})";
  EXPECT_EQ(res.body, R"({"bad_lines":1,"entries":[)" + entry +
                          R"(],"limit":1,"offset":1,"ok":true,"total":2})" + "\n");

  // Limits out of range fall back to the default and the maximum.
  EXPECT_EQ(list("?limit=abc")["limit"], forward::kDeadLetterPageDefault);
  EXPECT_EQ(list("?limit=0")["limit"], forward::kDeadLetterPageDefault);
  EXPECT_EQ(list("?limit=99999")["limit"], forward::kDeadLetterPageMax);
  EXPECT_EQ(list("?offset=-3")["offset"], 0);
  EXPECT_EQ(call(&DeadLetterApi::handleList, "POST", "/api/deadletter").status, 405);
}

TEST_F(DeadLetterApiTest, RequeueAnswersAndAuditsOnceWithTheOperatorsAddress) {
  ASSERT_TRUE(file_->append(R"({"dev":"d-1","id":"r1"})", "HTTP 400", 2, 300, at_));
  const std::string id = list()["entries"][0]["id"];

  // One id exists and one well-formed id does not. The known record is requeued, the other id is
  // listed as unknown, and the answer is still ok.
  http::Response res = requeue(R"({"ids":[")" + id + R"(","1-2-abcdef01"]})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"already":[],"backlog":1,"invalid":[],"ok":true,"requeued":1,"unknown":["1-2-abcdef01"]})"
                      "\n");
  // The line handed to the queue is the record text with an rp field of 1 added.
  EXPECT_EQ(queued_, (std::vector<std::string>{R"({"dev":"d-1","id":"r1","rp":1})"}));
  // One requeue call writes exactly one audit line, giving the counts and the request's remote
  // address.
  auto lines = logs_.with("死信:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" 死信:重新入队 1 条,跳过 1 条(操作 IP 192.168.1.20)\n")) << lines[0];
  json shown = list()["entries"][0];
  EXPECT_EQ(shown["requeued"], true);
  // requeued_at comes from the fake clock, not from the record's own at_.
  EXPECT_EQ(shown["requeued_at"], 1797400000);
  EXPECT_EQ(shown["requeued_time"], "2026-12-16 13:46:40");

  // Requeueing the same id again queues nothing and answers not ok, with the id under already; it
  // still writes a second audit line.
  res = requeue(R"({"ids":[")" + id + R"("]})");
  json again = json::parse(res.body);
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["msg"], "没有可重新入队的记录");
  EXPECT_EQ(again["already"], json::array({id}));
  EXPECT_EQ(queued_.size(), 1u);
  EXPECT_EQ(logs_.with("死信:").size(), 2u);
}

TEST_F(DeadLetterApiTest, RequeueRefusesMalformedRequests) {
  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "{}", 400, R"({"msg":"请求体不是合法 JSON","ok":false})"},
      {"POST", R"({"ids":"1-2-3"})", 400, R"({"msg":"请求体不是合法 JSON","ok":false})"},
      {"POST", R"({"ids":[1]})", 400, R"({"msg":"请求体不是合法 JSON","ok":false})"},
      {"POST", R"([])", 400, R"({"msg":"请求体不是合法 JSON","ok":false})"},
      {"POST", R"({"ids":[]})", 200, R"({"msg":"未选择记录","ok":false})"},
      {"GET", "", 405, R"({"msg":"只支持 POST","ok":false})"},
  };
  for (const Case& c : cases) {
    http::Response res = call(&DeadLetterApi::handleRequeue, c.method, "/api/deadletter/requeue", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer + "\n") << c.body;
  }
  // None of the refused requests reached the queue or wrote an audit line.
  EXPECT_TRUE(queued_.empty());
  EXPECT_TRUE(logs_.with("死信:").empty());
}

}  // namespace
}  // namespace nerin::console
