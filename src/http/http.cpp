/*
 * Helpers behind Request and Response: ASCII case-insensitive header lookup, query parameter
 * lookup with percent decoding, header replacement, and a body write that either buffers or hands
 * the data to an attached BodyStream. runReplyFill turns a fill step that throws into a bare 500
 * answer. waitForReply blocks on a latch shared with the reply closure, so the first reply
 * releases the caller and any later one is ignored.
 */
#include "http/http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "http/http_conventions.h"

namespace nerin::http {

namespace {

// Returns -1 for a character that is not a hex digit, which makes decodeQueryPart keep the escape
// literally.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "%XX" escapes and '+' as space; a broken escape stays as it is.
std::string decodeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // One pass, so "%2B" gives 2*16+11 = 43, a literal '+' and not a space.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::iequals(k, name)) return v;
  }
  return {};
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return text::iequals(kv.first, name); });
}

// Splits on '&', then each part on its first '='; empty parts are skipped, a part without '=' has
// an empty value, and keys are compared after decoding. For rawQuery "x=1&&y=a+b" and key "y", the
// first match gives "a b".
std::string Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // With no '&' left this part is the last, and emptying q ends the loop.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (decodeQueryPart(k) == key) return decodeQueryPart(v);
  }
  return {};
}

void Response::setHeader(std::string_view name, std::string value) {
  // Removal first means the new field goes to the end of the header order.
  removeHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return text::iequals(kv.first, name); });
}

bool Response::write(std::string_view data) {
  if (stream_ == nullptr) {
    body.append(data);
    return true;
  }
  // Set before the write, so streamed() is true even when the write fails; the answer helpers use
  // it to send later text as more body.
  streamed_ = true;
  return stream_->write(status, headers, data);
}

bool runReplyFill(const std::function<void()>& fill, const Request& req, Response& res) {
  try {
    fill();
    return true;
  } catch (const std::exception& e) {
    log::logf("HTTP: 处理 {} {} 时出错: {}", req.method, req.path, e.what());
  } catch (...) {
    log::logf("HTTP: 处理 {} {} 时出错: 未知异常", req.method, req.path);
  }
  // A fresh Response has no stream attached, so writeText buffers the 500 text instead of
  // streaming it.
  res = Response{};
  writeText(res, 500, "Internal Server Error");
  return false;
}

void waitForReply(const AsyncHandler& handler, const Request& req, Response& res) {
  // Shared with the reply, which may run on another thread after a late wake-up here.
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> replied{false};
  };
  // Shared ownership keeps the latch alive while the reply closure still runs after this frame has
  // returned.
  auto latch = std::make_shared<Latch>();
  handler(req, res, ReplyFn([latch, &req, &res](std::function<void()> fill) {
    if (latch->replied.exchange(true)) return;
    if (fill) runReplyFill(fill, req, res);
    // done is set under the mutex so the waiter cannot check it between a change and the notify.
    std::lock_guard lk(latch->mu);
    latch->done = true;
    latch->cv.notify_all();
  }));
  std::unique_lock lk(latch->mu);
  latch->cv.wait(lk, [&] { return latch->done; });
}

}  // namespace nerin::http
