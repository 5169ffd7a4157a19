/*
 * Tests the replay of records that were already forwarded. Replayer::exec scans the queue's
 * consumed segments up to the cursor and picks one device's treat and bp records inside a
 * local-time window. A dry run only counts them; a real run marks them and appends them in slices.
 * ReplayJobs runs such scans as cloud jobs and keeps their results. The ReplayTest fixture writes
 * segment files into a temporary directory and stands in for the queue through ReplayDeps
 * callbacks, storing each appended slice under a mutex so a failure can be injected after a set
 * number of slices.
 */
#include "forward/replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "forwarder_fixture.h"
#include "queue/disk_queue.h"

namespace nerin::forward {
namespace {

using queue::ConsumedSegments;

// Owns a fresh directory made by mkdtemp under the system temp path and removes it with all its
// contents on destruction, so each fixture instance has its own segment files.
class Dir {
 public:
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "replay-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX of the buffer in place, which is why the template
    // lives in a writable std::string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Truncates and rewrites the whole file in binary mode, so CRLF endings and a missing final line
// feed reach the scanner byte for byte.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the fields id, dev, type, ts, bts in that order, and extra is spliced raw before the
// closing brace, so it must begin with a comma: extra `,"rp":1` yields `...,"bts":"","rp":1}`.
// Doubled braces are fmt's escape for literal braces.
std::string rec(const std::string& id, const std::string& dev, const std::string& type,
                const std::string& ts, const std::string& bts = "", const std::string& extra = "") {
  return fmt::format(R"({{"id":"{}","dev":"{}","type":"{}","ts":"{}","bts":"{}"{}}})", id, dev, type,
                     ts, bts, extra);
}

// Replays over hand-written segment files (the cursor at the end of the last one unless set),
// with "d1" enrolled under MAC "aabbccddeeff" and "d1-old" seen with that MAC; appends are kept.
class ReplayTest : public ::testing::Test {
 protected:
  // Record times are parsed in the process time zone, so the whole suite runs under UTC;
  // ParseLocalDT switches zones itself and restores UTC at its end.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // Writes one segment per string, numbered from 1, and presents them as the consumed snapshot
  // with the cursor in the last one. curOff defaults to that segment's size, so every line counts
  // as forwarded; two contents give segs {1, 2} and curSeg 2.
  void segments(const std::vector<std::string>& contents, int64_t curOff = -1) {
    segs_ = {};
    for (size_t i = 0; i < contents.size(); ++i) {
      const std::string p = dir_.file(queue::segmentName(i + 1));
      writeFile(p, contents[i]);
      segs_.paths.push_back(p);
      segs_.segs.push_back(i + 1);
    }
    segs_.curSeg = contents.size();
    segs_.curOff = curOff >= 0 ? curOff : static_cast<int64_t>(contents.back().size());
  }

  ReplayDeps deps() {
    ReplayDeps d;
    // Returns a copy of segs_ on each call, so calling segments again changes what later exec
    // calls see.
    d.consumed = [this] { return segs_; };
    d.append = [this](std::span<const std::string> lines) -> Status {
      std::lock_guard lock(mu_);
      // With failAfterSlices_ = 2, the first two slices are stored and the third call fails
      // without storing, so a test can check how many lines went in before the error.
      if (failAfterSlices_ >= 0 && static_cast<int>(slices_.size()) >= failAfterSlices_) {
        return fail("磁盘满了");
      }
      slices_.emplace_back(lines.begin(), lines.end());
      return ok();
    };
    // Sums the stored lines, so right after a run it equals what that run appended.
    d.backlog = [this] {
      std::lock_guard lock(mu_);
      uint64_t n = 0;
      for (const auto& s : slices_) n += s.size();
      return n;
    };
    // Only "d1" is known, and its set also holds a MAC and an older device id, which the scan must
    // treat as the same device.
    d.deviceSet = [](const std::string& devid) -> std::optional<std::vector<std::string>> {
      if (devid != "d1") return std::nullopt;
      return std::vector<std::string>{"d1", "aabbccddeeff", "d1-old"};
    };
    return d;
  }

