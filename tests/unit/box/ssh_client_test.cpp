// The box SSH client against a real SSH server on loopback (tests/fakes/ssh_box.py, asyncssh),
// plus its pure parts: the output cap, the error classes and the operator's messages.
#include "box/ssh_client.h"
#include "box/ssh_pins_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "common/fs.h"
#include "http/http.h"

// The process environment, handed to posix_spawn so the fake server inherits it.
extern char** environ;

namespace nerin::box {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The password the fake server accepts; SetUp writes it into the config, so logins succeed unless
// a test changes it.
constexpr char kPass[] = "box-pass-1";

// ---- pure parts ----

TEST(LimitWriter, CapsWithOneMarker) {
  // The default cap is 65536 bytes: a single 100 KiB write keeps the first 64 KiB and appends
  // kTruncMarker once.
  LimitWriter w;
  const std::string big(100 << 10, 'x');
  // write always reports the whole input as taken, so the reader keeps draining the remote side
  // even past the cap.
  EXPECT_EQ(w.write(big), big.size());
  EXPECT_EQ(w.str(), std::string(65536, 'x') + std::string(kTruncMarker));
  EXPECT_EQ(w.write("more"), 4u);  // reported written, dropped
  EXPECT_EQ(w.str().size(), 65536 + kTruncMarker.size());

  // With a cap of 10, writes of 5 and 4 bytes fill nine; "abc" has one byte of room, so "a" is
  // kept and the marker added, and "zz" is then dropped without a second marker.
  LimitWriter small(10);
  small.write("12345");
  small.write("6789");
  small.write("abc");  // one byte of room left
  small.write("zz");
  EXPECT_EQ(small.str(), "123456789a" + std::string(kTruncMarker));
  LimitWriter exact(4);
  exact.write("1234");  // fits exactly: no marker
  // An empty write at exactly the cap adds nothing, and no marker.
  exact.write("");
  EXPECT_EQ(exact.str(), "1234");
  // More output after an exact fill was cut: the marker says so.
  exact.write("5");
  exact.write("6");
  EXPECT_EQ(exact.str(), "1234" + std::string(kTruncMarker));
  // The same 100 KiB arriving in 32 KiB chunks, the second ending right at the cap.
  LimitWriter chunks;
  // The first two 32 KiB chunks end exactly at the cap, the third triggers the marker, and the 4
  // KiB tail is dropped.
  for (int i = 0; i < 3; ++i) chunks.write(std::string(32 << 10, 'y'));
  chunks.write(std::string(4 << 10, 'y'));
  EXPECT_EQ(chunks.str(), std::string(65536, 'y') + std::string(kTruncMarker));
}

TEST(NetErrClass, ByNumberThenByText) {
  struct Case {
    int code;
    const char* text;
    const char* want;
  } cases[] = {
      {ECONNREFUSED, "whatever", "refused"},
      {10061, "x", "refused"},
      {ETIMEDOUT, "x", "timeout"},
      {10060, "x", "timeout"},
      {ENETUNREACH, "x", "unreach"},
      {EHOSTUNREACH, "x", "unreach"},
      {10051, "x", "unreach"},
      {10064, "x", "unreach"},
      {10065, "x", "unreach"},
      {0, "dial tcp 1.2.3.4:22: connect: Connection Refused", "refused"},
      {0, "No connection could be made because the target machine actively refused it", "refused"},
      {0, "read: i/o timeout", "timeout"},
      {0, "context deadline exceeded", "timeout"},
      {0, "Timeout connecting to 10.0.0.1", "timeout"},
      {0, "the host did not properly respond after a period", "timeout"},
      {0, "connect: no route to host", "unreach"},
      {0, "Network is unreachable", "unreach"},
      {0, "ssh: handshake failed: EOF", "other"},
  };
  // Numeric codes decide first, with the numbers 10060, 10061, 10051, 10064 and 10065 mapping as
  // the rows show. With code 0 the text is matched regardless of case ("Connection Refused",
  // "Timeout connecting"), and anything unmatched is "other".
  for (const Case& c : cases)
    EXPECT_EQ(classifyNetErr(Error{c.text, c.code}), c.want) << c.code << " " << c.text;
  // No error at all classifies as the empty string.
  EXPECT_EQ(classifyNetErr(std::nullopt), "");
}

TEST(FriendlyErr, OperatorMessages) {
  const std::string ip = "10.0.0.7";
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {{"ssh: unable to authenticate, attempted methods [none password], no supported methods remain", 0},
       "盒子 10.0.0.7 登录被拒(口令不对?出厂口令被改过的院区要在 gateway.json 里配 box_ssh_pass)"},
      {{"ssh: no common algorithm; kex error", 0},
       "盒子 10.0.0.7 SSH 算法谈不拢(该固件的 dropbear 本网关没见过,把这句原文报给开发:ssh: no common "
       "algorithm; kex error)"},
      {{"dial tcp 10.0.0.7:22: connect: x", 10061},
       "盒子 10.0.0.7 的 22 口拒绝连接(盒子在这个地址上、但 SSH 没开或固件太旧;先去「网络诊断」页测这台的 "
       "8088:8088 通=SSH 确实没开,8088 也拒=这个 IP 上多半已经不是这台盒子)"},
      {{"read: i/o timeout", 0},
       "连盒子 10.0.0.7:22 超时(盒子离线或跨网段不通,先去「网络诊断」页测这个 IP)"},
      {{"connect: no route to host", 0},
       "连不到盒子 10.0.0.7:22(网络不可达,前置机与盒子多半不在同一网段/路由不通,先去「网络诊断」页测这个 "
       "IP)"},
      {{"ssh: EOF", 0}, "连盒子 10.0.0.7 失败: ssh: EOF"},
  };
  // The message is chosen by error kind: login refused, no common algorithm (quoting the original
  // text), port refused, timeout, unreachable, or a generic prefix followed by the raw text; the
  // box IP is inserted in each.
  for (const Case& c : cases) EXPECT_EQ(friendlyBoxSSHErr(ip, c.err).message, c.want) << c.err.message;
}

