#include "ledger/registry.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "ledger/mapping_store.h"
#include "ledger_test_util.h"

namespace nerin::ledger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::readAll;
using testing::ScopedCapture;
using testing::TempDir;
using testing::writeAll;

using testing::at;
using testing::kMacA;
using testing::kMacB;
using testing::kT0;

// A registry with its file in a temporary directory and a clock that moves only when told.
struct Fixture {
  TempDir dir;
  platform::FakeClock clock{at(kT0)};
  std::string path = dir.file("activations.json");
  std::unique_ptr<Mapping> ledger = std::make_unique<Mapping>(dir.file("mapping.json"));
  std::shared_ptr<SeenRegistry> reg = openRegistry(path, clock);

  void setTime(int64_t unix) { clock.set(at(unix)); }
  // The device ids in a pending list.
  static std::vector<std::string> ids(const std::vector<SeenDev>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.devid);
    return out;
  }
  static const SeenDev* row(const std::vector<SeenDev>& rows, const std::string& devid) {
    for (const auto& r : rows) {
      if (r.devid == devid) return &r;
    }
    return nullptr;
  }
};

using namespace std::chrono_literals;

// The registry's file writer for tests: counts the writes, and after holdNext() holds the next
// write before it touches the disk (a disk that hangs) until release(); the writes after it
// are not held. A held write goes on by itself after 10 s so that a failing test still ends.
// Must outlive the registry that uses it.
class GatedWriter {
 public:
  SeenRegistry::WriteFileFn fn() {
    return [this](const std::string& path, std::string_view data) { return write(path, data); };
  }
  void holdNext() {
    std::lock_guard lock(mu_);
    holdNext_ = true;
    released_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Whether n writes have begun within 5 s.
  bool waitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return started_ >= n; });
  }

 private:
  Status write(const std::string& path, std::string_view data) {
    {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      if (holdNext_) {
        holdNext_ = false;
        cv_.wait_for(lock, 10s, [&] { return released_; });
      }
    }
    return fs::writeFileAtomic(path, data);
  }

  mutable std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  bool holdNext_ = false;
  bool released_ = false;
  int started_ = 0;
};

// Whether the calls in fn finish within 5 s.
bool finishesQuickly(const std::function<void()>& fn) {
  auto done = std::async(std::launch::async, fn);
  return done.wait_for(5s) == std::future_status::ready;
}