  // Flattens the slices in append order, so tests can compare lines without caring how they were
  // cut.
  std::vector<std::string> appended() {
    std::lock_guard lock(mu_);
    std::vector<std::string> all;
    for (const auto& s : slices_) all.insert(all.end(), s.begin(), s.end());
    return all;
  }

  Dir dir_;
  ConsumedSegments segs_;
  std::mutex mu_;
  // One entry per successful append call; the slice boundaries are kept for MatchLimitAndSlices.
  std::vector<std::vector<std::string>> slices_;
  // A negative value means appends never fail.
  int failAfterSlices_ = -1;
};

// Runs in a non-UTC zone to show the text is read as local time. Only date, T, and HH:MM or
// HH:MM:SS with two-digit fields is accepted, and surrounding spaces are trimmed. A day the year
// lacks, hour 24, a zone suffix, a space separator and empty text all give nullopt.
TEST(ParseLocalDT, AcceptsMinutesOrSecondsOnly) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"2026-12-16T08:30", 1797381000},  // 2026-12-16 00:30 UTC
      {" 2026-12-16T08:30:05 ", 1797381005},
      {"2026-12-16T08:30:5", std::nullopt},
      {"2026-12-16 08:30", std::nullopt},
      {"2026-12-16T8:30", std::nullopt},
      {"2026-02-29T08:30", std::nullopt},
      {"2026-12-16T24:00", std::nullopt},
      {"2026-12-16T08:30Z", std::nullopt},
      {"", std::nullopt},
  };
  // The text is streamed into the failure message so the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(parseLocalDT(c.text), c.want) << c.text;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(ReplayTest, PicksTheDevicesTreatAndBpRecordsOfTheWindow) {
  // This record lies exactly at the from time and is matched, so the start of the window is
  // inclusive; its nested data object is re-serialized on the real run.
  const std::string inRange = rec("a", "d1", "treat", "2026-12-16T08:00:00Z", "", R"(,"data":{"z":1,"a":2.50})");
  // Of these lines only a, b and c match: early is before the window, d has another type, e
  // another device, f already carries rp, g has unreadable times, the next line has a numeric ts,
  // and the empty line yields nothing.
  const std::vector<std::string> seg1 = {
      rec("early", "d1", "treat", "2026-12-16T07:59:59Z"),
      inRange,
      rec("b", "aabbccddeeff", "bp", "2026-12-16T08:10:00.900+00:00"),  // under its MAC
      rec("c", "d1-old", "bp", "", "2026-12-16T08:20:00Z"),             // box time when ts is empty
      rec("d", "d1", "alarm", "2026-12-16T08:20:00Z"),
      rec("e", "d2", "treat", "2026-12-16T08:20:00Z"),
      rec("f", "d1", "treat", "2026-12-16T08:20:00Z", "", R"(,"rp":1)"),  // already a replay
      rec("g", "d1", "treat", "yesterday", "never"),                     // unreadable time
      R"({"dev":"d1","type":"treat","ts":5})",                           // does not decode
      "",
  };
  std::string s1;
  for (const auto& l : seg1) s1 += l + "\n";
  // The cursor's segment: one forwarded line, then one not yet forwarded.
  const std::string fwd = rec("h", "d1", "treat", "2026-12-16T09:00:00Z") + "\r\n";
  // i lies after curOff, so it is not yet forwarded and is left out even though its time is inside
  // the window.
  const std::string unsent = rec("i", "d1", "treat", "2026-12-16T08:30:00Z") + "\n";
  segments({s1, fwd + unsent}, static_cast<int64_t>(fwd.size()));

  Replayer r(deps());
  // Passing false makes a dry run that counts without appending, and the device id is trimmed. a
  // and h are treat; b (under the MAC) and c (under the old id, timed by bts) are bp, giving 4 = 2
  // + 2. g, with its unreadable times, is the one skipped record.
  const ReplayResult count = r.exec(" d1 ", "2026-12-16T08:00", "2026-12-16T09:00:00", false);
  EXPECT_TRUE(count.ok) << count.msg;
  EXPECT_EQ(count.matched, 4);
  EXPECT_EQ(count.treat, 2);
  EXPECT_EQ(count.bp, 2);
  EXPECT_EQ(count.skipped, 1);
  // Here these are a's and h's times, the first and last matches.
  EXPECT_EQ(count.firstTs, "2026-12-16T08:00:00Z");
  EXPECT_EQ(count.lastTs, "2026-12-16T09:00:00Z");
  EXPECT_TRUE(appended().empty());

