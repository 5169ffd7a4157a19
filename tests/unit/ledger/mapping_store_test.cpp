#include "ledger/mapping_store.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "ledger_test_util.h"

namespace nerin::ledger {
namespace {

using testing::readAll;
using testing::ScopedCapture;
using testing::TempDir;
using testing::writeAll;

DevMeta fullRow() {
  DevMeta r;
  r.machineNo = "3号机";
  r.dept = "一区";
  r.deptCode = "01";
  r.bed = "12";
  r.note = "a<b&c \"q\"";
  r.equipmentId = "EQ1";
  r.equipmentSn = "SN-1";
  r.equipmentSnManaged = true;
  r.snDraft = true;
  r.snPubAt = 1765000000;
  r.devType = "费森尤斯";
  r.devModel = "4008S";
  r.serialNo = "X9";
  r.treatModes = {"HD", "HDF"};
  r.instId = "H001";
  r.instName = "某医院";
  r.timeSource = "box";
  return r;
}

DevMeta rowWithBed(std::string bed) {
  DevMeta r;
  r.bed = std::move(bed);
  return r;
}

// Rows keyed "Z9" and "a1": byte order puts the upper-case key first.
constexpr std::string_view kImage = R"({
  "Z9": {
    "machine_no": "3号机",
    "dept": "一区",
    "dept_code": "01",
    "bed": "12",
    "note": "a<b&c \"q\"",
    "ip": "",
    "equipment_id": "EQ1",
    "equipment_sn": "SN-1",
    "equipment_sn_managed": true,
    "sn_draft": true,
    "sn_pub_at": 1765000000,
    "dev_type": "费森尤斯",
    "dev_model": "4008S",
    "serial_no": "X9",
    "treat_modes": [
      "HD",
      "HDF"
    ],
    "inst_id": "H001",
    "inst_name": "某医院",
    "time_source": "box"
  },
  "a1": {
    "machine_no": "",
    "dept": "",
    "bed": "7",
    "note": "",
    "ip": "",
    "equipment_id": "",
    "equipment_sn": "",
    "dev_type": "",
    "dev_model": "",
    "serial_no": "",
    "inst_id": "",
    "inst_name": "",
    "time_source": ""
  }
})";

TEST(MappingStore, WritesTheFileImageAndReadsItBack) {
  TempDir dir;
  std::string path = dir.file("mapping.json");
  Mapping m(path);
  ASSERT_TRUE(m.upsert("a1", rowWithBed("7")));
  ASSERT_TRUE(m.upsert("Z9", fullRow()));
  EXPECT_EQ(readAll(path), kImage);

  Mapping again(path);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.snapshot(), m.snapshot());
  EXPECT_EQ(again.get("Z9"), fullRow());

  ASSERT_TRUE(m.remove("a1"));
  ASSERT_TRUE(m.remove("a1"));  // absent: still succeeds
  ASSERT_TRUE(m.remove("Z9"));
  EXPECT_EQ(readAll(path), "{}");
}

