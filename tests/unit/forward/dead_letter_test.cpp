/*
 * Covers the dead-letter file and the recovery layer over it. DeadLetterTest gives each test its
 * own temporary directory and reads the file back whole. RecoveryTest adds a fake queue and a
 * fixed clock, and builds a DeadLetterRecovery over the same DeadLetter plus a state file beside
 * it. The tests seed the file through append or by writing raw bytes (torn or undecodable lines).
 * They then check the exact file text, listed pages, requeue outcomes and the saved state,
 * sometimes across a new recovery object that stands for a restart.
 */
#include "forward/dead_letter.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "forwarder_fixture.h"
#include "forward/replay.h"

namespace nerin::forward {
namespace {

class DeadLetterTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the template has to live in a writable buffer; data()
  // of a non-const std::string is one. Each test gets a directory no other test uses.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dl-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/" + kDeadLetterFile;
  }
  // Removing the whole directory also takes the requeue state file that RecoveryTest writes beside
  // the dead-letter file.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Reads the file in one go so tests can compare exact bytes, including the trailing line feed of
  // every entry.
  std::string contents() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
  // A fixed point in time keeps the "at" and "time" fields of every expected line deterministic;
  // 1765870000 is the value "at" carries.
  const platform::Clock::TimePoint at_ = platform::Clock::TimePoint{} + std::chrono::seconds(1765870000);
};

// A record that decodes as JSON is nested as an object under "record"; one that does not is kept
// as a JSON string with its quote escaped. Fields come in the order at, time, seg, off, err,
// record, and each entry ends with a line feed.
TEST_F(DeadLetterTest, OneJsonObjectPerLine) {
  DeadLetter dl(path_);
  ASSERT_TRUE(dl.append(R"({"id":"r1","dev":"d"})", "HTTP 400: 字段错误", 3, 1840, at_));
  ASSERT_TRUE(dl.append("not \"json", "HTTP 400", 3, 1900, at_));
  EXPECT_EQ(contents(),
            R"({"at":1765870000,"time":"2025-12-16 15:26:40","seg":3,"off":1840,"err":"HTTP 400: 字段错误","record":{"id":"r1","dev":"d"}})"
            "\n"
            R"({"at":1765870000,"time":"2025-12-16 15:26:40","seg":3,"off":1900,"err":"HTTP 400","record":"not \"json"})"
            "\n");
}

TEST_F(DeadLetterTest, DropsTheOldestLinesToStayWithinItsBudget) {
  // Records r0 to r4 all have one-digit ids, so every line has this same length and a budget of
  // three lines holds exactly three entries. After five appends r0 and r1 must be gone and r2 to
  // r4 remain.
  const size_t lineLen = deadLetterLine(R"({"id":"r0"})", "e", 1, 10, at_).size() + 1;
  DeadLetter dl(path_, 3 * lineLen);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(dl.append(R"({"id":"r)" + std::to_string(i) + R"("})", "e", 1, 10, at_));
    // Checked after each append, not just at the end, so the budget holds at every step of the
    // trimming.
    EXPECT_LE(std::filesystem::file_size(path_), 3 * lineLen);
  }
  std::string s = contents();
  EXPECT_EQ(s.find(R"("r1")"), std::string::npos);
  EXPECT_NE(s.find(R"("r2")"), std::string::npos);
  EXPECT_NE(s.find(R"("r4")"), std::string::npos);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
}

// Leaves a fragment with no line feed, as a crash mid-write would. The new entry must start on a
// fresh line: everything after the first line feed is exactly the new line, whatever happens to
// the fragment before it.
TEST_F(DeadLetterTest, ATornTailDoesNotSpoilTheNextLine) {
  { std::ofstream(path_) << R"({"at":1,"rec)"; }
  DeadLetter dl(path_);
  ASSERT_TRUE(dl.append(R"({"id":"r1"})", "e", 1, 10, at_));
  std::string s = contents();
  EXPECT_EQ(s.substr(s.find('\n') + 1), deadLetterLine(R"({"id":"r1"})", "e", 1, 10, at_) + "\n");
}

