// The route table: exact paths, prefix routes ("/certrelay/" takes every path beneath it) and a
// fallback for everything else. Built once before serving and never changed afterwards, so
// lookups need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace nerin::http {

// Largest body the server reads for a request, decided from its method once the headers are
// in. Read on every request, so a limit may change while the gateway runs (the ingest limit
// does). A negative value counts as 0.
using BodyLimit = std::function<std::int64_t(std::string_view method)>;

// Body limit of routes that do not name one: the JSON request limit (1 MiB).
inline constexpr std::int64_t kDefaultBodyLimit = 1 << 20;

BodyLimit fixedBodyLimit(std::int64_t bytes);

class Router {
 public:
  struct Route {
    std::string pattern;
    Handler handler;
    BodyLimit bodyLimit;  // empty: kDefaultBodyLimit
    AsyncHandler asyncHandler;  // set instead of handler for routes served on the I/O thread
  };

  // Registers a handler for exactly this path. A pattern registered twice keeps the last.
  void exact(std::string path, Handler h, BodyLimit limit = {});
  // Registers a non-blocking handler for exactly this path, run on the server's I/O thread
  // (see AsyncHandler).
  void exactAsync(std::string path, AsyncHandler h, BodyLimit limit = {});
  // Registers a handler for every path that starts with prefix (which should end in '/'); the
  // longest matching prefix wins.
  void prefix(std::string prefix, Handler h, BodyLimit limit = {});
  // Handler for every path no other route takes; without one such paths answer 404.
  void fallback(Handler h, BodyLimit limit = {});

  // The route for path, nullptr when none (and no fallback).
  const Route* match(std::string_view path) const;

  // Body limit for a request (never negative).
  std::int64_t bodyLimit(std::string_view method, std::string_view path) const;

  // Runs the matching handler, or answers 404 "404 page not found". An asynchronous handler
  // is waited for, so this may block.
  void serve(const Request& req, Response& res) const;

 private:
  std::map<std::string, Route, std::less<>> exact_;
  std::vector<Route> prefixes_;  // longest first
  std::unique_ptr<Route> fallback_;
};

}  // namespace nerin::http