  // The real run appends the same four lines, and backlog, read after appending, equals the four
  // lines stored.
  const ReplayResult run = r.exec("d1", "2026-12-16T08:00", "2026-12-16T09:00:00", true);
  ASSERT_TRUE(run.ok) << run.msg;
  EXPECT_EQ(run.enqueued, 4);
  EXPECT_EQ(run.backlog, 4u);
  const auto lines = appended();
  ASSERT_EQ(lines.size(), 4u);
  // Marked, keys in ascending order, values kept.
  EXPECT_EQ(lines[0],
            R"({"bts":"","data":{"a":2.5,"z":1},"dev":"d1","id":"a","rp":1,"ts":"2026-12-16T08:00:00Z","type":"treat"})");
  // Lines keep the order in which the scan met them: b and c from the first segment, then h from
  // the cursor segment.
  EXPECT_NE(lines[1].find(R"("id":"b")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("id":"c")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("id":"h")"), std::string::npos);
  // Every appended line carries rp 1, so a later replay passes over it as it did f.
  for (const auto& l : lines) EXPECT_NE(l.find(R"("rp":1)"), std::string::npos);
}

// None of these refusals appends anything. The cases are an invalid device id, a device with no
// set, and a window whose start is unparseable or not strictly before its end; each returns ok
// false with a fixed message.
TEST_F(ReplayTest, RefusalsAppendNothing) {
  segments({rec("a", "d1", "treat", "2026-12-16T08:00:00Z") + "\n"});
  Replayer r(deps());
  struct Case {
    const char *devid, *from, *to, *msg;
  };
  const Case cases[] = {
      {"d/1", "2026-12-16T08:00", "2026-12-16T09:00", "devid 非法"},
      {"", "2026-12-16T08:00", "2026-12-16T09:00", "devid 非法"},
      {"d9", "2026-12-16T08:00", "2026-12-16T09:00", "设备不在台账(仅已激活设备可重推)"},
      {"d1", "2026-12-16T08:00", "2026-12-16T08:00", "时间范围无效(起始须早于结束)"},
      {"d1", "2026-12-16T09:00", "2026-12-16T08:00", "时间范围无效(起始须早于结束)"},
      {"d1", "today", "2026-12-16T08:00", "时间范围无效(起始须早于结束)"},
  };
  for (const Case& c : cases) {
    const ReplayResult res = r.exec(c.devid, c.from, c.to, true);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.msg, c.msg) << c.devid << " " << c.from;
  }
  EXPECT_TRUE(appended().empty());
}

// The limit is 100000 matches. One more refuses the whole run, reporting the count but appending
// nothing, so counting finishes before appending starts. At exactly the limit the lines go in
// slices of 500, which is 100000 / 500 = 200 calls, in file order.
TEST_F(ReplayTest, MatchLimitAndSlices) {
  // Rewrites the single segment with n matching bp lines with ids 0 to n-1, and the cursor sits at
  // its end.
  auto fill = [&](int n) {
    std::string seg;
    for (int i = 0; i < n; ++i) seg += rec(std::to_string(i), "d1", "bp", "2026-12-16T08:00:00Z") + "\n";
    segments({seg});
  };
  fill(100001);
  Replayer r(deps());
  ReplayResult res = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.msg, "命中超过上限(10万条),请缩小时间范围分次重推");
  EXPECT_EQ(res.matched, 100001);
  EXPECT_TRUE(appended().empty());

  fill(100000);
  res = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true);
  ASSERT_TRUE(res.ok) << res.msg;
  EXPECT_EQ(res.enqueued, 100000);
  // Reads slices_ directly, under the same mutex the append callback takes.
  std::lock_guard lock(mu_);
  ASSERT_EQ(slices_.size(), 200u);
  for (const auto& s : slices_) EXPECT_EQ(s.size(), 500u);
  EXPECT_NE(slices_.back().back().find(R"("id":"99999")"), std::string::npos);
}

