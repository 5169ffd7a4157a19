// Plain HTTP request and response types shared by the server and every handler. No network
// library shows through here: handlers see strings, the server (http_server.cpp) does the I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerin::http {

// Header fields in the order they arrived (or were set). Names keep their spelling; lookups
// ignore ASCII case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Value of the first field called name (ASCII case-insensitive), empty when absent.
std::string_view findHeader(const HeaderList& headers, std::string_view name);
bool hasHeader(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;    // "GET", "POST", ... as sent
  std::string target;    // request target as sent: "/api/ledger?x=1"
  std::string path;      // percent-decoded path without the query: "/api/ledger"
  std::string rawQuery;  // text after '?', still encoded; empty when none
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderList headers;
  std::string body;
  // The body was longer than the limit the router set for this route. It was not read, body
  // is empty, and the connection is closed after the answer. Handlers answer 413 or 400.
  bool bodyTooLarge = false;
  // Declared Content-Length, -1 when the body was chunked or absent.
  std::int64_t contentLength = -1;
  // Peer of the connection in host:port form ("127.0.0.1:51000", "[::1]:51000"); an
  // IPv4-mapped IPv6 peer is shown as IPv4.
  std::string remoteAddr;

  std::string_view header(std::string_view name) const { return findHeader(headers, name); }
  // Value of the first query parameter called key, percent-decoded ('+' as space); empty when
  // absent.
  std::string query(std::string_view key) const;
};

// Receives the pieces of a streamed response body; implemented by the server.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // First call: sends the status line and header fields. Every call: hands data to the
  // connection and blocks until it has been written. false: the client is gone, the write
  // time-out passed or the server is stopping.
  virtual bool write(int status, const HeaderList& headers, std::string_view data) = 0;
};

class Response {
 public:
  int status = 200;
  HeaderList headers;
  // Buffered body, sent when the handler returns (unless the response was streamed).
  std::string body;
  // When positive, the buffered answer is sent this long after the handler has returned, from
  // a timer of the server: the worker thread is free at once while the client waits (the
  // pause after a wrong password, say). A graceful stop sends the answer at once. Ignored
  // when the response was streamed.
  std::chrono::milliseconds replyDelay{0};

  // Replaces every field called name by one field with value.
  void setHeader(std::string_view name, std::string value);
  void addHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void removeHeader(std::string_view name);
  std::string_view header(std::string_view name) const { return findHeader(headers, name); }

  // Streams data to the client at once (for long downloads). The first call sends status and
  // headers; the body is chunked unless a Content-Length header was set. Returns false when
  // the client cannot be written any more: the handler should give up. Without a server
  // (tests calling a handler directly) the data is appended to body.
  bool write(std::string_view data);
  bool streamed() const { return streamed_; }

  // Used by the server.
  void attachStream(BodyStream* stream) { stream_ = stream; }

 private:
  BodyStream* stream_ = nullptr;
  bool streamed_ = false;
};

// A request handler. It runs on a worker thread and may block; the server writes the
// response after it returns.
using Handler = std::function<void(const Request&, Response&)>;

// Sends the response of an AsyncHandler. Call it exactly once, from any thread, when the
// response is complete; later calls are ignored. reply(fill) runs fill first, on the thread
// that serves the connection, and sends what fill leaves in the response: work completed on
// another thread (a queue flush) hands the rest of its bookkeeping back, so that its own
// thread can go on. fill runs even when the client has gone meanwhile (but not once the
// server has stopped); it must not block, and one that throws leaves a 500 answer and the
// connection closes. Under waitForReply, fill runs on the replying thread.
class ReplyFn {
 public:
  using Send = std::function<void(std::function<void()> fill)>;
  ReplyFn() = default;
  explicit ReplyFn(Send send) : send_(std::move(send)) {}
  ReplyFn& operator=(std::nullptr_t) {
    send_ = nullptr;
    return *this;
  }
  void operator()() const { send_(nullptr); }
  void operator()(std::function<void()> fill) const { send_(std::move(fill)); }
  explicit operator bool() const { return static_cast<bool>(send_); }

 private:
  Send send_;
};

// A handler for hot paths that runs on the server's I/O thread, saving the hand-over to a
// worker and back. It must never block (no disk flush, no network call, no lock held for
// long): it checks the request and either fills the response and calls reply at once, or
// starts work elsewhere (a queue flush, say) whose completion fills the response and calls
// reply. req and res stay valid, and must not be touched by anyone else, until reply is
// called (and, for reply(fill), while fill runs). It cannot stream (Response::write only
// fills the buffered body); replyDelay works as for other handlers. It must not throw after
// it has handed reply on.
using AsyncHandler = std::function<void(const Request&, Response&, ReplyFn reply)>;

// Runs the fill step of a reply (see ReplyFn). A step that throws is logged and leaves a bare
// 500 answer in res; returns whether it completed.
bool runReplyFill(const std::function<void()>& fill, const Request& req, Response& res);

// Runs an asynchronous handler and waits until it has replied: for callers that may block
// (tests, the route table's plain serve).
void waitForReply(const AsyncHandler& handler, const Request& req, Response& res);

}  // namespace nerin::http
