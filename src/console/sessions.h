// Console sessions: the in-memory table of login tokens and the session cookie.
//
// Tokens live only in memory, so a restart logs every operator out. A session lasts 12 hours
// from login and is not extended by use.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/http.h"
#include "platform/clock.h"

namespace nerin::console {

inline constexpr const char kSessionCookie[] = "neringw_sess";
inline constexpr std::chrono::seconds kSessionLifetime{43200};  // 12 hours
inline constexpr size_t kSessionTokenBytes = 24;                 // 48 hex characters

class SessionStore {
 public:
  // clock must outlive the store; every expiry is measured on it.
  explicit SessionStore(const platform::Clock& clock) : clock_(clock) {}

  // A new token from the system's cryptographic random source, valid for kSessionLifetime.
  std::string create();
  // Whether token names a session that has not expired. An expired one is removed.
  bool valid(std::string_view token);
  void destroy(std::string_view token);
  // Ends every session (password change).
  void clear();

 private:
  const platform::Clock& clock_;
  std::mutex mu_;  // guards table_; held for one lookup or update, never across a call out
  std::unordered_map<std::string, platform::Clock::MonoPoint> table_;  // token -> expiry (monotonic)
};

// The value of the first cookie called name in the request's Cookie fields (fields and pairs
// in the order they arrived); nullopt when there is none. Surrounding double quotes are
// removed from the value.
std::optional<std::string> findCookie(const http::Request& req, std::string_view name);

// Set-Cookie value that hands token to the browser for kSessionLifetime.
std::string sessionCookie(std::string_view token);
// Set-Cookie value that makes the browser forget the session cookie.
std::string clearedSessionCookie();

}  // namespace nerin::console