// ---- Recovery: listing and putting entries back ----

// A queue that keeps what is appended, and can be told to fail from its nth call on.
struct FakeAppend {
  // One element per call of the append function, holding that call's lines in order, so tests can
  // count slices as well as lines.
  std::vector<std::vector<std::string>> calls;
  // Calls are counted from zero: with 1 the first call is kept and every later one fails without
  // recording anything. SIZE_MAX never fails.
  size_t failFrom = SIZE_MAX;
  DeadLetterRecovery::AppendFn fn() {
    // The lambda captures this, so the FakeAppend must outlive every recovery built from it;
    // RecoveryTest keeps it as a member for that reason.
    return [this](std::span<const std::string> lines) -> Status {
      if (calls.size() >= failFrom) return fail("写队列失败: 磁盘已满");
      calls.emplace_back(lines.begin(), lines.end());
      return ok();
    };
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    for (const auto& c : calls) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

class RecoveryTest : public DeadLetterTest {
 protected:
  // The state file sits in the test directory, so TearDown removes it, and a second recovery built
  // on the same path reads what the first saved.
  std::string statePath() { return dir_ + "/" + kDeadLetterRequeuedFile; }
  // Each call builds a fresh recovery over the same DeadLetter and state path, which is how tests
  // stand in for a restart. The backlog callback always returns 7, the value requeue reports as
  // backlog. An empty write function leaves writing to the default; one test passes a writer that
  // always fails.
  std::unique_ptr<DeadLetterRecovery> recovery(DeadLetter& dl,
                                               DeadLetterRecovery::WriteFileFn write = {}) {
    return std::make_unique<DeadLetterRecovery>(dl, statePath(), queue_.fn(),
                                                [] { return uint64_t{7}; }, clock_, std::move(write));
  }
  // Takes only the first page at the largest size, newest first, so it sees at most
  // kDeadLetterPageMax ids.
  std::vector<std::string> ids(DeadLetterRecovery& r) {
    auto page = r.list(0, kDeadLetterPageMax);
    EXPECT_TRUE(page) << page.error().message;
    std::vector<std::string> out;
    for (const auto& it : page->items) out.push_back(it.entry.id);
    return out;
  }
  FakeAppend queue_;
  // requeuedAt in the listings equals this fixed second, 1797400000, for anything put back during
  // a test.
  platform::FakeClock clock_{platform::Clock::TimePoint{} + std::chrono::seconds(1797400000)};
};

TEST_F(RecoveryTest, ListsNewestFirstWithTheRecordsOwnBytesAndSkipsLinesThatDoNotDecode) {
  DeadLetter dl(path_);
  // The record's own bytes must come back unchanged, so the recovery layer keeps the raw text and
  // does not reserialise the parsed value.
  const std::string r1 = R"({"id":"r1", "dev":"d-1","v":1.50})";  // spacing and 1.50 kept as sent
  ASSERT_TRUE(dl.append(r1, "HTTP 400: 字段错误", 3, 1840, at_));
  { std::ofstream(path_, std::ios::app) << "garbage\n" << R"({"at":1,"seg":1,"off":2})" << "\n"; }
  ASSERT_TRUE(dl.append("<b>not json", "HTTP 422", 3, 1900, at_ + std::chrono::seconds(5)));
  { std::ofstream(path_, std::ios::app) << R"({"at":17658)"; }  // torn by a crash
  // Appended twice with the same seg, offset and bytes, so both lines derive the same id.
  ASSERT_TRUE(dl.append(R"({"id":"r3","dev":"d-3"})", "HTTP 400", 4, 60, at_ + std::chrono::seconds(9)));
  // The same record set aside twice from the same place (a crash before the commit) shows once.
  ASSERT_TRUE(dl.append(R"({"id":"r3","dev":"d-3"})", "HTTP 400", 4, 60, at_ + std::chrono::seconds(9)));

  auto rec = recovery(dl);
  auto page = rec->list(0, 50);
  ASSERT_TRUE(page) << page.error().message;
  // The file holds four decodable entries, but the two r3 lines share an id and count once.
  // badLines counts the garbage line, the object without a record and the torn fragment; the
  // duplicate is not among them.
  EXPECT_EQ(page->total, 3);
  EXPECT_EQ(page->badLines, 3);
  ASSERT_EQ(page->items.size(), 3u);
  const DeadLetterEntry& oldest = page->items[2].entry;
  // The id derives from seg, offset and record bytes: "3-1840-" followed by eight characters.
  EXPECT_EQ(oldest.id, deadLetterId(3, 1840, r1));
  EXPECT_TRUE(oldest.id.starts_with("3-1840-")) << oldest.id;
  EXPECT_EQ(oldest.id.size(), std::string("3-1840-").size() + 8);
  EXPECT_EQ(oldest.record, r1);
  EXPECT_EQ(oldest.dev, "d-1");
  EXPECT_EQ(oldest.err, "HTTP 400: 字段错误");
  EXPECT_EQ(oldest.at, 1765870000);
  EXPECT_EQ(oldest.time, "2025-12-16 15:26:40");
  EXPECT_EQ(page->items[1].entry.record, "<b>not json");
  // A record that is not JSON has no device, so dev is empty instead of an error.
  EXPECT_EQ(page->items[1].entry.dev, "");
  EXPECT_EQ(page->items[0].entry.dev, "d-3");
  for (const auto& it : page->items) EXPECT_EQ(it.requeuedAt, 0);

  // Pages.
  auto second = rec->list(1, 1);
  // list(1, 1) skips the newest entry and returns the middle one; an offset past the end, as in
  // list(3, 10), gives an empty page, not an error.
  ASSERT_TRUE(second);
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].entry.record, "<b>not json");
  EXPECT_TRUE(rec->list(3, 10)->items.empty());
}