TEST(RegistryHelpers, NormMacAndColonForm) {
  struct Case {
    std::string in, norm;
  } cases[] = {
      {"FC:A0:5A:19:96:98", "fca05a199698"},
      {"  fca05a199698\t", "fca05a199698"},
      {"FCA05A199698", "fca05a199698"},
      {"fc:a0:5a:19:96:9", ""},          // 11 digits
      {"fc:a0:5a:19:96:98:00", ""},      // 14 digits
      {"FC-A0-5A-19-96-98", ""},         // dashes stay, so not 12 hex digits
      {"gca05a199698", ""},              // not hexadecimal
      {"fc a0 5a 19 96 98", ""},         // inner spaces are not removed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normMac(c.in), c.norm) << c.in;

  EXPECT_EQ(fmtMacColon("fca05a199698"), "FC:A0:5A:19:96:98");
  EXPECT_EQ(fmtMacColon("fca05a19969"), "fca05a19969") << "other lengths unchanged";
  EXPECT_EQ(fmtMacColon(""), "");
}

TEST(Registry, RecordsOnlyAcceptableDeviceIdsAndNormalisedMacs) {
  Fixture f;
  Sightings& viaIngest = *f.reg;  // the ingest endpoint's view of it
  viaIngest.noteSeen("a b", "ingest", "10.0.0.1", kMacA);
  viaIngest.noteSeen(std::string(65, 'x'), "ingest", "10.0.0.1", kMacA);
  viaIngest.noteData("a/b");
  viaIngest.noteSeen(std::string(64, 'x'), "ingest", "10.0.0.1", "");
  viaIngest.noteSeen("dash", "ota", "10.0.0.2", "FC-A0-5A-19-96-98");
  viaIngest.noteSeen("colon", "ingest", "10.0.0.3", "FC:A0:5A:19:96:98");

  auto snap = f.reg->seenSnapshot().seen;
  EXPECT_EQ(snap.size(), 3u);
  EXPECT_TRUE(snap.contains(std::string(64, 'x')));
  EXPECT_EQ(snap.at("dash").mac, "");
  EXPECT_EQ(snap.at("dash").source, "ota");
  EXPECT_EQ(snap.at("colon").mac, kMacA);
}

TEST(Registry, SightingsKeepKnownValuesAndMoveLastAt) {
  Fixture f;
  f.reg->noteSeen("d1", "ingest", "10.0.0.1", kMacA);
  f.setTime(kT0 + 5);
  f.reg->noteSeen("d1", "ota", "", "");  // empty address and MAC keep the stored ones
  f.reg->notePort("d1", "ttyS1");
  f.reg->notePort("ghost", "ttyS1");  // unknown ids are not created by a port
  SeenDev d = f.reg->seenSnapshot().seen.at("d1");
  EXPECT_EQ(d.firstAt, kT0);
  EXPECT_EQ(d.lastAt, kT0 + 5);
  EXPECT_EQ(d.source, "ota");
  EXPECT_EQ(d.ip, "10.0.0.1");
  EXPECT_EQ(d.mac, kMacA);
  EXPECT_EQ(d.port, "ttyS1");
  EXPECT_EQ(f.reg->seenCount(), 1u);
  EXPECT_EQ(f.reg->seenMacOf("d1"), kMacA);
  EXPECT_EQ(f.reg->seenMacOf("ghost"), "");
  EXPECT_TRUE(f.reg->hasSeenIP(" 10.0.0.1 "));
  EXPECT_FALSE(f.reg->hasSeenIP("10.0.0.2"));
  EXPECT_FALSE(f.reg->hasSeenIP(""));
}

// The exact file, then which calls rewrite it: only new boxes, changed addresses, MACs and
// ports, a first data arrival, and data times at most every five minutes.
TEST(Registry, FileImageAndWhenItIsWritten) {
  Fixture f;
  DevMeta row;
  row.bed = "7";
  f.reg->noteSeen("bed-07", "ingest", "192.168.1.50", "FC:A0:5A:19:96:98");
  f.reg->notePort("bed-07", "tcp:10.1.1.1:5000");
  f.reg->noteData("bed-07");
  f.setTime(kT0 + 1);
  ASSERT_TRUE(f.reg->activate("bed-07", row, *f.ledger));
  f.reg->noteSeen("m1", "ota", "", "");
  f.reg->flushSaves();

  const std::string image = R"({
  "devices": {
    "bed-07": {
      "at": 1765000001,
      "mac": "fca05a199698"
    }
  },
  "seen": {
    "bed-07": {
      "devid": "bed-07",
      "first_at": 1765000000,
      "last_at": 1765000000,
      "source": "ingest",
      "ip": "192.168.1.50",
      "mac": "fca05a199698",
      "port": "tcp:10.1.1.1:5000",
      "last_data_at": 1765000000
    },
    "m1": {
      "devid": "m1",
      "first_at": 1765000001,
      "last_at": 1765000001,
      "source": "ota",
      "ip": "",
      "mac": ""
    }
  }
})";
  EXPECT_EQ(readAll(f.path), image);
  struct stat st{};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(f.path + ".tmp"));

  // The file once every save asked for so far has been written.
  auto fileNow = [&] {
    f.reg->flushSaves();
    return nlohmann::json::parse(readAll(f.path));
  };
  auto fileLastData = [&] { return fileNow()["seen"]["bed-07"]["last_data_at"].get<int64_t>(); };
  auto fileLastAt = [&] { return fileNow()["seen"]["bed-07"]["last_at"].get<int64_t>(); };

  f.setTime(kT0 + 100);
  f.reg->noteSeen("bed-07", "ingest", "192.168.1.50", kMacA);  // nothing new
  f.reg->notePort("bed-07", "tcp:10.1.1.1:5000");               // same port
  f.reg->noteData("bed-07");  // under 300 s since the last data-caused save
  EXPECT_EQ(fileLastAt(), kT0);
  EXPECT_EQ(fileLastData(), kT0);

  f.setTime(kT0 + 299);
  f.reg->noteData("bed-07");
  EXPECT_EQ(fileLastData(), kT0);
  f.setTime(kT0 + 300);
  f.reg->noteData("bed-07");
  EXPECT_EQ(fileLastData(), kT0 + 300);
  EXPECT_EQ(fileLastAt(), kT0 + 100) << "the save carries the sightings kept in memory";

  f.setTime(kT0 + 310);
  f.reg->noteSeen("bed-07", "ingest", "192.168.1.51", "");  // new address: written at once
  EXPECT_EQ(fileLastAt(), kT0 + 310);

  // A box whose first data comes before any sighting is created and written at once.
  f.reg->noteData("quiet");
  auto q = fileNow()["seen"]["quiet"];
  EXPECT_EQ(q["source"], "ingest");
  EXPECT_EQ(q["last_data_at"], kT0 + 310);
}

