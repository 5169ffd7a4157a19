/*
 * Connects the gateway to a box's SSH server and runs shell commands there. BoxSsh::dial checks
 * that the address is a literal IP, then dialAt opens the TCP socket itself and hands it to a
 * libssh session. After the handshake it compares the server's host-key fingerprint with
 * HostKeyPins before any password is sent, logs in, and pins a first-seen key only after that
 * login succeeds. SshClient::run opens one channel per command and polls callbacks that fill a
 * RunState and a LimitWriter until the command ends, the deadline passes or the link drops.
 * classifyNetErr and friendlyBoxSSHErr turn failures into error classes and operator messages.
 */
#include "box/ssh_client.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "ledger/registry.h"
#include "platform/net_sock.h"

namespace nerin::box {

namespace {

const std::vector<std::string> kHostKeyAlgos = {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512",
                                                "ssh-ed25519", "ecdsa-sha2-nistp256"};
const std::vector<std::string> kKex = {
    "diffie-hellman-group14-sha1",          "diffie-hellman-group1-sha1",
    "diffie-hellman-group14-sha256",        "diffie-hellman-group-exchange-sha256",
    "curve25519-sha256",                    "curve25519-sha256@libssh.org"};
const std::vector<std::string> kCiphers = {"aes128-ctr", "aes256-ctr", "aes128-cbc", "3des-cbc"};
const std::vector<std::string> kMacs = {"hmac-sha2-256", "hmac-sha1", "hmac-sha1-96"};

// Only hay is lower-cased, so needle must already be lower case; every caller in this file passes
// a lower-case literal.
bool containsFold(std::string_view hay, std::string_view needle) {
  return text::toLower(hay).find(needle) != std::string::npos;
}

}  // namespace

// The password is the only required value: when it is empty the dial fails here with
// kMsgNoSshPass, before any connection. connectTimeout keeps its default, and dialAt overwrites it
// from the deps.
Result<SshSettings> boxSSHClientConfig(const config::Config& cfg) {
  SshSettings s;
  s.user = cfg.boxSshUser();
  s.password = cfg.boxSshPass();
  if (s.password.empty()) return fail(kMsgNoSshPass);
  s.hostKeyAlgos = kHostKeyAlgos;
  s.kex = kKex;
  s.ciphers = kCiphers;
  s.macs = kMacs;
  return s;
}

// Before the cut, buf_ never holds more than max_ bytes, so room cannot wrap around. Example with
// max_ 10 and 8 bytes buffered: a 5-byte write keeps 2 bytes, appends the marker and sets cut_,
// and every later write is dropped. The full size is always returned, so a caller never sees a
// short write.
size_t LimitWriter::write(std::string_view data) {
  if (cut_ || data.empty()) return data.size();
  const size_t room = max_ - buf_.size();
  if (data.size() <= room) {
    buf_.append(data);
  } else {
    // Also when the buffer was filled exactly by earlier writes: output that arrives in chunks
    // must not lose the marker because a chunk ended right at the cap.
    buf_.append(data.substr(0, room));
    buf_.append(kTruncMarker);
    cut_ = true;
  }
  return data.size();
}

namespace {

// Checks run in a fixed order and the first match wins: a text containing both "connection
// refused" and "timeout" is classed "refused".
std::string classifyText(std::string_view t) {
  if (containsFold(t, "connection refused") || containsFold(t, "actively refused")) return "refused";
  // "timed out": how strerror(ETIMEDOUT) and libcurl put it here.
  for (std::string_view n :
       {"i/o timeout", "deadline exceeded", "timeout", "timed out", "did not properly respond"}) {
    if (containsFold(t, n)) return "timeout";
  }
  if (containsFold(t, "no route to host") || containsFold(t, "unreachable")) return "unreach";
  return "other";
}

}  // namespace

// Example: code ETIMEDOUT gives "timeout" whatever the text says. An unlisted code such as 0 with
// the message "No route to host" falls through to classifyText and gives "unreach".
std::string classifyNetErr(const std::optional<Error>& err) {
  if (!err) return "";
  switch (err->code) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case 10051:  // Windows: network unreachable
    case 10064:  // host down
    case 10065:  // host unreachable
      return "unreach";
    case ETIMEDOUT:
    case 10060:
      return "timeout";
    case ECONNREFUSED:
    case 10061:
      return "refused";
    default:
      break;
  }
  return classifyText(err->message);
}

