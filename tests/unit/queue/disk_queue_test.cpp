#include "queue/disk_queue.h"

#include <atomic>
#include <chrono>
#include <future>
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
        std::vector<std::string> batch;
        for (int i = 0; i < kLines; ++i) {
          batch.push_back(fmt::format("{} {} {} {}", tid, b, i, std::string(100, 'z')));
        }
        if (!q->Append(batch)) ++failures;
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(failures.load(), 0);
  auto p = peekAll(*q);
  ASSERT_EQ(p.lines.size(), size_t{kThreads * kBatches * kLines});
  std::vector<int> nextBatch(kThreads, 0);
  for (size_t k = 0; k < p.lines.size(); k += kLines) {
    int tid = -1, b = -1, i = -1;
    ASSERT_EQ(sscanf(p.lines[k].c_str(), "%d %d %d", &tid, &b, &i), 3);
    ASSERT_EQ(b, nextBatch[tid]) << "thread " << tid;
    ++nextBatch[tid];
    for (int j = 0; j < kLines; ++j) {
      EXPECT_EQ(p.lines[k + j], fmt::format("{} {} {} {}", tid, b, j, std::string(100, 'z')));
    }
  }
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

}  // namespace
}  // namespace nerin::queue
