#include "queue/disk_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "queue_test_util.h"
#include "fault_fs.h"

namespace nerin::queue {
namespace {

using testing::FaultFs;
using testing::LogCapture;
using testing::TempDir;
using testing::mustOpen;
using testing::peekAll;
using testing::readRaw;
using testing::writeRaw;

std::vector<std::string> L(std::initializer_list<const char*> xs) {
  return std::vector<std::string>(xs.begin(), xs.end());
}

TEST(SegmentName, FormatAndRecognition) {
  EXPECT_EQ(segmentName(1), "seg-000001.ndjson");
  EXPECT_EQ(segmentName(1234567), "seg-1234567.ndjson");
  struct Case {
    const char* name;
    bool ok;
    uint64_t n;
  } cases[] = {
      {"seg-000001.ndjson", true, 1},       {"seg-1234567.ndjson", true, 1234567},
      {"seg-12.ndjson", true, 12},          {"seg-.ndjson", false, 0},
      {"seg-00a001.ndjson", false, 0},      {"seg-000001.ndjson.tmp", false, 0},
      {"cursor.json", false, 0},            {"seg--1.ndjson", false, 0},
      {"seg-99999999999999999999.ndjson", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t n = 0;
    EXPECT_EQ(parseSegmentName(c.name, &n), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(n, c.n) << c.name;
    }
  }
}

TEST(DiskQueue, FreshDirectoryStartsAtSegmentOne) {
  TempDir t;
  const std::string dir = t.path() + "/a/b/queue/";
  auto q = mustOpen(dir);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Dir(), t.path() + "/a/b/queue");
  EXPECT_TRUE(std::filesystem::exists(t.path() + "/a/b/queue/seg-000001.ndjson"));
  EXPECT_TRUE(q->Peek(10).lines.empty());
  EXPECT_EQ(q->Pending(), 0u);
  auto s = q->Stats();
  EXPECT_EQ(s.cursor.seg, 1u);
  EXPECT_EQ(s.cursor.offset, 0);
  EXPECT_EQ(s.segments, 1);
}

TEST(DiskQueue, OpenFailsWhenDirectoryCannotBeMade) {
  TempDir t;
  writeRaw(t.file("plain"), "x");
  auto q = openQueueWithSpill(t.file("plain") + "/queue", "", 0, 1 << 20);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message.rfind("建队列目录失败: ", 0), 0u) << q.error().message;
}

TEST(DiskQueue, PeekCommitAndBacklogAcrossRestart) {
  TempDir t;
  {
    auto q = mustOpen(t.path());
    ASSERT_TRUE(q->Append(L({"{\"a\":1}", "{\"b\":22}", "{\"c\":333}"})));
    EXPECT_EQ(readRaw(t.file("seg-000001.ndjson")), "{\"a\":1}\n{\"b\":22}\n{\"c\":333}\n");
    auto p = q->Peek(2);
    ASSERT_EQ(p.lines, L({"{\"a\":1}", "{\"b\":22}"}));
    ASSERT_EQ(p.ends.size(), 2u);
    EXPECT_EQ(p.ends[0].seg, 1u);
    EXPECT_EQ(p.ends[0].off, 8);
    EXPECT_EQ(p.ends[1].off, 17);
    // Peek does not move the cursor.
    EXPECT_EQ(q->Peek(2).lines, p.lines);
    q->Commit(p.ends[1].seg, p.ends[1].off, 2);
    EXPECT_EQ(readRaw(t.file("cursor.json")), "{\"seg\":1,\"offset\":17}");
    EXPECT_EQ(q->Pending(), 1u);
    auto s = q->Stats();
    EXPECT_EQ(s.written, 3u);
    EXPECT_EQ(s.consumed, 2u);
    EXPECT_EQ(s.bytes, 10);
    EXPECT_EQ(q->Peek(10).lines, L({"{\"c\":333}"}));
  }
  auto q = mustOpen(t.path());
  EXPECT_EQ(q->Pending(), 1u);
  EXPECT_EQ(q->Stats().written, 1u);
  EXPECT_EQ(q->Peek(10).lines, L({"{\"c\":333}"}));
}

TEST(DiskQueue, EmptyLinesSkippedButCoveredByEnds) {
  TempDir t;
  writeRaw(t.file("seg-000001.ndjson"), "a\n\n\nbb\n\n");
  auto q = mustOpen(t.path());
  auto p = peekAll(*q);
  ASSERT_EQ(p.lines, L({"a", "bb"}));
  EXPECT_EQ(p.ends[0].off, 2);
  EXPECT_EQ(p.ends[1].off, 7);
  q->Commit(1, p.ends[1].off, 2);
  EXPECT_TRUE(peekAll(*q).lines.empty());
}

// A crash can leave half a line at the end of the last segment. It is never returned, and it is
// cut off before anything is appended, so the next record is not glued onto it.
TEST(DiskQueue, TornTailIsCutAtOpen) {
  TempDir t;
  writeRaw(t.file("seg-000001.ndjson"), "{\"a\":1}\n{\"b\":");
  LogCapture logs;
  auto q = mustOpen(t.path());
  EXPECT_EQ(peekAll(*q).lines, L({"{\"a\":1}"}));
  EXPECT_EQ(q->Pending(), 1u);
  ASSERT_TRUE(q->Append(L({"{\"c\":3}"})));
  EXPECT_EQ(readRaw(t.file("seg-000001.ndjson")), "{\"a\":1}\n{\"c\":3}\n");
  EXPECT_EQ(peekAll(*q).lines, L({"{\"a\":1}", "{\"c\":3}"}));
  bool logged = false;
  for (const auto& l : logs.lines()) logged |= l.find("段 1 末尾有 5 字节不完整的行") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(DiskQueue, TornTailOfOlderSegmentNotReturned) {
  TempDir t;
  writeRaw(t.file("seg-000001.ndjson"), "a\nhalf");
  writeRaw(t.file("seg-000002.ndjson"), "b\n");
  auto q = mustOpen(t.path());
  auto p = peekAll(*q);
  EXPECT_EQ(p.lines, L({"a", "b"}));
  EXPECT_EQ(p.ends[1].seg, 2u);
  EXPECT_EQ(p.ends[1].off, 2);
}

TEST(DiskQueue, StoredCursorIsUsedOnlyWhenValid) {
  struct Case {
    const char* name;
    const char* cursor;  // nullptr: no file
    uint64_t wantSeg;
    int64_t wantOff;
    std::vector<std::string> wantLines;
  } cases[] = {
      {"valid", "{\"seg\":3,\"offset\":2}", 3, 2, {"d"}},
      {"missing file", nullptr, 2, 0, {"a", "b", "c", "d"}},
      {"undecodable", "{\"seg\":3,", 2, 0, {"a", "b", "c", "d"}},
      {"names a missing segment", "{\"seg\":9,\"offset\":0}", 2, 0, {"a", "b", "c", "d"}},
      {"negative offset", "{\"seg\":3,\"offset\":-1}", 2, 0, {"a", "b", "c", "d"}},
      {"wrong types", "{\"seg\":\"3\",\"offset\":2}", 2, 0, {"a", "b", "c", "d"}},
      {"offset beyond its segment", "{\"seg\":2,\"offset\":99}", 2, 4, {"c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    writeRaw(t.file("seg-000002.ndjson"), "a\nb\n");
    writeRaw(t.file("seg-000003.ndjson"), "c\nd\n");
    writeRaw(t.file("notes.txt"), "ignored\n");
    if (c.cursor != nullptr) writeRaw(t.file("cursor.json"), c.cursor);
    auto q = mustOpen(t.path());
    auto s = q->Stats();
    EXPECT_EQ(s.cursor.seg, c.wantSeg);
    EXPECT_EQ(s.cursor.offset, c.wantOff);
    EXPECT_EQ(s.segments, 2);
    EXPECT_EQ(peekAll(*q).lines, c.wantLines);
    EXPECT_EQ(q->Pending(), c.wantLines.size());
  }
}

TEST(DiskQueue, AppendAfterCloseFails) {
  TempDir t;
  auto q = mustOpen(t.path());
  ASSERT_TRUE(q->Append(L({"x"})));
  ASSERT_TRUE(q->Close());
  auto st = q->Append(L({"y"}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("队列已关闭"), std::string::npos);
  EXPECT_EQ(readRaw(t.file("seg-000001.ndjson")), "x\n");
}

// The real 64 MiB threshold: a full segment makes the next append open the next number, and a
// reader reaching the end of the full segment continues at the start of the next one.
TEST(DiskQueue, RollsAtSixtyFourMiB) {
  TempDir t;
  std::string big;
  const std::string line(1023, 'x');
  while (big.size() < kSegmentBytes) big += line + "\n";
  ASSERT_EQ(big.size(), kSegmentBytes);
  big.replace(big.size() - 4, 3, "end");
  writeRaw(t.file("seg-000001.ndjson"), big);
  auto q = mustOpen(t.path());
  EXPECT_EQ(q->Pending(), kSegmentBytes / 1024);
  ASSERT_TRUE(q->Append(L({"n1", "n2"})));
  EXPECT_EQ(readRaw(t.file("seg-000002.ndjson")), "n1\nn2\n");
  EXPECT_EQ(std::filesystem::file_size(t.file("seg-000001.ndjson")), kSegmentBytes);
  q->Commit(1, static_cast<int64_t>(kSegmentBytes) - 2048, 0);
  auto p = q->Peek(3);
  ASSERT_EQ(p.lines.size(), 3u);
  EXPECT_EQ(p.lines[1].substr(1019), "xend");
  EXPECT_EQ(p.lines[2], "n1");
  EXPECT_EQ(p.ends[1].seg, 1u);
  EXPECT_EQ(p.ends[1].off, static_cast<int64_t>(kSegmentBytes));
  EXPECT_EQ(p.ends[2].seg, 2u);
  EXPECT_EQ(p.ends[2].off, 3);
  // Committing into the new segment removes the full one.
  q->Commit(2, 3, 3);
  EXPECT_FALSE(std::filesystem::exists(t.file("seg-000001.ndjson")));
  EXPECT_EQ(q->Peek(5).lines, L({"n2"}));
}

// The threshold is checked before each line, so one batch may span two segments; its lines stay
// in order and contiguous.
TEST(DiskQueue, BatchSpansRollInOrder) {
  TempDir t;
  QueueOptions opt;
  opt.segmentBytes = 10;
  auto q = mustOpen(t.path(), 1 << 20, opt);
  ASSERT_TRUE(q->Append(L({"aaaa", "bbbb", "cccc", "dddd", "eeee"})));
  EXPECT_EQ(readRaw(t.file("seg-000001.ndjson")), "aaaa\nbbbb\n");
  EXPECT_EQ(readRaw(t.file("seg-000002.ndjson")), "cccc\ndddd\n");
  EXPECT_EQ(readRaw(t.file("seg-000003.ndjson")), "eeee\n");
  EXPECT_EQ(peekAll(*q).lines, L({"aaaa", "bbbb", "cccc", "dddd", "eeee"}));
  EXPECT_EQ(q->Pending(), 5u);
}

TEST(DiskQueue, CapacityDropsOldestUnreadSegment) {
  TempDir t;
  QueueOptions opt;
  opt.segmentBytes = 20;  // four 5-byte lines per segment
  LogCapture logs;
  auto q = mustOpen(t.path(), 50, opt);
  ASSERT_TRUE(q->Append(L({"a001", "a002", "a003", "a004"})));  // seg 1
  ASSERT_TRUE(q->Append(L({"b001", "b002", "b003", "b004"})));  // seg 2
  q->Commit(1, 5, 1);  // one line of seg 1 already sent
  ASSERT_TRUE(q->Append(L({"c001", "c002"})));  // seg 3: 50 bytes, within budget
  EXPECT_EQ(q->Stats().dropped, 0u);
  ASSERT_TRUE(q->Append(L({"c003"})));  // 55 > 50: seg 1 goes with its 3 unread lines
  EXPECT_FALSE(std::filesystem::exists(t.file("seg-000001.ndjson")));
  auto s = q->Stats();
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.cursor.seg, 2u);
  EXPECT_EQ(s.cursor.offset, 0);
  EXPECT_EQ(readRaw(t.file("cursor.json")), "{\"seg\":2,\"offset\":0}");
  EXPECT_EQ(q->Pending(), 7u);
  EXPECT_EQ(peekAll(*q).lines.front(), "b001");
  bool logged = false;
  for (const auto& l : logs.lines()) {
    logged |= l.find("队列超容量上限,丢弃最老段 1(未发 3 条,累计丢弃 3)") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(DiskQueue, CapacityKeepsTheSegmentBeingWritten) {
  TempDir t;
  QueueOptions opt;
  opt.segmentBytes = 20;
  auto q = mustOpen(t.path(), 8, opt);
  ASSERT_TRUE(q->Append(L({"a001", "a002", "a003", "a004"})));
  ASSERT_TRUE(q->Append(L({"b001", "b002"})));
  // Segment 1 was dropped; segment 2 alone exceeds the budget but stays, and the cursor moved
  // to its start.
  EXPECT_FALSE(std::filesystem::exists(t.file("seg-000001.ndjson")));
  EXPECT_EQ(readRaw(t.file("seg-000002.ndjson")), "b001\nb002\n");
  auto s = q->Stats();
  EXPECT_EQ(s.dropped, 4u);
  EXPECT_EQ(s.cursor.seg, 2u);
  EXPECT_EQ(peekAll(*q).lines, L({"b001", "b002"}));
  EXPECT_EQ(q->Pending(), 2u);
}

// A segment before the cursor that is still on disk (its removal failed after a commit) holds
// only lines already sent: dropping it must not count them as lost nor move the cursor.
TEST(DiskQueue, CapacityDropOfSentSegmentCountsNothing) {
  TempDir t;
  writeRaw(t.file("seg-000001.ndjson"), "old1\nold2\n");
  writeRaw(t.file("seg-000002.ndjson"), "new1\n");
  writeRaw(t.file("cursor.json"), "{\"seg\":2,\"offset\":0}");
  auto q = mustOpen(t.path(), 12);
  ASSERT_TRUE(q->Append(L({"new2"})));
  EXPECT_FALSE(std::filesystem::exists(t.file("seg-000001.ndjson")));
  auto s = q->Stats();
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.cursor.seg, 2u);
  EXPECT_EQ(s.cursor.offset, 0);
  EXPECT_EQ(q->Pending(), 2u);
}

TEST(DiskQueue, CommitNeverMovesCursorBackwards) {
  TempDir t;
  QueueOptions opt;
  opt.segmentBytes = 10;
  auto q = mustOpen(t.path(), 1 << 20, opt);
  ASSERT_TRUE(q->Append(L({"aaaa", "bbbb", "cccc", "dddd"})));
  auto p = peekAll(*q);
  ASSERT_EQ(p.ends.size(), 4u);
  q->Commit(p.ends[2].seg, p.ends[2].off, 3);  // (2, 5)
  q->Commit(p.ends[0].seg, p.ends[0].off, 1);  // stale: behind the cursor
  q->Commit(p.ends[2].seg, p.ends[2].off, 3);  // repeated
  auto s = q->Stats();
  EXPECT_EQ(s.cursor.seg, 2u);
  EXPECT_EQ(s.cursor.offset, 5);
  EXPECT_EQ(s.consumed, 3u);
  EXPECT_EQ(readRaw(t.file("cursor.json")), "{\"seg\":2,\"offset\":5}");
  EXPECT_EQ(peekAll(*q).lines, L({"dddd"}));
  EXPECT_FALSE(std::filesystem::exists(t.file("seg-000001.ndjson")));
}

TEST(DiskQueue, ConsumedSnapshotListsSegmentsUpToCursor) {
  TempDir t;
  writeRaw(t.file("seg-000004.ndjson"), "a\n");
  writeRaw(t.file("seg-000005.ndjson"), "b\nc\n");
  writeRaw(t.file("seg-000006.ndjson"), "d\n");
  writeRaw(t.file("cursor.json"), "{\"seg\":5,\"offset\":2}");
  auto q = mustOpen(t.path());
  auto c = q->ConsumedSnapshot();
  EXPECT_EQ(c.segs, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(c.paths, (std::vector<std::string>{t.file("seg-000004.ndjson"),
                                               t.file("seg-000005.ndjson")}));
  EXPECT_EQ(c.curSeg, 5u);
  EXPECT_EQ(c.curOff, 2);
  EXPECT_EQ(q->Pending(), 2u);
  EXPECT_EQ(q->Stats().bytes, 4);
}

// Faults injected through the file seam: the failing call returns an error, no line of it is
// ever read back, the segment is cut back to its size before the call, and the next append goes
// to a new segment instead of the file whose write or flush failed.
TEST(DiskQueueFaults, FailedWriteOrFlushIsCutAndNotRetriedOnSameFile) {
  struct Case {
    const char* name;
    int writesUntilFail;
    size_t partial;
    int syncsUntilFail;
  } cases[] = {
      {"disk full mid-write", 0, 7, -1},
      {"write error, nothing written", 0, 0, -1},
      {"flush error", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FaultFs fs;
    QueueOptions opt;
    opt.fs = &fs;
    auto q = mustOpen(t.path(), 1 << 20, opt);
    ASSERT_TRUE(q->Append(L({"ok-1", "ok-2"})));
    fs.writesUntilFail = c.writesUntilFail;
    fs.partialWriteBytes = c.partial;
    fs.syncsUntilFail = c.syncsUntilFail;
    EXPECT_FALSE(q->Append(L({"bad-1", "bad-2"})));
    EXPECT_EQ(readRaw(t.file("seg-000001.ndjson")), "ok-1\nok-2\n");
    EXPECT_EQ(q->Pending(), 2u);
    ASSERT_TRUE(q->Append(L({"ok-3"})));
    EXPECT_EQ(readRaw(t.file("seg-000002.ndjson")), "ok-3\n");
    EXPECT_EQ(peekAll(*q).lines, L({"ok-1", "ok-2", "ok-3"}));
    EXPECT_EQ(q->Pending(), 3u);
    // A power cut now keeps everything acknowledged.
    q.reset();
    std::mt19937_64 rng(1);
    fs.powerCut(rng);
    auto r = mustOpen(t.path(), 1 << 20, opt);
    EXPECT_EQ(peekAll(*r).lines, L({"ok-1", "ok-2", "ok-3"}));
    EXPECT_EQ(r->Pending(), 3u);
  }
}

TEST(DiskQueueFaults, FailedRollFailsAppendAndLaterRecovers) {
  TempDir t;
  FaultFs fs;
  QueueOptions opt;
  opt.fs = &fs;
  opt.segmentBytes = 10;
  auto q = mustOpen(t.path(), 1 << 20, opt);
  ASSERT_TRUE(q->Append(L({"aaaa", "bbbb"})));
  fs.failOpenWritable = true;
  EXPECT_FALSE(q->Append(L({"cccc"})));
  fs.failOpenWritable = false;
  ASSERT_TRUE(q->Append(L({"dddd"})));
  EXPECT_EQ(peekAll(*q).lines, L({"aaaa", "bbbb", "dddd"}));
  EXPECT_EQ(q->Pending(), 3u);
}

// A batch that fails after part of it already went into a finished segment (the roll happened
// inside the batch) leaves no trace in either segment.
TEST(DiskQueueFaults, FailureAfterRollInsideBatchLeavesNoPart) {
  TempDir t;
  FaultFs fs;
  QueueOptions opt;
  opt.fs = &fs;
  opt.segmentBytes = 10;
  auto q = mustOpen(t.path(), 1 << 20, opt);
  ASSERT_TRUE(q->Append(L({"aaaa"})));
  fs.syncsUntilFail = 1;  // the flush before the roll succeeds, the final one fails
  EXPECT_FALSE(q->Append(L({"bbbb", "cccc", "dddd"})));
  EXPECT_EQ(readRaw(t.file("seg-000001.ndjson")), "aaaa\n");
  ASSERT_TRUE(q->Append(L({"eeee"})));
  EXPECT_EQ(peekAll(*q).lines, L({"aaaa", "eeee"}));
  EXPECT_EQ(q->Pending(), 2u);
}

// Random appends, random faults, crashes in the middle of a flush and power cuts, with
// reopening after each cut: the queue holds the acknowledged lines, whole, once and in order;
// of a batch that never got its answer at most a prefix of whole lines survives.
TEST(DiskQueueFaults, RandomFaultsAndPowerCutsKeepTheAcknowledgedLines) {
  TempDir t;
  FaultFs fs;
  QueueOptions opt;
  opt.fs = &fs;
  opt.segmentBytes = 300;
  std::mt19937_64 rng(20261216);
  std::vector<std::string> expected;  // acknowledged lines, plus survivors of crashed batches
  auto q = mustOpen(t.path(), 1LL << 40, opt);
  int failures = 0, cuts = 0, tornCuts = 0;
  for (int round = 0; round < 400; ++round) {
    int dice = static_cast<int>(rng() % 10);
    if (dice == 0) {
      fs.writesUntilFail = 0;
      fs.partialWriteBytes = rng() % 40;
    } else if (dice == 1) {
      fs.syncsUntilFail = static_cast<int>(rng() % 2);
    } else if (dice == 2) {
      fs.crashAtSync = 0;
    }
    std::vector<std::string> batch;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      batch.push_back(fmt::format("{{\"r\":{},\"i\":{},\"pad\":\"{}\"}}", round, i,
                                  std::string(rng() % 50, 'p')));
    }
    bool acked = static_cast<bool>(q->Append(batch));
    if (acked) {
      expected.insert(expected.end(), batch.begin(), batch.end());
    } else {
      ++failures;
    }
    fs.writesUntilFail = -1;
    fs.syncsUntilFail = -1;
    if (dice == 2 || rng() % 25 == 0) {
      q.reset();
      fs.powerCut(rng);
      ++cuts;
      q = mustOpen(t.path(), 1LL << 40, opt);
      ASSERT_TRUE(q);
      auto p = peekAll(*q);
      ASSERT_GE(p.lines.size(), expected.size()) << "round " << round;
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), p.lines.begin()))
          << "round " << round;
      size_t extra = p.lines.size() - expected.size();
      if (dice == 2) {
        ASSERT_FALSE(acked);
        ASSERT_LE(extra, batch.size());
        for (size_t i = 0; i < extra; ++i) ASSERT_EQ(p.lines[expected.size() + i], batch[i]);
        expected.insert(expected.end(), batch.begin(), batch.begin() + extra);
        if (extra < batch.size()) ++tornCuts;
      } else {
        ASSERT_EQ(extra, 0u) << "round " << round;
      }
      ASSERT_EQ(q->Pending(), expected.size());
    }
  }
  EXPECT_GT(failures, 30);
  EXPECT_GT(cuts, 30);
  EXPECT_GT(tornCuts, 10);
  EXPECT_EQ(peekAll(*q).lines, expected);
  EXPECT_EQ(q->Pending(), expected.size());
}

// Line i of a caller's batch, as the concurrent tests write them.
std::string callerLine(int caller, int batch, int i) {
  return fmt::format("{} {} {} {}", caller, batch, i, std::string(60, 'q'));
}

std::vector<std::string> callerBatch(int caller, int batch, int lines) {
  std::vector<std::string> out;
  for (int i = 0; i < lines; ++i) out.push_back(callerLine(caller, batch, i));
  return out;
}

// The lines hold whole batches of perBatch callerLine lines from callers 0..callers-1, each
// caller's batches in the order it made them.
void expectWholeBatchesInOrder(const std::vector<std::string>& lines, int callers, int perBatch) {
  std::vector<int> next(static_cast<size_t>(callers), 0);
  for (size_t k = 0; k < lines.size(); k += static_cast<size_t>(perBatch)) {
    int c = -1, b = -1, i = -1;
    ASSERT_EQ(sscanf(lines[k].c_str(), "%d %d %d", &c, &b, &i), 3);
    ASSERT_TRUE(c >= 0 && c < callers) << lines[k];
    ASSERT_EQ(b, next[static_cast<size_t>(c)]) << "caller " << c;
    ++next[static_cast<size_t>(c)];
    ASSERT_LE(k + static_cast<size_t>(perBatch), lines.size()) << "a batch is cut short";
    for (int j = 0; j < perBatch; ++j) ASSERT_EQ(lines[k + static_cast<size_t>(j)], callerLine(c, b, j));
  }
}

// Many concurrent appenders: every batch lands once, contiguous, each thread's batches in the
// order it made them, and they share flushes.
TEST(DiskQueueGroupCommit, ConcurrentAppendsShareFlushesAndKeepBatchesWhole) {
  TempDir t;
  FaultFs fs;
  QueueOptions opt;
  opt.fs = &fs;
  opt.segmentBytes = 64 << 10;  // include rolls
  auto q = mustOpen(t.path(), 1LL << 40, opt);
  constexpr int kThreads = 16, kBatches = 60, kLines = 5;
  std::vector<std::thread> th;
  std::atomic<int> failures{0};
  for (int tid = 0; tid < kThreads; ++tid) {
    th.emplace_back([&, tid] {
      for (int b = 0; b < kBatches; ++b) {
        if (!q->Append(callerBatch(tid, b, kLines))) ++failures;
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(failures.load(), 0);
  auto p = peekAll(*q);
  ASSERT_EQ(p.lines.size(), size_t{kThreads * kBatches * kLines});
  expectWholeBatchesInOrder(p.lines, kThreads, kLines);
  EXPECT_EQ(q->Pending(), p.lines.size());
  // Sixteen threads waiting behind one flush at a time must have shared some.
  EXPECT_LT(fs.syncCount.load(), kThreads * kBatches);
}

// Peek reads the disk without the queue lock: an append completes while a peek is held inside a
// read. And it reads about what it returns, not the whole segment.
TEST(DiskQueueGroupCommit, PeekNeitherBlocksAppendNorReadsWholeSegment) {
  TempDir t;
  FaultFs fs;
  QueueOptions opt;
  opt.fs = &fs;
  std::string big;
  for (int i = 0; big.size() < (8u << 20); ++i) big += fmt::format("{:0299d}\n", i);
  writeRaw(t.file("seg-000001.ndjson"), big);
  auto q = mustOpen(t.path(), 1LL << 40, opt);
  fs.bytesRead = 0;
  auto p = q->Peek(100);
  ASSERT_EQ(p.lines.size(), 100u);
  EXPECT_EQ(p.lines[99], fmt::format("{:0299d}", 99));
  EXPECT_LE(fs.bytesRead.load(), 128u << 10);

  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> first{true};
  fs.onRead = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      releaseFuture.wait();
    }
  };
  auto peek = std::async(std::launch::async, [&] { return q->Peek(5); });
  entered.get_future().wait();
  auto app = std::async(std::launch::async, [&] { return q->Append(L({"during-peek"})); });
  bool appended = app.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(appended) << "Append waited for Peek's disk read";
  EXPECT_TRUE(app.get());
  EXPECT_EQ(peek.get().lines.size(), 5u);
  fs.onRead = nullptr;
}

// Forwards to a FaultFs and can hold one flush: the first file flush after arm() waits at the
// gate until release(), so that batches queue up behind a leader and form the next group.
class FlushGate final : public platform::FileSystem {
 public:
  explicit FlushGate(FaultFs& fs) : fs_(fs) {}

  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    held_ = false;
    open_ = false;
  }
  // True once a flush is waiting at the gate (gives up after 10 s).
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  Result<std::unique_ptr<platform::WritableFile>> openWritable(const std::string& path,
                                                               mode_t mode) override {
    auto f = fs_.openWritable(path, mode);
    if (!f) return f;
    return std::unique_ptr<platform::WritableFile>(new File(this, std::move(*f)));
  }
  Result<std::unique_ptr<platform::ReadableFile>> openReadable(const std::string& path) override {
    return fs_.openReadable(path);
  }
  Result<std::vector<std::string>> listDir(const std::string& dir) override {
    return fs_.listDir(dir);
  }
  Result<uint64_t> fileSize(const std::string& path) override { return fs_.fileSize(path); }
  Status makeDirs(const std::string& dir, mode_t mode) override { return fs_.makeDirs(dir, mode); }
  Status removeFile(const std::string& path) override { return fs_.removeFile(path); }
  Status renameFile(const std::string& from, const std::string& to) override {
    return fs_.renameFile(from, to);
  }
  Status writeWholeFile(const std::string& path, std::string_view data, mode_t mode) override {
    return fs_.writeWholeFile(path, data, mode);
  }
  Result<std::string> readWholeFile(const std::string& path) override {
    return fs_.readWholeFile(path);
  }
  Status syncDir(const std::string& dir) override { return fs_.syncDir(dir); }

 private:
  class File final : public platform::WritableFile {
   public:
    File(FlushGate* gate, std::unique_ptr<platform::WritableFile> f)
        : gate_(gate), f_(std::move(f)) {}
    Status writeAt(uint64_t off, std::string_view data) override { return f_->writeAt(off, data); }
    Status sync() override {
      gate_->atSync();
      return f_->sync();
    }
    Status truncate(uint64_t size) override { return f_->truncate(size); }
    Result<uint64_t> size() override { return f_->size(); }
    Status close() override { return f_->close(); }

   private:
    FlushGate* gate_;
    std::unique_ptr<platform::WritableFile> f_;
  };

  void atSync() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

  FaultFs& fs_;
  std::mutex mu_;  // guards armed_, held_, open_
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
  bool open_ = false;
};

// Outcomes of AppendAsync callbacks by batch key, with a bounded wait for them.
class Outcomes {
 public:
  AppendDone callback(int key) {
    return [this, key](Status st) {
      std::lock_guard lock(mu_);
      results_[key].push_back(std::move(st));
      ++calls_;
      cv_.notify_all();
    };
  }
  // True once n callbacks have run (gives up after 30 s).
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The outcomes of one batch, in the order its callback ran (exactly one is expected).
  std::vector<Status> of(int key) {
    std::lock_guard lock(mu_);
    return results_[key];
  }

 private:
  std::mutex mu_;  // guards results_, calls_
  std::condition_variable cv_;
  std::map<int, std::vector<Status>> results_;
  int calls_ = 0;
};

// Async appenders (with owned lines or views), sync appenders and a chain of async appends
// issued from the callbacks themselves share one line: every batch is reported once and is on
// disk after a reopen, contiguous, each caller's batches in the order it made them.
TEST(DiskQueueAsync, MixedWithSyncAppendsKeepsOrderAndBatchesWhole) {
  TempDir t;
  FaultFs fs;
  QueueOptions opt;
  opt.fs = &fs;
  opt.segmentBytes = 16 << 10;  // include rolls
  auto q = mustOpen(t.path(), 1LL << 40, opt);
  DiskQueue* qp = q.get();
  constexpr int kAsync = 4, kSync = 4, kBatches = 40, kLines = 4;
  constexpr int kChain = kAsync + kSync;  // caller id of the chain
  Outcomes out;
  std::atomic<int> syncFailures{0};
  std::atomic<int> staleStats{0};

  // Each link is appended from the callback of the one before it, which also reads Stats.
  std::function<void(int)> chain = [&](int b) {
    qp->AppendAsync(callerBatch(kChain, b, kLines), [&, b](Status st) {
      out.callback(kChain * kBatches + b)(st);
      // Lines count as written before their callbacks run.
      if (qp->Stats().written < static_cast<uint64_t>((b + 1) * kLines)) ++staleStats;
      if (st && b + 1 < kBatches) chain(b + 1);
    });
  };

  std::vector<std::thread> th;
  for (int c = 0; c < kAsync + kSync; ++c) {
    th.emplace_back([&, c] {
      if (c == 0) chain(0);
      for (int b = 0; b < kBatches; ++b) {
        if (c < kAsync && b % 2 == 0) {
          qp->AppendAsync(callerBatch(c, b, kLines), out.callback(c * kBatches + b));
        } else if (c < kAsync) {
          // The same through views: the lines stay put until the callback has run.
          auto owned = std::make_shared<std::vector<std::string>>(callerBatch(c, b, kLines));
          std::vector<std::string_view> views(owned->begin(), owned->end());
          qp->AppendViewsAsync(std::move(views),
                               [owned, done = out.callback(c * kBatches + b)](Status st) { done(std::move(st)); });
        } else if (!qp->Append(callerBatch(c, b, kLines))) {
          ++syncFailures;
        }
      }
    });
  }
  for (auto& x : th) x.join();
  ASSERT_TRUE(out.waitFor((kAsync + 1) * kBatches)) << out.calls();
  EXPECT_EQ(syncFailures.load(), 0);
  EXPECT_EQ(staleStats.load(), 0);
  for (int c : {0, 1, 2, 3, kChain}) {
    for (int b = 0; b < kBatches; ++b) {
      auto r = out.of(c * kBatches + b);
      ASSERT_EQ(r.size(), 1u) << "caller " << c << " batch " << b;
      EXPECT_TRUE(r[0]) << r[0].error().message;
    }
  }
  EXPECT_LT(fs.syncCount.load(), (kAsync + kSync + 1) * kBatches);

  q.reset();
  EXPECT_EQ(out.calls(), (kAsync + 1) * kBatches);  // nothing ran twice, even at close
  auto r = mustOpen(t.path(), 1LL << 40, opt);
  auto p = peekAll(*r);
  ASSERT_EQ(p.lines.size(), size_t{(kAsync + kSync + 1) * kBatches * kLines});
  expectWholeBatchesInOrder(p.lines, kChain + 1, kLines);
}

// Batches that wait behind a leader form one group with one flush; when that flush fails every
// one of them gets the error and no line of them stays behind, and the next batch goes to a new
// segment.
TEST(DiskQueueAsync, FailedFlushFailsEveryBatchOfTheGroup) {
  TempDir t;
  FaultFs fs;
  FlushGate gate(fs);
  QueueOptions opt;
  opt.fs = &gate;
  auto q = mustOpen(t.path(), 1LL << 40, opt);
  ASSERT_TRUE(q->Append(L({"ok-1"})));

  gate.arm();
  auto lead = std::async(std::launch::async, [&] { return q->Append(L({"lead"})); });
  ASSERT_TRUE(gate.waitHeld());
  Outcomes out;
  for (int k = 0; k < 3; ++k) {
    q->AppendAsync({fmt::format("bad-{}-a", k), fmt::format("bad-{}-b", k)}, out.callback(k));
  }
  const int syncsBefore = fs.syncCount.load();
  fs.syncsUntilFail = 1;  // the held flush passes, the group's flush fails
  gate.release();
  ASSERT_TRUE(lead.get());
  ASSERT_TRUE(out.waitFor(3));
  EXPECT_EQ(fs.syncCount.load() - syncsBefore, 2);  // the three waited batches shared one flush
  for (int k = 0; k < 3; ++k) {
    auto r = out.of(k);
    ASSERT_EQ(r.size(), 1u) << k;
    ASSERT_FALSE(r[0]) << k;
    EXPECT_EQ(r[0].error().message.rfind("写队列失败: ", 0), 0u) << r[0].error().message;
  }
  EXPECT_EQ(readRaw(t.file("seg-000001.ndjson")), "ok-1\nlead\n");
  EXPECT_EQ(peekAll(*q).lines, L({"ok-1", "lead"}));
  EXPECT_EQ(q->Pending(), 2u);

  q->AppendAsync({"ok-2"}, out.callback(3));
  ASSERT_TRUE(out.waitFor(4));
  ASSERT_TRUE(out.of(3).at(0));
  EXPECT_EQ(readRaw(t.file("seg-000002.ndjson")), "ok-2\n");
  EXPECT_EQ(peekAll(*q).lines, L({"ok-1", "lead", "ok-2"}));
}

// Close while a group is being written: that group completes, the batches behind it fail with
// the closed error, each callback runs once, all before Close returns; later calls fail at once.
TEST(DiskQueueAsync, CloseFailsWaitingBatchesBeforeReturning) {
  TempDir t;
  FaultFs fs;
  FlushGate gate(fs);
  QueueOptions opt;
  opt.fs = &gate;
  auto q = mustOpen(t.path(), 1LL << 40, opt);
  Outcomes out;
  gate.arm();
  q->AppendAsync({"first"}, out.callback(0));
  ASSERT_TRUE(gate.waitHeld());
  for (int k = 1; k <= 3; ++k) q->AppendAsync({fmt::format("late-{}", k)}, out.callback(k));

  auto closer = std::async(std::launch::async, [&] { return q->Close(); });
  // An empty append reports the closed queue without waiting for the held group.
  for (int i = 0; i < 10000 && q->Append({}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(q->Append({}));
  gate.release();
  ASSERT_TRUE(closer.get());
  ASSERT_EQ(out.calls(), 4);
  ASSERT_EQ(out.of(0).size(), 1u);
  EXPECT_TRUE(out.of(0)[0]);
  for (int k = 1; k <= 3; ++k) {
    auto r = out.of(k);
    ASSERT_EQ(r.size(), 1u) << k;
    ASSERT_FALSE(r[0]);
    EXPECT_EQ(r[0].error().message, "写队列失败: 队列已关闭");
  }

  q->AppendAsync({"after"}, out.callback(4));
  ASSERT_EQ(out.of(4).size(), 1u);  // reported before AppendAsync returned
  EXPECT_EQ(out.of(4)[0].error().message, "写队列失败: 队列已关闭");
  EXPECT_TRUE(q->Close());
  EXPECT_EQ(readRaw(t.file("seg-000001.ndjson")), "first\n");
}

// Destroying the queue (no Close) with async batches in flight: every callback runs once before
// the destructor returns; the batches reported written are a prefix in entry order and are
// exactly what is on disk.
TEST(DiskQueueAsync, DestructionWithBatchesInFlight) {
  TempDir t;
  FaultFs fs;
  FlushGate gate(fs);
  QueueOptions opt;
  opt.fs = &gate;
  auto q = mustOpen(t.path(), 1LL << 40, opt);
  constexpr int kBatches = 100;
  Outcomes out;
  gate.arm();
  for (int b = 0; b < kBatches; ++b) q->AppendAsync(callerBatch(0, b, 2), out.callback(b));
  ASSERT_TRUE(gate.waitHeld());
  auto destroyer = std::async(std::launch::async, [&] { q.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.release();
  destroyer.get();
  ASSERT_EQ(out.calls(), kBatches);
  std::vector<std::string> written;
  bool failedSeen = false;
  for (int b = 0; b < kBatches; ++b) {
    auto r = out.of(b);
    ASSERT_EQ(r.size(), 1u) << b;
    if (r[0]) {
      ASSERT_FALSE(failedSeen) << "batch " << b << " written after a failed one";
      for (auto& l : callerBatch(0, b, 2)) written.push_back(l);
    } else {
      failedSeen = true;
      EXPECT_EQ(r[0].error().message, "写队列失败: 队列已关闭");
    }
  }
  EXPECT_FALSE(written.empty());  // the held group itself was written
  auto r = mustOpen(t.path(), 1LL << 40, opt);
  EXPECT_EQ(peekAll(*r).lines, written);
}

// Batches waiting behind a leader share the next flush, except in the baseline mode
// (maxGroupBytes 0), where every batch is written and flushed alone.
TEST(DiskQueueAsync, FlushesPerGroupOrPerBatchInBaselineMode) {
  struct Case {
    const char* name;
    size_t maxGroupBytes;
    int wantSyncs;  // for the held batch and the five behind it
  } cases[] = {
      {"group commit", QueueOptions{}.maxGroupBytes, 2},
      {"baseline", 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FaultFs fs;
    FlushGate gate(fs);
    QueueOptions opt;
    opt.fs = &gate;
    opt.maxGroupBytes = c.maxGroupBytes;
    auto q = mustOpen(t.path(), 1LL << 40, opt);
    Outcomes out;
    gate.arm();
    q->AppendAsync({"b0-0", "b0-1"}, out.callback(0));
    ASSERT_TRUE(gate.waitHeld());
    const int syncsBefore = fs.syncCount.load();
    for (int b = 1; b <= 5; ++b) {
      q->AppendAsync({fmt::format("b{}-0", b), fmt::format("b{}-1", b)}, out.callback(b));
    }
    gate.release();
    ASSERT_TRUE(out.waitFor(6));
    EXPECT_EQ(fs.syncCount.load() - syncsBefore, c.wantSyncs);
    for (int b = 0; b <= 5; ++b) EXPECT_TRUE(out.of(b).at(0)) << b;
    EXPECT_EQ(peekAll(*q).lines.size(), 12u);
    EXPECT_EQ(q->Pending(), 12u);
  }
}

}  // namespace
}  // namespace nerin::queue
