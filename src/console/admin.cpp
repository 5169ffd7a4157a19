#include "console/admin.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "http/http_conventions.h"

namespace nerin::console {

namespace {

void refuse(http::Response& res, int status, const char* msg) {
  http::writeRefusal(res, status, msg);
}

// host[:port], lower-cased, without the scheme's default port.
std::string normalAuthority(std::string_view authority, std::string_view scheme) {
  std::string a = text::toLower(text::trim(authority));
  std::string_view defPort = scheme == "https" ? ":443" : (scheme == "http" ? ":80" : "");
  if (!defPort.empty() && text::endsWith(a, defPort)) a.resize(a.size() - defPort.size());
  return a;
}

// Holds one of the hash-check slots for as long as it lives.
class SlotGuard {
 public:
  explicit SlotGuard(std::counting_semaphore<2>* sem) : sem_(sem) {}
  ~SlotGuard() {
    if (sem_) sem_->release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::counting_semaphore<2>* sem_;
};

}  // namespace

bool sameOrigin(const http::Request& req) {
  if (!http::hasHeader(req.headers, "Origin")) return true;
  std::string_view origin = text::trim(req.header("Origin"));
  // An origin is scheme://host[:port] and nothing else; "null" (sandboxed pages, local
  // files) and anything malformed cannot be matched to us.
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme = text::toLower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return false;
  std::string_view host = text::trim(req.header("Host"));
  if (host.empty()) return false;
  return normalAuthority(authority, scheme) == normalAuthority(host, scheme);
}

Admin::Admin(config::Config& cfg, std::string cfgPath, std::shared_mutex& passMu,
             SessionStore& sessions, std::chrono::milliseconds hashCheckWait)
    : cfg_(cfg),
      cfgPath_(std::move(cfgPath)),
      passMu_(passMu),
      sessions_(sessions),
      hashCheckWait_(hashCheckWait) {}

std::string Admin::adminPass() const {
  std::shared_lock lock(passMu_);
  return text::trimCopy(cfg_.admin_pass);
}

Status Admin::setAdminPass(const std::string& newPass) {
  std::string pass = text::trimCopy(newPass);
  if (pass.empty()) return fail(kMsgEmptyNewPass);
  // Memory keeps a hash too (its own salt), so the password is nowhere in the clear. It is
  // made before the lock is taken: logins wait for the file rewrite only.
  auto hash = config::hashAdminPass(pass);
  if (!hash) return std::unexpected(hash.error());
  std::unique_lock lock(passMu_);
  if (Status st = config::saveAdminPass(cfgPath_, pass); !st) return st;
  cfg_.admin_pass = std::move(*hash);
  // Under the password lock, so no login that checked the old password can add a session
  // after this (lock order: password lock, then the session table's).
  sessions_.clear();
  return ok();
}

bool Admin::loggedIn(const http::Request& req) const {
  auto token = findCookie(req, kSessionCookie);
  return token && sessions_.valid(*token);
}

bool Admin::requireWrite(const http::Request& req, http::Response& res) const {
  if (adminPass().empty()) {
    refuse(res, 403, kMsgReadOnly);
    return false;
  }
  if (!loggedIn(req)) {
    refuse(res, 403, kMsgNotLoggedIn);
    return false;
  }
  if (!sameOrigin(req)) {
    refuse(res, 403, kMsgCrossSite);
    return false;
  }
  return true;
}

bool Admin::mayWrite(const http::Request& req) const {
  http::Response scratch;
  return requireWrite(req, scratch);
}

bool Admin::requireRead(const http::Request& req, http::Response& res) const {
  if (adminPass().empty() || loggedIn(req)) return true;
  refuse(res, 403, kMsgNotLoggedIn);
  return false;
}

void Admin::handleSession(const http::Request& req, http::Response& res) const {
  http::writeJSON(res, 200,
                     nlohmann::json{{"ok", true},
                                    {"need_pass", !adminPass().empty()},
                                    {"logged_in", loggedIn(req)},
                                    {"gateway_id", cfg_.gateway_id}});
}

void Admin::handleLogin(const http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::readJSON(req, res, body)) return;
  std::string entered;
  if (!body.is_null()) {
    if (!body.is_object()) return http::answerBadJSON(res);
    auto it = body.find("pass");
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string()) return http::answerBadJSON(res);
      entered = text::trimCopy(it->get_ref<const std::string&>());
    }
  }

  const std::string stored = adminPass();
  if (stored.empty()) return refuse(res, 400, kMsgNoPassword);

  std::counting_semaphore<2>* slot = nullptr;
  if (config::isAdminPassHash(stored)) {
    if (!hashChecks_.try_acquire_for(hashCheckWait_)) return refuse(res, 503, kMsgLoginBusy);
    slot = &hashChecks_;
  }
  SlotGuard held(slot);

  std::string token;
  {
    // Checked and recorded under the password lock: a password change either comes before
    // (and this check sees the new one) or after (and its clear() ends this session).
    std::shared_lock lock(passMu_);
    if (config::verifyAdminPass(text::trimCopy(cfg_.admin_pass), entered)) token = sessions_.create();
  }
  if (token.empty()) {
    res.replyDelay = kWrongPassDelay;
    return refuse(res, 401, kMsgWrongPass);
  }
  res.addHeader("Set-Cookie", sessionCookie(token));
  http::writeJSON(res, 200, nlohmann::json{{"ok", true}});
}

void Admin::handleLogout(const http::Request& req, http::Response& res) {
  if (auto token = findCookie(req, kSessionCookie)) sessions_.destroy(*token);
  res.addHeader("Set-Cookie", clearedSessionCookie());
  http::writeJSON(res, 200, nlohmann::json{{"ok", true}});
}

}  // namespace nerin::console
