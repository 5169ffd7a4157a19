/*
 * Tests the ledger restore store. It checks how a state is encoded to and decoded from its JSON
 * file, how a cloud list is read strictly with an error message per field, and how LedgerRestore
 * applies lists, records runs and persists both. A LedgerRestore is built over a file path and a
 * clock, optionally with an injected write function, so tests can fail writes or stall them. That
 * lets them check that memory keeps the new list, that writers take turns, and that snapshot never
 * waits on the disk. The route tests call handleRestore through serve: POST records a run at the
 * clock's time and other methods read the state.
 */
#include "ledger/restore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "ledger_test_util.h"

namespace nerin::ledger {
namespace {

using Json = nlohmann::json;
using testing::at;
using testing::kT0;
using testing::readAll;
using testing::ScopedCapture;
using testing::TempDir;
using testing::writeAll;

// Builds an item with every member set, so the encoding test can check that each one is written in
// declared order; its at of kT0 - 60 appears as 1764999940 in the expected file.
LedgerRestoreItem fullItem() {
  LedgerRestoreItem it;
  it.key = "FC:A0:5A:19:96:98";
  it.devid = "box-7";
  it.bed = "07";
  it.dept = "二楼A";
  it.deptCode = "02";
  it.machineNo = "M-7";
  it.note = "<靠窗>";
  it.sn = "SN-7";
  it.snDraft = true;
  it.treatModes = {"HD", "HDF"};
  it.port = "/dev/ttyS1";
  it.lanIp = "192.168.8.7";
  it.devType = "费森尤斯";
  it.devModel = "4008S";
  it.serialNo = "F-1";
  it.at = kT0 - 60;
  return it;
}

// Wraps items into a list message with a fixed source gateway and at = kT0 - 10, so only rev and
// the items vary between calls.
LedgerRestoreMsg listOf(int64_t rev, std::vector<LedgerRestoreItem> items) {
  LedgerRestoreMsg m;
  m.rev = rev;
  m.srcGw = "gw-old";
  m.at = kT0 - 10;
  m.items = std::move(items);
  return m;
}

// Builds an item with only its key, the case where every other member is empty and so left out of
// the file.
LedgerRestoreItem keyOnly(std::string key) {
  LedgerRestoreItem it;
  it.key = std::move(key);
  return it;
}

// The file carries every member in declared order, empty ones left out; the items as they came.
TEST(LedgerRestoreFile, ImageIsByteExact) {
  // kT0 is 1765000000 here, so at = kT0 - 10 is written as 1764999990 and gotAt as 1765000000 in
  // the expected text.
  LedgerRestoreState st;
  st.rev = 3;
  st.srcGw = "gw-old";
  st.at = kT0 - 10;
  st.gotAt = kT0;
  st.items = {fullItem(), keyOnly("001122334455")};
  const std::string want = R"({
  "rev": 3,
  "src_gw": "gw-old",
  "at": 1764999990,
  "got_at": 1765000000,
  "items": [
    {
      "key": "FC:A0:5A:19:96:98",
      "devid": "box-7",
      "bed": "07",
      "dept": "二楼A",
      "dept_code": "02",
      "machine_no": "M-7",
      "note": "<靠窗>",
      "sn": "SN-7",
      "sn_draft": true,
      "treat_modes": [
        "HD",
        "HDF"
      ],
      "port": "/dev/ttyS1",
      "lan_ip": "192.168.8.7",
      "dev_type": "费森尤斯",
      "dev_model": "4008S",
      "serial_no": "F-1",
      "at": 1764999940
    },
    {
      "key": "001122334455"
    }
  ]
})";
  EXPECT_EQ(encodeLedgerRestoreFile(st), want);
  // Decoding the exact image must give back an equal state, so the encoder drops nothing the
  // decoder needs.
  auto back = decodeLedgerRestoreFile(want);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, st);

  // rev is always written; done_at closes the object once a run was recorded.
  EXPECT_EQ(encodeLedgerRestoreFile(LedgerRestoreState{}), "{\n  \"rev\": 0\n}");
  st.doneAt = kT0 + 5;
  // The search pins done_at as the last member, right after the closing bracket of items;
  // 1765000005 is kT0 + 5.
  EXPECT_NE(encodeLedgerRestoreFile(st).find("\n  ],\n  \"done_at\": 1765000005\n}"), std::string::npos);
}