TEST(Duration, GoStyle) {
  // Formats durations as Go's time.Duration does: 120s becomes 2m0s, fractions keep only
  // significant digits (90250ms becomes 1m30.25s), and values under a second are given in ms.
  EXPECT_EQ(formatDuration(30s), "30s");
  EXPECT_EQ(formatDuration(120s), "2m0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(500ms), "500ms");
  EXPECT_EQ(formatDuration(3725s), "1h2m5s");
  EXPECT_EQ(formatDuration(90250ms), "1m30.25s");
}

TEST(SshSettings, UserPasswordAndAlgorithmOrder) {
  config::Config cfg;
  // A user that is blank after trimming falls back to root, while the password is used exactly as
  // written.
  cfg.box_ssh_user = "   ";
  cfg.box_ssh_pass = " secret ";
  auto s = boxSSHClientConfig(cfg);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->user, "root");
  EXPECT_EQ(s->password, " secret ");  // as written
  // The algorithm lists are in preference order; the negotiation test below relies on these
  // orders.
  EXPECT_EQ(s->kex.front(), "diffie-hellman-group14-sha1");
  EXPECT_EQ(s->ciphers, (std::vector<std::string>{"aes128-ctr", "aes256-ctr", "aes128-cbc", "3des-cbc"}));
  EXPECT_EQ(s->macs, (std::vector<std::string>{"hmac-sha2-256", "hmac-sha1", "hmac-sha1-96"}));
  EXPECT_EQ(s->hostKeyAlgos.front(), "ssh-rsa");
  cfg.box_ssh_user = " admin ";
  EXPECT_EQ(boxSSHClientConfig(cfg)->user, "admin");

  cfg.box_ssh_pass.clear();
  auto d = boxSSHClientConfig(cfg);
  // With no configured password the build default is used, and when the build has none, creating
  // the config fails with kMsgNoSshPass; which branch runs depends on the build.
  if (std::string(build::kDefaultBoxSshPass).empty()) {
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, kMsgNoSshPass);
  } else {
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->password, build::kDefaultBoxSshPass);
  }
}

