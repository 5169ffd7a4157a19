/*
 * Tests the console Admin: password login, the session query, the read and write guards, the
 * cross-site Origin check for writes, logout and changing the admin password. The fixture builds a
 * Config, a config file in a random temporary folder, a shared mutex, a fake clock and a
 * SessionStore, and hands all of them to one Admin by reference. Tests change cfg_.admin_pass
 * directly to put Admin into a state, call a handler or guard with a request built by request(),
 * and compare the http::Response byte for byte. Each JSON answer ends in a newline.
 */
#include "console/admin.h"

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/text.h"

namespace nerin::console {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char kNotLoggedIn[] = "{\"msg\":\"未登录或会话已过期,请先登录\",\"ok\":false}\n";
constexpr const char kReadOnly[] = "{\"msg\":\"当前为只读模式,禁止写操作\",\"ok\":false}\n";
constexpr const char kCrossSite[] = "{\"msg\":\"跨站请求被拒绝\",\"ok\":false}\n";
constexpr const char kWrongPass[] = "{\"msg\":\"密码错误\",\"ok\":false}\n";
constexpr const char kBadJSON[] = "{\"msg\":\"请求体不是合法 JSON\",\"ok\":false}\n";
constexpr const char kOK[] = "{\"ok\":true}\n";

// Every request comes from the same remote address and carries Host gw.local:9090, the value the
// Origin check compares against.
http::Request request(std::string method, std::string path, std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.path = req.target = std::move(path);
  req.body = std::move(body);
  req.remoteAddr = "192.168.1.20:50000";
  req.headers.emplace_back("Host", "gw.local:9090");
  return req;
}

// Adds a separate Cookie header rather than merging into an existing one, so a request can end up
// with several.
http::Request withCookie(http::Request req, const std::string& token) {
  req.headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + token);
  return req;
}

