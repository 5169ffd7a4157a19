/*
 * Maps request paths to routes: exact paths first, then prefixes longest first, then the optional
 * fallback. Both bodyLimit and serve resolve through match, so a request's limit and handler come
 * from the same route.
 */
#include "http/router.h"

#include <algorithm>

#include "common/text.h"
#include "http/http_conventions.h"

namespace nerin::http {

BodyLimit fixedBodyLimit(std::int64_t bytes) {
  return [bytes](std::string_view) { return bytes; };
}

// The key is copied before path is moved into the route; registering a path again replaces its
// route.
void Router::exact(std::string path, Handler h, BodyLimit limit) {
  std::string key = path;
  exact_.insert_or_assign(std::move(key), Route{std::move(path), std::move(h), std::move(limit)});
}

void Router::exactAsync(std::string path, AsyncHandler h, BodyLimit limit) {
  std::string key = path;
  Route r{std::move(path), Handler{}, std::move(limit)};
  r.asyncHandler = std::move(h);
  exact_.insert_or_assign(std::move(key), std::move(r));
}

void Router::prefix(std::string prefix, Handler h, BodyLimit limit) {
  // One route per prefix; the stable sort tries "/a/b" before "/a" and keeps registration order
  // among equal lengths.
  std::erase_if(prefixes_, [&](const Route& r) { return r.pattern == prefix; });
  prefixes_.push_back(Route{std::move(prefix), std::move(h), std::move(limit)});
  std::stable_sort(prefixes_.begin(), prefixes_.end(), [](const Route& a, const Route& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

void Router::fallback(Handler h, BodyLimit limit) {
  fallback_ = std::make_unique<Route>(Route{"", std::move(h), std::move(limit)});
}

const Router::Route* Router::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Route& r : prefixes_) {
    if (text::startsWith(path, r.pattern)) return &r;
  }
  return fallback_.get();
}

std::int64_t Router::bodyLimit(std::string_view method, std::string_view path) const {
  const Route* r = match(path);
  // Routes without a limit function get kDefaultBodyLimit; a negative result such as -5 becomes 0.
  std::int64_t n = (r != nullptr && r->bodyLimit) ? r->bodyLimit(method) : kDefaultBodyLimit;
  return std::max<std::int64_t>(n, 0);
}

void Router::serve(const Request& req, Response& res) const {
  const Route* r = match(req.path);
  // Checked first, since exactAsync routes store an empty Handler.
  if (r != nullptr && r->asyncHandler) {
    waitForReply(r->asyncHandler, req, res);
    return;
  }
  if (r == nullptr || !r->handler) {
    notFound(res);
    return;
  }
  r->handler(req, res);
}

}  // namespace nerin::http