// ---- against a server ----

std::string scriptPath() {
  // Resolved from this source file's location, so the test binary can run from any working
  // directory.
  return (stdfs::path(__FILE__).parent_path() / ".." / ".." / "fakes" / "ssh_box.py").lexically_normal();
}

// tests/fakes/ssh_box.py on a free loopback port, stopped with the object.
class SshServer {
 public:
  // Starts the fake server with port 0 so it picks its own port. Each instance gets a numbered
  // events file so two servers in one test never share one, and stdout goes to events_.out, where
  // the server writes "port N".
  SshServer(const stdfs::path& dir, const std::string& keyName, std::vector<std::string> extra = {}) {
    events_ = (dir / (keyName + "-" + std::to_string(counter_++) + ".events")).string();
    const std::string out = events_ + ".out";
    std::vector<std::string> args = {"/usr/bin/python3", scriptPath(), "--port", "0",
                                     "--host-key", (dir / keyName).string(), "--password", kPass,
                                     "--events", events_, "--max-seconds", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If the spawn fails, pid_ stays -1, the wait loop is skipped and port() stays 0, which the
    // tests assert against.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Up to 30 s: generating an RSA key on a busy machine takes a while.
    for (int i = 0; i < 300 && port_ == 0 && pid_ > 0; ++i) {
      std::ifstream in(out);
      std::string word;
      int p = 0;
      if (in >> word >> p && word == "port") port_ = p;
      else std::this_thread::sleep_for(100ms);
    }
  }
  ~SshServer() {
    // SIGTERM first, then up to 5 s of WNOHANG polls, then SIGKILL and a blocking waitpid so no
    // zombie process is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(100ms);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }
  // The events file holds one JSON object per line and is reread on every call, so events written
  // later appear on the next call.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(events_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> eventsOf(const std::string& ev) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e["ev"] == ev) out.push_back(e);
    return out;
  }

 private:
  // Shared by every SshServer in the process; declaring it inline static avoids an out-of-class
  // definition.
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string events_;
};

class SshClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory per process and per test, wiped before and after, holds host keys, events files
    // and the pins file.
    dir_ = stdfs::temp_directory_path() /
           ("nerin-ssh-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    cfg_.box_ssh_pass = kPass;
    // Pins persist to pins.json in that directory; tests reopen the file to check what was saved.
    pins_ = std::make_shared<HostKeyPins>((dir_ / "pins.json").string());
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  BoxSsh dialer(int port, std::chrono::milliseconds connectTimeout = 5s) {
    BoxSshDeps d;
    d.cfg = &cfg_;
    d.pins = pins_;
    // Only devid box-1 has a MAC; any other devid maps to an empty string, and the pin is then
    // keyed by IP.
    d.macOf = [](const std::string& devid) {
      return devid == "box-1" ? std::string("AA:BB:CC:00:11:22") : std::string();
    };
    // The port to dial, pointed at the fake server or a TcpPort; the operator messages still name
    // :22 whatever is set here, as the network failure test shows.
    d.port = port;
    d.connectTimeout = connectTimeout;
    return BoxSsh(std::move(d));
  }

  stdfs::path dir_;
  config::Config cfg_;
  std::shared_ptr<HostKeyPins> pins_;
};

TEST_F(SshClientTest, PasswordLoginRunsCommandsAndPinsTheKeyByMac) {
  SshServer srv(dir_, "rsa-key", {"--auth", "password"});
  ASSERT_GT(srv.port(), 0);
  BoxSsh ssh = dialer(srv.port());
  auto c = ssh.dial("127.0.0.1", "box-1");
  ASSERT_TRUE(c.has_value()) << c.error().message;

  // Both streams into one buffer, in the order they came; a non-zero exit is not a failure.
  auto r = (*c)->run("printf a; sleep 0.3; printf b >&2; sleep 0.3; printf c; exit 3", 10s);
  EXPECT_FALSE(r.err.has_value()) << r.err->message;
  EXPECT_EQ(r.output, "abc");
  EXPECT_EQ(r.exitStatus, 3);
  // A second command on the same connection runs in a channel of its own.
  r = (*c)->run("echo again", 10s);
  EXPECT_EQ(r.output, "again\n");
  EXPECT_EQ(r.exitStatus, 0);

  auto auths = srv.eventsOf("auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["method"], "password");
  EXPECT_EQ(auths[0]["user"], "root");

  // The MAC is pinned lowercase with its colons removed: AA:BB:CC:00:11:22 becomes aabbcc001122.
  auto pin = pins_->get("aabbcc001122");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->fingerprint, (*c)->negotiated().fingerprint);
  EXPECT_TRUE(pin->fingerprint.starts_with("SHA256:"));
  // Stored on disk: a fresh store reads the same pin.
  HostKeyPins reread((dir_ / "pins.json").string());
  EXPECT_EQ(reread.get("aabbcc001122")->fingerprint, pin->fingerprint);
}

TEST_F(SshClientTest, KeyboardInteractiveAnswersEveryPromptWithThePassword) {
  SshServer srv(dir_, "rsa-key", {"--auth", "kbdint"});
  ASSERT_GT(srv.port(), 0);
  BoxSsh ssh = dialer(srv.port());
  // runOnce dials, runs one command and closes; an empty devid means no MAC, so the pin is keyed
  // by the IP.
  SshRunResult r = ssh.runOnce("127.0.0.1", "", "echo hi", 10s);
  EXPECT_FALSE(r.err.has_value()) << r.err->message;
  EXPECT_EQ(r.output, "hi\n");
  auto auths = srv.eventsOf("auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["method"], "kbdint");
  EXPECT_EQ(auths[0]["ok"], true);
  // No MAC known: pinned under the IP.
  EXPECT_TRUE(pins_->get("127.0.0.1").has_value());
}

TEST_F(SshClientTest, WrongPasswordIsRefusedWithTheSettingNamed) {
  SshServer srv(dir_, "rsa-key");
  ASSERT_GT(srv.port(), 0);
  cfg_.box_ssh_pass = "wrong";
  BoxSsh ssh = dialer(srv.port());
  auto c = ssh.dial("127.0.0.1", "box-1");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message,
            "盒子 127.0.0.1 登录被拒(口令不对?出厂口令被改过的院区要在 gateway.json 里配 box_ssh_pass)");
  // Both methods were tried with the configured password, and nothing was pinned.
  auto auths = srv.eventsOf("auth");
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0]["method"], "password");
  EXPECT_EQ(auths[1]["method"], "kbdint");
  EXPECT_FALSE(pins_->get("aabbcc001122").has_value());
}