// The session token handed out by a Set-Cookie answer, empty when there is none.
std::string tokenOf(const http::Response& res) {
  std::string_view sc = res.header("Set-Cookie");
  std::string prefix = std::string(kSessionCookie) + "=";
  if (!text::startsWith(sc, prefix)) return "";
  sc.remove_prefix(prefix.size());
  // Cookie attributes follow the first ';', so "neringw_sess=abc; Path=/" yields "abc"; with no
  // ';' the rest of the header is the token.
  return std::string(sc.substr(0, sc.find(';')));
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir_);
    setStored("s3cret");
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Puts stored into memory and into the file, as loading the configuration would.
  void setStored(const std::string& stored) {
    cfg_.admin_pass = stored;
    cfg_.gateway_id = "gw-7";
    // The file also holds unrelated members ("queue_dir", "extra"), so a password change can be
    // checked for keeping them.
    std::ofstream(cfgPath_) << "{\"queue_dir\": \"q\", \"admin_pass\": \"" << stored
                            << "\", \"extra\": [1, 2]}\n";
  }
  std::string fileText() const {
    std::ifstream in(cfgPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  http::Response login(const std::string& body) {
    http::Response res;
    admin_.handleLogin(request("POST", "/api/login", body), res);
    return res;
  }
  // Expects the login to succeed and returns the token, or an empty string if no session cookie
  // was set.
  std::string loginToken(const std::string& pass) {
    auto res = login(nlohmann::json{{"pass", pass}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return tokenOf(res);
  }

  stdfs::path dir_ =
      stdfs::temp_directory_path() / ("admin_" + crypto::hexLower(crypto::randomBytes(6)));
  std::string cfgPath_ = (dir_ / "gateway.json").string();
  config::Config cfg_;
  std::shared_mutex passMu_;
  // The fake clock starts 20000 days past its epoch and moves only through advance, so session
  // expiry happens only when a test says so.
  platform::FakeClock clock_{platform::Clock::TimePoint{} + 24h * 20000};
  SessionStore sessions_{clock_};
  // Members are initialised in declaration order, so admin_ comes last, after everything it holds
  // references to. Assigning cfg_.admin_pass later changes what admin_ sees at once.
  Admin admin_{cfg_, cfgPath_, passMu_, sessions_};
};

TEST_F(AdminTest, Login) {
  struct Case {
    const char* name;
    std::string stored;  // empty: the plain "s3cret"; "hash": a hash of it
    std::string method;
    std::string body;
    int status;
    std::string answer;  // empty: {"ok":true} plus a session cookie
  };
  const Case cases[] = {
      {"plain ok", "", "POST", R"({"pass":"s3cret"})", 200, ""},
      {"blanks around the entered password", "", "POST", "{\"pass\":\" \\ts3cret \"}", 200, ""},
      {"blanks around the stored password", "  s3cret\t", "POST", R"({"pass":"s3cret"})", 200, ""},
      {"case differs", "", "POST", R"({"pass":"S3cret"})", 401, kWrongPass},
      {"prefix of it", "", "POST", R"({"pass":"s3cre"})", 401, kWrongPass},
      {"longer", "", "POST", R"({"pass":"s3crets"})", 401, kWrongPass},
      {"no pass member", "", "POST", "{}", 401, kWrongPass},
      {"hash ok", "hash", "POST", R"({"pass":" s3cret"})", 200, ""},
      {"hash wrong", "hash", "POST", R"({"pass":"s3cret!"})", 401, kWrongPass},
      {"the hash text itself", "hash", "POST", "", 401, kWrongPass},
      {"pass not a string", "", "POST", R"({"pass":5})", 400, kBadJSON},
      {"not an object", "", "POST", R"(["s3cret"])", 400, kBadJSON},
      {"not JSON", "", "POST", "pass=s3cret", 400, kBadJSON},
      {"GET", "", "GET", "", 405, "{\"msg\":\"只支持 POST\",\"ok\":false}\n"},
  };
  auto hash = config::hashAdminPass("s3cret");
  ASSERT_TRUE(hash);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty stored value means plain "s3cret" and "hash" means the scrypt hash made above;
    // anything else is stored as written, such as the padded "  s3cret\t".
    cfg_.admin_pass = c.stored.empty() ? "s3cret" : (c.stored == "hash" ? *hash : c.stored);
    std::string body = c.body;
    // The hash text is known only at run time, so this case replaces its empty body to send the
    // stored hash itself as the password, which must fail.
    if (std::string(c.name) == "the hash text itself") body = nlohmann::json{{"pass", *hash}}.dump();
    http::Response res;
    admin_.handleLogin(request(c.method, "/api/login", body), res);
    EXPECT_EQ(res.status, c.status);
    // Only a wrong password is answered late; the pause is the server's, not this thread's.
    EXPECT_EQ(res.replyDelay, c.status == 401 ? 1000ms : 0ms);
    if (c.answer.empty()) {
      EXPECT_EQ(res.body, kOK);
      std::string token = tokenOf(res);
      // A session token is 48 characters, and the cookie header must be exactly what sessionCookie
      // builds for it.
      EXPECT_EQ(token.size(), 48u);
      EXPECT_TRUE(sessions_.valid(token));
      EXPECT_EQ(res.header("Set-Cookie"), sessionCookie(token));
    } else {
      EXPECT_EQ(res.body, c.answer);
      EXPECT_EQ(res.header("Set-Cookie"), "");
    }
  }
}

// Hash checks are expensive (CPU and 32 MiB each): a burst of logins checks two at a time.
// Those that cannot get a turn within the wait are told to retry instead of piling up.
TEST_F(AdminTest, BurstOfLoginsAgainstAHash) {
  auto hash = config::hashAdminPass("s3cret");
  ASSERT_TRUE(hash);
  cfg_.admin_pass = *hash;
  // The fifth constructor argument is how long a login waits for a free hash-check slot: 60
  // seconds for patient, none for noWait.
  Admin patient(cfg_, cfgPath_, passMu_, sessions_, 60s);
  Admin noWait(cfg_, cfgPath_, passMu_, sessions_, 0ms);
  for (Admin* a : {&patient, &noWait}) {
    constexpr int kLogins = 8;
    std::vector<http::Response> res(kLogins);
    // The latch holds all eight threads until every one has arrived, so their hash checks overlap
    // and compete for the two slots.
    std::latch start(kLogins);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLogins; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        a->handleLogin(request("POST", "/api/login", R"({"pass":"s3cret"})"), res[i]);
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0, busy = 0;
    for (const auto& r : res) {
      if (r.status == 200) {
        ++ok;
        EXPECT_TRUE(sessions_.valid(tokenOf(r)));
      } else {
        ++busy;
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "{\"msg\":\"登录请求过多,请稍后再试\",\"ok\":false}\n");
      }
    }
    if (a == &patient) {
      EXPECT_EQ(ok, kLogins);  // the others waited their turn
    } else {
      // With no waiting, at least the two logins that take the slots succeed, and at least one
      // finds none free and gets 503.
      EXPECT_GE(ok, 2);
      EXPECT_GE(busy, 1);
    }
  }
}

TEST_F(AdminTest, ReadOnlyConsoleHasNoLogin) {
  // A stored password of only blanks counts as no password, since trimming leaves it empty.
  for (const char* stored : {"", " \t "}) {
    cfg_.admin_pass = stored;
    auto res = login(R"({"pass":""})");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"msg\":\"网关未设置管理密码,当前为只读模式,无需登录\",\"ok\":false}\n");
    EXPECT_EQ(res.header("Set-Cookie"), "");
  }
}

