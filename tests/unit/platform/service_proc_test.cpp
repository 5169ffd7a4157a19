#include "platform/service_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

extern char** environ;

namespace nerin::platform {
namespace {

namespace stdfs = std::filesystem;

// A TCP listener on a loopback address, port chosen by the kernel.
struct Listener {
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  int port = 0;
};

std::string selfComm() {
  std::ifstream in("/proc/self/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(PortHolder, FindsTheProcessListeningOnIPv4AndIPv6) {
  const std::string want = selfComm() + "(pid " + std::to_string(::getpid()) + ")";
  for (int family : {AF_INET, AF_INET6}) {
    Listener l(family);
    ASSERT_GT(l.port, 0);
    EXPECT_EQ(portHolder(l.port), want) << family;
    EXPECT_FALSE(portFree(l.port)) << family;
    // A connected client's socket on the same port is not a listener.
    l.close();
    EXPECT_EQ(portHolder(l.port), "") << family;
    EXPECT_TRUE(waitPortFree(l.port, std::chrono::seconds(2))) << family;
  }
  EXPECT_EQ(portHolder(0), "");
}

TEST(WaitPortFree, GivesUpAfterTheTimeout) {
  Listener l(AF_INET6);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitPortFree(l.port, std::chrono::milliseconds(1200)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// A copy of a system program under a name no other process on the machine has.
class NamedProcess {
 public:
  NamedProcess(const std::string& dir, const std::string& program, const std::string& name,
               std::vector<std::string> args) {
    path_ = dir + "/" + name;
    stdfs::copy_file(program, path_);
    stdfs::permissions(path_, stdfs::perms(0755));
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);  // stdin stays open while we hold it
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv{path_.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path_.c_str(), &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    stdin_ = fds[1];
  }
  ~NamedProcess() {
    // Only a child still ours: kill(-1) or kill(0) would signal far more than this process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    ::close(stdin_);
  }
  int reap() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return status;
    }
    return -1;
  }
  int pid() const { return pid_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(EndProcess, TermThenKillAndOnlyTheNamedOnes) {
  char tmpl[] = "/tmp/nerin-svcproc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string tag = std::to_string(::getpid());
  const std::string polite = "nerin-polite-" + tag, stubborn = "nerin-stubborn-" + tag;

  NamedProcess a(dir, "/bin/sleep", polite, {"30"});
  NamedProcess b(dir, "/bin/sh", stubborn, {"-c", "trap '' TERM; read x"});
  // Both names are matched case-insensitively; this process is never listed (other copies of
  // this test program, run in parallel by CTest, may be).
  auto has = [](const std::vector<int>& v, int pid) { return std::find(v.begin(), v.end(), pid) != v.end(); };
  std::vector<int> found;
  for (int i = 0; i < 50; ++i) {
    found = processesNamed({"NERIN-POLITE-" + tag, stubborn, selfComm()}, ::getpid());
    if (has(found, a.pid()) && has(found, b.pid())) break;
    ::usleep(20 * 1000);
  }
  EXPECT_TRUE(has(found, a.pid()));
  EXPECT_TRUE(has(found, b.pid()));
  EXPECT_FALSE(has(found, ::getpid()));
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));

  auto t0 = std::chrono::steady_clock::now();
  auto oa = endProcess(a.pid(), {polite}, std::chrono::milliseconds(3000));
  EXPECT_TRUE(oa.ended) << oa.error;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  int sa = a.reap();
  EXPECT_TRUE(WIFSIGNALED(sa) && WTERMSIG(sa) == SIGTERM);

  ::usleep(100 * 1000);  // let the shell install its trap
  t0 = std::chrono::steady_clock::now();
  auto ob = endProcess(b.pid(), {stubborn}, std::chrono::milliseconds(300));
  EXPECT_TRUE(ob.ended) << ob.error;
  // The grace before SIGKILL was given (a timed wait may wake a fraction of a millisecond early).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
  int sb = b.reap();
  EXPECT_TRUE(WIFSIGNALED(sb) && WTERMSIG(sb) == SIGKILL);

  // A pid whose program is not (or no longer) a listed name is left alone.
  auto self = endProcess(::getpid(), {polite});
  EXPECT_FALSE(self.ended);
  EXPECT_TRUE(self.couldNotOpen);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace nerin::platform