// The substring tests are case-sensitive and match the texts that authenticate and sshErr build.
// Only errors that fail both tests are classified as network errors. The returned error keeps the
// original code.
Error friendlyBoxSSHErr(const std::string& ip, const Error& err) {
  const std::string& t = err.message;
  std::string msg;
  if (t.find("unable to authenticate") != std::string::npos ||
      t.find("no supported methods") != std::string::npos) {
    msg = fmt::format(
        "盒子 {} 登录被拒(口令不对?出厂口令被改过的院区要在 gateway.json 里配 box_ssh_pass)", ip);
  } else if (t.find("no common algorithm") != std::string::npos) {
    msg = fmt::format(
        "盒子 {} SSH 算法谈不拢(该固件的 dropbear 本网关没见过,把这句原文报给开发:{})", ip, t);
  } else {
    const std::string cls = classifyNetErr(err);
    if (cls == "refused") {
      msg = fmt::format(
          "盒子 {} 的 22 口拒绝连接(盒子在这个地址上、但 SSH 没开或固件太旧;先去「网络诊断」页测这台的 "
          "8088:8088 通=SSH 确实没开,8088 也拒=这个 IP 上多半已经不是这台盒子)",
          ip);
    } else if (cls == "timeout") {
      msg = fmt::format("连盒子 {}:22 超时(盒子离线或跨网段不通,先去「网络诊断」页测这个 IP)", ip);
    } else if (cls == "unreach") {
      msg = fmt::format(
          "连不到盒子 {}:22(网络不可达,前置机与盒子多半不在同一网段/路由不通,先去「网络诊断」页测这个 IP)",
          ip);
    } else {
      msg = fmt::format("连盒子 {} 失败: {}", ip, t);
    }
  }
  return Error{std::move(msg), err.code};
}

// Worked examples: 500 gives "500ms"; 1500 gives "1.5s"; 120000 gives "2m0s"; 3723004 splits into
// 1 h, 2 m, 3 s and 4 ms and gives "1h2m3.004s"; -2000 gives "-2s".
std::string formatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  const long long h = ms / 3600000;
  const long long m = (ms / 60000) % 60;
  const long long s = (ms / 1000) % 60;
  const long long frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    // The fraction is padded to three digits, then trailing zeros are stripped: 250 becomes "25",
    // so 1250 ms prints as "1.25s".
    std::string f = fmt::format("{:03}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m > 0 || ms >= 60000) return fmt::format("{}{}m{}s", sign, m, secs);
  return fmt::format("{}{}s", sign, secs);
}

// ---- host-key pins ----

HostKeyPins::HostKeyPins(std::string path) : path_(std::move(path)) {
  // A missing file or an empty path gives an empty store with no log line. An unreadable or
  // non-object file is logged and also leaves the store empty. Entries without a string "fp" are
  // skipped, and "type" and "at" keep their defaults when absent.
  if (path_.empty() || !fs::exists(path_)) return;
  auto data = fs::readFile(path_);
  if (!data) {
    log::logf("盒子SSH: 读主机密钥记录 {} 失败: {}", path_, data.error());
    return;
  }
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) {
    log::logf("盒子SSH: 主机密钥记录 {} 不是合法 JSON,按空记录处理", path_);
    return;
  }
  for (const auto& [k, v] : j.items()) {
    if (!v.is_object() || !v.contains("fp") || !v["fp"].is_string()) continue;
    Pin p;
    p.fingerprint = v["fp"].get<std::string>();
    if (v.contains("type") && v["type"].is_string()) p.type = v["type"].get<std::string>();
    if (v.contains("at") && v["at"].is_number_integer()) p.at = v["at"].get<int64_t>();
    pins_[k] = std::move(p);
  }
}