TEST_F(AdminTest, SessionQuery) {
  http::Response res;
  admin_.handleSession(request("GET", "/api/session"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"gateway_id\":\"gw-7\",\"logged_in\":false,\"need_pass\":true,\"ok\":true}\n");

  std::string token = loginToken("s3cret");
  res = {};
  admin_.handleSession(withCookie(request("GET", "/api/session"), token), res);
  EXPECT_EQ(res.body, "{\"gateway_id\":\"gw-7\",\"logged_in\":true,\"need_pass\":true,\"ok\":true}\n");

  // With no password, need_pass turns false while gateway_id stays.
  cfg_.admin_pass = "";
  res = {};
  admin_.handleSession(request("GET", "/api/session"), res);
  EXPECT_EQ(res.body, "{\"gateway_id\":\"gw-7\",\"logged_in\":false,\"need_pass\":false,\"ok\":true}\n");
}

// The guards in the four states an operator can be in. The refusals are written exactly.
TEST_F(AdminTest, GuardsInEveryState) {
  enum State { kNoPassword, kNoSession, kValidSession, kExpiredSession };
  struct Case {
    State state;
    bool writeOK;
    std::string writeAnswer;
    bool readOK;
    std::string readAnswer;
  };
  const Case cases[] = {
      {kNoPassword, false, kReadOnly, true, ""},
      {kNoSession, false, kNotLoggedIn, false, kNotLoggedIn},
      {kValidSession, true, "", true, ""},
      {kExpiredSession, false, kNotLoggedIn, false, kNotLoggedIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Sessions are cleared and the password reset each round, so a token from an earlier state
    // cannot leak into the next.
    sessions_.clear();
    cfg_.admin_pass = "s3cret";
    std::string token;
    if (c.state == kValidSession || c.state == kExpiredSession) token = loginToken("s3cret");
    // Twelve hours on the fake clock outlast the session, so the token from the login just before
    // is no longer valid.
    if (c.state == kExpiredSession) clock_.advance(12h);
    // The password is cleared after any login, so the no-password state is checked without a
    // cookie.
    if (c.state == kNoPassword) cfg_.admin_pass = "";
    // GET and POST must give the same results: the guards decide by password and session, not by
    // method.
    for (const std::string method : {"GET", "POST"}) {
      auto req = request(method, "/api/org", "{}");
      if (!token.empty()) req = withCookie(req, token);
      http::Response w, r;
      EXPECT_EQ(admin_.requireWrite(req, w), c.writeOK);
      // A passing guard leaves the response untouched, status 200 and empty body; a refusal sets
      // 403 and the exact message.
      EXPECT_EQ(w.status, c.writeOK ? 200 : 403);
      EXPECT_EQ(w.body, c.writeAnswer);
      EXPECT_EQ(admin_.requireRead(req, r), c.readOK);
      EXPECT_EQ(r.status, c.readOK ? 200 : 403);
      EXPECT_EQ(r.body, c.readAnswer);
    }
  }
}

TEST_F(AdminTest, OnlyTheFirstSessionCookieCounts) {
  std::string token = loginToken("s3cret");
  auto req = request("POST", "/api/org");
  // Two session cookies in one header: only the first one counts, so a stale first value refuses
  // even a valid second.
  req.headers.emplace_back("Cookie", "neringw_sess=stale; neringw_sess=" + token);
  http::Response res;
  EXPECT_FALSE(admin_.requireWrite(req, res));
  EXPECT_EQ(res.body, kNotLoggedIn);

  req = request("POST", "/api/org");
  req.headers.emplace_back("Cookie", "neringw_sess=" + token + "; neringw_sess=stale");
  res = {};
  EXPECT_TRUE(admin_.requireWrite(req, res));
}

TEST_F(AdminTest, WritesFromAnotherSiteAreRefused) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;    // nullptr: no Host header
    bool ok;
  };
  // The write guard compares Origin host and port with Host, case-insensitively. Port 80 stands in
  // when http gives none, and the scheme is not compared. It refuses "null", an empty Origin, a
  // path or user part, an Origin with no Host, and a port that differs or is left out against
  // 9090. A missing Origin passes.
  const Case cases[] = {
      {nullptr, "gw.local:9090", true},
      {nullptr, nullptr, true},
      {"http://gw.local:9090", "gw.local:9090", true},
      {"HTTP://GW.local:9090", "gw.LOCAL:9090", true},
      {"http://192.168.1.5", "192.168.1.5:80", true},
      {"http://192.168.1.5:80", "192.168.1.5", true},
      {"http://[fe80::1]:9090", "[FE80::1]:9090", true},
      {"http://evil.example:9090", "gw.local:9090", false},
      {"http://gw.local:9091", "gw.local:9090", false},
      {"http://gw.local", "gw.local:9090", false},
      {"https://gw.local:9090", "gw.local:9090", true},  // same host and port
      {"null", "gw.local:9090", false},
      {"", "gw.local:9090", false},
      {"http://gw.local:9090/path", "gw.local:9090", false},
      {"http://user@gw.local:9090", "gw.local:9090", false},
      {"http://gw.local:9090", nullptr, false},
  };
  std::string token = loginToken("s3cret");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin ? c.origin : "(no origin)") + " / " + (c.host ? c.host : "(no host)"));
    // Built by hand, not with request(), so a case can leave out the Host header.
    http::Request req;
    req.method = "POST";
    req.path = "/api/org";
    if (c.host) req.headers.emplace_back("Host", c.host);
    if (c.origin) req.headers.emplace_back("Origin", c.origin);
    req = withCookie(req, token);
    http::Response res;
    EXPECT_EQ(admin_.requireWrite(req, res), c.ok);
    EXPECT_EQ(res.body, c.ok ? "" : kCrossSite);
    EXPECT_EQ(res.status, c.ok ? 200 : 403);
    // Reads are not affected: the page reads through the open API anyway.
    http::Response r;
    EXPECT_TRUE(admin_.requireRead(req, r));
  }
}

