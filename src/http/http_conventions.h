// Conventions shared by every JSON handler: how a reply is written, how a JSON request is
// read, how the caller's address is taken, and the answer for an unknown path.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "http/http.h"

namespace nerin::http {

// Largest JSON request body readJSON accepts.
inline constexpr std::int64_t kMaxJSONBody = 1 << 20;

// Already-encoded JSON text (a record written with json::Writer, a queued line).
struct RawJSON {
  std::string text;
};

// Answers status with the value as JSON plus a line feed, Content-Type
// "application/json; charset=utf-8". '<', '>' and '&' stay as they are; keys of objects built
// from key-value tables come out in ascending byte order.
void writeJSON(Response& res, int status, const nlohmann::json& value);
void writeJSON(Response& res, int status, const json::Writer& value);
void writeJSON(Response& res, int status, RawJSON value);

// Reads the request body as JSON into target. Only POST is accepted (else 405
// {"msg":"只支持 POST","ok":false}); a body over 1 MiB or one that does not decode answers 400
// {"msg":"请求体不是合法 JSON","ok":false}. Returns false after answering: the handler then
// returns without writing anything else.
bool readJSON(const Request& req, Response& res, nlohmann::json& target);

// Answers status with {"msg":msg,"ok":false}: the refusal every console handler writes.
void writeRefusal(Response& res, int status, std::string_view msg);

// Whether the request's method is method; else answers 405 {"msg":"只支持 <method>","ok":false}
// and returns false.
bool requireMethod(const Request& req, Response& res, std::string_view method);

// The 400 answer of readJSON.
void answerBadJSON(Response& res);

// Same, decoding into any type nlohmann can convert to (from_json); a value of the wrong
// shape answers the same 400.
template <class T>
  requires(!std::is_same_v<T, nlohmann::json>)
bool readJSON(const Request& req, Response& res, T& target) {
  nlohmann::json doc;
  if (!readJSON(req, res, doc)) return false;
  try {
    doc.get_to(target);
  } catch (const std::exception&) {
    answerBadJSON(res);
    return false;
  }
  return true;
}

// The caller's address: the host part of the connection's peer address (the whole address
// when it has no port). Forwarding headers (X-Forwarded-For, X-Real-IP) are not consulted:
// anyone can send them.
std::string clientIP(const Request& req);

// Splits "host:port", "[v6]:port" into host and port; false when there is no port.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port);

// 404 with "404 page not found" as plain text.
void notFound(Response& res);

// A plain-text answer: Content-Type "text/plain; charset=utf-8", body msg plus a line feed.
void writeText(Response& res, int status, std::string_view msg);

}  // namespace nerin::http