// 1200 matches are cut into slices of 500, 500 and 200. With failAfterSlices_ = 2 the third call
// fails, so 2 × 500 = 1000 lines are reported as queued, and the message carries both the count
// and the append error.
TEST_F(ReplayTest, InterruptedAppendTellsWhatWasQueued) {
  std::string seg;
  for (int i = 0; i < 1200; ++i) seg += rec(std::to_string(i), "d1", "treat", "2026-12-16T08:00:00Z") + "\n";
  segments({seg});
  failAfterSlices_ = 2;
  Replayer r(deps());
  const ReplayResult res = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.msg, "入队中断(已入 1000 条): 磁盘满了");
  EXPECT_EQ(res.enqueued, 1000);
  EXPECT_EQ(appended().size(), 1000u);
}

TEST_F(ReplayTest, LongLinesAreReadWhole) {
  // A record of 3 MiB (beyond the read buffer) between ordinary ones; the segment's last line
  // has no line feed (torn) and is not used.
  const std::string big = rec("big", "d1", "treat", "2026-12-16T08:00:01Z", "",
                              R"(,"data":{"blob":")" + std::string(3 << 20, 'x') + R"("})");
  std::string seg = rec("a", "d1", "bp", "2026-12-16T08:00:00Z") + "\n" + big + "\n" +
                    rec("b", "d1", "bp", "2026-12-16T08:00:02Z") + "\n" +
                    rec("torn", "d1", "bp", "2026-12-16T08:00:03Z");
  // Lines whose bytes straddle the read blocks.
  std::string before;
  // 40000 short d2 lines before the d1 records push those records across read-block boundaries;
  // none of these lines matches.
  for (int i = 0; i < 40000; ++i) before += rec(std::to_string(i), "d2", "bp", "2026-12-16T08:00:00Z") + "\n";
  seg = before + seg;
  // The cursor is at the very end of the segment, so the torn line lies before it and is still not
  // used.
  segments({seg}, static_cast<int64_t>(seg.size()));
  Replayer r(deps());
  const ReplayResult res = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true);
  ASSERT_TRUE(res.ok) << res.msg;
  // a, big and b match.
  EXPECT_EQ(res.matched, 3);
  const auto lines = appended();
  ASSERT_EQ(lines.size(), 3u);
  // The big line comes out at its input length plus the seven bytes of the added rp field, which
  // shows it was read whole and not cut at a buffer boundary.
  EXPECT_EQ(lines[1].size(), big.size() + std::string_view(R"(,"rp":1)").size());
  // lastTs comes from b, which shows the torn line after it was left out.
  EXPECT_EQ(res.lastTs, "2026-12-16T08:00:02Z");
}

// Hands out files of the real file system, deleting some just before or just after opening,
// as a commit running beside the scan would.
class RacingFS final : public platform::FileSystem {
 public:
  // Paths singled out for each race; any other path goes straight to the real file system.
  std::string goneBefore, goneAfter, denied;
  platform::FileSystem& real = platform::posixFileSystem();

  // On POSIX an unlinked file stays readable through a descriptor opened before the unlink, so
  // goneAfter is still scanned while goneBefore fails to open.
  Result<std::unique_ptr<platform::ReadableFile>> openReadable(const std::string& path) override {
    if (path == denied) return failErrno("open", EACCES);
    if (path == goneBefore) ::unlink(path.c_str());
    auto f = real.openReadable(path);
    if (path == goneAfter) ::unlink(path.c_str());
    return f;
  }
  // Every remaining operation passes straight through to the real file system.
  Result<std::unique_ptr<platform::WritableFile>> openWritable(const std::string& p, mode_t m) override {
    return real.openWritable(p, m);
  }
  Result<std::vector<std::string>> listDir(const std::string& d) override { return real.listDir(d); }
  Result<uint64_t> fileSize(const std::string& p) override { return real.fileSize(p); }
  Status makeDirs(const std::string& d, mode_t m) override { return real.makeDirs(d, m); }
  Status removeFile(const std::string& p) override { return real.removeFile(p); }
  Status renameFile(const std::string& a, const std::string& b) override { return real.renameFile(a, b); }
  Status writeWholeFile(const std::string& p, std::string_view d, mode_t m) override {
    return real.writeWholeFile(p, d, m);
  }
  Result<std::string> readWholeFile(const std::string& p) override { return real.readWholeFile(p); }
  Status syncDir(const std::string& d) override { return real.syncDir(d); }
};

