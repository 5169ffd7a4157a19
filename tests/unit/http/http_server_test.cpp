// The HTTP server against real sockets on 127.0.0.1:0 with short time-outs.
#include "http/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_conventions.h"
#include "http/router.h"
#include "http_test_util.h"

namespace nerin::http::testing {
namespace {

using Clock = std::chrono::steady_clock;

Ms since(Clock::time_point t0) {
  return std::chrono::duration_cast<Ms>(Clock::now() - t0);
}

// Routes shared by most tests.
std::shared_ptr<Router> basicRouter(std::atomic<std::int64_t>* uploadLimit = nullptr) {
  auto r = std::make_shared<Router>();
  r->exact("/hello", [](const Request& req, Response& res) {
    writeJSON(res, 200, nlohmann::json{{"ok", true}, {"path", req.path}, {"q", req.query("x")},
                                       {"text", "<a&b>"}});
  });
  r->exact("/ip", [](const Request& req, Response& res) {
    writeJSON(res, 200, nlohmann::json{{"ip", clientIP(req)}, {"remote", req.remoteAddr}});
  });
  r->exact("/json", [](const Request& req, Response& res) {
    nlohmann::json body;
    if (!readJSON(req, res, body)) return;
    writeJSON(res, 200, nlohmann::json{{"ok", true}, {"got", body}});
  });
  r->prefix("/certrelay/", [](const Request& req, Response& res) {
    writeJSON(res, 200, nlohmann::json{{"relay", req.path}});
  });
  BodyLimit limit = uploadLimit ? BodyLimit([uploadLimit](std::string_view) { return uploadLimit->load(); })
                                : fixedBodyLimit(1000);
  r->exact("/upload", [](const Request& req, Response& res) {
    if (req.bodyTooLarge) {
      writeText(res, 413, "体过大");
      return;
    }
    writeJSON(res, 200, nlohmann::json{{"n", req.body.size()}});
  }, limit);
  r->exact("/file", [](const Request& req, Response& res) {
    if (req.method == "HEAD") {
      res.setHeader("Content-Length", "12345");
      return;
    }
    res.body = "file";
  });
  r->exact("/sized", [](const Request& req, Response& res) {
    // Announces 6 bytes; "over" writes 9 (the excess is refused), "short" writes 3.
    res.setHeader("Content-Length", "6");
    std::string mode = req.query("mode");
    bool ok = res.write("abc");
    if (mode == "short") return;
    ok = ok && res.write(mode == "over" ? "defghi" : "def");
    res.setHeader("X-Unused", ok ? "ok" : "refused");  // headers are gone by now
    if (mode == "over" && ok) res.write("MARK");
  });
  r->exact("/stream", [](const Request&, Response& res) {
    res.setHeader("Content-Type", "text/plain");
    for (int i = 0; i < 3; ++i) {
      if (!res.write("part" + std::to_string(i) + ";")) return;
    }
  });
  return r;
}

TEST(HttpServer, RoutesAnswersAndConventionsOverTheWire) {
  RunningServer srv(testOptions(), basicRouter());
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {get("/hello?x=%E4%B8%AD"), 200, "{\"ok\":true,\"path\":\"/hello\",\"q\":\"中\",\"text\":\"<a&b>\"}\n"},
      {get("/hel%6Co"), 200, "{\"ok\":true,\"path\":\"/hello\",\"q\":\"\",\"text\":\"<a&b>\"}\n"},
      {get("/certrelay/v1/csr"), 200, "{\"relay\":\"/certrelay/v1/csr\"}\n"},
      {get("/favicon.ico"), 404, "404 page not found\n"},
      {get("/json"), 405, "{\"msg\":\"只支持 POST\",\"ok\":false}\n"},
      {post("/json", "{not json"), 400, "{\"msg\":\"请求体不是合法 JSON\",\"ok\":false}\n"},
      {post("/json", "{\"b\":1,\"a\":[\"<&>\"]}"), 200, "{\"got\":{\"a\":[\"<&>\"],\"b\":1},\"ok\":true}\n"},
      {get("/ip", "X-Forwarded-For: 8.8.8.8\r\nX-Real-IP: 9.9.9.9\r\n"), 200, ""},
  };
  // All on one keep-alive connection.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.request.substr(0, cs.request.find('\r')));
    ASSERT_TRUE(c.send(cs.request));
    auto rep = c.readReply();
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->status, cs.status);
    if (cs.status == 404) {
      EXPECT_EQ(rep->header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(rep->header("content-type"), "application/json; charset=utf-8");
    }
    if (cs.request.find("/ip") != std::string::npos) {
      auto j = nlohmann::json::parse(rep->body);
      EXPECT_EQ(j["ip"], "127.0.0.1");
      EXPECT_TRUE(text::startsWith(j["remote"].get<std::string>(), "127.0.0.1:"));
    } else {
      EXPECT_EQ(rep->body, cs.body);
    }
    EXPECT_NE(rep->header("date"), "");
    EXPECT_EQ(rep->header("connection"), "");
  }
  EXPECT_EQ(srv.server().openConnections(), 1u);
}

