// The route table: one line per route, with how its path matches, the access check that guards
// it and the subsystem's handler, so that the whole table reads (and is audited) at a glance.
// The console guards are applied here when the router is built, never inside a handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/router.h"

namespace nerin::console {
class Admin;
}

namespace nerin::gateway {

class Gateway;

enum class Match {
  Exact,     // this path only
  Prefix,    // every path beneath it (the pattern ends in '/')
  Fallback,  // every path no other route takes
};

struct Access {
  enum Kind {
    Open,     // no check
    Read,     // a valid session when an administrator password is in force
    Write,    // a valid session; refused altogether in read-only mode (no password)
    GetOpen,    // GET answers without a check; every other method needs Write
    WriteWhen,  // Write for the requests `changes` picks (those that change something), else open
    Owner,      // a check the owning subsystem makes itself, named in `check`
  };
  Kind kind = Open;
  std::string_view check;  // Owner, WriteWhen: the check, in words
  bool (*changes)(const http::Request&) = nullptr;  // WriteWhen
};

inline constexpr Access kOpen{Access::Open, {}};
inline constexpr Access kRead{Access::Read, {}};
inline constexpr Access kWrite{Access::Write, {}};
inline constexpr Access kGetOpen{Access::GetOpen, {}};
inline constexpr Access owner(std::string_view check) { return {Access::Owner, check}; }
inline constexpr Access writeWhen(std::string_view what, bool (*changes)(const http::Request&)) {
  return {Access::WriteWhen, what, changes};
}

struct RouteLine {
  std::string path;
  Match match = Match::Exact;
  Access access;
  http::Handler handler;     // a handler on the worker pool, or ...
  http::AsyncHandler async;  // ... a non-blocking one on the I/O thread (Open or Owner only)
  http::BodyLimit bodyLimit;  // empty: the JSON request limit
  // When set, any other method answers 405 "只支持 <method>" before the guard is asked.
  std::string_view method;
};

// Every route of the gateway. REQUIRES: gw fully built; gw outlives the lines.
std::vector<RouteLine> routeTable(Gateway& gw);

// The router serving table, each handler behind the guard its line names.
std::shared_ptr<http::Router> buildRouter(std::vector<RouteLine> table, const console::Admin& admin);

}  // namespace nerin::gateway