// Three one-line segments: the first is passed over without an error, and the second and third
// still count, so matched is 2.
TEST_F(ReplayTest, SegmentsRemovedDuringTheScan) {
  std::vector<std::string> segs;
  for (int s = 1; s <= 3; ++s) segs.push_back(rec(std::to_string(s), "d1", "treat", "2026-12-16T08:00:00Z") + "\n");
  segments(segs);
  RacingFS fs;
  fs.goneBefore = segs_.paths[0];  // removed between the snapshot and its opening: passed over
  fs.goneAfter = segs_.paths[1];   // removed while open: still read
  ReplayDeps d = deps();
  d.fs = &fs;
  Replayer r(d);
  ReplayResult res = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", false);
  ASSERT_TRUE(res.ok) << res.msg;
  EXPECT_EQ(res.matched, 2);

  // A refused open is not treated like a missing file. The scan fails, and its message starts with
  // the scan-failure prefix and names the segment by file name, which rfind checks at position 0.
  fs.denied = segs_.paths[2];
  res = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", false);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.msg.rfind("扫描失败: 打开 seg-000003.ndjson 失败: ", 0), 0u) << res.msg;
}

// Uses a real DiskQueue with 4096-byte segments, so 3000 records fill many segments and commits
// delete them while scans are reading them.
TEST(ReplayQueue, ScanBesideCommitsThatDeleteSegments) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Dir dir;
  queue::QueueOptions opt;
  opt.segmentBytes = 4096;
  auto q = queue::openQueueWithSpill(dir.path(), "", 0, int64_t{1} << 40, opt);
  ASSERT_TRUE(q);
  queue::DiskQueue& dq = **q;
  std::vector<std::string> batch;
  for (int i = 0; i < 3000; ++i) batch.push_back(rec(std::to_string(i), "d1", "treat", "2026-12-16T08:00:00Z"));
  // Peeking 1000 lines and committing at the end of the last one moves the cursor forward.
  ASSERT_TRUE(dq.Append(batch));
  auto all = dq.Peek(1000);
  dq.Commit(all.ends.back().seg, all.ends.back().off, 1000);

  // Wires the replayer to the queue itself: its consumed snapshot, its Append and its Pending
  // count.
  ReplayDeps d;
  d.consumed = [&] { return dq.ConsumedSnapshot(); };
  d.append = [&](std::span<const std::string> lines) { return dq.Append(lines); };
  d.backlog = [&] { return dq.Pending(); };
  // Every id is its own one-member set, so any device is accepted.
  d.deviceSet = [](const std::string& id) { return std::optional(std::vector<std::string>{id}); };
  Replayer r(d);
  // Lines left before the cursor: the commit removed the segments wholly before it.
  auto forwardedLines = [&] {
    // Counts the line feeds in each remaining consumed segment, cutting the cursor's segment at
    // curOff. Since every record is a d1 treat at the same time, this is exactly what a replay
    // should find.
    const ConsumedSegments left = dq.ConsumedSnapshot();
    int64_t n = 0;
    for (size_t i = 0; i < left.paths.size(); ++i) {
      std::string data = readFile(left.paths[i]);
      if (left.segs[i] == left.curSeg) data.resize(static_cast<size_t>(left.curOff));
      n += std::count(data.begin(), data.end(), '\n');
    }
    return n;
  };
  ASSERT_GT(forwardedLines(), 0);
  // With no commits running, a scan must match exactly the lines left before the cursor.
  EXPECT_EQ(r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", false).matched, forwardedLines());

  // The forwarder commits on, deleting the segments the scans are reading.
  std::atomic<bool> stop{false};
  // Commits up to 200 batches of 10 lines, stopping early when the queue has nothing left or stop
  // is set.
  std::thread committer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      auto p = dq.Peek(10);
      if (p.lines.empty()) break;
      dq.Commit(p.ends.back().seg, p.ends.back().off, p.lines.size());
    }
  });
  // Scans racing the commits must not fail on vanished segments, and they can never see more than
  // the 3000 records appended.
  for (int i = 0; i < 20; ++i) {
    const ReplayResult res = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", false);
    ASSERT_TRUE(res.ok) << res.msg;
    EXPECT_LE(res.matched, 3000);
  }
  stop = true;
  committer.join();
  // Once the commits are over, a run takes exactly the lines left before the cursor.
  const int64_t want = forwardedLines();
  ASSERT_GT(want, 0);
  // After the commits end, the real run's matched and enqueued both equal the lines left before
  // the cursor.
  const ReplayResult res = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true);
  ASSERT_TRUE(res.ok) << res.msg;
  EXPECT_EQ(res.matched, want);
  EXPECT_EQ(res.enqueued, want);
  ASSERT_TRUE(dq.Close());
}

