// The libcurl client against a tiny loopback HTTP/1.1 server that counts the connections it
// accepts and records every request as it arrived on the wire.
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nerin::platform {
namespace {

using namespace std::chrono_literals;

struct SeenRequest {
  std::string head;  // request line and header lines, as received
  std::string body;
};

struct Reply {
  std::string statusLine = "200 OK";
  std::vector<std::string> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// Each accepted connection is served on its own thread. Requests are framed by the blank line
// after the headers plus Content-Length, recorded under mu_ and answered with the handler's Reply.
// The connection stays open for more requests until the peer closes or stop_ is set.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<Reply(const SeenRequest&)> handler)
      : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads it back for url().
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Every loop notices stop_ within one 50 ms poll, so the acceptor is joined first; only then are
  // the threads in conns_, which it alone appends to, joined.
  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_; }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Waits up to 50 ms for fd to become readable; false when it did not (or we are stopping).
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  // A failed accept is skipped rather than ending the loop, so only stop_ ends it.
  void acceptLoop() {
    while (!stop_) {
      if (!readable(fd_)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char tmp[8192];
    while (!stop_) {
      size_t headEnd = buf.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        if (!readable(c)) continue;
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      SeenRequest r;
      // head keeps the first CRLF of the terminator so every header line ends in CRLF; the body
      // starts 4 bytes after headEnd.
      r.head = buf.substr(0, headEnd + 2);
      size_t clen = 0;
      // The header name is matched case-sensitively, and 16 is the length of "Content-Length: ".
      // Without that header the body is empty.
      if (auto p = r.head.find("Content-Length: "); p != std::string::npos)
        clen = std::stoul(r.head.substr(p + 16));
      // For a 2-byte body and headEnd 100, reading goes on until buf holds 106 bytes; bytes 104
      // and 105 are the body.
      while (buf.size() < headEnd + 4 + clen && !stop_) {
        if (!readable(c)) continue;
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      // The peer closed, or stop_ was set, before the whole body arrived, so the partial request
      // is dropped unrecorded.
      if (buf.size() < headEnd + 4 + clen) break;
      r.body = buf.substr(headEnd + 4, clen);
      // Only the consumed request is erased, so bytes of a following request on a kept-alive
      // connection stay in buf.
      buf.erase(0, headEnd + 4 + clen);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      Reply rep = handler_(r);
      // The delay is slept in 10 ms steps so the destructor need not wait out a long delay such as
      // the 3 s one used further down.
      for (auto waited = 0ms; waited < rep.delay && !stop_; waited += 10ms)
        std::this_thread::sleep_for(10ms);
      std::string out = "HTTP/1.1 " + rep.statusLine + "\r\n";
      for (const auto& h : rep.headers) out += h + "\r\n";
      // Content-Length is always sent, so the client can tell where the answer ends and keep the
      // connection for the next request.
      out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n" + rep.body;
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE
      // in the test process.
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }

  std::function<Reply(const SeenRequest&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor thread only, joined after it
  std::mutex mu_;                   // guards seen_
  std::vector<SeenRequest> seen_;
};

// The client takes proxies from the environment; these tests talk to loopback only.
const bool kNoProxy = [] {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // The value itself is unused; initializing this namespace-scope constant runs the setenv calls
  // when the test program starts.
  return true;
}();

// Builds a request with the given body and a 5 s time limit; it reaches the server as a POST, as
// the head check in the header-order test shows.
HttpRequest post(const std::string& url, std::string body) {
  HttpRequest r;
  r.url = url;
  r.body = std::move(body);
  r.timeout = 5s;
  return r;
}

// A proxy from the environment carries ordinary requests; a direct request (a box on the LAN,
// whose URL carries its token) never goes through it.
TEST(CurlHttpClient, DirectRequestsBypassTheEnvironmentsProxy) {
  // Each server answers every request with its own name, so a response body tells which one
  // received it.
  LoopbackServer proxy([](const SeenRequest&) { return Reply{.body = "proxy"}; });
  LoopbackServer target([](const SeenRequest&) { return Reply{.body = "target"}; });
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  auto client = newCurlHttpClient();
  HttpRequest viaProxy = post(target.url("/cfg?token=t0k"), "");
  HttpRequest direct = viaProxy;
  direct.direct = true;
  auto a = client->send(viaProxy);
  auto b = client->send(direct);
  ::unsetenv("http_proxy");
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(a->body, "proxy");
  EXPECT_EQ(b->body, "target");
  // The proxy server answers instead of forwarding, so each server counts exactly one request.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST(CurlHttpClient, ReusesOneConnectionAcrossSends) {
  LoopbackServer srv([](const SeenRequest&) { return Reply{.body = "{\"ok\":1}"}; });
  auto client = newCurlHttpClient();
  for (int i = 0; i < 5; ++i) {
    auto r = client->send(post(srv.url("/a"), "x" + std::to_string(i)));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":1}");
    // Only the first send opens a connection; every later one reports reuse.
    EXPECT_EQ(r->reusedConnection, i > 0);
  }
  EXPECT_EQ(srv.accepted(), 1);
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].body, "x4");
}

TEST(CurlHttpClient, SendsHeadersInOrderWithoutExpectOrDefaultContentType) {
  LoopbackServer srv([](const SeenRequest&) { return Reply{}; });
  auto client = newCurlHttpClient();
  // A body large enough that curl would otherwise announce "Expect: 100-continue".
  auto req = post(srv.url("/p"), std::string(200000, 'a'));
  // The checks below expect these three header lines in exactly this order.
  req.headers = {{"Content-Type", "application/json"}, {"Hd-Vid", "1.0.0"}, {"X-Token", "t"}};
  ASSERT_TRUE(client->send(req).has_value());
  auto noType = post(srv.url("/p"), "b");
  ASSERT_TRUE(client->send(noType).has_value());

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string& h = seen[0].head;
  EXPECT_EQ(h.rfind("POST /p HTTP/1.1\r\n", 0), 0u) << h;
  EXPECT_EQ(h.find("Expect:"), std::string::npos) << h;
  auto ct = h.find("Content-Type: application/json\r\n");
  auto vid = h.find("Hd-Vid: 1.0.0\r\n");
  auto tok = h.find("X-Token: t\r\n");
  ASSERT_NE(ct, std::string::npos);
  ASSERT_NE(vid, std::string::npos);
  ASSERT_NE(tok, std::string::npos);
  EXPECT_LT(ct, vid);
  EXPECT_LT(vid, tok);
  EXPECT_EQ(seen[0].body.size(), 200000u);
  // A request that sets no Content-Type of its own carries none at all.
  EXPECT_EQ(seen[1].head.find("Content-Type"), std::string::npos) << seen[1].head;
}

TEST(CurlHttpClient, RedirectIsAnAnswerNotFollowed) {
  // Only the first path gets the redirect; following it would show up as a second recorded
  // request.
  LoopbackServer srv([](const SeenRequest& r) {
    if (r.head.rfind("POST /old", 0) == 0)
      return Reply{.statusLine = "302 Found", .headers = {"Location: /new"}};
    return Reply{.body = "landed"};
  });
  auto client = newCurlHttpClient();
  auto r = client->send(post(srv.url("/old"), "{}"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  // The relative Location "/new" comes back resolved against the request URL.
  EXPECT_EQ(r->location, srv.url("/new"));
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(CurlHttpClient, KeepsOnlyTheFirstBytesOfALongAnswer) {
  LoopbackServer srv([](const SeenRequest&) { return Reply{.body = std::string(100000, 'z')}; });
  auto client = newCurlHttpClient();
  auto r = client->send(post(srv.url("/"), "{}"));
  ASSERT_TRUE(r.has_value());
  // The body is cut at 65536 bytes, while bodyBytes counts all 100000 that arrived.
  EXPECT_EQ(r->body.size(), 65536u);
  EXPECT_EQ(r->bodyBytes, 100000u);
  // The rest was read, so the connection is still good for the next send.
  auto again = client->send(post(srv.url("/"), "{}"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->reusedConnection);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(CurlHttpClient, TimeOutBoundsASlowAnswerAndRefusalIsAnError) {
  // The 3 s delay is far beyond the 300 ms limit below; the stepped delay lets the server's
  // destructor return soon after.
  LoopbackServer srv([](const SeenRequest&) { return Reply{.delay = 3s}; });
  auto client = newCurlHttpClient();
  auto req = post(srv.url("/slow"), "{}");
  req.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = client->send(req);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("/slow"), std::string::npos) << r.error().message;
  EXPECT_LT(took, 2s);

  // A port nobody listens on: take one from a socket we close at once.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 and closing at once leaves a port that was just free and has no listener, so
  // connecting to it is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  auto refused = client->send(post("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", ""));
  ASSERT_FALSE(refused.has_value());
  // The error keeps the system's error number, not only text.
  EXPECT_EQ(refused.error().code, ECONNREFUSED) << refused.error().message;
}

}  // namespace
}  // namespace nerin::platform