TEST(LedgerRestoreMsg, DecodesTheCloudsListStrictly) {
  // Unknown members at either level (extra, x) are ignored and a null bed counts as absent, so the
  // item equals keyOnly("a") plus the three fields given.
  auto msg = readLedgerRestoreMsg(Json::parse(R"({"rev": 9, "src_gw": "gw-1", "at": 5, "extra": [1],
      "items": [{"key": "a", "bed": null, "treat_modes": ["HD"], "sn_draft": true, "at": 7, "x": {}}]})"));
  ASSERT_TRUE(msg) << msg.error().message;
  LedgerRestoreItem want = keyOnly("a");
  want.treatModes = {"HD"};
  want.snDraft = true;
  want.at = 7;
  EXPECT_EQ(*msg, (LedgerRestoreMsg{9, "gw-1", 5, {want}}));

  struct Case {
    const char* doc;
    const char* err;
  };
  // Each document breaks one rule. The message names the field, and for items also the 1-based
  // position of the entry, so the bad second element gives 第 2 条. A rev of 1.5 is refused even
  // though it is a number.
  const Case bad[] = {
      {R"([])", "台账恢复清单应为 JSON 对象"},
      {R"({"rev": "9"})", "字段 rev 应为整数"},
      {R"({"rev": 1.5})", "字段 rev 应为整数"},
      {R"({"src_gw": 1})", "字段 src_gw 应为字符串"},
      {R"({"items": {}})", "字段 items 应为数组"},
      {R"({"items": [{"key": "a"}, "b"]})", "第 2 条: 清单条目应为 JSON 对象"},
      {R"({"items": [{"bed": 7}]})", "第 1 条: 字段 bed 应为字符串"},
      {R"({"items": [{"treat_modes": ["HD", 1]}]})", "第 1 条: 字段 treat_modes 应为字符串数组"},
      {R"({"items": [{"sn_draft": "true"}]})", "第 1 条: 字段 sn_draft 应为布尔值"},
      {R"({"items": [{"at": "5"}]})", "第 1 条: 字段 at 应为整数"},
  };
  for (const auto& c : bad) {
    auto m = readLedgerRestoreMsg(Json::parse(c.doc));
    ASSERT_FALSE(m) << c.doc;
    EXPECT_EQ(m.error().message, c.err) << c.doc;
  }
}

// Gives each test a temporary directory for the store's file and a fake clock starting at kT0.
struct Store {
  TempDir dir;
  std::string path = dir.file("ledgerrestore.json");
  platform::FakeClock clock{at(kT0)};
};

TEST(LedgerRestore, AcceptsReplacesAndRecordsRunsAcrossRestarts) {
  Store s;
  {
    // Nothing on disk, then a list without items: nothing is stored, no file is made.
    LedgerRestore lr(s.path, s.clock);
    EXPECT_EQ(lr.snapshot(), LedgerRestoreState{});
    // A list with no items is accepted, but as the checks below show it leaves the state empty and
    // writes no file.
    ASSERT_TRUE(lr.apply(listOf(1, {}), kT0));
    lr.markDone(kT0);  // no list yet: no run to record
    EXPECT_FALSE(std::filesystem::exists(s.path));
    EXPECT_EQ(lr.snapshot(), LedgerRestoreState{});

    // The first non-empty list is stored with gotAt kT0 + 1, and markDone then records kT0 + 2;
    // both must survive the restart that follows.
    ASSERT_TRUE(lr.apply(listOf(1, {fullItem()}), kT0 + 1));
    lr.markDone(kT0 + 2);
  }
  {
    LedgerRestore lr(s.path, s.clock);
    LedgerRestoreState st = lr.snapshot();
    // The reopened store rebuilds the whole state from the file: rev 1, the list's source gateway
    // and time, the receipt time and the recorded run.
    EXPECT_EQ(st, (LedgerRestoreState{1, "gw-old", kT0 - 10, kT0 + 1, {fullItem()}, kT0 + 2}));

    // A second list replaces the first whole and clears the recorded run.
    LedgerRestoreMsg second = listOf(2, {keyOnly("aa"), keyOnly("bb")});
    // Clearing srcGw and at checks that empty members are left out of the file rather than written
    // as empty values.
    second.srcGw.clear();
    second.at = 0;
    ASSERT_TRUE(lr.apply(second, kT0 + 3));
  }
  // Reopening once more shows doneAt back at 0 and a file that holds neither done_at nor src_gw.
  LedgerRestore lr(s.path, s.clock);
  EXPECT_EQ(lr.snapshot(), (LedgerRestoreState{2, "", 0, kT0 + 3, {keyOnly("aa"), keyOnly("bb")}, 0}));
  EXPECT_EQ(readAll(s.path).find("done_at"), std::string::npos);
  EXPECT_EQ(readAll(s.path).find("src_gw"), std::string::npos);
}

