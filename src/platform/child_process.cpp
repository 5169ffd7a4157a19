/*
 * Runs a helper through posix_spawnp, with standard input from /dev/null and standard output and
 * error sharing one pipe. It then alternates short polls of that pipe with non-blocking checks on
 * the child until the child is reaped. If the deadline passes first, the child is killed with
 * SIGKILL and reaped. Whatever is left in the pipe is drained afterwards, all output is capped at
 * kMaxOutput bytes, and describeRun turns the result into message text.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"

extern char** environ;

namespace nerin::platform {
namespace {

constexpr size_t kMaxOutput = 1 << 20;

// Blocks until the child is reaped, retrying calls interrupted by a signal. Returns 0 on success,
// otherwise errno.
int waitChild(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout) {
  if (argv.empty()) return fail("启动子进程失败: 没有程序名");
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The copies dup2 places on descriptors 1 and 2
  // do not carry the flag, so the child still writes there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("启动 " + argv[0] + " 失败: pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child gets an empty signal mask and default SIGPIPE handling, so a blocked or ignored
  // signal in the caller does not carry over. A child writing to a closed pipe then ends instead
  // of looping on EPIPE.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  // Once the spawn attempt is over, the parent must drop its write end. Otherwise the read end
  // would never report end-of-file.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return failErrno("启动 " + argv[0] + " 失败", err);
  }

  ProcessResult res;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // Appends only up to the cap. Example: with 100 bytes of room left and 4096 read, 100 are kept.
  // Later reads still empty the pipe but add nothing.
  auto take = [&](ssize_t got) {
    if (res.output.size() < kMaxOutput)
      res.output.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - res.output.size()));
  };
  int status = 0;
  bool reaped = false;
  bool eof = false;
  while (!reaped) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and reaped with a blocking wait, so it never remains a
    // zombie.
    if (left.count() <= 0) {
      res.timedOut = true;
      ::kill(pid, SIGKILL);
      waitChild(pid, &status);
      reaped = true;
      break;
    }
    if (!eof) {
      // Short polls: a program may leave a daemon behind that keeps the pipe open, so the
      // end of the child itself is what ends the wait, not the end of the output.
      pollfd p{fds[0], POLLIN, 0};
      // Waits at most 50 ms, or less when the deadline is nearer, so the child-exit check below
      // runs often.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      if (n > 0) {
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got > 0) take(got);
        else if (got == 0) eof = true;
      }
    } else {
      ::usleep(20 * 1000);
    }
    // The WNOHANG check runs on every pass. After end-of-file, passes are spaced by 20 ms sleeps.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) reaped = true;
  }
  // What the child wrote before it ended is in the pipe already: drain it without blocking.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Stops at end-of-file, or at -1 (EAGAIN) when a process left behind still holds the write end
  // open.
  for (;;) {
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    take(got);
  }
  ::close(fds[0]);
  // After a timeout, exitCode stays -1 and signal stays 0 even though SIGKILL ended the child.
  // timedOut alone marks that case.
  if (!res.timedOut) {
    if (WIFEXITED(status)) {
      res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      res.signal = WTERMSIG(status);
    }
  }
  return res;
}

// Example: exit code 3 with output " no such unit\n" → "退出码 3: no such unit". With empty output
// only the first part is returned.
std::string describeRun(const ProcessResult& r) {
  std::string how;
  if (r.timedOut) {
    how = "超时未结束,已强制终止";
  } else if (r.signal != 0) {
    how = "被信号 " + std::to_string(r.signal) + " 终止";
  } else {
    how = "退出码 " + std::to_string(r.exitCode);
  }
  std::string out = text::trimCopy(r.output);
  return out.empty() ? how : how + ": " + out;
}

}  // namespace nerin::platform