TEST(MappingStore, ReadsForeignFormattingAndRejectsWrongTypes) {
  TempDir dir;
  std::string path = dir.file("mapping.json");
  writeAll(path, "{\"d1\":{\"bed\":\"3\",\"extra\":[1,2],\"sn_draft\":null,\"sn_pub_at\":5}}\n");
  Mapping m(path);
  ASSERT_TRUE(m.load());
  auto row = m.get("d1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->bed, "3");
  EXPECT_EQ(row->snPubAt, 5);

  for (std::string bad : {"{\"d1\":{\"bed\":3}}", "{\"d1\":{\"sn_pub_at\":1.5}}",
                          "{\"d1\":{\"treat_modes\":[\"HD\",1]}}", "[]", "{\"d1\":"}) {
    writeAll(path, bad);
    EXPECT_FALSE(m.load()) << bad;
    EXPECT_EQ(m.get("d1")->bed, "3") << "a failed load keeps the table: " << bad;
  }
}

TEST(MappingStore, ChangesWithoutAFileFailButStayInMemory) {
  Mapping m("");
  auto st = m.upsert("d1", rowWithBed("1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "未配置 mapping_file,无法持久化激活台账");
  EXPECT_EQ(m.get("d1")->bed, "1");
  EXPECT_TRUE(m.load());  // nothing to load

  auto up = m.update("nope", rowWithBed("2"));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message, "该设备不在台账中");
  EXPECT_FALSE(m.get("nope"));
}

TEST(MappingStore, FailedWriteIsVisibleAndReachesDiskWithTheNextWrite) {
  TempDir dir;
  std::string sub = dir.file("later");
  std::string path = sub + "/mapping.json";
  Mapping m(path);
  EXPECT_FALSE(m.upsert("d1", rowWithBed("1")));  // the folder does not exist yet
  EXPECT_EQ(m.get("d1")->bed, "1");
  m.maybeReload();  // nothing on disk: the table stays
  EXPECT_EQ(m.size(), 1u);

  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_TRUE(m.upsert("d2", rowWithBed("2")));
  Mapping disk(path);
  ASSERT_TRUE(disk.load());
  EXPECT_EQ(disk.size(), 2u);
}

TEST(MappingStore, ReloadsHandEditsButNotItsOwnWrites) {
  ScopedCapture logs;
  TempDir dir;
  std::string path = dir.file("mapping.json");
  Mapping m(path);
  ASSERT_TRUE(m.upsert("d1", rowWithBed("1")));
  m.maybeReload();
  EXPECT_EQ(logs.cap->count("映射表已加载"), 0) << "own write reloaded";

  // A broken edit keeps the ledger and is reported at every check until repaired.
  writeAll(path, "{ broken");
  m.maybeReload();
  m.maybeReload();
  EXPECT_EQ(logs.cap->count("映射表热重载失败: "), 2);
  EXPECT_EQ(m.get("d1")->bed, "1");

  writeAll(path, R"({"d9": {"bed": "9"}})");
  m.maybeReload();
  EXPECT_EQ(logs.cap->count("映射表已加载:1 台设备(" + path + ")"), 1);
  EXPECT_FALSE(m.get("d1"));
  EXPECT_EQ(m.get("d9")->bed, "9");

  // Deleting the file leaves the ledger in force; the next change writes every row.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  m.maybeReload();
  EXPECT_EQ(m.size(), 1u);
  ASSERT_TRUE(m.upsert("d2", rowWithBed("2")));
  Mapping disk(path);
  ASSERT_TRUE(disk.load());
  EXPECT_EQ(disk.size(), 2u);
}

// Sets the modification time of `path` to `ns` since the epoch.
void setMtime(const std::string& path, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// An edit that keeps the modification time (coarse timestamps, a copy that preserves times)
// is still noticed through the size or the inode.
TEST(MappingStore, DetectsChangesWithTheSameModificationTime) {
  struct Case {
    const char* name;
    bool replaceByRename;  // new inode
    std::string content;   // "1" -> same size as the original bed "1"
  };
  for (const Case& c : {Case{"in place, other size", false, R"({"d1":{"bed":"12345"}})"},
                        Case{"renamed over, same size", true, ""}}) {
    TempDir dir;
    std::string path = dir.file("mapping.json");
    Mapping m(path);
    ASSERT_TRUE(m.upsert("d1", rowWithBed("1")));
    int64_t before = mtimeNs(path);
    std::string content = c.content;
    if (content.empty()) {
      content = readAll(path);
      content.replace(content.find("\"bed\": \"1\""), 10, "\"bed\": \"8\"");
    }
    if (c.replaceByRename) {
      std::string tmp = dir.file("edit.tmp");
      writeAll(tmp, content);
      setMtime(tmp, before);
      ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
    } else {
      writeAll(path, content);
      setMtime(path, before);
    }
    m.maybeReload();
    EXPECT_NE(m.get("d1")->bed, "1") << c.name;
  }
}

// A change made while a reload reads the file must survive the reload's swap, in memory and
// on disk, together with the hand edit the reload picked up.
TEST(MappingStore, ReloadNeverUndoesAConcurrentWrite) {
  TempDir dir;
  std::string path = dir.file("mapping.json");
  Mapping m(path);
  ASSERT_TRUE(m.upsert("old", rowWithBed("1")));
  writeAll(path, R"({"old": {"bed": "1"}, "edited": {"bed": "2"}})");

  Status writeResult;
  std::thread writer;
  m.setReloadHookForTest([&] {
    writer = std::thread([&] { writeResult = m.upsert("new", rowWithBed("3")); });
    // Give the writer every chance to finish before the swap if nothing holds it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });
  m.maybeReload();
  m.setReloadHookForTest(nullptr);
  writer.join();
  ASSERT_TRUE(writeResult);

  for (const char* id : {"old", "edited", "new"}) EXPECT_TRUE(m.get(id)) << id;
  m.maybeReload();
  for (const char* id : {"old", "edited", "new"}) EXPECT_TRUE(m.get(id)) << id;
  Mapping disk(path);
  ASSERT_TRUE(disk.load());
  EXPECT_EQ(disk.snapshot(), m.snapshot());
}

// A console change made before the periodic check noticed a hand edit keeps the edit.
TEST(MappingStore, WriteKeepsAHandEditNotYetReloaded) {
  TempDir dir;
  std::string path = dir.file("mapping.json");
  Mapping m(path);
  ASSERT_TRUE(m.upsert("old", rowWithBed("1")));
  writeAll(path, R"({"old": {"bed": "1"}, "edited": {"bed": "2"}})");
  ASSERT_TRUE(m.upsert("new", rowWithBed("3")));
  Mapping disk(path);
  ASSERT_TRUE(disk.load());
  for (const char* id : {"old", "edited", "new"}) {
    EXPECT_TRUE(m.get(id)) << id;
    EXPECT_TRUE(disk.get(id)) << id;
  }
  // update() sees rows that so far exist only in the edited file.
  writeAll(path, R"({"hand": {"bed": "4"}})");
  EXPECT_TRUE(m.update("hand", rowWithBed("5")));
  EXPECT_EQ(m.get("hand")->bed, "5");
}

TEST(MappingStore, DeptOptionsAndMisses) {
  Mapping m("");
  DevMeta a, b, c, d;
  a.dept = "一区";
  b.dept = "  一区 ";
  c.dept = "B区";
  d.dept = "   ";
  (void)m.upsert("a", a);
  (void)m.upsert("b", b);
  (void)m.upsert("c", c);
  (void)m.upsert("d", d);
  EXPECT_EQ(m.deptOptions(), (std::vector<std::string>{"B区", "一区"}));

  m.noteMiss({"a", "x", "y"});
  m.noteMiss({"x"});
  EXPECT_EQ(m.missCount(), 3u);
}

TEST(MappingStore, NewMappingStartsEmptyWhenTheFileIsMissing) {
  ScopedCapture logs;
  TempDir dir;
  auto m = newMapping(dir.file("none.json"));
  EXPECT_EQ(m->size(), 0u);
  EXPECT_EQ(logs.cap->count("映射表加载失败(先空跑): "), 1);
}

}  // namespace
}  // namespace nerin::ledger
