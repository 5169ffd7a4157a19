// The spill directory: the switching policy over a feigned filling disk, the write fallback
// between the directories, changing the setting at run time (refusals, handover, adoption of
// old segments), the liveness watch and the check of a proposed directory.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "queue/disk_queue.h"
#include "queue_test_util.h"
#include "queue/spill.h"

namespace nerin::queue {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace sfs = std::filesystem;

// Binary units: kMB is 2^20 and kGB is 2^30, which is why fmtSize(1048576) prints "1.0MB" below.
constexpr uint64_t kMB = 1048576;
constexpr uint64_t kGB = 1073741824;

// Free space per directory and a volume id per directory (both default to "plenty" and to
// one volume per directory).
class FakeDisk final : public platform::DiskInfo {
 public:
  std::map<std::string, uint64_t> freeOf;
  std::map<std::string, uint64_t> volume;
  std::map<std::string, std::string> spaceErr;
  bool network = false;

  // Lookups use the exact path string: an entry in spaceErr wins, otherwise free space is the
  // freeOf entry or 100 GB, and total is always 200 GB.
  Result<platform::DiskSpace> space(const std::string& path) override {
    if (auto e = spaceErr.find(path); e != spaceErr.end()) return fail(e->second);
    auto f = freeOf.find(path);
    return platform::DiskSpace{f == freeOf.end() ? 100 * kGB : f->second, 200 * kGB};
  }
  // Unset paths get the hash of their own string, so two different directories count as different
  // volumes unless their hashes collide.
  Result<uint64_t> volumeOf(const std::string& path) override {
    auto v = volume.find(path);
    if (v != volume.end()) return v->second;
    return std::hash<std::string>{}(path);
  }
  // One flag for every path: setting network makes every directory look remote.
  bool isNetwork(const std::string&) override { return network; }
};

// The real file system, but writes into files under failDir fail (a broken disk), also into
// files opened before it broke.
class DirFailFs final : public platform::FileSystem {
 public:
  std::string failDir;
  platform::FileSystem& base = platform::posixFileSystem();

  // Every handle is wrapped, and the failDir check runs at each writeAt rather than here, so files
  // opened before failDir was set fail too.
  Result<std::unique_ptr<platform::WritableFile>> openWritable(const std::string& path,
                                                               mode_t mode) override {
    auto f = base.openWritable(path, mode);
    if (!f) return f;
    return std::unique_ptr<platform::WritableFile>(new Breakable(this, path, std::move(*f)));
  }
  Result<std::unique_ptr<platform::ReadableFile>> openReadable(const std::string& p) override {
    return base.openReadable(p);
  }
  Result<std::vector<std::string>> listDir(const std::string& d) override { return base.listDir(d); }
  Result<uint64_t> fileSize(const std::string& p) override { return base.fileSize(p); }
  Status makeDirs(const std::string& d, mode_t m) override { return base.makeDirs(d, m); }
  Status removeFile(const std::string& p) override { return base.removeFile(p); }
  Status renameFile(const std::string& a, const std::string& b) override {
    return base.renameFile(a, b);
  }
  Status writeWholeFile(const std::string& p, std::string_view d, mode_t m) override {
    return base.writeWholeFile(p, d, m);
  }
  Result<std::string> readWholeFile(const std::string& p) override { return base.readWholeFile(p); }
  Status syncDir(const std::string& d) override { return base.syncDir(d); }

 private:
  struct Breakable final : platform::WritableFile {
    Breakable(DirFailFs* fs, std::string path, std::unique_ptr<platform::WritableFile> f)
        : fs(fs), path(std::move(path)), f(std::move(f)) {}
    Status writeAt(uint64_t off, std::string_view d) override {
      // Matching failDir plus "/" keeps a sibling such as "spill2" from matching "spill"; an empty
      // failDir turns the fault off, and only writes fail while sync, truncate and close pass
      // through.
      if (!fs->failDir.empty() && path.starts_with(fs->failDir + "/")) return failErrno("write", EIO);
      return f->writeAt(off, d);
    }
    Status sync() override { return f->sync(); }
    Status truncate(uint64_t n) override { return f->truncate(n); }
    Result<uint64_t> size() override { return f->size(); }
    Status close() override { return f->close(); }
    DirFailFs* fs;
    std::string path;
    std::unique_ptr<platform::WritableFile> f;
  };
};

// Keeps only names parseSegmentName accepts; a missing or unreadable directory gives an empty list
// because the error_code form ends the iteration instead of throwing.
std::vector<std::string> segsIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) {
    uint64_t n = 0;
    if (parseSegmentName(e.path().filename().string(), &n)) out.push_back(e.path().filename());
  }
  // Plain string sort; the zero-padded segment names make this numeric order.
  std::sort(out.begin(), out.end());
  return out;
}

