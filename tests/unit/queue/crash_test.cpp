// Kills a process that appends under load at random moments, over many cycles, and checks what
// the queue holds after each reopen. The driver is tests/tools/queue_crash_child.cpp, built next
// to this test executable.
#include <csignal>
#include <cstdio>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>

#include "queue/disk_queue.h"
#include "queue_test_util.h"

namespace nerin::queue {
namespace {

using testing::TempDir;

// Same content as the driver writes.
std::string crashLine(int cycle, int thread, int batch, int i) {
  int pad = (batch * 7 + i * 13 + thread) % 200 + 100;
  return fmt::format("{{\"c\":{},\"t\":{},\"b\":{},\"i\":{},\"pad\":\"{}\"}}", cycle, thread,
                     batch, i, std::string(static_cast<size_t>(pad), 'x'));
}

std::string childPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "queue_crash_child";
}

struct ChildRun {
  std::string out;
  int status = 0;
};

// Starts the driver, lets it run for runFor after its first acknowledgement (at most 15 s in
// all, on a loaded machine), kills it with SIGKILL and collects what it printed.
ChildRun runAndKill(const std::string& exe, const std::vector<std::string>& args,
                    std::chrono::milliseconds runFor) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  ChildRun run;
  auto killAt = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool started = false;
  bool killed = false;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        killAt - std::chrono::steady_clock::now());
    if (!killed && left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    int timeout = killed ? 1000 : static_cast<int>(std::max<int64_t>(left.count(), 0));
    int r = poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (killed) break;  // a killed child that keeps the pipe open: give up after a second
      continue;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
    if (!started && run.out.find('\n') != std::string::npos) {
      started = true;
      killAt = std::min(killAt, std::chrono::steady_clock::now() + runFor);
    }
  }
  if (!killed) kill(pid, SIGKILL);
  close(fds[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

TEST(DiskQueueCrash, SigkillUnderLoadLosesNoAcknowledgedLine) {
  const std::string exe = childPath();
  ASSERT_EQ(access(exe.c_str(), X_OK), 0) << "build the queue_crash_child target: " << exe;
  TempDir t;
  std::mt19937_64 rng(7);
  constexpr int kCycles = 30, kThreads = 8;
  uint64_t totalAcked = 0;
  int cyclesWithRoll = 0;
  int cutBatches = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    auto runFor = std::chrono::milliseconds(100 + rng() % 700);
    auto run = runAndKill(exe, {t.path(), std::to_string(cycle), std::to_string(kThreads), "262144"},
                          runFor);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "driver ended by itself (status " << run.status << "): a broken line or a failed open";

    // Acknowledged batches of this cycle; a partial last line of output is no acknowledgement.
    std::set<std::pair<int, int>> acked;  // (thread, batch)
    std::map<std::pair<int, int>, int> ackedLines;
    size_t pos = 0;
    while (true) {
      size_t nl = run.out.find('\n', pos);
      if (nl == std::string::npos) break;
      int c, th, b, n;
      ASSERT_EQ(sscanf(run.out.c_str() + pos, "A %d %d %d %d", &c, &th, &b, &n), 4);
      ASSERT_EQ(c, cycle);
      acked.insert({th, b});
      ackedLines[{th, b}] = n;
      pos = nl + 1;
    }
    ASSERT_FALSE(acked.empty()) << "no batch acknowledged in 15 s";

    auto q = testing::mustOpen(t.path());
    ASSERT_TRUE(q);
    const uint64_t firstSeg = q->Stats().cursor.seg;
    auto p = testing::peekAll(*q);
    EXPECT_EQ(q->Pending(), p.lines.size());
    // Walk the lines: each batch whole and contiguous, once, each thread's batches in order.
    std::map<int, int> lastBatch;
    std::set<std::pair<int, int>> seen;
    for (size_t k = 0; k < p.lines.size();) {
      int c = -1, th = -1, b = -1, i = -1;
      ASSERT_EQ(sscanf(p.lines[k].c_str(), "{\"c\":%d,\"t\":%d,\"b\":%d,\"i\":%d", &c, &th, &b, &i),
                4)
          << p.lines[k];
      ASSERT_EQ(c, cycle);
      ASSERT_EQ(i, 0) << "batch starts in the middle: " << p.lines[k];
      ASSERT_TRUE(seen.insert({th, b}).second) << "batch twice: " << th << "/" << b;
      auto last = lastBatch.find(th);
      ASSERT_TRUE(last == lastBatch.end() || last->second < b) << "out of order: " << th << "/" << b;
      lastBatch[th] = b;
      const size_t n = static_cast<size_t>(1 + (b * 5 + th) % 8);
      size_t whole = 0;
      while (whole < n && k + whole < p.lines.size()) {
        ASSERT_EQ(p.lines[k + whole], crashLine(cycle, th, b, static_cast<int>(whole)));
        ++whole;
      }
      // The kill can stop a write part way: of a batch that was never acknowledged a prefix of
      // whole lines may remain, and only at the very end.
      if (whole < n) {
        ASSERT_FALSE(acked.count({th, b})) << "acknowledged batch cut short: " << th << "/" << b;
        ++cutBatches;
      }
      k += whole;
    }
    for (const auto& a : acked) {
      ASSERT_TRUE(seen.count(a)) << "acknowledged batch lost: " << a.first << "/" << a.second;
    }
    totalAcked += acked.size();
    if (!p.ends.empty() && p.ends.back().seg > firstSeg) ++cyclesWithRoll;
    // Consume everything, so the next cycle starts from the stored cursor on a clean backlog.
    if (!p.ends.empty()) q->Commit(p.ends.back().seg, p.ends.back().off, p.lines.size());
    EXPECT_EQ(q->Pending(), 0u);
    ASSERT_TRUE(q->Close());
  }
  EXPECT_GT(totalAcked, 300u);
  EXPECT_GT(cyclesWithRoll, 0);
  std::printf("crash cycles: %d, acknowledged batches %llu, unacknowledged batch prefixes %d\n",
              kCycles, static_cast<unsigned long long>(totalAcked), cutBatches);
}

}  // namespace
}  // namespace nerin::queue