TEST_F(AdminTest, LogoutEndsTheSession) {
  std::string token = loginToken("s3cret");
  std::string other = loginToken("s3cret");
  http::Response res;
  admin_.handleLogout(withCookie(request("GET", "/api/logout"), token), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kOK);
  // Max-Age=0 with an empty value tells the browser to drop the cookie. Only the presented token
  // is ended; the second session stays valid.
  EXPECT_EQ(res.header("Set-Cookie"), "neringw_sess=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_FALSE(sessions_.valid(token));
  EXPECT_TRUE(sessions_.valid(other));

  // Without a cookie the answer is the same.
  res = {};
  admin_.handleLogout(request("POST", "/api/logout"), res);
  EXPECT_EQ(res.body, kOK);
  // Logging out without a cookie still clears it, and clearedSessionCookie gives the same header
  // text as the literal above.
  EXPECT_EQ(res.header("Set-Cookie"), clearedSessionCookie());
}

TEST_F(AdminTest, PasswordChangeLogsEveryoneOut) {
  std::string a = loginToken("s3cret"), b = loginToken("s3cret");
  // The surrounding blanks are trimmed before hashing: the later login with "n3w-pass" succeeds.
  auto st = admin_.setAdminPass("  n3w-pass ");
  ASSERT_TRUE(st) << st.error().message;

  for (const auto& t : {a, b}) {
    http::Response res;
    EXPECT_FALSE(admin_.requireWrite(withCookie(request("POST", "/api/org"), t), res));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, kNotLoggedIn);
  }
  // The file holds a hash of the trimmed password, other members survive; memory holds no
  // clear text either.
  std::string file = fileText();
  EXPECT_EQ(file.find("n3w-pass"), std::string::npos) << file;
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
  EXPECT_NE(file.find("\"admin_pass\": \"$scrypt$"), std::string::npos) << file;
  EXPECT_NE(file.find("\"extra\""), std::string::npos) << file;
  // The Admin's in-memory password is replaced by the hash too, not the entered text.
  EXPECT_TRUE(config::isAdminPassHash(admin_.adminPass()));

  EXPECT_EQ(login(R"({"pass":"s3cret"})").status, 401);
  EXPECT_EQ(tokenOf(login(R"({"pass":"n3w-pass"})")).size(), 48u);
}

TEST_F(AdminTest, FailedPasswordChangeKeepsEverything) {
  std::string token = loginToken("s3cret");

  // A blank-only new password is rejected before the file is read.
  auto st = admin_.setAdminPass(" \t ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "新密码不能为空");

  // With the config file gone, the change fails at reading it. The checks below show that the
  // password in memory and the existing sessions are left as they were.
  stdfs::remove(cfgPath_);
  st = admin_.setAdminPass("n3w-pass");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("读配置"), std::string::npos) << st.error().message;

  EXPECT_EQ(admin_.adminPass(), "s3cret");
  EXPECT_TRUE(sessions_.valid(token));
  EXPECT_EQ(login(R"({"pass":"n3w-pass"})").status, 401);
}

}  // namespace
}  // namespace nerin::console