// Substring match over every captured line, so callers can check a fragment of a longer log line.
bool anyLogContains(LogCapture& cap, const std::string& text) {
  for (const auto& l : cap.lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class SpillTest : public ::testing::Test {
 protected:
  // Only the spill directory is created here; mainDir is not made by the fixture.
  void SetUp() override {
    mainDir = tmp.path() + "/main";
    spillDir = tmp.path() + "/spill";
    sfs::create_directories(spillDir);
    // Every open() shares disk and clock through opt, so a test changes free space or time by
    // editing these members.
    opt.disk = &disk;
    opt.clock = &clock;
  }

  // Default threshold 500 MB and a maximum queue size of 2^40 bytes.
  std::unique_ptr<DiskQueue> open(const std::string& spill, int64_t threshold = 500 * kMB) {
    auto q = openQueueWithSpill(mainDir, spill, threshold, 1LL << 40, opt);
    if (!q) {
      ADD_FAILURE() << q.error().message;
      return nullptr;
    }
    return std::move(*q);
  }

  // The ASSERT only leaves this helper, not the calling test, so later steps still run after a
  // failed append.
  void append(DiskQueue& q, const std::string& line) { ASSERT_TRUE(q.Append({{line}})) << line; }

  std::vector<std::string> unread(DiskQueue& q) { return testing::peekAll(q).lines; }

  // Commits up to the end of the last peeked line, so every unread line is consumed; an empty peek
  // commits nothing.
  void drain(DiskQueue& q) {
    auto p = testing::peekAll(q);
    if (!p.ends.empty()) q.Commit(p.ends.back().seg, p.ends.back().off, p.lines.size());
  }

  TempDir tmp;
  std::string mainDir, spillDir;
  FakeDisk disk;
  platform::FakeClock clock;
  QueueOptions opt;
};

TEST_F(SpillTest, WritingMovesToTheSpillDiskBelowTheThresholdAndBackAtTwiceIt) {
  LogCapture cap;
  auto q = open(spillDir);
  ASSERT_TRUE(q);
  append(*q, "a");  // plenty of room: main
  EXPECT_FALSE(q->Stats().spillActive);

  // Main has 400 MB, below the 500 MB threshold, while spill has 10 GB, so the next checked append
  // moves writing to a new segment 2 in spill.
  disk.freeOf[mainDir] = 400 * kMB;
  disk.freeOf[spillDir] = 10 * kGB;
  // Free space is looked at no more than once per 3 s, so the clock moves on before each append
  // that should see the new numbers.
  clock.advance(std::chrono::seconds(3));
  append(*q, "b");
  auto st = q->Stats();
  EXPECT_TRUE(st.spillActive);
  EXPECT_EQ(st.spillNote, "主盘可用 400.0MB 低于水位 500.0MB,已切备用目录");
  EXPECT_EQ(segsIn(spillDir), std::vector<std::string>{"seg-000002.ndjson"});
  EXPECT_TRUE(anyLogContains(cap, "新数据改写到备用目录 " + spillDir + "(段 2)"));

  // Returning needs twice the threshold: 800 MB is under 2 × 500 MB = 1000 MB.
  disk.freeOf[mainDir] = 800 * kMB;  // above the threshold but below twice it: stays
  clock.advance(std::chrono::seconds(3));
  append(*q, "c");
  EXPECT_TRUE(q->Stats().spillActive);

  // 1 GB is 1024 MB, at least the 1000 MB needed, but the 3 s check interval delays the switch
  // until "e".
  disk.freeOf[mainDir] = 1 * kGB;
  append(*q, "d");  // within 3 s of the last check: no new check yet
  EXPECT_TRUE(q->Stats().spillActive);
  clock.advance(std::chrono::seconds(3));
  append(*q, "e");
  st = q->Stats();
  EXPECT_FALSE(st.spillActive);
  EXPECT_EQ(st.spillNote, "主盘已回到 1.0GB,新数据切回主目录");
  EXPECT_EQ(segsIn(mainDir), (std::vector<std::string>{"seg-000001.ndjson", "seg-000003.ndjson"}));

  // One queue across both directories, in order, also after a restart.
  EXPECT_EQ(unread(*q), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Commits a, b and c, so after the restart only d and e are left, one in each directory.
  auto p = q->Peek(3);
  q->Commit(p.ends.back().seg, p.ends.back().off, 3);
  q.reset();
  q = open(spillDir);
  EXPECT_EQ(unread(*q), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(q->Pending(), 2u);
}

// Each case gets its own TempDir and a fresh FakeDisk, reassigning the fixture members so open()
// uses that case's directories.
TEST_F(SpillTest, BothDisksLowOrUnreadableKeepWritingInMain) {
  struct Case {
    const char* name;
    std::function<void(FakeDisk&, const std::string& main, const std::string& spill)> setup;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"both low",
       [](FakeDisk& d, const std::string& m, const std::string& s) {
         d.freeOf[m] = 100 * kMB;
         d.freeOf[s] = 200 * kMB;
       },
       "主盘与备用目录都低于水位(主 100.0MB / 备 200.0MB)"},
      {"spill unreadable",
       [](FakeDisk& d, const std::string& m, const std::string& s) {
         d.freeOf[m] = 100 * kMB;
         d.spaceErr[s] = "statvfs: EIO";
       },
       "主盘不足但备用目录读不到空间:statvfs: EIO"},
      {"main unreadable",
       [](FakeDisk& d, const std::string& m, const std::string&) { d.spaceErr[m] = "statvfs: EIO"; },
       "读主盘空间失败:statvfs: EIO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    mainDir = t.path() + "/main";
    spillDir = t.path() + "/spill";
    sfs::create_directories(spillDir);
    // Clears maps left by the previous case, such as a spaceErr entry that would otherwise leak
    // into the next one.
    disk = FakeDisk{};
    c.setup(disk, mainDir, spillDir);
    auto q = open(spillDir);
    ASSERT_TRUE(q);
    append(*q, "x");
    auto st = q->Stats();
    EXPECT_FALSE(st.spillActive);
    EXPECT_EQ(st.spillNote, c.note);
    EXPECT_TRUE(segsIn(spillDir).empty());
  }
}

TEST_F(SpillTest, AGroupThatFailsInOneDirectoryIsWrittenInTheOther) {
  DirFailFs failing;
  opt.fs = &failing;
  LogCapture cap;
  auto q = open(spillDir);
  ASSERT_TRUE(q);
  // 100 MB is under the default 500 MB threshold and spill has the default 100 GB, so the first
  // append already lands in spill.
  disk.freeOf[mainDir] = 100 * kMB;
  append(*q, "to-spill");
  ASSERT_TRUE(q->Stats().spillActive);

  // From here every write under spill fails, including the segment file the queue already has
  // open.
  failing.failDir = spillDir;  // the spill disk breaks
  clock.advance(std::chrono::seconds(3));
  append(*q, "rescued");
  auto st = q->Stats();
  EXPECT_FALSE(st.spillActive);
  EXPECT_TRUE(st.spillNote.starts_with("写 " + spillDir + " 失败即改写 " + mainDir + ":"))
      << st.spillNote;
  EXPECT_TRUE(anyLogContains(cap, "改写到 " + mainDir + " 重试"));
  // Nothing of the failed attempt stays behind to be sent twice.
  EXPECT_EQ(unread(*q), (std::vector<std::string>{"to-spill", "rescued"}));

  // Without a second directory the error reaches the caller.
  auto solo = openQueueWithSpill(tmp.path() + "/solo", "", 0, 1LL << 40, opt);
  ASSERT_TRUE(solo);
  // With no second directory there is nowhere to retry, so the failed write reaches the caller.
  failing.failDir = tmp.path() + "/solo";
  EXPECT_FALSE((*solo)->Append({{"lost"}}));
}

TEST_F(SpillTest, LeavingADirectoryWaitsForItsUnsentLinesAndThenClearsIt) {
  // A 64 MB threshold against 10 MB free sends all 12 lines to spill.
  auto q = open(spillDir, 64 * kMB);
  ASSERT_TRUE(q);
  disk.freeOf[mainDir] = 10 * kMB;
  for (int i = 0; i < 12; ++i) append(*q, "line" + std::to_string(i));
  ASSERT_TRUE(q->Stats().spillActive);

  const std::string other = tmp.path() + "/other";
  // Even force=true does not override unsent lines: the refusal carries a different code from
  // kSpillNeedConfirm, so confirming cannot get past it.
  auto refused = q->SetSpill(other, 64 * kMB, /*force=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "备用目录 " + spillDir + " 里还有 12 条数据没转发完,等它发完再改(改了就没人再发它们了)");
  EXPECT_NE(refused.error().code, kSpillNeedConfirm);

  drain(*q);
  // A leftover cursor file in the old spill directory; a successful change removes it along with
  // the segments.
  testing::writeRaw(spillDir + "/cursor.json", R"({"seg":2,"offset":0})");
  ASSERT_TRUE(q->SetSpill(other, 64 * kMB, false));
  EXPECT_TRUE(segsIn(spillDir).empty());
  EXPECT_FALSE(sfs::exists(spillDir + "/cursor.json"));
  EXPECT_EQ(q->SpillDir(), other);
  EXPECT_FALSE(q->Stats().spillActive);  // writing moved back to the main directory
  append(*q, "after");
  EXPECT_EQ(unread(*q), std::vector<std::string>{"after"});
}

TEST_F(SpillTest, LeavingAnUnreachableDirectoryNeedsConfirmation) {
  auto q = open(spillDir);
  ASSERT_TRUE(q);
  append(*q, "a");
  // Deleting the directory makes it unreachable, so leaving it needs an explicit force on the
  // second call.
  sfs::remove_all(spillDir);
  auto refused = q->SetSpill("", 0, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kSpillNeedConfirm);
  EXPECT_TRUE(refused.error().message.starts_with(std::string(kSpillConfirmMarker) + ":备用目录 " +
                                                  spillDir + " 现在读不到("))
      << refused.error().message;
  ASSERT_TRUE(q->SetSpill("", 0, true));
  EXPECT_EQ(q->SpillDir(), "");
  EXPECT_EQ(q->Spill().cfgDir, "");
}

TEST_F(SpillTest, SavingTheSameDirectoryOnlyChangesTheThreshold) {
  auto q = open(spillDir);
  ASSERT_TRUE(q);
  // The trailing slash still names the same directory, so only the threshold changes and SpillDir
  // stays without the slash.
  ASSERT_TRUE(q->SetSpill(spillDir + "/", 2 * kGB, false));
  EXPECT_EQ(q->Spill().threshold, static_cast<int64_t>(2 * kGB));
  EXPECT_EQ(q->SpillDir(), spillDir);
  // Out-of-range thresholds fall back to 500 MiB.
  ASSERT_TRUE(q->SetSpill(spillDir, 10 * kMB, false));
  EXPECT_EQ(q->Spill().threshold, kSpillMinDefault);
}

TEST_F(SpillTest, OldSegmentsOfANewDirectoryAreAdoptedAfterTheBacklogInTheirOrder) {
  auto q = open("");
  ASSERT_TRUE(q);
  // Segments 1..8 in main (tiny segments via rolling by hand: reopen after each roll).
  for (int i = 1; i <= 8; ++i) {
    testing::writeRaw(mainDir + "/" + segmentName(i), "m" + std::to_string(i) + "\n");
  }
  q.reset();
  q = open("");
  const std::string adopt = tmp.path() + "/adopt";
  sfs::create_directories(adopt);
  // Segment 3 collides with main's numbering and 9 sits above it; both are expected to be
  // renumbered 3 → 10 and 9 → 11, keeping their order and placing them after main's segments.
  testing::writeRaw(adopt + "/" + segmentName(3), "old3a\nold3b\n");
  testing::writeRaw(adopt + "/" + segmentName(9), "old9\n");  // above the write segment
  // The adopted directory's cursor is discarded, so its offset 5 into segment 9 does not skip
  // "old9", which still shows up unread below.
  testing::writeRaw(adopt + "/cursor.json", R"({"seg":9,"offset":5})");
  LogCapture cap;
  ASSERT_TRUE(q->SetSpill(adopt, 64 * kMB, false));
  EXPECT_EQ(segsIn(adopt), (std::vector<std::string>{"seg-000010.ndjson", "seg-000011.ndjson"}));
  EXPECT_FALSE(sfs::exists(adopt + "/cursor.json"));
  EXPECT_TRUE(anyLogContains(cap, "接管备用目录里的旧段:3 → 10(" + adopt + ")"));
  EXPECT_EQ(q->Spill().note, "接管了备用目录里 2 个旧段(重编号后排在当前积压之后发)");

  append(*q, "new");
  auto lines = unread(*q);
  EXPECT_EQ(lines, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8",
                                             "old3a", "old3b", "old9", "new"}));
  // Pending counts the adopted lines as well as main's and the new one: 12 in all.
  EXPECT_EQ(q->Pending(), lines.size());
}

TEST_F(SpillTest, ADirectoryRefusedAtStartCanBeEnabledAgainAndItsDataIsSent) {
  LogCapture cap;
  auto q = open(spillDir, 64 * kMB);
  ASSERT_TRUE(q);
  disk.freeOf[mainDir] = 10 * kMB;
  append(*q, "s1");
  append(*q, "s2");
  ASSERT_TRUE(q->Stats().spillActive);
  q.reset();

  // The disk is gone at the restart.
  const std::string away = tmp.path() + "/away";
  // Renaming the directory away makes the spill disk look missing at restart without deleting its
  // data.
  sfs::rename(spillDir, away);
  q = open(spillDir, 64 * kMB);
  ASSERT_TRUE(q);
  auto sp = q->Spill();
  EXPECT_EQ(sp.dir, "");
  EXPECT_EQ(sp.cfgDir, spillDir);
  EXPECT_FALSE(sp.err.empty());
  EXPECT_TRUE(anyLogContains(cap, "🔴 备用队列目录不可用,本次退回单目录运行(" + spillDir + ")"));
  // The queue starts single-directory and does not recreate the configured path.
  EXPECT_FALSE(sfs::exists(spillDir));  // never made on the disk underneath
  append(*q, "m1");

  // The liveness watch reports it back, and says it must be saved again.
  sfs::rename(away, spillDir);
  // The watch only reports recovery; SpillDir stays empty until SetSpill is called again.
  q->CheckSpillAlive();
  EXPECT_EQ(q->Spill().note, "备用目录已恢复可读");
  EXPECT_TRUE(anyLogContains(cap, "备用队列目录恢复可读:" + spillDir +
                                      "(启动时没认下来,要在控制台再保存一次才重新启用)"));
  EXPECT_EQ(q->SpillDir(), "");

  // reenable=true accepts a directory that already holds segment files, which a fresh proposal
  // would refuse.
  EXPECT_EQ(spillDirProblem(platform::posixFileSystem(), disk, spillDir, mainDir, true),
            std::nullopt);
  ASSERT_TRUE(q->SetSpill(spillDir, 64 * kMB, false));
  EXPECT_EQ(q->SpillDir(), spillDir);
  auto lines = unread(*q);
  // Sorted because the order across the two directories is not what this test checks, only that no
  // line is lost.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"m1", "s1", "s2"}));
  EXPECT_EQ(q->Pending(), 3u);
}

TEST_F(SpillTest, LivenessWatchReportsADirectoryThatGoesAway) {
  LogCapture cap;
  auto q = open(spillDir);
  ASSERT_TRUE(q);
  q->CheckSpillAlive();
  EXPECT_EQ(q->Spill().err, "");
  sfs::remove_all(spillDir);
  // The watch looks again only after 30 s, so the removal goes unseen until the clock moves.
  q->CheckSpillAlive();  // within 30 s: not looked at again
  EXPECT_EQ(q->Spill().err, "");
  clock.advance(std::chrono::seconds(30));
  q->CheckSpillAlive();
  auto sp = q->Spill();
  EXPECT_FALSE(sp.err.empty());
  EXPECT_TRUE(sp.note.starts_with("备用目录读不到(盘掉了?):")) << sp.note;
  EXPECT_TRUE(anyLogContains(cap, "🔴 备用队列目录读不到:" + spillDir));
  EXPECT_EQ(q->SpillDir(), spillDir);  // the watch never moves writing by itself
}

// Valid thresholds are 64 to 102400 MB; anything outside, including zero, negatives and values
// whose byte count would overflow int64, becomes kSpillMinDefault.
TEST(SpillRules, ThresholdAndSizeText) {
  struct {
    int64_t mb;
    int64_t bytes;
  } thresholds[] = {{10, kSpillMinDefault},        {63, kSpillMinDefault},
                    {64, 64 * int64_t{kMB}},         {102400, 102400 * int64_t{kMB}},
                    {102401, kSpillMinDefault},      {-5, kSpillMinDefault},        {0, kSpillMinDefault},
                    {1000, 1000 * int64_t{kMB}},
                    {INT64_MAX, kSpillMinDefault},   {INT64_MAX / 1048576 + 1, kSpillMinDefault}};
  // INT64_MAX / 1048576 + 1 MB times 2^20 is past INT64_MAX, so that row checks the overflow case.
  for (const auto& t : thresholds) EXPECT_EQ(spillMinFromMb(t.mb), t.bytes) << t.mb;
  // Just above kSpillMinHigh falls back to the default, while kSpillMinLow itself is kept.
  EXPECT_EQ(clampSpillMin(kSpillMinHigh + 1), kSpillMinDefault);
  EXPECT_EQ(clampSpillMin(kSpillMinLow), kSpillMinLow);

  struct {
    uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0KB"}, {1048575, "1023KB"}, {1048576, "1.0MB"}, {524288000, "500.0MB"},
               {1073741823, "1024.0MB"}, {1073741824, "1.0GB"}, {1610612736, "1.5GB"}};
  // Below 1 MiB sizes print as whole KB rounded down (1048575 → 1023KB); up to 1 GiB as MB with
  // one decimal, so 1073741823 rounds to 1024.0MB; from 1 GiB as GB.
  for (const auto& s : sizes) EXPECT_EQ(fmtSize(s.bytes), s.text) << s.bytes;
}

TEST(SpillRules, ProposedDirectoryChecks) {
  TempDir tmp;
  const std::string queueDir = tmp.path() + "/queue";
  sfs::create_directories(queueDir);
  const std::string withSegs = tmp.path() + "/used";
  sfs::create_directories(withSegs);
  testing::writeRaw(withSegs + "/" + segmentName(4), "x\n");
  const std::string blocker = tmp.path() + "/file";
  // A regular file used as a path component, so no directory can be created beneath it.
  testing::writeRaw(blocker, "not a directory");

  struct Case {
    std::string dir;
    std::function<void(FakeDisk&)> setup;
    bool reenable;
    std::string problem;  // empty: none; otherwise its beginning
  };
  const std::vector<Case> cases = {
      {"  ", nullptr, false, "目录不能为空"},
      {"relative/dir", nullptr, false, "请填绝对路径"},
      {tmp.path() + "/nfs", [](FakeDisk& d) { d.network = true; }, false, "不支持网络路径"},
      {blocker + "/sub", nullptr, false, "目录建不了:"},
      {tmp.path() + "/same",
       [&](FakeDisk& d) {
         // The proposed and queue directories share volume 7, which is refused.
         d.volume[tmp.path() + "/same"] = 7;
         d.volume[queueDir] = 7;
       },
       false, "这个目录和队列目录在同一块盘上"},
      {tmp.path() + "/small", [&](FakeDisk& d) { d.freeOf[tmp.path() + "/small"] = 64 * kMB - 1; },
       false, "这块盘只剩 64.0MB,"},
      {withSegs, nullptr, false, "目录里已经有队列数据文件(seg-*.ndjson)"},
      {withSegs, nullptr, true, ""},
      {tmp.path() + "/fresh/deeper", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    FakeDisk disk;
    if (c.setup) c.setup(disk);
    // Each case gets a fresh FakeDisk, so a setup affects only its own case.
    auto p = spillDirProblem(platform::posixFileSystem(), disk, c.dir, queueDir, c.reenable);
    if (c.problem.empty()) {
      EXPECT_EQ(p, std::nullopt) << *p;
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_TRUE(p->starts_with(c.problem)) << *p;
    }
  }
  // The probe file does not stay behind.
  EXPECT_FALSE(sfs::exists(tmp.path() + "/fresh/deeper/.nerin-gateway-write-probe"));
}

}  // namespace
}  // namespace nerin::queue