TEST_F(RecoveryTest, APageHoldsAtMostTheMaximum) {
  DeadLetter dl(path_);
  std::string text;
  for (int i = 0; i < 205; ++i) {
    // Offsets 10*(i+1) keep all 205 ids distinct, so none collapse as duplicates.
    text += deadLetterLine(R"({"id":"r)" + std::to_string(i) + R"("})", "e", 1, 10 * (i + 1), at_) + "\n";
  }
  { std::ofstream(path_) << text; }
  // An oversized count is clamped to kDeadLetterPageMax, while total still reports all 205 and the
  // page starts at the newest, r204.
  auto page = recovery(dl)->list(0, 100000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 205);
  EXPECT_EQ(page->items.size(), kDeadLetterPageMax);
  EXPECT_EQ(page->items.front().entry.record, R"({"id":"r204"})");
}

// A missing file lists as empty and is not an error.
TEST_F(RecoveryTest, NoFileListsNothing) {
  DeadLetter dl(path_);
  auto page = recovery(dl)->list(0, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 0);
  EXPECT_TRUE(page->items.empty());
}

TEST_F(RecoveryTest, RequeuesMarkedRecordsOnceEvenAcrossARestart) {
  DeadLetter dl(path_);
  ASSERT_TRUE(dl.append(R"({"id":"r1","dev":"d-1","ts":"x"})", "HTTP 400", 3, 100, at_));
  ASSERT_TRUE(dl.append("not json", "HTTP 400", 3, 200, at_));
  ASSERT_TRUE(dl.append(R"({"id":"r3","dev":"d-1"})", "HTTP 400", 3, 300, at_));
  auto rec = recovery(dl);
  const std::vector<std::string> all = ids(*rec);  // r3, not json, r1
  ASSERT_EQ(all.size(), 3u);

  // With the newest-first order, all[2] is r1, all[1] the non-JSON record and all[0] r3. The
  // request mixes an id that no entry has and repeats r1.
  const std::vector<std::string> ask = {all[2], all[1], "9-9-00000000", all[2], all[0]};
  RequeueResult r = rec->requeue(ask);
  EXPECT_TRUE(r.ok) << r.msg;
  // Requeued ids follow request order with the repeat dropped. The repeat is not reported as
  // already, and a record that is not a JSON object lands in invalid.
  EXPECT_EQ(r.requeued, (std::vector<std::string>{all[2], all[0]}));
  EXPECT_EQ(r.invalid, (std::vector<std::string>{all[1]}));
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"9-9-00000000"}));
  EXPECT_TRUE(r.already.empty());
  EXPECT_EQ(r.backlog, 7u);
  // Requeued records are rewritten, not sent as stored: keys come out sorted and "rp":1 is added.
  EXPECT_EQ(queue_.lines(), (std::vector<std::string>{R"({"dev":"d-1","id":"r1","rp":1,"ts":"x"})",
                                                      R"({"dev":"d-1","id":"r3","rp":1})"}));

  // A second click sends nothing; the answer says why.
  r = rec->requeue(std::vector<std::string>{all[0], all[2]});
  // When nothing is sent, ok is false and every id that was sent before is listed in already, in
  // request order.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "没有可重新入队的记录");
  EXPECT_EQ(r.already, (std::vector<std::string>{all[0], all[2]}));
  EXPECT_EQ(queue_.lines().size(), 2u);

  // The same after a restart, and the list shows when they went back.
  auto again = recovery(dl);
  // A new recovery over the same state file still refuses both, so the marks were persisted and
  // not just held in memory.
  r = again->requeue(std::vector<std::string>{all[0]});
  EXPECT_EQ(r.already, (std::vector<std::string>{all[0]}));
  EXPECT_EQ(queue_.lines().size(), 2u);
  auto page = again->list(0, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items[0].requeuedAt, 1797400000);
  EXPECT_EQ(page->items[1].requeuedAt, 0);
  EXPECT_EQ(page->items[2].requeuedAt, 1797400000);
}

