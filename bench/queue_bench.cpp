// Disk queue figures on a real disk:
//  1. Append throughput and latency with 1, 8 and 64 concurrent appenders of 10 lines of about
//     300 bytes, with group commit and with one flush per call (the same queue with grouping
//     turned off), in the same run and directory.
//  2. Peek of 100 lines from a 1 MiB and from a 64 MiB segment.
//  3. Open of a queue holding a 1 GiB backlog, warm and with the files evicted from the page
//     cache (only this benchmark's own files).
//
// usage: queue_bench [--dir BASE] [--seconds N]
//   BASE must be on the disk to measure (not tmpfs); default /tmp. The working directory
//   BASE/nerin-queue-bench-XXXXXX is removed at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/file_system.h"
#include "queue/disk_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using nerin::queue::DiskQueue;
using nerin::queue::QueueOptions;

// Exits the process on failure, so every caller gets an open queue.
std::unique_ptr<DiskQueue> openOrDie(const std::string& dir, QueueOptions opt = {}) {
  auto q = nerin::queue::openQueueWithSpill(dir, "", 0, int64_t{1} << 42, opt);
  if (!q) {
    fmt::print(stderr, "open {}: {}\n", dir, q.error().message);
    std::exit(1);
  }
  return std::move(*q);
}

// Pads with 'v' so that every record is exactly 300 bytes: the prefix, the padding, and the
// closing two characters. For example, t = 17 puts device "a1b2c3d4e5f1" in the record. The prefix
// must stay under 298 bytes, or the padding count underflows.
std::string record(int t, int b, int i) {
  std::string s = fmt::format("{{\"dev\":\"a1b2c3d4e5f{:01x}\",\"batch\":{},\"i\":{},\"data\":\"", t % 16, b, i);
  s.append(300 - s.size() - 2, 'v');
  s += "\"}";
  return s;
}

// The real file system, counting flushes of segment files.
class CountingFs final : public nerin::platform::FileSystem {
 public:
  // Atomic because sync can run on whichever thread flushes. runAppends reads it only after its
  // appenders are joined.
  std::atomic<uint64_t> syncs{0};
  // Every call except openWritable passes straight through to this file system.
  nerin::platform::FileSystem& b = nerin::platform::posixFileSystem();

  // Wraps each opened file so its syncs are counted; an open error is returned unchanged.
  nerin::Result<std::unique_ptr<nerin::platform::WritableFile>> openWritable(
      const std::string& path, mode_t mode) override {
    auto f = b.openWritable(path, mode);
    if (!f) return f;
    return std::unique_ptr<nerin::platform::WritableFile>(new File(this, std::move(*f)));
  }
  nerin::Result<std::unique_ptr<nerin::platform::ReadableFile>> openReadable(
      const std::string& path) override {
    return b.openReadable(path);
  }
  nerin::Result<std::vector<std::string>> listDir(const std::string& d) override {
    return b.listDir(d);
  }
  nerin::Result<uint64_t> fileSize(const std::string& p) override { return b.fileSize(p); }
  nerin::Status makeDirs(const std::string& d, mode_t m) override { return b.makeDirs(d, m); }
  nerin::Status removeFile(const std::string& p) override { return b.removeFile(p); }
  nerin::Status renameFile(const std::string& f, const std::string& t) override {
    return b.renameFile(f, t);
  }
  nerin::Status writeWholeFile(const std::string& p, std::string_view d, mode_t m) override {
    return b.writeWholeFile(p, d, m);
  }
  nerin::Result<std::string> readWholeFile(const std::string& p) override {
    return b.readWholeFile(p);
  }
  nerin::Status syncDir(const std::string& d) override { return b.syncDir(d); }

 private:
  class File final : public nerin::platform::WritableFile {
   public:
    File(CountingFs* fs, std::unique_ptr<nerin::platform::WritableFile> f)
        : fs_(fs), f_(std::move(f)) {}
    nerin::Status writeAt(uint64_t off, std::string_view d) override { return f_->writeAt(off, d); }
    // The count is taken before forwarding, so a sync that fails is still counted.
    nerin::Status sync() override {
      ++fs_->syncs;
      return f_->sync();
    }
    nerin::Status truncate(uint64_t n) override { return f_->truncate(n); }
    nerin::Result<uint64_t> size() override { return f_->size(); }
    nerin::Status close() override { return f_->close(); }