TEST(LedgerRestore, UnreadableFileGivesAnEmptyStore) {
  // Empty text, broken JSON, a non-object, and objects with a wrongly typed member at the top
  // level or inside items all load as the default state rather than failing.
  for (const char* text : {"", "{", "[]", R"({"rev": "x"})", R"({"rev": 1, "items": [3]})",
                           R"({"rev": 1, "got_at": "x"})"}) {
    Store s;
    writeAll(s.path, text);
    LedgerRestore lr(s.path, s.clock);
    EXPECT_EQ(lr.snapshot(), LedgerRestoreState{}) << text;
  }
}

TEST(LedgerRestore, FailedWriteKeepsTheListInMemoryAndTheOldFile) {
  Store s;
  {
    LedgerRestore lr(s.path, s.clock);
    ASSERT_TRUE(lr.apply(listOf(1, {keyOnly("aa")}), kT0));
  }
  const std::string before = readAll(s.path);
  std::atomic<bool> failing{true};
  // The injected writer refuses while failing is set, with a message shaped like a failed
  // temporary-file write, and otherwise writes the data straight to the path.
  auto write = [&](const std::string& p, std::string_view d) -> Status {
    if (failing) return fail("write {}.tmp: No space left on device", p);
    writeAll(p, std::string(d));
    return ok();
  };
  LedgerRestore lr(s.path, s.clock, write);
  // apply reports the write error but has already replaced the list in memory, so the snapshot
  // shows rev 2 while the file still holds rev 1.
  auto st = lr.apply(listOf(2, {keyOnly("bb")}), kT0 + 1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("No space left on device"), std::string::npos);
  EXPECT_EQ(lr.snapshot().rev, 2);
  EXPECT_EQ(readAll(s.path), before);

  {
    ScopedCapture log;
    lr.markDone(kT0 + 2);  // logged, otherwise ignored
    // The failure is logged exactly once under that prefix, and the run time is still kept in
    // memory.
    EXPECT_EQ(log.cap->count("台账恢复: 记录恢复时间落盘失败: write "), 1);
    EXPECT_EQ(lr.snapshot().doneAt, kT0 + 2);
  }
  // The next write that succeeds carries everything held in memory.
  failing = false;
  // This write carries rev 2 from the failed apply together with the newer run time, so disk and
  // memory agree again.
  lr.markDone(kT0 + 4);
  auto onDisk = decodeLedgerRestoreFile(readAll(s.path));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, lr.snapshot());
  EXPECT_EQ(onDisk->rev, 2);
}