TEST(Registry, ReloadsItsFileAtStart) {
  Fixture f;
  DevMeta row;
  f.reg->noteSeen("d1", "ingest", "10.0.0.1", kMacA);
  f.reg->notePort("d1", "ttyS0");
  f.reg->noteData("d1");
  f.reg->noteSeen("d2", "ota", "10.0.0.2", "");
  ASSERT_TRUE(f.reg->activate("d1", row, *f.ledger));

  auto again = openRegistry(f.path, f.clock);
  EXPECT_EQ(again->seenSnapshot().seen, f.reg->seenSnapshot().seen);
  EXPECT_EQ(again->activatedPairs(), f.reg->activatedPairs());
  EXPECT_EQ(again->deviceEntry("d1"), (DeviceEntry{kT0, kMacA}));
}

TEST(Registry, LoadToleratesForeignMembersAndStartsEmptyOnBadFiles) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    size_t devices, seen;
  } cases[] = {
      {"unknown members and nulls", R"({"devices":{"a":{"at":5,"x":1},"b":{"at":6,"mac":null}},
          "extra":[1],"seen":{"a":{"first_at":1,"last_at":2,"ip":"1.2.3.4","ip_shared":true}}})",
       true, 2, 1},
      {"no devices member", R"({"seen":{"a":{}}})", true, 0, 1},
      {"no seen member", R"({"devices":{}})", true, 0, 0},
      {"not JSON", "{\"devices\":", false, 0, 0},
      {"wrong type", R"({"devices":{"a":{"at":"yesterday"}}})", false, 0, 0},
      {"top level array", "[]", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("activations.json");
    writeAll(path, c.text);
    ScopedCapture cap;
    platform::FakeClock clock(at(kT0));
    auto reg = openRegistry(path, clock);
    EXPECT_EQ(cap.cap->count("激活账本加载失败(先空跑)"), c.loads ? 0 : 1);
    EXPECT_EQ(reg->activatedCount(), c.devices);
    EXPECT_EQ(reg->seenCount(), c.seen);
  }

  // The stored records never carry the list-only fields, and the key names the record.
  TempDir dir;
  std::string path = dir.file("activations.json");
  writeAll(path, R"({"devices":{},"seen":{"k":{"devid":"other","ip_shared":true,"no_mac":true}}})");
  SeenRegistry reg(path);
  ASSERT_TRUE(reg.load());
  SeenDev d = reg.seenSnapshot().seen.at("k");
  EXPECT_EQ(d.devid, "k");
  EXPECT_FALSE(d.ipShared);
  EXPECT_FALSE(d.noMac);

  // A missing file is an empty registry, and so is one without a path (memory only).
  SeenRegistry missing(dir.file("none.json"));
  EXPECT_TRUE(missing.load());
  SeenRegistry memory("");
  memory.noteSeen("d", "ingest", "10.0.0.1", "");
  EXPECT_EQ(memory.seenCount(), 1u);
}