std::optional<HostKeyPins::Pin> HostKeyPins::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = pins_.find(key);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

// The caller must hold mu_. The whole map is rewritten each time, one object per key with fp, type
// and at. With an empty path nothing is written and the call succeeds.
Status HostKeyPins::saveLocked() const {
  if (path_.empty()) return ok();
  json::Writer w(true);
  w.beginObject();
  for (const auto& [k, p] : pins_) {
    w.key(k).beginObject();
    w.field("fp", p.fingerprint).field("type", p.type).field("at", static_cast<long long>(p.at));
    w.endObject();
  }
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  if (auto st = fs::writeFileAtomic(path_, out); !st)
    return fail("保存盒子 SSH 主机密钥记录失败: {}", st.error());
  return ok();
}

// An existing pin is never replaced, even by a different fingerprint. When saving fails, the new
// pin stays in memory and the error is returned.
Status HostKeyPins::pinIfNew(const std::string& key, const Pin& pin) {
  std::lock_guard lock(mu_);
  if (pins_.contains(key)) return ok();
  pins_[key] = pin;
  return saveLocked();
}

// A missing key returns false without touching the file. When saving fails, the removed pin is put
// back so memory matches the file, and the save error is returned.
Result<bool> HostKeyPins::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = pins_.find(key);
  if (it == pins_.end()) return false;
  Pin old = it->second;
  pins_.erase(it);
  if (auto st = saveLocked(); !st) {
    pins_[key] = std::move(old);
    return std::unexpected(st.error());
  }
  return true;
}

// ---- the client ----

namespace {

struct SessionGuard {
  ssh_session s = nullptr;
  ~SessionGuard() {
    if (s != nullptr) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
  ssh_session release() { return std::exchange(s, nullptr); }
};

std::string joined(const std::vector<std::string>& v) { return text::join(v, ","); }

// The "ssh: no common algorithm" prefix makes friendlyBoxSSHErr choose its algorithm message. An
// empty libssh text becomes a fixed unknown-error text, so the result is never empty.
std::string sshErr(ssh_session s) {
  std::string t = ssh_get_error(s);
  // libssh's words for a failed algorithm negotiation; the operator's message keys on these.
  if (t.find("no match for method") != std::string::npos ||
      t.find("no allowed algorithm") != std::string::npos)
    return "ssh: no common algorithm; " + t;
  return t.empty() ? std::string("ssh: 未知错误") : t;
}

// Password first, then keyboard-interactive answering every prompt with the password; each only
// when the box offers it.
Status authenticate(ssh_session s, const std::string& password) {
  // The "none" attempt lets a passwordless box in and makes the server report its method list.
  // Only SSH_AUTH_ERROR aborts; a denied or partial result moves on to the next method. attempted
  // records each method tried, for the final message.
  std::vector<std::string> attempted = {"none"};
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return ok();
  if (rc == SSH_AUTH_ERROR) return fail("ssh: 登录出错: {}", sshErr(s));
  int methods = ssh_userauth_list(s, nullptr);
  if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
    attempted.push_back("password");
    rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return ok();
    if (rc == SSH_AUTH_ERROR) return fail("ssh: 登录出错: {}", sshErr(s));
    methods = ssh_userauth_list(s, nullptr);
  }
  if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
    attempted.push_back("keyboard-interactive");
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    // A box asks a round or two; a bound keeps a misbehaving server from holding us forever.
    for (int round = 0; rc == SSH_AUTH_INFO && round < 16; ++round) {
      const int n = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < n; ++i) {
        if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0)
          return fail("ssh: 登录出错: {}", sshErr(s));
      }
      // The loop allows the first call plus up to 16 answered rounds. If the server is still
      // asking after that, rc stays SSH_AUTH_INFO and the method counts as failed.
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_SUCCESS) return ok();
    if (rc == SSH_AUTH_ERROR) return fail("ssh: 登录出错: {}", sshErr(s));
  }
  // The phrases "unable to authenticate" and "no supported methods" are what friendlyBoxSSHErr
  // keys on for its login-refused message.
  return fail("ssh: unable to authenticate, attempted methods [{}], no supported methods remain",
              text::join(attempted, " "));
}

