// A plain-socket HTTP client and a server fixture for the gateway's HTTP tests. Every wait is
// bounded; traffic goes to loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "http/http_server.h"
#include "http/router.h"

namespace nerin::http::testing {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Parsed response. header() returns an empty string both for a missing name and for an empty
// value, so tests cannot tell those two apart.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// How a wait for the peer's end of the connection ended.
enum class CloseKind { Eof, Reset, Timeout };

// Test client on a loopback socket. buf_ keeps any bytes read past one reply, so pipelined replies
// on one connection are parsed in order by later readReply calls.
class RawClient {
 public:
  explicit RawClient(int port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A failed connect leaves fd_ at -1, which connected() reports. Later sends and reads then
    // only run out their deadlines.
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends everything, giving up after timeout. false on error (a reset, say).
  bool send(std::string_view data, Ms timeout = 5s) {
    // One deadline covers the whole buffer, not each partial write.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
      if (!waitFor(POLLOUT, until)) return false;
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
      // short write just loops with the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response (Content-Length, chunked or until the end of the connection).
  std::optional<Reply> readReply(Ms timeout = 5s, bool headRequest = false) {
    auto until = std::chrono::steady_clock::now() + timeout;
    size_t headerEnd;
    // Headers end at the first blank line. Anything after it stays in buf_ as body or as the next
    // reply.
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return std::nullopt;
    }
    Reply r;
    std::string head = buf_.substr(0, headerEnd);
    buf_.erase(0, headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // Expects "HTTP/1.1 200 …": the code sits at offsets 9 to 11, so a line shorter than 12
    // characters is refused.
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Names are lower-cased and values trimmed. A repeated name keeps its last value.
        r.headers[text::toLower(line.substr(0, colon))] = std::string(text::trim(line.substr(colon + 1)));
      }
      pos = e + 2;
    }
    // A 1xx reply has no body. The caller reads again for the final answer.
    if (r.status / 100 == 1) return r;  // interim answer
    // HEAD, 204 and 304 carry no body even when Content-Length is set, so nothing more is read.
    if (headRequest || r.status == 204 || r.status == 304) return r;
    if (text::iequals(r.header("transfer-encoding"), "chunked")) {
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(until)) return std::nullopt;
        }
        // Chunk size is hex, and stoul stops at the first non-hex character. For example "190"
        // gives 400.
        size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        // Waits for the data plus its trailing CRLF: 402 bytes for a 400-byte chunk.
        while (buf_.size() < size + 2) {
          if (!fill(until)) return std::nullopt;
        }
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        // The zero chunk ends the body. Its following CRLF was consumed just above.
        if (size == 0) return r;
      }
    }
    // Only bytes up to the declared length are taken. Extra bytes are left for the next readReply.
    if (!r.header("content-length").empty()) {
      size_t len = std::stoul(r.header("content-length"));
      while (buf_.size() < len) {
        if (!fill(until)) return std::nullopt;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
      return r;
    }
    // No length and no chunking: read until fill stops (end of connection, error or deadline).
    // Whatever arrived is returned as the body, even on a deadline.
    while (fill(until)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads until the server ends the connection; reports how it ended.
  CloseKind waitClosed(Ms timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Data that still arrives is discarded. Only how the connection ends is reported.
      if (!waitFor(POLLIN, until)) return CloseKind::Timeout;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0) {
        // A reset right behind the FIN (a close on unread data) does not show in recv once
        // the FIN is in; it leaves a pending socket error.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == 0 ? CloseKind::Eof : CloseKind::Reset;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return CloseKind::Reset;
      }
    }
  }

  // Set only by fill and never cleared, so it reflects the latest recv error seen.
  bool lastReadReset() const { return reset_; }
  // Why the last readReply failed.
  const std::string& why() const { return why_; }

 private:
  // Remaining time is recomputed on each pass, so EINTR never stretches the deadline. A remainder
  // under 1 ms truncates to 0 and counts as expired. Any poll event, including errors or hang-up,
  // returns true, leaving recv or send to report the fault.
  bool waitFor(short events, std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }
  bool fill(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (!waitFor(POLLIN, until)) {
        why_ = "time-out";
        return false;
      }
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) {
        why_ = "end of connection after " + std::to_string(buf_.size()) + " unparsed bytes";
        return false;
      }
      // Readiness without data (EAGAIN) or a signal just polls again against the same deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      reset_ = errno == ECONNRESET;
      why_ = std::string("recv: ") + std::strerror(errno);
      return false;
    }
  }

  int fd_ = -1;
  std::string buf_;
  bool reset_ = false;
  std::string why_;
};

// Short limits for tests.
inline ServerOptions testOptions() {
  ServerOptions o;
  // Port 0 lets the kernel pick a free port, read back through port().
  o.listen = "127.0.0.1:0";
  // Header time-out is shorter than the idle time-out, so tests can tell which one cut a
  // connection.
  o.readHeaderTimeout = 800ms;
  o.readTimeout = 2s;
  o.writeTimeout = 10s;
  o.idleTimeout = 1500ms;
  // Small header limit so a 10000-byte field is enough to exceed it.
  o.maxHeaderBytes = 8192;
  o.drainTimeout = 1s;
  o.workerIdle = 2s;
  return o;
}

// A server running on its own thread; stopped and joined at the end of the test.
class RunningServer {
 public:
  RunningServer(ServerOptions opts, std::shared_ptr<const Router> router)
      : server_(std::make_unique<HttpServer>(std::move(opts), std::move(router))) {
    auto st = server_->listen();
    // A listen failure fails the test, but the thread still starts. run() then reports its own
    // result.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
    // The thread uses this. The destructor joins it before server_ is destroyed.
    thread_ = std::thread([this] { runResult_ = server_->run(); });
  }
  ~RunningServer() { stopAndJoin(1s); }

  int port() const { return server_->port(); }
  HttpServer& server() { return *server_; }

  // Stops with the given grace and returns how long until run() returned.
  Ms stopAndJoin(Ms grace) {
    // After the first call the thread is no longer joinable, so later calls, including the
    // destructor's, return 0 at once.
    if (!thread_.joinable()) return Ms(0);
    auto t0 = std::chrono::steady_clock::now();
    server_->stop(grace);
    thread_.join();
    EXPECT_TRUE(runResult_.has_value());
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Status runResult_;
};

// Each line in extra must end with its own CRLF. The final CRLF ends the header block.
inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

inline std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  // Content-Length comes from body.size(). Extra headers follow it, before the blank line.
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

}  // namespace nerin::http::testing