TEST(Registry, SaveFailuresAreLoggedForSightingsAndReturnedForEnrolment) {
  TempDir dir;
  platform::FakeClock clock(at(kT0));
  Mapping ledger(dir.file("mapping.json"));
  SeenRegistry reg(dir.file("gone/activations.json"), clock);
  ScopedCapture cap;
  reg.noteSeen("d1", "ingest", "10.0.0.1", kMacA);
  reg.flushSaves();
  EXPECT_EQ(cap.cap->count("已见设备落盘失败(不影响运行)"), 1);
  EXPECT_EQ(reg.seenCount(), 1u) << "the sighting is kept in memory";

  auto st = reg.activate("d1", DevMeta{}, ledger);
  EXPECT_FALSE(st);
  EXPECT_EQ(cap.cap->count("激活账本落盘失败 devid=d1"), 1);
  EXPECT_TRUE(reg.deviceEntry("d1")) << "the enrolment stays in memory";
  EXPECT_TRUE(ledger.get("d1")) << "and so does the ledger row";
}

// A registry on a disk that holds its first background write: the one a sighting of `first`
// (from 10.0.0.1 with mac) starts. The test releases it with disk.release().
struct HeldFirstWrite {
  TempDir dir;
  platform::FakeClock clock{at(kT0)};
  std::string path = dir.file("activations.json");
  GatedWriter disk;
  std::shared_ptr<SeenRegistry> reg;

  HeldFirstWrite(const std::string& first, const std::string& mac) {
    disk.holdNext();
    reg = openRegistry(path, clock, SeenRegistry::kMaxSeen, disk.fn());
    reg->noteSeen(first, "ingest", "10.0.0.1", mac);
  }
};

// While the disk hangs in a save, sightings of any kind go on; everything they changed meanwhile
// reaches the file in a single further write.
TEST(RegistrySaves, SightingsDoNotWaitForAHangingWriteAndABurstCostsOneMoreWrite) {
  HeldFirstWrite h("first", kMacA);
  auto& [dir, clock, path, disk, reg] = h;
  ASSERT_TRUE(disk.waitStarted(1));

  bool quick = finishesQuickly([&] {
    for (int i = 0; i < 200; ++i) {
      std::string id = "box" + std::to_string(i);
      reg->noteSeen(id, "ingest", "10.0.1." + std::to_string(i), "");  // new box
      reg->notePort(id, "ttyS" + std::to_string(i % 4));               // new port
      reg->noteData(id);                                                // first data
    }
    reg->noteSeen("first", "ota", "10.0.0.9", kMacB);  // changed address and MAC
  });
  EXPECT_TRUE(quick) << "a sighting waited for the hanging write";
  EXPECT_FALSE(fs::exists(path)) << "the first write is still held";
  EXPECT_EQ(disk.started(), 1);

  disk.release();
  reg->flushSaves();
  EXPECT_EQ(disk.started(), 2) << "the burst is coalesced into one write";
  auto reread = openRegistry(path, clock);
  EXPECT_EQ(reread->seenCount(), 201u);
  EXPECT_EQ(reread->seenSnapshot().seen, reg->seenSnapshot().seen) << "the latest state";
  reg->flushSaves();
  EXPECT_EQ(disk.started(), 2) << "nothing new asked for, nothing written";
}

