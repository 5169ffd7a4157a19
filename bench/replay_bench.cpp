// Replay scan speed against grep, and the memory of a real replay run.
//
//   replay_bench scan [dir]   fills one full queue segment (the largest the queue writes: past
//                             64 MiB by one line) with readings of 200 devices, then times a
//                             counting replay of one device over it against `grep -c` for that
//                             device id over the same file (best of 5 each, file in the page
//                             cache), and prints both rates in MB/s.
//   replay_bench run [dir]    queues 100,000 readings of one device among others, forwards them
//                             all, then replays them for real; prints the peak resident memory
//                             of the process (VmHWM) before and after the run.
//
// dir defaults to a new directory under /tmp, removed at the end.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "forward/replay.h"
#include "queue/disk_queue.h"

extern char** environ;

namespace {

using namespace nerin;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 200;

std::string devName(int i) { return fmt::format("HD-{:03}", i); }

// One reading as the boxes send them: mostly treatment records, some blood pressure and state.
std::string reading(int dev, uint64_t n) {
  const unsigned h = static_cast<unsigned>(n / 3600 % 24), m = static_cast<unsigned>(n / 60 % 60),
                 s = static_cast<unsigned>(n % 60);
  const std::string d = devName(dev);
  switch (n % 10) {
    case 0:
      return fmt::format(
          R"({{"id":"{}-{}","dev":"{}","type":"bp","ts":"2026-12-16T{:02}:{:02}:{:02}+08:00",)"
          R"("bts":"2026-12-16T{:02}:{:02}:{:02}+08:00","port":"/dev/ttyS1","data":{{"sys":{},"dia":{},"pulse":{}}}}})",
          d, n, d, h, m, s, h, m, s, 110 + n % 30, 70 + n % 15, 60 + n % 20);
    case 5:
      return fmt::format(
          R"({{"id":"{}-{}","dev":"{}","type":"status","ts":"2026-12-16T{:02}:{:02}:{:02}+08:00",)"
          R"("bts":"2026-12-16T{:02}:{:02}:{:02}+08:00","port":"/dev/ttyS1","data":{{"state":"run"}}}})",
          d, n, d, h, m, s, h, m, s);
    default:
      return fmt::format(
          R"({{"id":"{}-{}","dev":"{}","type":"treat","ts":"2026-12-16T{:02}:{:02}:{:02}+08:00",)"
          R"("bts":"2026-12-16T{:02}:{:02}:{:02}+08:00","port":"/dev/ttyS1","data":{{"state":"run",)"
          R"("bf":{},"uf":1.25,"vp":-120,"ap":-85,"tmp":36.6,"cond":14.1,"ufv":{},"bv":0.0385,)"
          R"("mode":"HDF","alarm":""}}}})",
          d, n, d, h, m, s, h, m, s, 200 + n % 100, 1000 + n % 900);
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long vmHWMkB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Runs grep -c needle path; returns the wall time, prints its count.
double timeGrep(const std::string& needle, const std::string& path, std::string* count) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args = {"grep", "-c", needle, path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, "grep", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int st = 0;
  waitpid(pid, &st, 0);
  const auto t1 = Clock::now();
  close(fds[0]);
  posix_spawn_file_actions_destroy(&fa);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  *count = out;
  return seconds(t1 - t0);
}

int scanBench(const std::string& dir) {
  const std::string path = dir + "/" + queue::segmentName(1);
  uint64_t size = 0, lines = 0;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line;
    // Writes until the queue would roll: the first line at or past the limit is the last one.
    for (uint64_t n = 0; size < queue::kSegmentBytes; ++n) {
      line = reading(static_cast<int>(n % kDevices) + 1, n / kDevices + n);
      line += '\n';
      out << line;
      size += line.size();
      ++lines;
    }
  }
  queue::ConsumedSegments segs;
  segs.paths = {path};
  segs.segs = {1};
  segs.curSeg = 1;
  segs.curOff = static_cast<int64_t>(size);
  const std::string dev = devName(42);
  const double mb = static_cast<double>(size) / 1e6;

  // Warm the page cache, then best of five each.
  std::string grepCount;
  timeGrep(dev, path, &grepCount);
  double bestGrep = 1e9, bestScan = 1e9;
  int64_t matched = 0, skipped = 0;
  for (int i = 0; i < 5; ++i) {
    bestGrep = std::min(bestGrep, timeGrep(dev, path, &grepCount));
    const auto t0 = Clock::now();
    auto hits = forward::replayScan(platform::posixFileSystem(), segs, {dev}, 0, int64_t{1} << 40, false);
    bestScan = std::min(bestScan, seconds(Clock::now() - t0));
    if (!hits) {
      fmt::print(stderr, "scan: {}\n", hits.error().message);
      return 1;
    }
    matched = hits->matched;
    skipped = hits->skipped;
  }
  const double grepRate = mb / bestGrep, scanRate = mb / bestScan;
  fmt::print("segment: {} bytes, {} lines, {} devices; device {}\n", size, lines, kDevices, dev);
  fmt::print("grep -c:      {:8.1f} MB/s  ({:.1f} ms, count {})\n", grepRate, bestGrep * 1e3, grepCount);
  fmt::print("replay count: {:8.1f} MB/s  ({:.1f} ms, treat+bp matched {}, skipped {})\n", scanRate,
             bestScan * 1e3, matched, skipped);
  fmt::print("ratio replay/grep: {:.2f} (needs >= 0.50)\n", scanRate / grepRate);
  return scanRate >= grepRate / 2 ? 0 : 2;
}

int runBench(const std::string& dir) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto q = queue::openQueueWithSpill(dir + "/queue", "", 0, int64_t{1} << 40);
  if (!q) {
    fmt::print(stderr, "open: {}\n", q.error().message);
    return 1;
  }
  queue::DiskQueue& dq = **q;
  // 100,000 treatment and blood-pressure readings of HD-001, every other line, between
  // readings of another device, in batches like the boxes post them. They all fit in one
  // segment: the queue deletes forwarded segments before the cursor's, so a replay can only
  // ever see the cursor's segment and what is left before it.
  const std::string dev = devName(1);
  uint64_t n = 0, mine = 0;
  while (mine < 100000) {
    std::vector<std::string> batch;
    for (int i = 0; i < 500 && mine < 100000; ++i, ++n) {
      const int d = static_cast<int>(n % 2) + 1;
      if (d == 1) ++mine;  // even n: always a treat or bp reading
      batch.push_back(reading(d, n));
    }
    if (Status st = dq.Append(batch); !st) {
      fmt::print(stderr, "append: {}\n", st.error().message);
      return 1;
    }
  }
  // Forward everything.
  for (;;) {
    auto p = dq.Peek(5000);
    if (p.lines.empty()) break;
    dq.Commit(p.ends.back().seg, p.ends.back().off, p.lines.size());
  }
  const auto stats = dq.Stats();
  forward::ReplayDeps deps;
  deps.consumed = [&] { return dq.ConsumedSnapshot(); };
  deps.append = [&](std::span<const std::string> lines) { return dq.Append(lines); };
  deps.backlog = [&] { return dq.Pending(); };
  deps.deviceSet = [](const std::string& id) { return std::optional(std::vector<std::string>{id}); };
  forward::Replayer replayer(deps);
  const long before = vmHWMkB();
  const auto t0 = Clock::now();
  const forward::ReplayResult r = replayer.exec(dev, "2026-12-15T00:00", "2026-12-17T00:00", true);
  const double took = seconds(Clock::now() - t0);
  const long after = vmHWMkB();
  fmt::print("queue: {} segments, {} lines written; replay of {}: ok={} matched={} enqueued={} {}\n",
             stats.segments, stats.written, dev, r.ok, r.matched, r.enqueued, r.msg);
  fmt::print("run took {:.2f} s; peak RSS before the run {:.1f} MB, after {:.1f} MB (needs < 150)\n", took,
             before / 1024.0, after / 1024.0);
  (void)dq.Close();
  return r.ok && r.enqueued == 100000 && after < 150 * 1024 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "scan" && mode != "run") {
    fmt::print(stderr, "usage: replay_bench scan|run [dir]\n");
    return 64;
  }
  std::string dir;
  bool own = false;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/tmp/replay-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    own = true;
  }
  const int rc = mode == "scan" ? scanBench(dir) : runBench(dir);
  if (own) std::filesystem::remove_all(dir);
  return rc;
}