TEST(HttpServer, StreamedBodyIsChunkedAndConnectionStaysUsable) {
  RunningServer srv(testOptions(), basicRouter());
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(get("/stream")));
  auto rep = c.readReply();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->header("transfer-encoding"), "chunked");
  EXPECT_EQ(rep->body, "part0;part1;part2;");
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.readReply(5s, /*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_NE(head->header("content-length"), "0");
  ASSERT_TRUE(c.send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto headFile = c.readReply(5s, /*headRequest=*/true);
  ASSERT_TRUE(headFile);
  EXPECT_EQ(headFile->header("content-length"), "12345");
  ASSERT_TRUE(c.send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto headStream = c.readReply(5s, /*headRequest=*/true);
  ASSERT_TRUE(headStream);
  EXPECT_EQ(headStream->header("transfer-encoding"), "");
  ASSERT_TRUE(c.send(get("/sized")));
  auto sized = c.readReply();
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->header("content-length"), "6");
  EXPECT_EQ(sized->body, "abcdef");
  ASSERT_TRUE(c.send(get("/hello")));  // no stray body bytes in front of this answer
  auto again = c.readReply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(HttpServer, StreamedBodyThatBreaksItsLengthEndsTheConnection) {
  RunningServer srv(testOptions(), basicRouter());
  for (const char* mode : {"over", "short"}) {
    SCOPED_TRACE(mode);
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(get(std::string("/sized?mode=") + mode)));
    auto t0 = Clock::now();
    auto rep = c.readReply(2s);
    if (std::string(mode) == "over") {
      ASSERT_TRUE(rep);
      EXPECT_EQ(rep->body, "abcdef");
    } else {
      EXPECT_FALSE(rep);  // 3 of 6 bytes, then the end of the connection
    }
    // Closed at once (well before the idle time-out), with nothing further on the connection.
    EXPECT_EQ(c.waitClosed(2s), CloseKind::Eof);
    EXPECT_LT(since(t0), 1000ms);
  }
}

TEST(HttpServer, BodyLimitAtAndOverTheLimit) {
  std::atomic<std::int64_t> limit{1000};
  RunningServer srv(testOptions(), basicRouter(&limit));

  {  // exactly at the limit: read and kept alive
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(post("/upload", std::string(1000, 'x'))));
    auto rep = c.readReply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 200);
    EXPECT_EQ(rep->body, "{\"n\":1000}\n");
    EXPECT_EQ(rep->header("connection"), "");
  }
  {  // one byte over, declared: the answer arrives and the connection ends without a reset
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(post("/upload", std::string(1001, 'x'))));
    auto rep = c.readReply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 413);
    EXPECT_EQ(rep->body, "体过大\n");
    EXPECT_EQ(rep->header("connection"), "close");
    EXPECT_EQ(c.waitClosed(3s), CloseKind::Eof);
  }
  {  // far over: the client is still sending 4 MiB when the answer comes
    // Built before connecting: the header time-out runs from the accept.
    std::string big = post("/upload", std::string(4 << 20, 'x'));
    RawClient c(srv.port());
    std::thread sender([&] { c.send(big, 5s); });
    auto rep = c.readReply(5s);
    sender.join();
    ASSERT_TRUE(rep) << c.why();
    EXPECT_EQ(rep->status, 413);
  }
  {  // over, the whole body already sent when the answer comes: the server drains it instead of
     // closing on unread data, which would reset the connection (and could destroy the answer
     // before a slower client has read it)
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(post("/upload", std::string(200000, 'x'))));
    auto rep = c.readReply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 413);
    EXPECT_EQ(c.waitClosed(3s), CloseKind::Eof);
  }
  {  // chunked, discovered while reading
    RawClient c(srv.port());
    std::string req = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) req += "190\r\n" + std::string(400, 'y') + "\r\n";
    req += "0\r\n\r\n";
    ASSERT_TRUE(c.send(req));
    auto rep = c.readReply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 413);
    EXPECT_EQ(c.waitClosed(3s), CloseKind::Eof);
  }
  {  // the limit is read per request: raise it while running
    limit = 5000;
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(post("/upload", std::string(4000, 'x'))));
    auto rep = c.readReply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 200);
  }
  {  // JSON route over 1 MiB: 400 from readJSON
    std::string body = "[" + std::string(2 << 20, ' ') + "]";
    RawClient c(srv.port());
    std::thread sender([&] { c.send(post("/json", body), 5s); });
    auto rep = c.readReply();
    sender.join();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 400);
    EXPECT_EQ(rep->body, "{\"msg\":\"请求体不是合法 JSON\",\"ok\":false}\n");
  }
}