// The channel callbacks fill this during ssh_event_dopoll, and run's loop reads it. It lives on
// run's stack, and closeChannel detaches the callbacks before the channel is freed.
struct RunState {
  LimitWriter* out = nullptr;
  bool eof = false;
  bool closed = false;
  std::optional<int> exitStatus;
  std::string exitSignal;
};

// Standard output and standard error both arrive here, since the stderr flag is ignored, so both
// go into one buffer in arrival order. Returning len tells libssh that every byte was consumed,
// also after the LimitWriter has started dropping data.
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* st = static_cast<RunState*>(user);
  st->out->write(std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}
void onEof(ssh_session, ssh_channel, void* user) { static_cast<RunState*>(user)->eof = true; }
void onClose(ssh_session, ssh_channel, void* user) { static_cast<RunState*>(user)->closed = true; }
void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<RunState*>(user)->exitStatus = status;
}
void onExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                  void* user) {
  static_cast<RunState*>(user)->exitSignal = sig != nullptr ? sig : "?";
}

}  // namespace

SshClient::~SshClient() {
  if (s_ != nullptr) {
    ssh_disconnect(s_);
    ssh_free(s_);
  }
}

// Each early failure sets err with code 0 and frees the channel before returning. The output
// collected so far is returned in every case, including a time-out and a lost connection.
SshRunResult SshClient::run(const std::string& command, std::chrono::milliseconds timeout,
                            const RunOptions& opt) {
  SshRunResult r;
  LimitWriter out(opt.maxOutput);
  ssh_channel ch = ssh_channel_new(s_);
  if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
    r.err = Error{fmt::format("开通道失败: {}", sshErr(s_)), 0};
    if (ch != nullptr) ssh_channel_free(ch);
    return r;
  }
  RunState st;
  st.out = &out;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &st;
  cb.channel_data_function = onData;
  cb.channel_eof_function = onEof;
  cb.channel_close_function = onClose;
  cb.channel_exit_status_function = onExitStatus;
  cb.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(ch, &cb);

  // Detaches the callbacks that point at the stack-held cb and st, then closes and frees the
  // channel. It runs on every path once the callbacks are set.
  auto closeChannel = [&] {
    ssh_remove_channel_callbacks(ch, &cb);
    if (!ssh_channel_is_closed(ch)) ssh_channel_close(ch);
    ssh_channel_free(ch);
  };
  if (opt.pty && (ssh_channel_request_pty_size(ch, "xterm", 80, 24) != SSH_OK)) {
    r.err = Error{fmt::format("下发命令失败: 申请终端失败: {}", sshErr(s_)), 0};
    closeChannel();
    return r;
  }
  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    r.err = Error{fmt::format("下发命令失败: {}", sshErr(s_)), 0};
    closeChannel();
    return r;
  }

  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, s_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool lost = false;
  for (;;) {
    if (st.closed || ssh_channel_is_closed(ch)) break;
    // End of file alone is not enough, because the exit status or signal can arrive after it. The
    // loop keeps polling until one of them is in.
    if (st.eof && (st.exitStatus || !st.exitSignal.empty())) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      break;
    }
    // Each poll waits at most 100 ms, so the deadline and the end conditions are rechecked at
    // least that often. A silent box with a 30 s time-out means about 300 polls.
    const int rc = ssh_event_dopoll(ev, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (rc == SSH_ERROR || !ssh_is_connected(s_)) {
      // A poll error or a dropped connection after the command has already finished counts as a
      // normal end, not a lost connection.
      if (st.closed || (st.eof && (st.exitStatus || !st.exitSignal.empty()))) break;
      lost = true;
      break;
    }
  }
  ssh_event_remove_session(ev, s_);
  ssh_event_free(ev);

  // A time-out takes precedence over the other outcomes and carries ETIMEDOUT as its code, so
  // classifyNetErr reads it as "timeout".
  if (r.timedOut) {
    // Kill the command on the box rather than merely abandoning it.
    ssh_channel_request_send_signal(ch, "KILL");
    r.err = Error{fmt::format("命令超时({})", formatDuration(timeout)), ETIMEDOUT};
  } else if (lost) {
    r.err = Error{fmt::format("连接中断: {}", sshErr(s_)), 0};
  } else if (!st.exitStatus && st.exitSignal.empty()) {
    r.err = Error{"命令结束但盒子没有报告退出状态", 0};
  }
  r.exitStatus = st.exitStatus;
  r.exitSignal = st.exitSignal;
  closeChannel();
  r.output = out.take();
  return r;
}