TEST_F(RecoveryTest, IdsSurviveTheByteBudgetAndLeaveTheStateWithTheirLines) {
  const size_t lineLen = deadLetterLine(R"({"id":"r0"})", "e", 1, 10, at_).size() + 1;
  DeadLetter dl(path_, 3 * lineLen);
  auto add = [&](int i) {
    ASSERT_TRUE(dl.append(R"({"id":"r)" + std::to_string(i) + R"("})", "e", 1, 10 + i, at_));
  };
  for (int i = 0; i < 3; ++i) add(i);
  auto rec = recovery(dl);
  const std::vector<std::string> before = ids(*rec);  // r2, r1, r0
  ASSERT_TRUE(rec->requeue(std::vector<std::string>{before[1]}).ok);  // r1

  // Dropping r0 changes no other id, because ids come from seg, offset and bytes, not position.
  // The mark on r1 survives while its line is still in the file.
  add(3);  // r0 goes; r2 and r1 keep their ids, and r1 is still known as put back
  auto mid = rec->list(0, 50);
  ASSERT_TRUE(mid);
  ASSERT_EQ(mid->items.size(), 3u);
  EXPECT_EQ(mid->items[1].entry.id, before[0]);
  EXPECT_EQ(mid->items[2].entry.id, before[1]);
  EXPECT_EQ(mid->items[2].requeuedAt, 1797400000);
  EXPECT_EQ(rec->requeue(std::vector<std::string>{before[1]}).already,
            (std::vector<std::string>{before[1]}));
  add(4);  // r1 goes
  add(5);  // r2 goes
  const std::vector<std::string> after = ids(*rec);  // r5, r4, r3
  RequeueResult r = rec->requeue(std::vector<std::string>{before[1], after[2]});
  EXPECT_TRUE(r.ok) << r.msg;
  // Once r1's line is trimmed away its id is unknown, even though it was marked before.
  EXPECT_EQ(r.unknown, (std::vector<std::string>{before[1]}));  // no longer in the file
  EXPECT_EQ(r.requeued, (std::vector<std::string>{after[2]}));

  // The state keeps only ids that are still in the file.
  auto state = nlohmann::json::parse(std::ifstream(statePath()));
  // The state is a JSON object keyed by id, and pruning leaves only after[2], the one id both
  // marked and still present.
  EXPECT_EQ(state["requeued"].size(), 1u);
  EXPECT_TRUE(state["requeued"].contains(after[2]));
}