// An enrolment's own write waits for a background write already on its way to the disk, never
// the other way round, so the older snapshot cannot land last.
TEST(RegistrySaves, AnEnrolmentIsNotOverwrittenByAnOlderBackgroundSnapshot) {
  HeldFirstWrite h("d1", kMacA);
  auto& [dir, clock, path, disk, reg] = h;
  Mapping ledger(dir.file("mapping.json"));
  ASSERT_TRUE(disk.waitStarted(1));  // holds a snapshot without the enrolment

  auto enrol = std::async(std::launch::async, [&] { return reg->activate("d1", {}, ledger); });
  // Only the held write is held: give the enrolment time to write first if it could.
  EXPECT_EQ(enrol.wait_for(200ms), std::future_status::timeout)
      << "the enrolment was written while an older snapshot was still on its way";
  disk.release();
  EXPECT_TRUE(enrol.get());
  reg->flushSaves();

  auto reread = openRegistry(path, clock);
  EXPECT_EQ(reread->deviceEntry("d1"), (DeviceEntry{kT0, kMacA}));
  EXPECT_EQ(disk.started(), 2);
}

// Dropping the registry while a save is pending (and another is in progress) writes it.
TEST(RegistrySaves, DestructionWritesThePendingSave) {
  HeldFirstWrite h("a", "");
  auto& [dir, clock, path, disk, reg] = h;
  ASSERT_TRUE(disk.waitStarted(1));
  reg->noteSeen("b", "ingest", "10.0.0.2", "");  // pending behind the held write

  auto dropped = std::async(std::launch::async, [&] { reg.reset(); });
  EXPECT_EQ(dropped.wait_for(100ms), std::future_status::timeout) << "it waits for the writes";
  disk.release();
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(disk.started(), 2);
  auto reread = openRegistry(path, clock);
  EXPECT_EQ(reread->seenCount(), 2u);
  EXPECT_TRUE(reread->seenSnapshot().seen.contains("b"));
}

// After close() nothing is left to a thread: late sightings are written before they return.
TEST(RegistrySaves, AfterCloseChangesAreWrittenOnTheCallersThread) {
  TempDir dir;
  platform::FakeClock clock(at(kT0));
  std::string path = dir.file("activations.json");
  GatedWriter disk;
  auto reg = openRegistry(path, clock, SeenRegistry::kMaxSeen, disk.fn());
  reg->close();
  reg->close();  // idempotent
  reg->noteSeen("late", "ingest", "10.0.0.1", "");
  EXPECT_EQ(disk.started(), 1);
  EXPECT_TRUE(openRegistry(path, clock)->seenSnapshot().seen.contains("late"));
  EXPECT_TRUE(finishesQuickly([&] { reg->flushSaves(); }));
}

TEST(RegistrySaves, OnlyARegistryWithAFileRunsAWriterThread) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  TempDir dir;
  const auto before = threads();
  {
    SeenRegistry memory("");
    memory.noteSeen("d", "ingest", "10.0.0.1", "");
    memory.flushSaves();
    EXPECT_EQ(threads(), before);
  }
  {
    SeenRegistry withFile(dir.file("activations.json"));
    EXPECT_EQ(threads(), before + 1);
  }
  EXPECT_EQ(threads(), before) << "the writer is joined";
}