// ---- dialling ----

BoxSsh::BoxSsh(BoxSshDeps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &platform::SystemClock::instance();
  if (!deps_.pins) deps_.pins = std::make_shared<HostKeyPins>("");
}

// Uses the normalised MAC only when macOf is set, devid is non-empty and normMac gives a non-empty
// result; otherwise it uses the IP. With neither, the key is empty, which the pins API rejects.
std::string BoxSsh::pinKeyFor(const std::string& ip, const std::string& devid) const {
  if (deps_.macOf && !devid.empty()) {
    std::string mac = ledger::normMac(deps_.macOf(devid));
    if (!mac.empty()) return mac;
  }
  return ip;
}

// Accepts only a literal IPv4 or IPv6 address, checked with inet_pton, so a host name fails here
// before any traffic. The literal is then both the host dialled and the name used in messages.
Result<std::unique_ptr<SshClient>> BoxSsh::dial(const std::string& ip, const std::string& devid) {
  in_addr a4{};
  in6_addr a6{};
  if (ip.empty() || (::inet_pton(AF_INET, ip.c_str(), &a4) != 1 &&
                     ::inet_pton(AF_INET6, ip.c_str(), &a6) != 1))
    return fail("盒子地址非法: {}", ip);
  return dialAt(ip, deps_.port, ip, pinKeyFor(ip, devid));
}

