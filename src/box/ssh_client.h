// The box SSH channel: the gateway logs in to a box's SSH server (dropbear on the box) to run
// shell commands.
//
// Dialling: a TCP connection with a 15-second time-out, then the SSH handshake offering the
// algorithm lists below in their order (old box firmware only speaks old ones), then the host
// key check, then login with the password and, when the box asks for it, keyboard-interactive
// with the password as every answer. The host key is trusted on first use: the first key a box
// presents (after a successful login) is pinned under the box's MAC (its IP when no MAC is
// known); later dials accept only that key and fail before the password is sent otherwise.
//
// The password is gateway.json's box_ssh_pass, else the installation's factory password; with
// neither the dial fails before any traffic.
//
// Every command runs in its own channel with a time-out; on the time-out the remote process
// gets the KILL signal and the output so far is returned with the error. Output (standard output
// and standard error in arrival order) is capped at 64 KiB.
//
// Threading: a client is owned by one task at a time. The pin store is shared and locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "box/ssh_runner.h"
#include "common/error.h"
#include "config/config.h"
#include "platform/clock.h"

struct ssh_session_struct;

namespace nerin::box {

inline constexpr int kBoxSshPort = 22;
inline constexpr std::chrono::seconds kSshConnectTimeout{15};
inline constexpr size_t kSshOutputMax = 64 << 10;
inline constexpr std::string_view kTruncMarker = "\n…(输出过长已截断)";
inline constexpr char kMsgNoSshPass[] =
    "盒子 SSH 口令未配置:gateway.json 里没有 box_ssh_pass,本网关安装时也没有设定出厂口令";

// The client settings, built fresh for every dial.
struct SshSettings {
  std::string user;      // box_ssh_user trimmed; "root" when blank
  std::string password;  // box_ssh_pass as written; else the installation's factory password
  std::vector<std::string> hostKeyAlgos;
  std::vector<std::string> kex;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  std::chrono::milliseconds connectTimeout = kSshConnectTimeout;
};
// Fails with kMsgNoSshPass when there is no password at all.
Result<SshSettings> boxSSHClientConfig(const config::Config& cfg);

// A text buffer that takes everything written to it and keeps at most max bytes: a write that
// does not fit (also one that finds the buffer exactly full) is cut to the room left and
// followed by the marker, later writes are dropped.
class LimitWriter {
 public:
  explicit LimitWriter(size_t max = kSshOutputMax) : max_(max) {}
  // Always reports all bytes as written.
  size_t write(std::string_view data);
  const std::string& str() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  size_t max_;
  std::string buf_;
  bool cut_ = false;  // the marker was written; everything after is dropped
};

// Network error classes shared by the box services: "refused", "timeout", "unreach", "other";
// "" for no error. The error number in `code` decides first (errno or a Windows socket error),
// then the text, case-insensitively: "connection refused"/"actively refused"; "i/o timeout",
// "deadline exceeded", "timeout", "timed out", "did not properly respond"; "no route to host",
// "unreachable".
std::string classifyNetErr(const std::optional<Error>& err);

// The operator's message for a failed dial of the box at ip.
Error friendlyBoxSSHErr(const std::string& ip, const Error& err);

// A duration as "30s", "2m0s", "1.5s", "500ms".
std::string formatDuration(std::chrono::milliseconds d);

// Pinned host keys: key (normalised MAC, or IP) -> fingerprint, stored as one JSON file
// (written whole, atomically). An empty path keeps the pins in memory.
class HostKeyPins {
 public:
  explicit HostKeyPins(std::string path);

  struct Pin {
    std::string fingerprint;  // "SHA256:<base64>"
    std::string type;         // "ssh-ed25519"
    int64_t at = 0;           // Unix seconds when pinned
  };
  std::optional<Pin> get(const std::string& key) const;
  // Pins key unless it already has a pin (the first key wins).
  Status pinIfNew(const std::string& key, const Pin& pin);
  // Forgets a pin (a box that was replaced). Returns whether there was one.
  Result<bool> forget(const std::string& key);

 private:
  Status saveLocked() const;

  std::string path_;
  mutable std::mutex mu_;  // guards pins_
  std::map<std::string, Pin> pins_;
};

struct SshNegotiated {
  std::string kex, cipher, mac, hostKeyType, fingerprint;
};

// A logged-in connection. Closing (destruction) disconnects.
class SshClient {
 public:
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  struct RunOptions {
    size_t maxOutput = kSshOutputMax;
    bool pty = false;  // ask for a pseudo-terminal first (commands that need a terminal)
  };
  // Runs one command in a new channel. See SshRunResult.
  SshRunResult run(const std::string& command, std::chrono::milliseconds timeout,
                   const RunOptions& opt);
  SshRunResult run(const std::string& command, std::chrono::milliseconds timeout) {
    return run(command, timeout, RunOptions{});
  }
  const SshNegotiated& negotiated() const { return negotiated_; }

 private:
  friend class BoxSsh;
  explicit SshClient(ssh_session_struct* s) : s_(s) {}
  ssh_session_struct* s_;
  SshNegotiated negotiated_;
};

struct BoxSshDeps {
  const config::Config* cfg = nullptr;  // required: box_ssh_user, box_ssh_pass
  std::shared_ptr<HostKeyPins> pins;    // required
  // The box's MAC for a devid (the registry's); "" when unknown. Empty: pins keyed by IP.
  std::function<std::string(const std::string& devid)> macOf;
  int port = kBoxSshPort;  // tests point it at a loopback server
  // TCP connect and handshake time-out; tests shorten it.
  std::chrono::milliseconds connectTimeout = kSshConnectTimeout;
  const platform::Clock* clock = nullptr;  // pin times; null: the system clock
};

class BoxSsh {
 public:
  explicit BoxSsh(BoxSshDeps deps);

  // Dials port 22 (deps.port) of ip, which must be a literal IP address ("盒子地址非法: %s"
  // otherwise, before any traffic). devid names the box for its host-key pin. Failures carry
  // the operator's message (friendlyBoxSSHErr) and the network error number in `code`.
  Result<std::unique_ptr<SshClient>> dial(const std::string& ip, const std::string& devid);
  // Dials host:port; ip is used in messages, pinKey keys the host-key pin.
  Result<std::unique_ptr<SshClient>> dialAt(const std::string& host, int port,
                                            const std::string& ip, const std::string& pinKey);
  // dial, run, close.
  SshRunResult runOnce(const std::string& ip, const std::string& devid,
                       const std::string& command, std::chrono::milliseconds timeout);
  // The pin key of a box: its normalised MAC when known, else the IP.
  std::string pinKeyFor(const std::string& ip, const std::string& devid) const;
  HostKeyPins& pins() { return *deps_.pins; }

 private:
  BoxSshDeps deps_;
};

}  // namespace nerin::box
