#include "console/sessions.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"

namespace nerin::console {

std::string SessionStore::create() {
  std::string token = crypto::hexLower(crypto::randomBytes(kSessionTokenBytes));
  const auto now = clock_.monotonicNow();
  std::lock_guard lock(mu_);
  // Expired sessions nobody presents again would otherwise stay until the next password
  // change; logins are rare, so a sweep here costs nothing.
  std::erase_if(table_, [now](const auto& kv) { return kv.second <= now; });
  table_[token] = now + kSessionLifetime;
  return token;
}

bool SessionStore::valid(std::string_view token) {
  if (token.empty()) return false;
  const auto now = clock_.monotonicNow();
  std::lock_guard lock(mu_);
  auto it = table_.find(std::string(token));
  if (it == table_.end()) return false;
  // The lifetime is a closed interval from login: at exactly 12 hours the session is over.
  if (it->second <= now) {
    table_.erase(it);
    return false;
  }
  return true;
}

void SessionStore::destroy(std::string_view token) {
  std::lock_guard lock(mu_);
  table_.erase(std::string(token));
}

void SessionStore::clear() {
  std::lock_guard lock(mu_);
  table_.clear();
}

std::optional<std::string> findCookie(const http::Request& req, std::string_view name) {
  for (const auto& [field, value] : req.headers) {
    if (!text::iequals(field, "Cookie")) continue;
    for (const std::string& part : text::split(value, ';')) {
      std::string_view pair = text::trim(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (text::trim(pair.substr(0, eq)) != name) continue;
      std::string_view v = text::trim(pair.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string sessionCookie(std::string_view token) {
  // No Secure flag: the console is served over plain HTTP inside the hospital LAN.
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax", kSessionCookie, token,
                     kSessionLifetime.count());
}

std::string clearedSessionCookie() {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax", kSessionCookie);
}

}  // namespace nerin::console