// Two boxes reporting from one address within 180 s: neither can be told apart.
TEST(Registry, SharedAddress) {
  Fixture f;
  f.reg->noteSeen("a", "ingest", "192.168.1.50", kMacA);
  f.setTime(kT0 + 100);
  f.reg->noteSeen("b", "ingest", "192.168.1.50", kMacB);
  f.reg->noteSeen("c", "ingest", "192.168.1.51", "");

  auto rows = f.reg->pendingList();
  ASSERT_EQ(rows.size(), 3u);
  const SeenDev* a = Fixture::row(rows, "a");
  const SeenDev* b = Fixture::row(rows, "b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->ipShared);
  EXPECT_THAT(a->sharePeers, ElementsAre(kMacB));
  EXPECT_TRUE(b->ipShared);
  EXPECT_THAT(b->sharePeers, ElementsAre(kMacA));
  EXPECT_TRUE(Fixture::row(rows, "c")->noMac);
  EXPECT_FALSE(Fixture::row(rows, "c")->ipShared);

  EXPECT_THAT(f.reg->seenSnapshot().contested.at("192.168.1.50"),
              UnorderedElementsAre(kMacA, kMacB));
  EXPECT_THAT(f.reg->riskIndex().contested.at("192.168.1.50"), UnorderedElementsAre(kMacA, kMacB));
  EXPECT_THAT(f.reg->contestedFor("a").value(), ElementsAre(kMacB));
  EXPECT_FALSE(f.reg->contestedFor("c"));
  for (const char* dev : {"a", "b"}) {
    auto addr = f.reg->boxAddr(dev, "");
    ASSERT_FALSE(addr) << dev;
    EXPECT_EQ(addr.error().message,
              "该盒与他机共用同一 IP(192.168.1.50),无法定位到具体盒子——请先解决 IP 冲突再操作");
  }
  EXPECT_EQ(f.reg->boxAddr("c", "").value(), "192.168.1.51");

  // Once a's sighting is older than 180 s the address is b's alone.
  f.setTime(kT0 + 181);
  EXPECT_FALSE(f.reg->contestedFor("b"));
  EXPECT_EQ(f.reg->boxAddr("b", "").value(), "192.168.1.50");
}

// Box A last seen at an address at T, box B there later.
TEST(Registry, TakenOverAddress) {
  struct Case {
    int64_t bAfter;
    std::string takenBy;
  } cases[] = {{150, ""}, {180, ""}, {181, kMacB}, {200, kMacB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bAfter);
    Fixture f;
    f.reg->noteSeen("a", "ingest", "192.168.1.50", kMacA);
    f.setTime(kT0 + c.bAfter);
    f.reg->noteSeen("b", "ingest", "192.168.1.50", kMacB);
    EXPECT_EQ(f.reg->ipTakenBy("a", ""), c.takenBy);
    EXPECT_EQ(f.reg->ipTakenBy("b", ""), "");
    EXPECT_EQ(Fixture::row(f.reg->pendingList(), "a")->ipTakenBy, c.takenBy);
  }

  Fixture f;
  f.reg->noteSeen("a", "ingest", "192.168.1.50", kMacA);
  f.setTime(kT0 + 200);
  f.reg->noteSeen("b", "ingest", "192.168.1.50", kMacB);
  auto addr = f.reg->boxAddr("a", "");
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().message,
            "这台盒子已不在线,它最后用的地址 192.168.1.50 现在是另一台盒子(00:11:22:33:44:55)在用。"
            "处理:到现场确认这台盒子是否通电联网");
  EXPECT_EQ(f.reg->boxAddr("b", "").value(), "192.168.1.50");
  EXPECT_EQ(f.reg->boxAddr("never", "").error().message, "盒子不可达(无最近来源 IP,可能已离线)");
}

// A box that reported under its MAC and then under a device id, both with the same MAC.
TEST(Registry, BoxUnderTwoIdsIsPendingOnceAtItsLatestAddress) {
  for (bool macIdFirst : {true, false}) {
    SCOPED_TRACE(macIdFirst);
    Fixture f;
    const std::string first = macIdFirst ? kMacA : "bed-07";
    const std::string second = macIdFirst ? "bed-07" : kMacA;
    f.reg->noteSeen(first, "ota", "10.0.0.1", kMacA);
    f.setTime(kT0 + 30);
    f.reg->noteSeen(second, "ota", "10.0.0.2", kMacA);

    auto rows = f.reg->pendingList();
    EXPECT_THAT(Fixture::ids(rows), ElementsAre("bed-07"));
    EXPECT_EQ(rows[0].ip, "10.0.0.2");
    EXPECT_EQ(rows[0].lastAt, kT0 + 30);
    EXPECT_EQ(f.reg->pendingCount(), 1u);
    EXPECT_EQ(f.reg->boxAddr("bed-07", "").value(), "10.0.0.2");
  }
}