// The heartbeat's list and the console's run meet at the file: one writer at a time, the last
// write carries the latest contents, and a slow disk holds up no reader.
TEST(LedgerRestore, WritersTakeTurnsAndReadersNeverWaitForTheDisk) {
  Store s;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, maxInside = 0, calls = 0;
  bool release = false;
  std::string last;
  // Counts calls and how many run at once; the first call blocks until release is set or five
  // seconds pass, so a write stays in progress while the test goes on.
  auto write = [&](const std::string&, std::string_view d) -> Status {
    std::unique_lock lock(mu);
    ++calls;
    maxInside = std::max(maxInside, ++inside);
    cv.notify_all();
    // Only the first call waits, and the wait is bounded so a deadlock fails the test instead of
    // hanging it.
    if (calls == 1) cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    last = std::string(d);
    --inside;
    return ok();
  };
  LedgerRestore lr(s.path, s.clock, write);

  std::thread heartbeat([&] { EXPECT_TRUE(lr.apply(listOf(4, {keyOnly("aa")}), kT0)); });
  {
    std::unique_lock lock(mu);
    // Waits until the heartbeat thread is inside its write, so the checks below run while that
    // write is in progress.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 1; }));
  }
  // The first write is stuck on the disk: readers still get the new list at once.
  EXPECT_EQ(lr.snapshot().rev, 4);
  // markDone must queue behind the stalled write; the sleep gives it time to reach the writer if
  // writers were not taking turns.
  std::thread console([&] { lr.markDone(kT0 + 9); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 1);  // the second writer waits its turn
    release = true;
  }
  cv.notify_all();
  heartbeat.join();
  console.join();

  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 2);
  // maxInside of 1 shows the two writes never overlapped, and the last data written decodes to the
  // in-memory state, including the console's run time.
  EXPECT_EQ(maxInside, 1);
  auto onDisk = decodeLedgerRestoreFile(last);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->doneAt, kT0 + 9);
  EXPECT_EQ(*onDisk, lr.snapshot());
}

TEST(LedgerRestore, ManyWritersLeaveTheLatestContentsOnDisk) {
  Store s;
  LedgerRestore lr(s.path, s.clock);
  std::vector<std::thread> threads;
  // Odd threads apply lists and even threads record runs, four threads of each kind and 160 calls
  // in all; whichever write lands last must match the final snapshot.
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([&lr, i] {
      for (int j = 0; j < 20; ++j) {
        if (i % 2) {
          EXPECT_TRUE(lr.apply(listOf(i * 100 + j, {keyOnly("aa")}), kT0 + j));
        } else {
          lr.markDone(kT0 + i * 100 + j);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto onDisk = decodeLedgerRestoreFile(readAll(s.path));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, lr.snapshot());
  // No file at the path plus .tmp is left once every writer has finished.
  EXPECT_FALSE(std::filesystem::exists(s.path + ".tmp"));
}

// Runs handleRestore with the given method; the body is not JSON, so the handler must succeed
// without parsing it.
http::Response serve(LedgerRestore& lr, const std::string& method) {
  http::Request req;
  req.method = method;
  req.body = "not json";  // never read
  http::Response res;
  lr.handleRestore(req, res);
  return res;
}

TEST(LedgerRestoreRoute, ShowsTheListAndRecordsARun) {
  Store s;
  LedgerRestore lr(s.path, s.clock);
  http::Response res = serve(lr, "GET");
  EXPECT_EQ(res.status, 200);
  // An empty store still answers with every member, zero or empty, with keys in sorted order,
  // unlike the file, which leaves empty members out.
  EXPECT_EQ(res.body, R"({"at":0,"done_at":0,"got_at":0,"items":[],"ok":true,"rev":0,"src_gw":""})" "\n");

  ASSERT_TRUE(lr.apply(listOf(7, {keyOnly("fc:a0:5a:19:96:98")}), kT0 - 1));
  // Advancing the clock 30 seconds makes the POST record kT0 + 30, so the run time comes from the
  // clock.
  s.clock.advance(std::chrono::seconds(30));
  res = serve(lr, "POST");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(lr.snapshot().doneAt, kT0 + 30);

  // Every other method reads.
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE"}) {
    res = serve(lr, m);
    // got_at 1764999999 is the kT0 - 1 passed to apply and done_at 1765000030 is the run just
    // recorded; the key keeps its lower case.
    EXPECT_EQ(res.body,
              R"({"at":1764999990,"done_at":1765000030,"got_at":1764999999,)"
              R"("items":[{"key":"fc:a0:5a:19:96:98"}],"ok":true,"rev":7,"src_gw":"gw-old"})" "\n")
        << m;
  }
  // changesState is true only for upper-case POST, so the method match is case-sensitive.
  const std::pair<const char*, bool> kChanges[] = {
      {"POST", true}, {"GET", false}, {"PUT", false}, {"post", false}};
  for (auto [m, changes] : kChanges) {
    http::Request req;
    req.method = m;
    EXPECT_EQ(LedgerRestore::changesState(req), changes) << m;
  }
}

}  // namespace
}  // namespace nerin::ledger