// The append callback blocks the first real run until release is set. A second real run made
// meanwhile meets the guard and gets kReplayBusyMsg, while a dry run still goes through.
TEST_F(ReplayTest, OneRealRunAtATime) {
  segments({rec("a", "d1", "treat", "2026-12-16T08:00:00Z") + "\n"});
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  ReplayDeps d = deps();
  d.append = [&](std::span<const std::string>) -> Status {
    // call_once fires entered only once, even if the first run calls append again.
    std::call_once(once, [&] { entered.set_value(); });
    released.wait();
    return ok();
  };
  Replayer r(d);
  auto first = std::async(std::launch::async, [&] {
    return r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true);
  });
  // Waits until the first run is inside append, so the guard is surely held when the second run
  // starts.
  entered.get_future().wait();
  const ReplayResult second = r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.msg, kReplayBusyMsg);
  // Counting is never held up.
  EXPECT_TRUE(r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", false).ok);
  release.set_value();
  EXPECT_TRUE(first.get().ok);
  // The guard is free again after a run, and after a run that failed.
  d.append = [](std::span<const std::string>) -> Status { return fail("x"); };
  Replayer failing(d);
  // Both failing runs report the append error rather than the busy message, so a failed run
  // releases the guard. The count is 0 because the very first slice failed.
  EXPECT_EQ(failing.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true).msg, "入队中断(已入 0 条): x");
  EXPECT_EQ(failing.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true).msg, "入队中断(已入 0 条): x");
  segments({rec("a", "d1", "treat", "2026-12-16T08:00:00Z") + "\n"});
  // The first replayer's guard is free again once its blocked run has returned.
  EXPECT_TRUE(r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", true).ok);
}

// Device ids are compared after JSON unescaping, so the escaped spelling still counts as d1.
TEST_F(ReplayTest, EscapedDeviceIdIsStillFound) {
  // "d1" spelled with escapes, after a line whose backslash is no escape of a device id.
  segments({R"({"dev":"x\\y","type":"bp","ts":"2026-12-16T08:00:00Z"})"
            "\n"
            R"({"dev":"\u0064\u0031","type":"bp","ts":"2026-12-16T08:00:00Z"})"
            "\n"});
  Replayer r(deps());
  EXPECT_EQ(r.exec("d1", "2026-12-16T07:00", "2026-12-16T09:00", false).matched, 1);
}

// markReplay re-serializes an object with its keys in ascending order and rp forced to 1,
// replacing an existing rp 0, and markup characters stay unescaped. Anything but an object,
// including text that does not parse, gives nullopt.
TEST(MarkReplay, OnlyObjects) {
  EXPECT_EQ(markReplay(R"({"b":1,"a":"<&>","rp":0})"), R"({"a":"<&>","b":1,"rp":1})");
  EXPECT_EQ(markReplay("[1]"), std::nullopt);
  EXPECT_EQ(markReplay("{"), std::nullopt);
}