TEST_F(RecoveryTest, AFailedAppendStopsAndMarksOnlyWhatWasQueued) {
  DeadLetter dl(path_);
  std::string text;
  for (int i = 0; i < 501; ++i) {
    text += deadLetterLine(R"({"id":"r)" + std::to_string(i) + R"("})", "e", 1, 10 * (i + 1), at_) + "\n";
  }
  { std::ofstream(path_) << text; }
  auto rec = recovery(dl);
  std::vector<std::string> all;
  // Collecting all 501 ids takes several pages, since one page holds at most kDeadLetterPageMax.
  for (size_t off = 0; off < 501; off += kDeadLetterPageMax) {
    auto page = rec->list(off, kDeadLetterPageMax);
    ASSERT_TRUE(page);
    for (const auto& it : page->items) all.push_back(it.entry.id);
  }
  ASSERT_EQ(all.size(), 501u);

  // Requeue hands lines to the queue in slices of kReplaySliceLines: here the first slice of 500
  // is accepted and the second call fails.
  queue_.failFrom = 1;  // the first slice goes in, the second fails
  RequeueResult r = rec->requeue(all);
  EXPECT_FALSE(r.ok);
  // The failure message reports how many went in before the break, and only that first slice is
  // marked as requeued.
  EXPECT_EQ(r.msg, "入队中断(已入 500 条): 写队列失败: 磁盘已满");
  EXPECT_EQ(r.requeued.size(), kReplaySliceLines);
  ASSERT_EQ(queue_.calls.size(), 1u);
  EXPECT_EQ(queue_.calls[0].size(), kReplaySliceLines);

  // Once the queue is writable again only the rest goes.
  queue_.failFrom = SIZE_MAX;
  // Only the one unsent id, all[500], goes out on the retry; the 500 marked by the interrupted run
  // come back as already.
  r = rec->requeue(all);
  EXPECT_TRUE(r.ok) << r.msg;
  EXPECT_EQ(r.requeued, (std::vector<std::string>{all[500]}));
  EXPECT_EQ(r.already.size(), 500u);
  EXPECT_EQ(queue_.lines().size(), 501u);
}

TEST_F(RecoveryTest, AFailedStateWriteIsReportedAndStillNeverSendsTwice) {
  DeadLetter dl(path_);
  ASSERT_TRUE(dl.append(R"({"id":"r1"})", "e", 1, 10, at_));
  // Every save of the state file fails with this text, which must then appear inside the requeue
  // message.
  auto rec = recovery(dl, [](const std::string&, std::string_view) -> Status {
    return fail("No space left on device");
  });
  const std::string id = ids(*rec).at(0);
  RequeueResult r = rec->requeue(std::vector<std::string>{id});
  EXPECT_FALSE(r.ok);
  // The record did reach the queue, so it is reported as requeued even though ok is false.
  EXPECT_EQ(r.requeued, (std::vector<std::string>{id}));
  EXPECT_NE(r.msg.find("保存入队记录失败"), std::string::npos) << r.msg;
  EXPECT_NE(r.msg.find("No space left on device"), std::string::npos) << r.msg;
  // Within the same recovery object the mark is kept in memory after the failed save, so a second
  // request does not send it again.
  r = rec->requeue(std::vector<std::string>{id});
  EXPECT_EQ(r.already, (std::vector<std::string>{id}));
  EXPECT_EQ(queue_.lines().size(), 1u);
}

// A truncated state file must not block recovery: it is logged once when loaded and treated as
// empty.
TEST_F(RecoveryTest, AStateFileThatDoesNotDecodeIsLoggedAndReadAsEmpty) {
  { std::ofstream(statePath()) << "{\"requeued\":"; }
  DeadLetter dl(path_);
  ASSERT_TRUE(dl.append(R"({"id":"r1"})", "e", 1, 10, at_));
  // The capture starts before the recovery is built because the state is read while constructing
  // it.
  testing::ScopedLogCapture logs;
  auto rec = recovery(dl);
  EXPECT_EQ(logs.count("死信:重新入队记录"), 1u);
  EXPECT_TRUE(rec->requeue(ids(*rec)).ok);
}

}  // namespace
}  // namespace nerin::forward
