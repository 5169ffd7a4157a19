/*
 * Builds and sends HTTP calls to a box on the LAN while keeping the encoded query, which can carry
 * the box's write token, out of every error text. A call turns the box IP into a base URL through
 * the endpoint function, appends the path and the form-encoded query (names sorted), and sends it
 * on the shared client or, for fresh-connection calls, on a client from the factory. Transport
 * errors are passed through redactQuery and then prefixed with the method and the query-free URL.
 * tokenFromConfig is a plain GET /config through call.
 */
#include "box/box_client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace nerin::box {

namespace {

// Unreserved bytes pass through, a space becomes '+', and every other byte becomes '%' plus its
// high and low nibble in upper-case hex; e.g. "a b/é" gives a+b%2F%C3%A9.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Moving pos past the inserted text stops a replacement that contains from from being matched
// again, so the loop always ends; an empty from would match at every position, hence the early
// return.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string boxBaseURL(const std::string& ip) {
  return "http://" + ip + ":" + std::to_string(kBoxPort);
}

std::string formEncode(const QueryList& query) {
  // stable_sort on a copy keeps equal names in the order they were set, so the same pairs always
  // encode alike; e.g. {b=2, a=1, a=0} gives a=1&a=0&b=2.
  QueryList sorted = query;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out += '&';
    appendEscaped(out, name);
    out += '=';
    appendEscaped(out, value);
  }
  return out;
}

std::string redactQuery(std::string text, std::string_view fullURL, std::string_view plainURL,
                        std::string_view encodedQuery) {
  // No query means the full URL equals the plain one and there is nothing to hide.
  if (encodedQuery.empty()) return text;
  // The full URL is replaced before stray query copies are removed; in the other order its copy
  // would be left as the plain URL with a dangling '?'.
  replaceAll(text, fullURL, plainURL);
  replaceAll(text, encodedQuery, "");
  return text;
}

BoxClient::BoxClient(std::shared_ptr<platform::HttpClient> http, BoxEndpointFn endpoint,
                     HttpClientFactory freshClient)
    : http_(std::move(http)), endpoint_(std::move(endpoint)), freshClient_(std::move(freshClient)) {
  // Empty function objects are filled in here so baseURL and call can invoke them without
  // checking.
  if (!endpoint_) endpoint_ = boxBaseURL;
  if (!freshClient_) freshClient_ = platform::newCurlHttpClient;
}

std::string BoxClient::baseURL(const std::string& ip) const { return endpoint_(ip); }

Result<BoxAnswer> BoxClient::call(const std::string& ip, const BoxCall& c) const {
  const std::string plain = baseURL(ip) + c.path;
  const std::string query = formEncode(c.query);
  platform::HttpRequest req;
  req.method = c.method;
  // No '?' is added for an empty query, which is what lets redactQuery skip such calls.
  req.url = query.empty() ? plain : plain + "?" + query;
  req.timeout = c.timeout;
  req.maxBody = c.maxBody;
  req.direct = true;  // a box is on the LAN; its URLs carry its token

  std::shared_ptr<platform::HttpClient> client = http_;
  // The fresh client is held only by this call, so the connection it opens ends with the call.
  if (c.freshConnection) {
    client = freshClient_();
    req.headers.emplace_back("Connection", "close");
  }
  auto res = client->send(req);
  if (!res) {
    // The client's own text starts with the method and the full URL; keep the first, drop the
    // query from the second, and make sure no other copy of the query survives.
    std::string reason = redactQuery(res.error().message, req.url, plain, query);
    // The prefix is added only when the redacted text does not already begin with it, so it never
    // appears twice.
    if (!text::startsWith(reason, c.method + " " + plain))
      reason = c.method + " " + plain + ": " + reason;
    return std::unexpected(Error{std::move(reason), res.error().code});
  }
  // Any HTTP status counts as an answer; callers judge the status themselves.
  return BoxAnswer{res->status, std::move(res->contentType), std::move(res->body)};
}

std::string BoxClient::tokenFromConfig(const std::string& ip,
                                       std::chrono::milliseconds timeout) const {
  BoxCall c;
  c.path = "/config";
  c.timeout = timeout;
  c.maxBody = 64 << 10;
  auto res = call(ip, c);
  // A transport failure, a non-2xx status, a non-object body and a missing or non-string token all
  // collapse to "", which callers read as no token.
  if (!res || res->status < 200 || res->status > 299) return "";
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (!doc.is_object()) return "";
  auto it = doc.find("token");
  if (it == doc.end() || !it->is_string()) return "";
  return text::trimCopy(it->get<std::string>());
}

}  // namespace nerin::box