// ---- The job register ----

class JobsTest : public ReplayTest {
 protected:
  // Each call builds a new Replayer over the fixture's callbacks, so several registers share the
  // same appends.
  std::shared_ptr<Replayer> replayer() { return std::make_shared<Replayer>(deps()); }
  // The fake clock's seconds are what a job result records in its at field, as the saved file
  // shows.
  platform::FakeClock clock_{platform::Clock::TimePoint{} + std::chrono::seconds(1797400000)};
};

// Polls every 10 ms, at most 500 times, until the job stops running, then fails the test if it
// still runs.
void waitIdle(ReplayJobs& jobs, const std::string& id) {
  for (int i = 0; i < 500 && jobs.running(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(jobs.running(id));
}

// The job id is trimmed and the job runs in the background. Its result, one treat match plus the
// bp line with an unreadable time counted as skipped, is saved to the file under order and
// results.
TEST_F(JobsTest, CloudReplayJobRunsOnceAndIsKept) {
  segments({rec("a", "d1", "treat", "2026-12-16T08:00:00Z") + "\n" + rec("b", "d1", "bp", "bad") + "\n"});
  testing::ScopedLogCapture logs;
  const std::string path = dir_.file("replayjobs.json");
  auto jobs = newReplayJobs(path, replayer(), clock_);
  ReplayMsg m = ReplayMsg::fromJSON(nlohmann::json{{"id", " j1 "}, {"devid", "d1"},
                                                   {"from", "2026-12-16T07:00"}, {"to", "2026-12-16T09:00"}});
  ASSERT_TRUE(jobs->start(m));
  waitIdle(*jobs, "j1");
  EXPECT_FALSE(jobs->start(m));  // the id has a result
  // An id made only of spaces is refused.
  EXPECT_FALSE(jobs->start(ReplayMsg::fromJSON(nlohmann::json{{"id", "  "}})));
  jobs->close();
  EXPECT_EQ(appended().size(), 1u);
  EXPECT_EQ(logs.count("云端下发重推任务 j1:devid=d1 范围 2026-12-16T07:00 ~ 2026-12-16T09:00,开始执行"), 1u);
  EXPECT_EQ(logs.count("云端重推任务 j1 完成:入队 1 条(命中 1:treat 1 / bp 0)"), 1u);
  EXPECT_EQ(readFile(path),
            R"({"order":["j1"],"results":{"j1":{"id":"j1","ok":true,"matched":1,"treat":1,"bp":0,"enqueued":1,)"
            R"("skipped":1,"first_ts":"2026-12-16T08:00:00Z","last_ts":"2026-12-16T08:00:00Z","at":1797400000}}})");

  // A failing job is kept with its message.
  auto again = newReplayJobs(path, replayer(), clock_);
  // A new register over the same file loads j1. j2 is accepted although both its device and its
  // window are invalid; its stored result carries the device refusal, so that check comes before
  // the window check.
  ASSERT_TRUE(again->start(ReplayMsg::fromJSON(nlohmann::json{{"id", "j2"}, {"devid", "zz"},
                                                              {"from", "x"}, {"to", "y"}})));
  again->close();
  auto res = again->results();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[1].msg, "设备不在台账(仅已激活设备可重推)");
  EXPECT_EQ(logs.count("云端重推任务 j2 未执行:设备不在台账(仅已激活设备可重推)"), 1u);
}

// Only the 20 newest results are kept. Of j1 to j21, finished in one register, j1 is dropped from
// both memory and the file, and a reloaded register still refuses an id it holds.
TEST_F(JobsTest, KeepsTheTwentyMostRecentAcrossRestarts) {
  const std::string path = dir_.file("replayjobs.json");
  {
    // The register lives only inside this block and is destroyed before the file is read again.
    ReplayJobs jobs(path, replayer(), clock_);
    for (int i = 1; i <= 21; ++i) {
      JobResult r;
      r.id = fmt::format("j{}", i);
      r.ok = true;
      r.published = i;
      jobs.finish(r);
    }
  }
  auto jobs = newReplayJobs(path, replayer(), clock_);
  auto res = jobs->results();
  ASSERT_EQ(res.size(), 20u);
  EXPECT_EQ(res.front().id, "j2");
  EXPECT_EQ(res.back().id, "j21");
  EXPECT_EQ(res.back().published, 21);
  EXPECT_EQ(readFile(path).find(R"("j1")"), std::string::npos);
  EXPECT_FALSE(jobs->start(ReplayMsg::fromJSON(nlohmann::json{{"id", "j5"}})));

  // Ids the order lacks are appended; an undecodable file gives an empty register.
  writeFile(path, R"({"order":["b"],"results":{"a":{"ok":true},"b":{"ok":false}}})");
  // The file's order lists only b, so b comes first, and a, present only in results, is appended
  // after it.
  auto loaded = newReplayJobs(path, replayer(), clock_);
  ASSERT_EQ(loaded->results().size(), 2u);
  EXPECT_EQ(loaded->results()[0].id, "b");
  EXPECT_EQ(loaded->results()[1].id, "a");
  writeFile(path, "{");
  // An unparseable file raises no error; the register just starts empty.
  EXPECT_TRUE(newReplayJobs(path, replayer(), clock_)->results().empty());
}

// The injected writer replaces the file save, and each finish calls it once. A run of failures is
// logged once, a success resets that, and the next failure is logged again; the in-memory results
// are unaffected.
TEST_F(JobsTest, FailedSaveIsLoggedOnceUntilASaveSucceeds) {
  testing::ScopedLogCapture logs;
  bool failing = true;
  int writes = 0;
  ReplayJobs jobs(dir_.file("replayjobs.json"), replayer(), clock_,
                  [&](const std::string&, std::string_view) -> Status {
                    ++writes;
                    if (failing) return fail("磁盘只读");
                    return ok();
                  });
  auto finish = [&](const char* id) {
    JobResult r;
    r.id = id;
    jobs.finish(r);
  };
  finish("a");
  finish("b");
  finish("c");
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(logs.count("磁盘只读"), 1u);
  failing = false;
  finish("d");
  failing = true;
  finish("e");
  EXPECT_EQ(logs.count("磁盘只读"), 2u);
  EXPECT_EQ(jobs.results().size(), 5u);  // the register keeps them all the same
}

// Jobs are dispatched on their kind. A registered runner handles snpub and its result is stored as
// returned; a kind with no runner ends as a failed result with the unsupported message. Neither
// writes the replay start log, and jobs started after close are refused.
TEST_F(JobsTest, OtherKindsGoToTheirRunners) {
  testing::ScopedLogCapture logs;
  ReplayJobs jobs("", replayer(), clock_);
  jobs.setRunner("snpub", [](const ReplayMsg& m) {
    JobResult r;
    r.ok = true;
    // published is the number of device ids in the raw message, which is 2 for s1.
    r.published = static_cast<int64_t>(m.raw.at("devids").size());
    return r;
  });
  ASSERT_TRUE(jobs.start(ReplayMsg::fromJSON(nlohmann::json{{"id", "s1"}, {"kind", "snpub"}, {"devids", {"a", "b"}}})));
  ASSERT_TRUE(jobs.start(ReplayMsg::fromJSON(nlohmann::json{{"id", "c1"}, {"kind", "selfcheck"}})));
  jobs.close();
  auto res = jobs.results();
  ASSERT_EQ(res.size(), 2u);
  std::map<std::string, JobResult> byId;
  for (auto& r : res) byId[r.id] = r;
  EXPECT_TRUE(byId["s1"].ok);
  EXPECT_EQ(byId["s1"].published, 2);
  EXPECT_FALSE(byId["c1"].ok);
  EXPECT_EQ(byId["c1"].msg, "网关暂不支持此类任务: selfcheck");
  EXPECT_EQ(logs.count("云端下发重推任务"), 0u);
  EXPECT_FALSE(jobs.start(ReplayMsg::fromJSON(nlohmann::json{{"id", "late"}})));  // closed
}

}  // namespace
}  // namespace nerin::forward