Result<std::unique_ptr<SshClient>> BoxSsh::dialAt(const std::string& host, int port,
                                                  const std::string& ip,
                                                  const std::string& pinKey) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { ssh_init(); });

  auto settings = boxSSHClientConfig(*deps_.cfg);
  if (!settings) return std::unexpected(settings.error());
  settings->connectTimeout = deps_.connectTimeout;

  auto fd = platform::tcpConnect(host, port, settings->connectTimeout);
  if (!fd) return std::unexpected(friendlyBoxSSHErr(ip, fd.error()));

  SessionGuard g;
  g.s = ssh_new();
  if (g.s == nullptr) {
    ::close(*fd);
    return fail("连盒子 {} 失败: ssh_new 失败", ip);
  }
  ssh_options_set(g.s, SSH_OPTIONS_FD, &*fd);  // the session owns the socket from here on
  // Every blocking step of the handshake and the login waits at most this long.
  const long long toMs = std::max<long long>(1, settings->connectTimeout.count());
  const long timeoutSec = static_cast<long>(toMs / 1000);
  const long timeoutUsec = static_cast<long>((toMs % 1000) * 1000);
  const int verbosity = SSH_LOG_NOLOG;
  // When passed to SSH_OPTIONS_PROCESS_CONFIG, false stops libssh from reading SSH configuration
  // files, so local files cannot change the user or the algorithm lists.
  const bool noConfig = false;
  const std::string hk = joined(settings->hostKeyAlgos), kx = joined(settings->kex),
                    ci = joined(settings->ciphers), mc = joined(settings->macs);
  unsigned int uport = static_cast<unsigned int>(port);
  // Both known-hosts files point at /dev/null, so libssh's own host-key store plays no part. Only
  // the pin check below decides which key is accepted.
  const std::pair<ssh_options_e, const void*> opts[] = {
      {SSH_OPTIONS_LOG_VERBOSITY, &verbosity},
      {SSH_OPTIONS_PROCESS_CONFIG, &noConfig},
      {SSH_OPTIONS_HOST, host.c_str()},
      {SSH_OPTIONS_PORT, &uport},
      {SSH_OPTIONS_USER, settings->user.c_str()},
      {SSH_OPTIONS_TIMEOUT, &timeoutSec},
      {SSH_OPTIONS_TIMEOUT_USEC, &timeoutUsec},
      {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_HOSTKEYS, hk.c_str()},
      {SSH_OPTIONS_KEY_EXCHANGE, kx.c_str()},
      {SSH_OPTIONS_CIPHERS_C_S, ci.c_str()},
      {SSH_OPTIONS_CIPHERS_S_C, ci.c_str()},
      {SSH_OPTIONS_HMAC_C_S, mc.c_str()},
      {SSH_OPTIONS_HMAC_S_C, mc.c_str()},
  };
  for (const auto& [o, v] : opts) {
    if (ssh_options_set(g.s, o, v) != SSH_OK)
      return std::unexpected(friendlyBoxSSHErr(ip, Error{sshErr(g.s), 0}));
  }
  if (ssh_connect(g.s) != SSH_OK) {
    return std::unexpected(friendlyBoxSSHErr(ip, Error{sshErr(g.s), 0}));
  }

  // The host key, before anything secret is sent.
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(g.s, &key) != SSH_OK || key == nullptr)
    return std::unexpected(friendlyBoxSSHErr(ip, Error{"ssh: 读不到主机密钥: " + sshErr(g.s), 0}));
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  std::string fingerprint;
  const std::string keyType = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "";
  // The fingerprint is the SHA-256 key hash in libssh's "SHA256:..." form. If hashing fails it
  // stays empty and the dial fails below, so an empty value is never pinned.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    if (fp != nullptr) fingerprint = fp;
    ssh_string_free_char(fp);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  if (fingerprint.empty()) return fail("连盒子 {} 失败: 算不出主机密钥指纹", ip);
  const std::optional<HostKeyPins::Pin> pinned = deps_.pins->get(pinKey);
  if (pinned && pinned->fingerprint != fingerprint) {
    log::logf("盒子SSH: {}({}) 主机密钥与记下的不同(记下 {},这次 {}),拒绝登录", ip, pinKey,
              pinned->fingerprint, fingerprint);
    return fail(
        "盒子 {}({})的 SSH 主机密钥变了:记下的是 {},这次是 {}。可能换了盒子,也可能有别的设备冒用这个地址;"
        "已停止连接,口令没有发出、命令没有执行。确认是换了盒子后,清除这台的主机密钥记录再试",
        ip, pinKey, pinned->fingerprint, fingerprint);
  }

  if (auto st = authenticate(g.s, settings->password); !st)
    return std::unexpected(friendlyBoxSSHErr(ip, st.error()));

  // A box is pinned only after it accepts the login, so a box that refuses the password leaves no
  // pin. pinIfNew keeps any pin that a concurrent dial stored first. A failed save is only logged,
  // and the dial still succeeds.
  if (!pinned) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            deps_.clock->now().time_since_epoch()).count();
    if (auto st = deps_.pins->pinIfNew(pinKey, {fingerprint, keyType, now}); !st)
      log::logf("盒子SSH: {}", st.error());
  }

  std::unique_ptr<SshClient> c(new SshClient(g.release()));
  auto str = [](const char* p) { return p != nullptr ? std::string(p) : std::string(); };
  c->negotiated_.kex = str(ssh_get_kex_algo(c->s_));
  c->negotiated_.cipher = str(ssh_get_cipher_out(c->s_));
  c->negotiated_.mac = str(ssh_get_hmac_out(c->s_));
  c->negotiated_.hostKeyType = keyType;
  c->negotiated_.fingerprint = fingerprint;
  return c;
}

// A dial failure becomes the result's err with no exit status. Otherwise the client is destroyed
// when this returns, which disconnects from the box.
SshRunResult BoxSsh::runOnce(const std::string& ip, const std::string& devid,
                             const std::string& command, std::chrono::milliseconds timeout) {
  auto c = dial(ip, devid);
  if (!c) {
    SshRunResult r;
    r.err = c.error();
    return r;
  }
  return (*c)->run(command, timeout);
}

}  // namespace nerin::box
