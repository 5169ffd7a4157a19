// Reply and request conventions and the route table, called directly (no sockets).
#include "http/http_conventions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/router.h"

namespace nerin::http {
namespace {

// Every request gets the same path and a peer address with a port, so each case varies only in
// method and body.
Request makeRequest(std::string method, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = r.path = "/api/x";
  r.body = std::move(body);
  r.remoteAddr = "10.1.2.3:50000";
  return r;
}

// The object's keys come out sorted, "<" and "&" are written as they are, and the body ends with a
// line feed.
TEST(WriteJSON, SortsKeysKeepsMarkupAndEndsWithLineFeed) {
  Response res;
  writeJSON(res, 201, nlohmann::json{{"z", 1}, {"a", "<b>&c"}, {"ok", true}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\"a\":\"<b>&c\",\"ok\":true,\"z\":1}\n");
}

// A Writer and a RawJSON keep their key order; only the trailing line feed is added.
TEST(WriteJSON, RecordAndRawTextKeepTheirOrder) {
  Response res;
  json::Writer w;
  w.beginObject().field("ok", true).field("msg", "x").endObject();
  writeJSON(res, 200, w);
  EXPECT_EQ(res.body, "{\"ok\":true,\"msg\":\"x\"}\n");

  Response raw;
  raw.setHeader("Content-Type", "text/html");
  writeJSON(raw, 200, RawJSON{"{\"b\":1,\"a\":2}"});
  EXPECT_EQ(raw.body, "{\"b\":1,\"a\":2}\n");
  EXPECT_EQ(raw.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(raw.headers.size(), 1u);  // replaced, not added
}

TEST(ReadJSON, Answers) {
  // The body is "{}" followed by spaces, which alone would be valid JSON, so the refusal can only
  // come from its length going over kMaxJSONBody.
  const std::string big(kMaxJSONBody + 1, ' ');
  struct Case {
    const char* name;
    Request req;
    bool accepted;
    int status;
    // The error bodies list "msg" before "ok" because the keys are sorted.
    const char* body;
  } cases[] = {
      {"get", makeRequest("GET", "{}"), false, 405, "{\"msg\":\"只支持 POST\",\"ok\":false}\n"},
      {"put", makeRequest("PUT", "{}"), false, 405, "{\"msg\":\"只支持 POST\",\"ok\":false}\n"},
      {"bad", makeRequest("POST", "{\"a\":"), false, 400, "{\"msg\":\"请求体不是合法 JSON\",\"ok\":false}\n"},
      {"empty", makeRequest("POST", ""), false, 400, "{\"msg\":\"请求体不是合法 JSON\",\"ok\":false}\n"},
      {"trailing", makeRequest("POST", "{} {}"), false, 400, "{\"msg\":\"请求体不是合法 JSON\",\"ok\":false}\n"},
      {"over 1 MiB", makeRequest("POST", "{}" + big), false, 400, "{\"msg\":\"请求体不是合法 JSON\",\"ok\":false}\n"},
      {"ok", makeRequest("POST", " {\"a\": [1, 2]}\n"), true, 200, ""},
  };
  // A request that is accepted leaves the response untouched: status 200 and an empty body.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    nlohmann::json target;
    EXPECT_EQ(readJSON(c.req, res, target), c.accepted);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.accepted) {
      EXPECT_EQ(target["a"][1], 2);
    }
  }

  Request tooLarge = makeRequest("POST");
  tooLarge.bodyTooLarge = true;
  Response res;
  nlohmann::json target;
  EXPECT_FALSE(readJSON(tooLarge, res, target));
  EXPECT_EQ(res.status, 400);
}

struct Login {
  std::string user;
};
// at() fails on a missing key and get_to fails on a number where a string is wanted; readJSON
// turns either failure into the same 400 answer as bad JSON.
void from_json(const nlohmann::json& j, Login& l) { j.at("user").get_to(l.user); }

TEST(ReadJSON, TypedTargetOfWrongShapeAnswers400) {
  Login l;
  Response ok;
  EXPECT_TRUE(readJSON(makeRequest("POST", "{\"user\":\"admin\"}"), ok, l));
  EXPECT_EQ(l.user, "admin");
  Response bad;
  EXPECT_FALSE(readJSON(makeRequest("POST", "{\"user\":5}"), bad, l));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"msg\":\"请求体不是合法 JSON\",\"ok\":false}\n");
}

// The forwarding headers are ignored. Brackets and the port are stripped, a zone suffix is kept,
// and an address with no port, including a bare "::1", is returned whole.
TEST(ClientIP, HostOfThePeerAddressOnly) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"192.168.1.20:51000", "192.168.1.20"},
      {"[::1]:8080", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"10.0.0.1", "10.0.0.1"},  // no port: the whole address
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET");
    r.remoteAddr = c.remote;
    r.headers = {{"X-Forwarded-For", "1.2.3.4"}, {"X-Real-IP", "5.6.7.8"}};
    EXPECT_EQ(clientIP(r), c.want) << c.remote;
  }
}