TEST(Registry, EnrolmentAndPending) {
  Fixture f;
  DevMeta first, second;
  first.bed = "1";
  second.bed = "2";
  f.reg->noteSeen("bed-07", "ingest", "10.0.0.7", kMacA);
  f.reg->noteSeen("bed-08", "ingest", "10.0.0.8", "");
  EXPECT_THAT(Fixture::ids(f.reg->pendingList()), UnorderedElementsAre("bed-07", "bed-08"));

  ASSERT_TRUE(f.reg->activate("bed-07", first, *f.ledger));
  auto again = f.reg->activate("bed-07", second, *f.ledger);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "该设备已激活过,勿重复激活");
  EXPECT_EQ(f.ledger->get("bed-07")->bed, "1") << "the first row is untouched";
  EXPECT_EQ(f.reg->deviceEntry("bed-07"), (DeviceEntry{kT0, kMacA}));
  EXPECT_FALSE(f.reg->deviceEntry("bed-08"));

  // Re-flashed to a new device id, same MAC: still enrolled, not pending.
  f.reg->noteSeen("reflashed", "ingest", "10.0.0.7", kMacA);
  EXPECT_THAT(Fixture::ids(f.reg->pendingList()), ElementsAre("bed-08"));

  // Enrolled without a known MAC.
  ASSERT_TRUE(f.reg->activate("bed-08", second, *f.ledger));
  EXPECT_EQ(f.reg->deviceEntry("bed-08")->mac, "");
  EXPECT_EQ(f.reg->activatedCount(), 2u);
  EXPECT_THAT(f.reg->activatedPairs(),
              ElementsAre(std::pair<std::string, std::string>{"bed-07", kMacA},
                          std::pair<std::string, std::string>{"bed-08", ""}));
  EXPECT_THAT(Fixture::ids(f.reg->pendingList()), ::testing::IsEmpty());

  // Unbinding: back to pending while the box keeps reporting.
  ASSERT_TRUE(f.reg->unbind("bed-07", *f.ledger));
  EXPECT_FALSE(f.ledger->get("bed-07"));
  EXPECT_THAT(Fixture::ids(f.reg->pendingList()), UnorderedElementsAre("bed-07", "reflashed"));
  auto disk = openRegistry(f.path, f.clock);
  EXPECT_FALSE(disk->deviceEntry("bed-07")) << "the removal reached the file";

  // A ledger row without an enrolment record is removed all the same.
  ASSERT_TRUE(f.ledger->upsert("hand-made", first));
  auto st = f.reg->unbind("hand-made", *f.ledger);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "该设备不在台账中");
  EXPECT_FALSE(f.ledger->get("hand-made"));
}

TEST(Registry, FailedLedgerWriteRecordsNoEnrolment) {
  Fixture f;
  Mapping memoryOnly("");  // every change fails
  EXPECT_FALSE(f.reg->activate("d1", DevMeta{}, memoryOnly));
  EXPECT_FALSE(f.reg->deviceEntry("d1"));
  EXPECT_FALSE(fs::exists(f.path));
}

TEST(Registry, FeedsTheForwardingView) {
  Fixture f;
  DevMeta row;
  row.bed = "3";
  ASSERT_TRUE(f.ledger->upsert("enrolled", row));
  f.reg->noteSeen("enrolled", "ingest", "10.0.0.3", kMacA);
  f.reg->noteSeen("stranger", "ingest", "10.0.0.4", kMacB);

  DevMetaTable view = upstreamMapping(*f.ledger, f.reg.get());
  EXPECT_EQ(view.at("enrolled").ip, "10.0.0.3");
  EXPECT_EQ(view.at("enrolled").bed, "3");
  EXPECT_EQ(view.at("stranger").ip, "10.0.0.4");

  SeenIndex idx = f.reg->seenIndex();
  EXPECT_EQ(idx.freshIpByMac.at(kMacB), "10.0.0.4");
  f.setTime(kT0 + 181);
  idx = f.reg->seenIndex();
  EXPECT_TRUE(idx.freshIpByMac.empty()) << "only recent sightings count as fresh";
  EXPECT_EQ(idx.ipByDev.at("stranger"), "10.0.0.4");
  EXPECT_EQ(idx.macByDev.at("stranger"), kMacB);
}