   private:
    CountingFs* fs_;
    std::unique_ptr<nerin::platform::WritableFile> f_;
  };
};

// Latencies are kept in microseconds; the table divides them by 1000 to print milliseconds.
struct AppendFigures {
  double perSec = 0;
  double p50us = 0;
  double p99us = 0;
  uint64_t calls = 0;
  uint64_t flushes = 0;
};

// Uses a fresh directory and counting file system per call, so flush counts belong to one mode and
// one thread count.
AppendFigures runAppends(const std::string& dir, int threads, bool grouped, double seconds) {
  CountingFs fs;
  QueueOptions opt;
  opt.fs = &fs;
  if (!grouped) opt.maxGroupBytes = 0;  // every call leads its own group: one flush per call
  auto q = openOrDie(dir, opt);
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::thread> th;
  for (int t = 0; t < threads; ++t) {
    // Each thread writes only to its own lat[t], so no lock is needed. All threads spin on go so
    // they start together.
    th.emplace_back([&, t] {
      std::vector<std::string> batch;
      while (!go) std::this_thread::yield();
      for (int b = 0; !stop; ++b) {
        batch.clear();
        for (int i = 0; i < 10; ++i) batch.push_back(record(t, b, i));
        auto t0 = Clock::now();
        if (!q->Append(batch)) {
          fmt::print(stderr, "append failed\n");
          std::exit(1);
        }
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  // Elapsed runs from start until after the join, so it includes each thread's last in-flight
  // Append.
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& x : th) x.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  AppendFigures f;
  f.calls = all.size();
  f.perSec = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    f.p50us = all[all.size() / 2];
    // With 1,000 calls this picks index 990; the min keeps the index in range when there are very
    // few calls.
    f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  // Read before Close, so any flush that Close makes is left out of calls per flush.
  f.flushes = fs.syncs.load();
  (void)q->Close();
  return f;
}

// Writes a segment of about size bytes of 300-byte lines directly.
void writeSegment(const std::string& path, uint64_t size) {
  // Builds one chunk of at least 4 MiB from 301-byte lines (record plus line feed) and writes it
  // over and over.
  std::string chunk;
  for (int i = 0; chunk.size() < (4u << 20); ++i) chunk += record(0, 0, i) + "\n";
  FILE* f = std::fopen(path.c_str(), "wb");
  uint64_t done = 0;
  while (done < size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    // Keep whole lines: cut at the last line feed within n.
    size_t lf = chunk.rfind('\n', n - 1);
    if (lf == std::string::npos) break;  // less than one line left
    n = lf + 1;
    std::fwrite(chunk.data(), 1, n, f);
    done += n;
  }
  std::fflush(f);
  // The data is forced to disk so later reads and evictions see clean, settled pages.
  fdatasync(fileno(f));
  std::fclose(f);
}

// An offset and length of 0 advise over the whole of each file. Only files in the given directory
// are touched.
void evict(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Writes the segment straight into a fresh directory before opening, so the queue finds it as its
// backlog.
double peekMicros(const std::string& dir, uint64_t segSize, bool fromMiddle) {
  std::filesystem::create_directories(dir);
  writeSegment(dir + "/seg-000001.ndjson", segSize);
  auto q = openOrDie(dir);
  if (fromMiddle) {
    // A cursor in the middle of the segment, on a line end.
    auto first = q->Peek(1);
    // The end of the first line is its length, 301.
    int64_t lineLen = first.ends.at(0).off;
    // Rounds half the segment down to a whole line; for 1 MiB this gives 1,741 × 301 = 524,041.
    int64_t mid = static_cast<int64_t>(segSize / 2) / lineLen * lineLen;
    q->Commit(1, mid, 0);
  }
  constexpr int kRuns = 300;
  (void)q->Peek(100);  // warm
  auto t0 = Clock::now();
  size_t got = 0;
  // The check below expects 100 lines on every run, which holds only if Peek leaves the cursor
  // where it is.
  for (int i = 0; i < kRuns; ++i) got += q->Peek(100).lines.size();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRuns;
  if (got != size_t{100} * kRuns) {
    fmt::print(stderr, "peek returned {} lines\n", got);
    std::exit(1);
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/tmp";
  double seconds = 3;
  // Flags are read in pairs, and unknown flags are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") base = argv[i + 1];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  struct statfs sf {};
  // Group commit cannot show a gain on a file system where flushes are free.
  if (statfs(base.c_str(), &sf) == 0 && sf.f_type == 0x01021994 /* TMPFS_MAGIC */) {
    fmt::print(stderr, "{} is tmpfs: flushes cost nothing there; pass --dir on a real disk\n", base);
    return 2;
  }
  std::string work = base + "/nerin-queue-bench-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    fmt::print(stderr, "mkdtemp in {} failed\n", base);
    return 1;
  }
  nerin::log::setStderr(false);

  fmt::print("# disk queue, directory {}\n\n", work);
  fmt::print("## Append, 10 lines of 300 bytes per call, {} s per row\n\n", seconds);
  fmt::print("| appenders | mode | appends/s | p50 ms | p99 ms | calls per flush | speed-up |\n");
  fmt::print("|---:|---|---:|---:|---:|---:|---:|\n");
  int run = 0;
  // Each thread count runs both modes back to back in their own directories a0, a1 and so on.
  // Speed-up is grouped appends per second divided by ungrouped appends per second.
  for (int threads : {1, 8, 64}) {
    auto base1 = runAppends(fmt::format("{}/a{}", work, run++), threads, false, seconds);
    auto grp = runAppends(fmt::format("{}/a{}", work, run++), threads, true, seconds);
    // Gives 0 when no flush was counted, rather than dividing by zero.
    auto perFlush = [](const AppendFigures& f) {
      return f.flushes > 0 ? static_cast<double>(f.calls) / static_cast<double>(f.flushes) : 0.0;
    };
    fmt::print("| {} | one flush per call | {:.0f} | {:.2f} | {:.2f} | {:.1f} | |\n", threads,
               base1.perSec, base1.p50us / 1000, base1.p99us / 1000, perFlush(base1));
    fmt::print("| {} | group commit | {:.0f} | {:.2f} | {:.2f} | {:.1f} | {:.1f}x |\n", threads,
               grp.perSec, grp.p50us / 1000, grp.p99us / 1000, perFlush(grp),
               grp.perSec / base1.perSec);
    std::fflush(stdout);
  }

  fmt::print("\n## Peek(100)\n\n| segment | cursor | µs per Peek |\n|---|---|---:|\n");
  fmt::print("| 1 MiB | start | {:.1f} |\n", peekMicros(work + "/p1", 1u << 20, false));
  fmt::print("| 64 MiB | start | {:.1f} |\n", peekMicros(work + "/p64", 64u << 20, false));
  fmt::print("| 1 MiB | middle | {:.1f} |\n", peekMicros(work + "/p1m", 1u << 20, true));
  fmt::print("| 64 MiB | middle | {:.1f} |\n", peekMicros(work + "/p64m", 64u << 20, true));
  std::fflush(stdout);

  fmt::print("\n## Open with a 1 GiB backlog (16 segments of 64 MiB)\n\n");
  const std::string big = work + "/big";
  std::filesystem::create_directories(big);
  for (int s = 1; s <= 16; ++s) {
    // segmentName gives the names the queue itself uses, so open treats these files as its
    // backlog. Each segment holds 222,953 lines of 301 bytes, 11 bytes short of 64 MiB.
    writeSegment(big + "/" + nerin::queue::segmentName(static_cast<uint64_t>(s)), 64u << 20);
  }
  // The cold open runs first, right after eviction. The warm open then reuses the pages that the
  // cold open read in.
  for (const char* mode : {"cold (evicted from page cache)", "warm"}) {
    if (mode[0] == 'c') evict(big);
    auto t0 = Clock::now();
    auto q = openOrDie(big);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    fmt::print("- {}: {:.0f} ms, backlog {} lines\n", mode, ms, q->Pending());
  }
  std::filesystem::remove_all(work);
  return 0;
}