TEST(NotFound, PlainText) {
  Response res;
  notFound(res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "404 page not found\n");
}

// Header names match without regard to case, and the first match wins. Query values are
// percent-decoded with "+" read as a space, a bad escape is kept as written, and the first of two
// "dev" keys wins.
TEST(RequestHelpers, HeadersAndQuery) {
  Request r;
  r.headers = {{"X-Token", "a"}, {"x-token", "b"}, {"Host", "h"}};
  r.rawQuery = "dev=a%2Fb&empty=&plus=x+y&dev=second&bad=%zz";
  EXPECT_EQ(r.header("x-TOKEN"), "a");  // first of several
  EXPECT_EQ(r.header("missing"), "");
  EXPECT_EQ(r.query("dev"), "a/b");
  EXPECT_EQ(r.query("plus"), "x y");
  EXPECT_EQ(r.query("bad"), "%zz");
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_EQ(r.query("none"), "");

  Response res;
  res.addHeader("Set-Cookie", "a=1");
  res.addHeader("set-cookie", "b=2");
  // setHeader replaces every header of that name, in any case, with a single one.
  res.setHeader("SET-COOKIE", "c=3");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].second, "c=3");
}

// Exact paths are matched with case and without trailing-slash tolerance, and an exact path beats
// any prefix. Among prefixes the longest wins, even when it was registered later. "/certrelay"
// does not match the prefix "/certrelay/".
TEST(Router, MatchesExactThenLongestPrefixThenFallback) {
  Router r;
  auto tag = [](std::string t) {
    return [t](const Request&, Response& res) { res.body = t; };
  };
  r.exact("/ingest", tag("ingest"));
  r.exact("/", tag("root"));
  r.prefix("/certrelay/", tag("relay"));
  r.prefix("/certrelay/special/", tag("special"));
  r.exact("/certrelay/exact", tag("relay-exact"));

  struct Case {
    const char* path;
    const char* want;  // nullptr: 404
  } cases[] = {
      {"/ingest", "ingest"},      {"/ingest/", nullptr},         {"/Ingest", nullptr},
      {"/", "root"},              {"/favicon.ico", nullptr},     {"/certrelay/", "relay"},
      {"/certrelay/a/b", "relay"}, {"/certrelay", nullptr},      {"/certrelay/special/x", "special"},
      {"/certrelay/exact", "relay-exact"},
  };
  for (const auto& c : cases) {
    Request req = makeRequest("GET");
    req.path = c.path;
    Response res;
    r.serve(req, res);
    if (c.want) {
      EXPECT_EQ(res.body, c.want) << c.path;
    } else {
      EXPECT_EQ(res.status, 404) << c.path;
      EXPECT_EQ(res.body, "404 page not found\n") << c.path;
    }
  }

  // Once a fallback is set, it answers paths that would otherwise get the 404.
  r.fallback(tag("fallback"));
  Request req = makeRequest("GET");
  req.path = "/favicon.ico";
  Response res;
  r.serve(req, res);
  EXPECT_EQ(res.body, "fallback");
}

// The limit function is called on each lookup, so a change to the atomic shows at once. A negative
// limit becomes 0, and a route with no limit, or an unknown path, gets kDefaultBodyLimit.
TEST(Router, BodyLimitIsReadPerRequest) {
  Router r;
  std::atomic<std::int64_t> ingestMax{100};
  r.exact("/ingest", [](const Request&, Response&) {},
          [&](std::string_view) { return ingestMax.load(); });
  r.exact("/neg", [](const Request&, Response&) {}, fixedBodyLimit(-5));
  r.exact("/json", [](const Request&, Response&) {});
  EXPECT_EQ(r.bodyLimit("POST", "/ingest"), 100);
  ingestMax = 5000;
  EXPECT_EQ(r.bodyLimit("POST", "/ingest"), 5000);
  EXPECT_EQ(r.bodyLimit("POST", "/neg"), 0);
  EXPECT_EQ(r.bodyLimit("POST", "/json"), kDefaultBodyLimit);
  EXPECT_EQ(r.bodyLimit("POST", "/unknown"), kDefaultBodyLimit);
}

}  // namespace
}  // namespace nerin::http