TEST_F(SshClientTest, ChangedHostKeyIsRefusedBeforeThePasswordIsSent) {
  {
    // The first server pins key-a under box-1's MAC and is stopped at the end of this block.
    SshServer first(dir_, "key-a", {"--key-type", "ssh-ed25519"});
    ASSERT_GT(first.port(), 0);
    BoxSsh ssh = dialer(first.port());
    auto c = ssh.dial("127.0.0.1", "box-1");
    ASSERT_TRUE(c.has_value()) << c.error().message;
  }
  // The same box (same MAC) now answers with another key.
  SshServer second(dir_, "key-b", {"--key-type", "ssh-ed25519"});
  ASSERT_GT(second.port(), 0);
  BoxSsh ssh = dialer(second.port());
  SshRunResult r = ssh.runOnce("127.0.0.1", "box-1", "echo should-not-run", 10s);
  ASSERT_TRUE(r.err.has_value());
  // The key is checked before authentication: the second server logs neither auth nor exec, so the
  // password never reached it.
  EXPECT_NE(r.err->message.find("SSH 主机密钥变了"), std::string::npos) << r.err->message;
  EXPECT_NE(r.err->message.find("127.0.0.1"), std::string::npos);
  EXPECT_TRUE(second.eventsOf("auth").empty());
  EXPECT_TRUE(second.eventsOf("exec").empty());

  // After the pin is forgotten (a replaced box), the new key is accepted and pinned.
  ASSERT_EQ(pins_->forget("aabbcc001122"), true);
  r = ssh.runOnce("127.0.0.1", "box-1", "echo ok", 10s);
  EXPECT_FALSE(r.err.has_value()) << r.err->message;
  EXPECT_EQ(r.output, "ok\n");
}

