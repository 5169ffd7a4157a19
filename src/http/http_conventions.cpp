/*
 * Writes the shared answer formats: JSON or plain text bodies ending in a line feed with their
 * Content-Type, and the {"msg","ok":false} refusal. The request checks answer for themselves and
 * return false, so a handler that gets false simply returns. When a response is already streaming,
 * the text goes out through Response::write instead of replacing body. splitHostPort and clientIP
 * take the caller's host from the peer address.
 */
#include "http/http_conventions.h"

namespace nerin::http {

namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

void setJSONBody(Response& res, int status, std::string text) {
  res.status = status;
  // setHeader replaces any Content-Type the handler set before.
  res.setHeader("Content-Type", kJSONType);
  text.push_back('\n');
  // Once streamed, status and headers have already been sent with the first write; only the text
  // goes out, as more body.
  if (res.streamed()) {
    res.write(text);
    return;
  }
  res.body = std::move(text);
}

}  // namespace

void writeJSON(Response& res, int status, const nlohmann::json& value) {
  setJSONBody(res, status, json::encode(value));
}

void writeJSON(Response& res, int status, const json::Writer& value) {
  setJSONBody(res, status, value.str());
}

void writeJSON(Response& res, int status, RawJSON value) {
  setJSONBody(res, status, std::move(value.text));
}

bool requireMethod(const Request& req, Response& res, std::string_view method) {
  if (req.method == method) return true;
  // The message is the method after the prefix, for example "只支持 POST".
  writeRefusal(res, 405, "只支持 " + std::string(method));
  return false;
}

void writeRefusal(Response& res, int status, std::string_view msg) {
  json::Writer w;
  w.beginObject().field("msg", msg).field("ok", false).endObject();
  writeJSON(res, status, w);
}

void answerBadJSON(Response& res) { writeRefusal(res, 400, "请求体不是合法 JSON"); }

bool readJSON(const Request& req, Response& res, nlohmann::json& target) {
  if (!requireMethod(req, res, "POST")) return false;
  // A body marked too large was never read; the size check also refuses a body a route's own limit
  // let in above kMaxJSONBody (1048576 bytes).
  if (req.bodyTooLarge || req.body.size() > static_cast<size_t>(kMaxJSONBody)) {
    answerBadJSON(res);
    return false;
  }
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    answerBadJSON(res);
    return false;
  }
  target = std::move(doc);
  return true;
}

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // "[::1]:8080" gives close = 4, host "::1", port "8080"; a ':' must follow ']', so "[::1]" alone
  // fails.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host.assign(addr.substr(1, close - 1));
    port.assign(addr.substr(close + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, not host:port.
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;
  host.assign(addr.substr(0, colon));
  port.assign(addr.substr(colon + 1));
  return true;
}

std::string clientIP(const Request& req) {
  std::string host, port;
  // A bare "::1" fails to split and is returned whole; an empty remoteAddr gives an empty result.
  if (splitHostPort(req.remoteAddr, host, port)) return host;
  return req.remoteAddr;
}

void writeText(Response& res, int status, std::string_view msg) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  std::string text(msg);
  text.push_back('\n');
  if (res.streamed()) {
    res.write(text);
    return;
  }
  res.body = std::move(text);
}

void notFound(Response& res) { writeText(res, 404, "404 page not found"); }

}  // namespace nerin::http