// Anyone on the LAN can invent device ids: the number of boxes is bounded, and the boxes longest
// unseen go first, except enrolled ones (by device id or by their MAC).
TEST(Registry, ForgetsTheBoxesLongestUnseenAboveTheCap) {
  TempDir dir;
  platform::FakeClock clock(at(kT0));
  Mapping ledger(dir.file("mapping.json"));
  std::string path = dir.file("activations.json");
  ScopedCapture cap;
  auto reg = openRegistry(path, clock, 4);
  auto tick = [&] { clock.advance(std::chrono::seconds(1)); };

  reg->noteSeen("enrolled", "ingest", "10.0.0.1", kMacA);
  ASSERT_TRUE(reg->activate("enrolled", DevMeta{}, ledger));
  tick();
  reg->noteSeen("same-mac", "ingest", "10.0.0.1", kMacA);  // the enrolled box, re-flashed
  tick();
  reg->noteSeen("a", "ingest", "10.0.0.2", "");
  tick();
  reg->noteSeen("b", "ingest", "10.0.0.3", "");
  tick();
  reg->noteSeen("a", "ingest", "", "");  // a is now more recent than b
  tick();
  reg->noteData("c");
  auto seen = reg->seenSnapshot().seen;
  EXPECT_THAT(seen, ElementsAre(::testing::Key("a"), ::testing::Key("c"),
                                ::testing::Key("enrolled"), ::testing::Key("same-mac")));
  EXPECT_EQ(cap.cap->count("已见设备: 超过上限 4 台"), 1);
  tick();
  reg->noteSeen("d", "ingest", "", "");
  EXPECT_FALSE(reg->seenSnapshot().seen.contains("a"));
  EXPECT_EQ(cap.cap->count("已见设备: 超过上限 4 台"), 1) << "logged once, not per box";

  // A file holding more boxes than the cap is cut down on loading, keeping the most recent.
  reg->close();
  auto big = openRegistry(path, clock, 10);
  for (int i = 0; i < 8; ++i) {
    tick();
    big->noteSeen("box" + std::to_string(i), "ingest", "", "");
  }
  ASSERT_EQ(big->seenCount(), 10u);
  big->close();
  auto small = openRegistry(path, clock, 4);
  EXPECT_THAT(small->seenSnapshot().seen,
              ElementsAre(::testing::Key("box6"), ::testing::Key("box7"),
                          ::testing::Key("enrolled"), ::testing::Key("same-mac")));

  // When only enrolled boxes are left to forget, the cap yields rather than forget them.
  auto tiny = openRegistry(path, clock, 1);
  EXPECT_EQ(tiny->seenCount(), 2u);
  tick();
  tiny->noteSeen("newest", "ingest", "", "");
  EXPECT_THAT(tiny->seenSnapshot().seen,
              ElementsAre(::testing::Key("enrolled"), ::testing::Key("newest"),
                          ::testing::Key("same-mac")));
}

TEST(Registry, ListCopiesWriteTheirAnnotations) {
  SeenDev d;
  d.devid = "a";
  d.firstAt = 1;
  d.lastAt = 2;
  d.source = "ingest";
  d.ip = "10.0.0.1";
  d.ipShared = true;
  d.noMac = true;
  d.sharePeers = {kMacB};
  d.ipTakenBy = kMacA;
  json::Writer w;
  writeSeenDev(w, d);
  EXPECT_EQ(w.str(),
            R"({"devid":"a","first_at":1,"last_at":2,"source":"ingest","ip":"10.0.0.1","mac":"",)"
            R"("ip_shared":true,"no_mac":true,"share_peers":["001122334455"],)"
            R"("ip_taken_by":"fca05a199698"})");
}

}  // namespace
}  // namespace nerin::ledger