TEST_F(SshClientTest, TimedOutCommandIsKilledWithItsOutputSoFar) {
  SshServer srv(dir_, "rsa-key");
  ASSERT_GT(srv.port(), 0);
  BoxSsh ssh = dialer(srv.port());
  auto c = ssh.dial("127.0.0.1", "box-1");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  const auto t0 = std::chrono::steady_clock::now();
  // The command outlives its 1500 ms limit; run returns within a few seconds with the bytes seen
  // so far, sets timedOut, and gives the limit in Go duration form.
  auto r = (*c)->run("printf started; sleep 30; printf never", 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message, "命令超时(1.5s)");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.output, "started");
  // The box was told to kill it.
  bool killed = false;
  // The KILL signal event may be written after run returns, so the events are polled for up to 3
  // s.
  for (int i = 0; i < 30 && !killed; ++i) {
    for (auto& e : srv.eventsOf("signal")) killed = killed || e["name"] == "KILL";
    if (!killed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(killed);
  // The connection is still usable.
  EXPECT_EQ((*c)->run("echo next", 10s).output, "next\n");
}

TEST_F(SshClientTest, OutputIsCappedAndPtyIsAskedForWhenWanted) {
  SshServer srv(dir_, "rsa-key");
  ASSERT_GT(srv.port(), 0);
  BoxSsh ssh = dialer(srv.port());
  auto c = ssh.dial("127.0.0.1", "box-1");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // 100 KiB, then 3 MiB more on standard error: the remote side is never blocked by the cap.
  auto r = (*c)->run("head -c 102400 /dev/zero | tr '\\0' x; head -c 3145728 /dev/zero >&2", 30s);
  EXPECT_FALSE(r.err.has_value()) << r.err->message;
  // Compared without printing 64 KiB on a failure.
  const std::string want = std::string(65536, 'x') + std::string(kTruncMarker);
  EXPECT_EQ(r.output.size(), want.size());
  // On a mismatch this prints only the offset of the first differing byte.
  EXPECT_TRUE(r.output == want) << "first difference at "
                                << std::mismatch(want.begin(), want.end(), r.output.begin(), r.output.end()).first - want.begin();
  EXPECT_EQ(r.exitStatus, 0);

  // The options argument asks for a pseudo-terminal; the server's exec events record false for the
  // earlier run and true for this one.
  r = (*c)->run("echo tty", 10s, {.pty = true});
  EXPECT_FALSE(r.err.has_value());
  auto execs = srv.eventsOf("exec");
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0]["pty"], false);
  EXPECT_EQ(execs[1]["pty"], true);
}

