// HTTP client seam. The forwarder (and later the status reporter and the upstream check) send
// through one shared client, so connections to the hospital platform are kept alive and reused
// across all sends, and tests can put a scripted client in its place.
//
// The libcurl client:
//  - keeps a pool of easy handles; each keeps its own live connections, so a handle taken from
//    the pool reuses the connection its last request left open (no per-send handshake);
//  - never follows a redirect: a 3xx comes back as an answer with its Location in `location`;
//  - takes proxies from the environment (http_proxy, https_proxy, no_proxy), as libcurl does;
//  - suppresses "Expect: 100-continue" (a platform that does not answer it would stall every
//    larger post for a second), and libcurl's default form Content-Type when the caller gave
//    none;
//  - speaks HTTP/1.1, sends the header names exactly as given and in the given order;
//  - bounds every request by its own time-out (connect included).
// Nothing throws; transport failures come back as errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nerin::platform {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Sent in this order, names as given. An entry with an empty value is sent as "Name:".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};
  // Bytes of the answer body kept; the rest is read and discarded.
  size_t maxBody = 65536;
  // Straight to the peer, never through a proxy from the environment: for peers on the LAN
  // (the boxes), whose URLs carry their tokens and which a proxy could not reach anyway.
  bool direct = false;
};

struct HttpTiming {
  std::chrono::microseconds connect{0};    // until the TCP connection was up (0 when reused)
  std::chrono::microseconds firstByte{0};  // until the first byte of the answer
  std::chrono::microseconds total{0};
};

struct HttpResponse {
  int status = 0;
  std::string body;        // at most maxBody bytes
  size_t bodyBytes = 0;    // bytes of the answer body read in all
  std::string location;    // target of a redirect (not followed); empty otherwise
  std::string contentType; // the answer's Content-Type field; empty when it had none
  bool reusedConnection = false;
  HttpTiming timing;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One request. Safe to call from several threads at once. An error means no answer came
  // (refused, time-out, reset, bad address); any status, 3xx and 5xx included, is an answer.
  // The error's code is the system's errno when the failure had one (ECONNREFUSED, ...).
  virtual Result<HttpResponse> send(const HttpRequest& req) = 0;
};

// The libcurl client described above.
std::shared_ptr<HttpClient> newCurlHttpClient();

}  // namespace nerin::platform
