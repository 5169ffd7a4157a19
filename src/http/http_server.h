// The HTTP/1.1 server. Connections are read and written on one I/O thread; every request is
// handed to a worker pool, so handlers may block (disk flushes, calls to boxes, long downloads)
// without holding up accepting or reading. The pool grows on demand up to a cap and shrinks
// when idle. Routes registered with Router::exactAsync instead run on the I/O thread and reply
// when their work completes (see AsyncHandler): for hot paths that never block.
//
// Per connection: the request headers must arrive within readHeaderTimeout, the whole request
// within readTimeout, the response must be written within writeTimeout of the headers having
// arrived, and a keep-alive connection may wait idle for idleTimeout. A body longer than the
// limit decided at header time is not read: the handler runs with Request::bodyTooLarge and the
// connection is closed after its answer (sent before the body is drained, so the client reads
// the answer rather than a reset).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/http.h"

namespace nerin::http {

class Router;

struct ServerOptions {
  // Listen address: ":9090" (every interface, IPv6 and IPv4), "127.0.0.1:0", "[::1]:8080".
  std::string listen = ":9090";
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(600)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Request line plus header fields; longer ones are refused with 431.
  std::size_t maxHeaderBytes = 1 << 20;
  // Worker pool: at most maxWorkers handler threads; a thread idle for workerIdle ends.
  std::size_t maxWorkers = 1024;
  std::chrono::milliseconds workerIdle{std::chrono::seconds(30)};
  // After an answer to a request whose body was not read: how long the unread body is drained
  // (after the sending side was shut) before the connection is closed.
  std::chrono::milliseconds drainTimeout{std::chrono::seconds(2)};
};

// Body limit of a request, from its method and path (never negative in effect).
using BodyLimitFn = std::function<std::int64_t(std::string_view method, std::string_view path)>;

class HttpServer {
 public:
  HttpServer(ServerOptions opts, Handler handler, BodyLimitFn bodyLimit);
  // Serves a route table, which must outlive the server's run.
  HttpServer(ServerOptions opts, std::shared_ptr<const Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listen address. Errors read like "listen tcp :9090: bind: Address already in use".
  Status listen();
  // Port actually bound (useful with port 0); 0 before listen.
  int port() const;

  // Serves until stop() (listening first when listen() was not called). Returns success after
  // a stop, an error when serving could not start.
  Status run();

  // Graceful stop, callable from any thread and before or during run(): stops accepting,
  // closes idle keep-alive connections, lets requests in flight finish for up to grace, then
  // closes every connection; run() returns by then. Handlers still running afterwards finish
  // on their own; their answers are dropped.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Test and diagnostic figures.
  std::size_t openConnections() const;
  std::size_t workerThreads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nerin::http