TEST_F(SshClientTest, AlgorithmListsInTheirOrderAndALegacyOnlyBox) {
  {
    // A server that speaks everything gets the first of each of our lists.
    SshServer modern(dir_, "rsa-key",
                     {"--kex", "curve25519-sha256,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
                      "--ciphers", "aes256-ctr,aes128-cbc,3des-cbc,aes128-ctr",
                      "--macs", "hmac-sha1,hmac-sha2-256"});
    ASSERT_GT(modern.port(), 0);
    BoxSsh ssh = dialer(modern.port());
    auto r = ssh.runOnce("127.0.0.1", "", "true", 10s);
    ASSERT_FALSE(r.err.has_value()) << r.err->message;
    auto algs = modern.eventsOf("algs");
    ASSERT_EQ(algs.size(), 1u);
    // The server lists its algorithms in another order, yet each choice is the first entry in the
    // client's list that the server offers, since SSH negotiation follows the client's order.
    EXPECT_EQ(algs[0]["kex"], "diffie-hellman-group14-sha1");
    EXPECT_EQ(algs[0]["cipher"], "aes128-ctr");
    EXPECT_EQ(algs[0]["mac"], "hmac-sha2-256");
  }
  // Old firmware: only group1, 3DES and HMAC-SHA1.
  SshServer legacy(dir_, "rsa-key",
                   {"--kex", "diffie-hellman-group1-sha1", "--ciphers", "3des-cbc", "--macs", "hmac-sha1"});
  ASSERT_GT(legacy.port(), 0);
  BoxSsh ssh = dialer(legacy.port());
  // The legacy-only server still logs in, and negotiated() reports the old algorithms that were
  // agreed.
  auto c = ssh.dial("127.0.0.1", "");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ((*c)->negotiated().kex, "diffie-hellman-group1-sha1");
  EXPECT_EQ((*c)->negotiated().cipher, "3des-cbc");
  EXPECT_EQ((*c)->run("echo old", 10s).output, "old\n");
  auto algs = legacy.eventsOf("algs");
  ASSERT_EQ(algs.size(), 1u);
  EXPECT_EQ(algs[0]["kex"], "diffie-hellman-group1-sha1");
  EXPECT_EQ(algs[0]["cipher"], "3des-cbc");

  // A server with nothing in common: the negotiation message.
  SshServer alien(dir_, "rsa-key", {"--kex", "diffie-hellman-group16-sha512", "--ciphers", "aes256-gcm@openssh.com"});
  ASSERT_GT(alien.port(), 0);
  BoxSsh ssh2 = dialer(alien.port());
  // With no shared key exchange or cipher, dial fails with the algorithm message.
  auto bad = ssh2.dial("127.0.0.1", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("盒子 127.0.0.1 SSH 算法谈不拢(")) << bad.error().message;
}

