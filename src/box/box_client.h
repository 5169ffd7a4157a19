// The client side of a box's local HTTP face: plain HTTP on port 8088 of the box's LAN address,
// parameters in the query string, POST calls without a body.
//
// Writing calls carry the box's write token in the query, and the Wi-Fi call its key, so the
// full URL of a call is a secret: it never leaves this client. Transport errors name the call
// by method and URL without its query.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/http_client.h"

namespace nerin::box {

// Every box serves its face on this port.
inline constexpr int kBoxPort = 8088;

// Query parameters in the order they were set; encoded with names sorted (formEncode).
using QueryList = std::vector<std::pair<std::string, std::string>>;

// Maps a box's IP to the base URL of its face ("http://<ip>:8088", no trailing slash). The
// product always uses boxBaseURL; unit tests point it at a loopback server.
using BoxEndpointFn = std::function<std::string(const std::string& ip)>;
// Makes a client with no open connections: for checks that must see the box as a new peer
// would. Dropping the client closes what it opened.
using HttpClientFactory = std::function<std::shared_ptr<platform::HttpClient>()>;

// "http://<ip>:8088".
std::string boxBaseURL(const std::string& ip);

// Standard form encoding: name=value pairs joined by '&', names in ascending byte order (the
// order of equal names kept), each part escaped with '+' for a space and %XX (upper-case) for
// every byte outside A-Z a-z 0-9 - _ . ~.
std::string formEncode(const QueryList& query);

struct BoxCall {
  std::string method = "GET";
  std::string path;  // "/probe"
  QueryList query;
  std::chrono::milliseconds timeout{8000};
  size_t maxBody = 1 << 20;
  // Send over a connection of its own that is closed afterwards (a fresh client from the
  // factory, "Connection: close").
  bool freshConnection = false;
};

struct BoxAnswer {
  int status = 0;
  std::string contentType;
  std::string body;  // at most maxBody bytes
};

class BoxClient {
 public:
  // http: the shared client (keeps connections alive). endpoint empty: boxBaseURL.
  // freshClient empty: a new libcurl client per fresh-connection call.
  explicit BoxClient(std::shared_ptr<platform::HttpClient> http, BoxEndpointFn endpoint = {},
                     HttpClientFactory freshClient = {});

  // One call. An error means no answer came; its text names the call as "<METHOD> <URL
  // without query>: <reason>" and never carries the query.
  Result<BoxAnswer> call(const std::string& ip, const BoxCall& c) const;

  // The box's own ingest token from GET /config (2xx, at most 64 KiB, JSON member `token`
  // trimmed); "" when the box cannot be asked or has none. Never fails.
  std::string tokenFromConfig(const std::string& ip, std::chrono::milliseconds timeout) const;

  std::string baseURL(const std::string& ip) const;

 private:
  std::shared_ptr<platform::HttpClient> http_;
  BoxEndpointFn endpoint_;
  HttpClientFactory freshClient_;
};

// Removes every trace of query from text: the full URL becomes the URL without its query, and
// any other copy of the encoded query goes too. For error texts of calls that carried one.
std::string redactQuery(std::string text, std::string_view fullURL, std::string_view plainURL,
                        std::string_view encodedQuery);

}  // namespace nerin::box
