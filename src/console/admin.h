// Console access control: the administrator password, login, logout, the session query, and
// the two guards every console handler calls first.
//
// The console is open for reading to anyone on the LAN and closed for writing: a change needs
// a logged-in session. There is one password and no user names. An empty password (after
// trimming) puts the console into read-only mode: nobody can log in and every write is
// refused.
//
// How to wire (assembly):
//   - Construct after the configuration is loaded and the clock exists:
//       sessions = std::make_unique<console::SessionStore>(clock);
//       admin = std::make_unique<console::Admin>(gw.cfg, gw.cfgPath, gw.passMu, *sessions);
//     Both live as long as the gateway; Admin keeps references to cfg, passMu and sessions.
//   - Routes, no guard:
//       "/api/session" -> admin.handleSession   (any method)
//       "/api/login"   -> admin.handleLogin     (JSON POST; a wrong password answers 401
//                                                with Response::replyDelay set to 1 s)
//       "/api/logout"  -> admin.handleLogout    (any method)
//   - Guarded handlers call first, and return at once on false:
//       if (!admin.requireWrite(req, res)) return;   // every write operation
//       if (!admin.requireRead(req, res)) return;    // forward logs and forward history
//     For routes whose GET is open, call requireWrite only when the method is not GET.
//   - The control envelope's password reset calls admin.setAdminPass(new) and logs its result.
#pragma once

#include <chrono>
#include <semaphore>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "console/sessions.h"
#include "http/http.h"

namespace nerin::console {

// Answers of the guards and the login.
inline constexpr const char kMsgNotLoggedIn[] = "未登录或会话已过期,请先登录";
inline constexpr const char kMsgReadOnly[] = "当前为只读模式,禁止写操作";
inline constexpr const char kMsgCrossSite[] = "跨站请求被拒绝";
inline constexpr const char kMsgWrongPass[] = "密码错误";
inline constexpr const char kMsgNoPassword[] = "网关未设置管理密码,当前为只读模式,无需登录";
inline constexpr const char kMsgLoginBusy[] = "登录请求过多,请稍后再试";
inline constexpr const char kMsgEmptyNewPass[] = "新密码不能为空";

// The pause before a wrong password is answered: the only brake on guessing. It is served by
// the HTTP server's timer, so it holds neither a worker nor a lock.
inline constexpr std::chrono::milliseconds kWrongPassDelay{1000};

class Admin {
 public:
  // cfg.admin_pass is read under the shared side of passMu and written under its exclusive
  // side; cfgPath is the file setAdminPass rewrites. All three and sessions must outlive this.
  // hashCheckWait: how long a login waits for a free hash check before it is answered 503
  // "登录请求过多,请稍后再试".
  Admin(config::Config& cfg, std::string cfgPath, std::shared_mutex& passMu,
        SessionStore& sessions, std::chrono::milliseconds hashCheckWait = std::chrono::seconds(2));

  // The stored password, trimmed: a hash or a plain value as written by an operator. Empty
  // means read-only mode.
  std::string adminPass() const;
  // Replaces the password at run time: the configuration file first (as a hash), then memory;
  // every session ends. Errors: "新密码不能为空", or the file rewrite's error, in which case
  // the old password and all sessions stay in force.
  Status setAdminPass(const std::string& newPass);

  // Whether the first neringw_sess cookie of the request carries a valid session.
  bool loggedIn(const http::Request& req) const;

  // Guards. true: go on. false: a 403 answer has been written; the handler returns at once.
  //   requireWrite: read-only mode -> "当前为只读模式,禁止写操作"; no valid session ->
  //     "未登录或会话已过期,请先登录"; an Origin header that names another host than the
  //     request's Host -> "跨站请求被拒绝" (a page elsewhere cannot ride on the operator's
  //     session; requests without Origin, from tools and scripts, are not affected).
  //   requireRead: passes in read-only mode; otherwise needs a valid session.
  bool requireWrite(const http::Request& req, http::Response& res) const;
  // Whether requireWrite would pass, without answering (for what a handler shows, never to
  // refuse: refusals are the route table's).
  bool mayWrite(const http::Request& req) const;
  bool requireRead(const http::Request& req, http::Response& res) const;

  // /api/session, /api/login, /api/logout.
  void handleSession(const http::Request& req, http::Response& res) const;
  void handleLogin(const http::Request& req, http::Response& res);
  void handleLogout(const http::Request& req, http::Response& res);

 private:
  config::Config& cfg_;
  const std::string cfgPath_;
  std::shared_mutex& passMu_;  // guards cfg_.admin_pass (owned by the gateway)
  SessionStore& sessions_;
  const std::chrono::milliseconds hashCheckWait_;
  // A hash check costs about 0.1 s of CPU and 32 MiB; a burst of logins checks at most this
  // many at once, so it can starve neither memory nor the other requests.
  mutable std::counting_semaphore<2> hashChecks_{2};
};

// Whether the request's Origin header, when present, names the host the request was sent to
// (its Host header). Requests without Origin pass.
bool sameOrigin(const http::Request& req);

}  // namespace nerin::console