// A loopback TCP port: listening (optionally never accepting) or closed.
struct TcpPort {
  int fd = -1;
  int port = 0;
  // Binds an ephemeral loopback port. With listen false the socket is closed at once, so the port
  // is known but refuses connections. With listen true the kernel queues connections, but nothing
  // ever calls accept.
  explicit TcpPort(bool listen, int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    if (listen) {
      ::listen(fd, backlog);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~TcpPort() {
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(SshClientTest, NetworkFailuresAreClassified) {
  // Nothing listens: refused.
  {
    // A closed port yields ECONNREFUSED as the error code, along with the refused message.
    TcpPort closed(false);
    BoxSsh ssh = dialer(closed.port);
    auto c = ssh.dial("127.0.0.1", "");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, ECONNREFUSED);
    EXPECT_TRUE(c.error().message.starts_with("盒子 127.0.0.1 的 22 口拒绝连接(")) << c.error().message;
  }
  // Accepted by the kernel but never a word of SSH: the handshake times out.
  {
    TcpPort silent(true);
    // The 1 s connect timeout also bounds the SSH handshake against a listener that never speaks.
    BoxSsh ssh = dialer(silent.port, 1s);
    const auto t0 = std::chrono::steady_clock::now();
    auto c = ssh.dial("127.0.0.1", "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message,
              "连盒子 127.0.0.1:22 超时(盒子离线或跨网段不通,先去「网络诊断」页测这个 IP)");
  }
  // A full accept queue: the TCP connect itself times out.
  {
    // A backlog of 0 plus four non-blocking connects fill the accept queue, so the dialer's
    // connect goes unanswered and its 700 ms timeout fires.
    TcpPort full(true, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(full.port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(f);
    }
    // Gives the filler connections time to settle into the queue before dialling.
    std::this_thread::sleep_for(100ms);
    BoxSsh ssh = dialer(full.port, 700ms);
    auto c = ssh.dial("127.0.0.1", "");
    // The fillers are closed only after dial returns, so the queue stays full the whole time.
    for (int f : fillers) ::close(f);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message.starts_with("连盒子 127.0.0.1:22 超时(")) << c.error().message;
  }
}

TEST_F(SshClientTest, BadAddressOrNoPasswordFailsBeforeAnyTraffic) {
  // A listening port that is never accepted from; any connection attempt would stay pending in its
  // queue.
  TcpPort watch(true);  // would see a connection if one were made
  BoxSsh ssh = dialer(watch.port);
  // Each address fails validation before any connect: a host name, an empty string, an octet above
  // 255, and one carrying a port.
  for (const char* addr : {"box.local", "", "10.0.0.256", "127.0.0.1:22"}) {
    auto c = ssh.dial(addr, "");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, std::string("盒子地址非法: ") + addr);
  }
  // This case can only be tested when the build has no default password.
  if (std::string(build::kDefaultBoxSshPass).empty()) {
    cfg_.box_ssh_pass.clear();
    auto c = ssh.dial("127.0.0.1", "");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, kMsgNoSshPass);
  }
  // Nothing reached the port.
  ::fcntl(watch.fd, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(watch.fd, nullptr, nullptr), 0);
}

TEST(SshPinsApi, ForgetsThePinOfABoxByMacOrIp) {
  auto dir = stdfs::temp_directory_path() / ("nerin-pins-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  auto pins = std::make_shared<HostKeyPins>((dir / "pins.json").string());
  // pinIfNew returns true both for a new pin and when one already exists, and it keeps the
  // existing fingerprint.
  ASSERT_TRUE(pins->pinIfNew("aabbcc001122", {"SHA256:a", "ssh-rsa", 1}));
  ASSERT_TRUE(pins->pinIfNew("10.0.0.9", {"SHA256:b", "ssh-rsa", 1}));
  // The first key wins: a second pin for the same box changes nothing.
  ASSERT_TRUE(pins->pinIfNew("10.0.0.9", {"SHA256:c", "ssh-rsa", 2}));
  EXPECT_EQ(pins->get("10.0.0.9")->fingerprint, "SHA256:b");
  config::Config cfg;
  BoxSshDeps d;
  d.cfg = &cfg;
  d.pins = pins;
  // The same MAC mapping as the fixture: only box-1 resolves.
  d.macOf = [](const std::string& devid) { return devid == "box-1" ? "AA:BB:CC:00:11:22" : ""; };
  SshPinsApi api(std::make_shared<BoxSsh>(std::move(d)));

  // Each call posts the body to the forget handler and expects status 200, even when the JSON
  // reports ok false.
  auto call = [&](const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.path = "/api/box/ssh-hostkey-forget";
    req.body = body;
    req.remoteAddr = "127.0.0.1:5000";
    http::Response res;
    api.handleForgetHostKey(req, res);
    EXPECT_EQ(res.status, 200) << body;
    return nlohmann::json::parse(res.body);
  };
  // devid box-1 resolves to its MAC, so that pin is removed and the ip field is not used.
  auto j = call(R"({"devid":"box-1","ip":"10.0.0.8"})");
  EXPECT_EQ(j, nlohmann::json::parse(R"({"ok":true,"removed":true,"key":"aabbcc001122"})"));
  EXPECT_FALSE(pins->get("aabbcc001122").has_value());
  j = call(R"({"devid":"unknown","ip":"10.0.0.9"})");  // no MAC known: by IP
  EXPECT_EQ(j["key"], "10.0.0.9");
  EXPECT_EQ(j["removed"], true);
  // Forgetting a pin that is already gone answers removed false.
  j = call(R"({"ip":"10.0.0.9"})");
  EXPECT_EQ(j["removed"], false);
  // With neither devid nor ip, ok is false.
  j = call(R"({})");
  EXPECT_EQ(j["ok"], false);
  // Saved: a fresh store has neither pin.
  HostKeyPins reread((dir / "pins.json").string());
  EXPECT_FALSE(reread.get("aabbcc001122").has_value());
  EXPECT_FALSE(reread.get("10.0.0.9").has_value());
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace nerin::box