struct CurlResult {
  long status = 0;
  std::string body;
  curl_off_t uploaded = -1;
  Ms took{0};
};

size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

CurlResult curlPost(int port, const std::string& path, const std::string& body) {
  CurlResult r;
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* hdrs = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Without a "100 Continue" curl would wait this long before sending the body anyway.
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 3000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(h);
  r.took = since(t0);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &r.uploaded);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return r;
}

TEST(HttpServer, ExpectContinueWithCurl) {
  RunningServer srv(testOptions(), basicRouter());
  auto within = curlPost(srv.port(), "/upload", std::string(900, 'a'));
  EXPECT_EQ(within.status, 200);
  EXPECT_EQ(within.body, "{\"n\":900}\n");
  EXPECT_LT(within.took, 2000ms);  // the server said "100 Continue" instead of letting curl wait

  auto over = curlPost(srv.port(), "/upload", std::string(200000, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "体过大\n");
  EXPECT_LT(over.uploaded, 200000);  // the final answer came before the body was sent
}

TEST(HttpServer, SlowAndIdleClientsAreCutWithoutBlockingOthers) {
  ServerOptions o = testOptions();
  RunningServer srv(o, basicRouter());

  // Slowloris: header bytes trickle in, never finishing the headers.
  RawClient slow(srv.port());
  ASSERT_TRUE(slow.send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
  auto t0 = Clock::now();
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    for (int i = 0; i < 40 && !cut; ++i) {
      if (!slow.send("X-A: b\r\n", 1s)) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile another client is served promptly.
  RawClient other(srv.port());
  ASSERT_TRUE(other.send(get("/hello")));
  auto rep = other.readReply(2s);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 200);
  EXPECT_LT(since(t0), 500ms);

  CloseKind k = slow.waitClosed(4s);
  cut = true;
  trickle.join();
  EXPECT_NE(k, CloseKind::Timeout);
  EXPECT_LT(since(t0), o.readHeaderTimeout + 700ms);

  // A silent new connection is cut by the header time-out; an idle keep-alive one by the idle
  // time-out (which is longer).
  RawClient silent(srv.port());
  RawClient idle(srv.port());
  ASSERT_TRUE(idle.send(get("/hello")));
  ASSERT_TRUE(idle.readReply());
  auto t1 = Clock::now();
  EXPECT_EQ(silent.waitClosed(3s), CloseKind::Eof);
  EXPECT_LT(since(t1), o.readHeaderTimeout + 500ms);
  EXPECT_EQ(idle.waitClosed(3s), CloseKind::Eof);
  EXPECT_GE(since(t1), o.idleTimeout - 100ms);

  // A body that stops halfway is cut by the whole-request time-out.
  RawClient halfBody(srv.port());
  ASSERT_TRUE(halfBody.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto t2 = Clock::now();
  EXPECT_NE(halfBody.waitClosed(4s), CloseKind::Timeout);
  EXPECT_LT(since(t2), o.readTimeout + 500ms);
}

// A request is parsed from what has arrived when it is all there, and read on when it is not:
// both ways must give the same request, whatever the cut. /json echoes the body it parsed, so
// a byte lost or read twice shows.
TEST(HttpServer, RequestsArrivingInPiecesOrTogetherReadAlike) {
  RunningServer srv(testOptions(), basicRouter());
  RawClient c(srv.port());
  auto expectEcho = [&](const std::string& value) {
    auto rep = c.readReply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 200);
    EXPECT_EQ(rep->body, fmt::format("{{\"got\":{{\"s\":\"{}\"}},\"ok\":true}}\n", value));
  };
  auto json = [](const std::string& value) { return post("/json", "{\"s\":\"" + value + "\"}"); };
  const std::string long300(300, 'x');
  const std::string req = json(long300);
  const std::size_t headEnd = req.find("\r\n\r\n") + 4;
  for (std::size_t cut : {std::size_t{5}, std::size_t{30}, headEnd - 2, headEnd, req.size() - 1}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(c.send(req.substr(0, cut)));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(c.send(req.substr(cut)));
    expectEcho(long300);
  }
  {
    SCOPED_TRACE("chunked, cut inside a chunk");
    const std::string chunked =
        "POST /json HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "8\r\n{\"s\":\"he\r\n7\r\nllo wo\"\r\n1\r\n}\r\n0\r\n\r\n";
    const std::size_t cut = chunked.find("lo wo");
    ASSERT_TRUE(c.send(chunked.substr(0, cut)));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(c.send(chunked.substr(cut)));
    expectEcho("hello wo");
  }
  {
    SCOPED_TRACE("two requests in one write, a third cut short and completed");
    const std::string third = json("zzz");
    ASSERT_TRUE(c.send(req + json("ab") + third.substr(0, 20)));
    expectEcho(long300);
    expectEcho("ab");
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(c.send(third.substr(20)));
    expectEcho("zzz");
  }
  EXPECT_EQ(srv.server().openConnections(), 1u);
}

TEST(HttpServer, BadAndOversizedRequestsAreRefused) {
  // Two servers: the tests' small header limit, and the production limit of 1 MiB, under
  // which single fields of 64 KiB and more must still be answered (Beast's fields cannot hold
  // them and throw).
  RunningServer small(testOptions(), basicRouter());
  ServerOptions wideOpts = testOptions();
  wideOpts.maxHeaderBytes = 1 << 20;
  RunningServer wide(wideOpts, basicRouter());
  const std::string chunkedUpload =
      "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  struct Case {
    const char* name;
    RunningServer& srv;
    std::string request;
    int status;
  } cases[] = {
      {"oversized header", small, "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
      {"garbage", small, "HELLO\r\n\r\n", 400},
      {"bad version", small, "GET /hello HTTP/9.x\r\n\r\n", 400},
      {"bad content length", small, "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: -3\r\n\r\n", 400},
      {"bad chunk", small, "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"field just under 64 KiB", wide, get("/hello", "X-Big: " + std::string(65516, 'a') + "\r\n"), 200},
      {"field of 64 KiB", wide, get("/hello", "X-Big: " + std::string(65536, 'a') + "\r\n"), 431},
      {"cookie of 600 KiB", wide, get("/hello", "Cookie: " + std::string(600 << 10, 'c') + "\r\n"), 431},
      {"field name of 64 KiB", wide, get("/hello", std::string(65536, 'N') + ": v\r\n"), 431},
      {"header block over 1 MiB", wide,
       get("/hello", [] {
         std::string h;
         for (int i = 0; i < 20; ++i) h += "X-F" + std::to_string(i) + ": " + std::string(60000, 'f') + "\r\n";
         return h;
       }()),
       431},
      {"trailer field of 64 KiB", wide, chunkedUpload + "X-T: " + std::string(65536, 't') + "\r\n\r\n", 431},
      {"unknown coding with a length", small,
       post("/upload", "abcde", "Transfer-Encoding: foo\r\n"), 400},
      {"unknown coding alone", small,
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: foo\r\n\r\n", 400},
      {"coding before chunked", small,
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
      {"coding in a second field", small,
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice", small,
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked after a length", small,
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"length after chunked", small,
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"coding on HTTP/1.0", small,
       "POST /upload HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
  };
  // A client that keeps its connection through all of it.
  RawClient steady(wide.port());
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    RawClient c(cs.srv.port());
    ASSERT_TRUE(c.send(cs.request));
    auto rep = c.readReply(3s);
    ASSERT_TRUE(rep) << c.why();
    EXPECT_EQ(rep->status, cs.status);
    if (cs.status != 200) EXPECT_EQ(c.waitClosed(3s), CloseKind::Eof);
    ASSERT_TRUE(steady.send(get("/hello")));
    auto ok = steady.readReply(3s);
    ASSERT_TRUE(ok) << steady.why();
    EXPECT_EQ(ok->status, 200);
  }
  // A chunked body as it should be still goes through.
  RawClient c(small.port());
  ASSERT_TRUE(c.send(chunkedUpload + "\r\n"));
  auto rep = c.readReply();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 200);
  EXPECT_EQ(rep->body, "{\"n\":3}\n");
}

TEST(HttpServer, ServesThreeHundredBlockingHandlersAtOnce) {
  constexpr int kN = 300;
  // Shared with the handlers, which may outlive the test body if it fails early.
  struct Gate {
    std::mutex mu;  // guards inFlight, threadsWhenAllIn
    std::condition_variable cv;
    int inFlight = 0;
    std::size_t threadsWhenAllIn = 0;
    std::atomic<HttpServer*> server{nullptr};
  };
  auto gate = std::make_shared<Gate>();
  auto r = std::make_shared<Router>();
  r->exact("/block", [gate](const Request&, Response& res) {
    std::unique_lock lk(gate->mu);
    if (++gate->inFlight == kN) gate->threadsWhenAllIn = gate->server.load()->workerThreads();
    gate->cv.notify_all();
    // Every handler waits until all of them run at the same time.
    bool all = gate->cv.wait_for(lk, 20s, [&] { return gate->inFlight >= kN; });
    writeJSON(res, all ? 200 : 503, nlohmann::json{{"ok", all}});
  });
  ServerOptions o = testOptions();
  o.workerIdle = 300ms;
  RunningServer srv(o, r);
  gate->server = &srv.server();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kN; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(get("/block")));
  }
  int ok = 0;
  for (auto& c : clients) {
    auto rep = c->readReply(25s);
    if (rep && rep->status == 200) ++ok;
  }
  EXPECT_EQ(ok, kN);
  {
    std::lock_guard lk(gate->mu);
    EXPECT_GE(gate->threadsWhenAllIn, static_cast<size_t>(kN));  // one worker per handler
  }
  // The pool shrinks again once its threads sit idle.
  for (int i = 0; i < 100 && srv.server().workerThreads() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.server().workerThreads(), 0u);
}

TEST(HttpServer, GracefulStopFinishesShortRequestsAndCutsSlowOnes) {
  struct Flags {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
  };
  auto flags = std::make_shared<Flags>();  // the slow handler outlives the server's stop
  auto& release = flags->release;
  auto& started = flags->started;
  auto r = std::make_shared<Router>();
  r->exact("/short", [flags](const Request&, Response& res) {
    ++flags->started;
    std::this_thread::sleep_for(300ms);
    writeJSON(res, 200, nlohmann::json{{"ok", true}});
  });
  r->exact("/slow", [flags](const Request&, Response& res) {
    ++flags->started;
    for (int i = 0; i < 300 && !flags->release; ++i) std::this_thread::sleep_for(20ms);
    writeJSON(res, 200, nlohmann::json{{"ok", true}});
  });
  r->exact("/hello", [](const Request&, Response& res) { writeJSON(res, 200, nlohmann::json::object()); });
  RunningServer srv(testOptions(), r);

  RawClient idle(srv.port());
  ASSERT_TRUE(idle.send(get("/hello")));
  ASSERT_TRUE(idle.readReply());
  RawClient shortReq(srv.port());
  RawClient slowReq(srv.port());
  ASSERT_TRUE(shortReq.send(get("/short")));
  ASSERT_TRUE(slowReq.send(get("/slow")));
  for (int i = 0; i < 200 && started < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, 2);

  std::thread stopper([&] {
    Ms took = srv.stopAndJoin(1s);
    EXPECT_GE(took, 900ms);   // waited for the slow request
    EXPECT_LT(took, 1800ms);  // but not beyond the grace
  });
  // The idle keep-alive connection is closed at once; the short request gets its answer, told
  // that the connection ends; the slow one is cut at the end of the grace.
  auto t0 = Clock::now();
  EXPECT_EQ(idle.waitClosed(2s), CloseKind::Eof);
  EXPECT_LT(since(t0), 300ms);
  auto rep = shortReq.readReply(2s);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 200);
  EXPECT_EQ(rep->header("connection"), "close");
  EXPECT_NE(slowReq.waitClosed(3s), CloseKind::Timeout);
  stopper.join();
  release = true;

  // Nothing listens any more.
  RawClient late(srv.port());
  EXPECT_FALSE(late.connected() && late.send(get("/hello")) && late.readReply(1s));
}

TEST(HttpServer, StopEndsALongDownloadWithinTheGrace) {
  struct Flags {
    std::atomic<bool> stopWriting{false};
    std::atomic<bool> handlerSawFailure{false};
  };
  auto flags = std::make_shared<Flags>();
  auto& stopWriting = flags->stopWriting;
  auto& handlerSawFailure = flags->handlerSawFailure;
  auto r = std::make_shared<Router>();
  r->exact("/download", [flags](const Request&, Response& res) {
    std::string piece(64 * 1024, 'd');
    for (int i = 0; i < 100000 && !flags->stopWriting; ++i) {
      if (!res.write(piece)) {
        flags->handlerSawFailure = true;
        return;
      }
    }
  });
  RunningServer srv(testOptions(), r);
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(get("/download")));
  // The client does not read: the server's writes back up, as with a slow link.
  std::this_thread::sleep_for(300ms);
  Ms took = srv.stopAndJoin(500ms);
  EXPECT_LT(took, 1500ms);
  for (int i = 0; i < 100 && !handlerSawFailure; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(handlerSawFailure);
  stopWriting = true;
}

TEST(HttpServerListen, AddressesAndErrors) {
  auto handler = [](const Request& req, Response& res) { res.body = clientIP(req); };
  auto limit = [](std::string_view, std::string_view) -> std::int64_t { return 0; };

  {  // every interface: IPv4 and, where available, IPv6
    ServerOptions o = testOptions();
    o.listen = ":0";
    HttpServer s(o, handler, limit);
    ASSERT_TRUE(s.listen());
    ASSERT_GT(s.port(), 0);
    std::thread t([&] { (void)s.run(); });
    RawClient v4(s.port());
    ASSERT_TRUE(v4.send(get("/")));
    auto rep = v4.readReply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->body, "127.0.0.1");  // not "::ffff:127.0.0.1"
    RawClient v6(s.port(), /*v6=*/true);
    if (v6.connected()) {
      ASSERT_TRUE(v6.send(get("/")));
      auto r6 = v6.readReply();
      ASSERT_TRUE(r6);
      EXPECT_EQ(r6->body, "::1");
    }
    s.stop(100ms);
    t.join();
  }
  {  // a taken port is an error naming the address
    HttpServer first(testOptions(), handler, limit);
    ASSERT_TRUE(first.listen());
    ServerOptions o = testOptions();
    o.listen = "127.0.0.1:" + std::to_string(first.port());
    HttpServer second(o, handler, limit);
    auto st = second.listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "listen tcp " + o.listen + ": bind: Address already in use");
    auto st2 = second.run();  // run() listens itself and reports the same failure
    EXPECT_FALSE(st2);
  }
  for (const char* bad : {"9090", "127.0.0.1:http", "127.0.0.1:70000", "[::1:80"}) {
    ServerOptions o = testOptions();
    o.listen = bad;
    HttpServer s(o, handler, limit);
    auto st = s.listen();
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(text::startsWith(st.error().message, std::string("listen tcp ") + bad + ": ")) << st.error().message;
  }
  {  // stop before run: run returns at once
    HttpServer s(testOptions(), handler, limit);
    s.stop();
    auto t0 = Clock::now();
    EXPECT_TRUE(s.run());
    EXPECT_LT(since(t0), 500ms);
  }
}

}  // namespace
}  // namespace nerin::http::testing
