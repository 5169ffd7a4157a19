/*
 * Tests for OrgInfo, the store kept in orginfo.json for institution identity, hospital and
 * upstream overrides, box and vendor credentials, revisions, relocation and service switches.
 * newOrgInfo opens a store over a path with a configured institution code and name as fallbacks.
 * Readers named ...Or return the file's value only when its member decides, and otherwise the
 * value passed in. Setters change memory and save the whole image. Credentials pass through a
 * SecretProtector: HexProtector here gives predictable file images, while a null protector uses a
 * machine key file beside orginfo.json.
 */
#include "config/orginfo.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/log.h"
#include "unit/log_capture.h"

namespace nerin::config {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Test;

// Seals by hex-encoding, so that file images are predictable. Counts the seals it made.
class HexProtector final : public platform::SecretProtector {
 public:
  // Empty input stays empty, so an empty credential is saved as an empty string, not as sealed
  // text.
  Result<std::string> protect(std::string_view plain, std::string_view purpose) override {
    if (plain.empty()) return std::string();
    return std::string(platform::kProtectedPrefix) + std::string(purpose) + ":" +
           crypto::hexLower(plain);
  }
  // Text without the protected prefix is returned unchanged, which lets plain values read. A
  // sealed value tagged with another purpose fails.
  Result<std::string> unprotect(std::string_view stored, std::string_view purpose) override {
    if (!platform::isProtected(stored)) return std::string(stored);
    std::string_view rest = stored.substr(platform::kProtectedPrefix.size());
    const std::string tag = std::string(purpose) + ":";
    if (!rest.starts_with(tag)) return fail("wrong purpose");
    return crypto::hexDecode(rest.substr(tag.size()));
  }
};

// Each test gets a randomly named directory under the system temp directory, removed whole in
// TearDown. open passes a padded code and name, so the trimming of fallbacks is checked too.
class OrgInfoTest : public Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("orginfo_" + crypto::hexLower(crypto::randomBytes(6)));
    stdfs::create_directories(dir_);
    path_ = (dir_ / "orginfo.json").string();
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  void writeFile(const std::string& content) {
    ASSERT_TRUE(fs::writeFileAtomic(path_, content, {.mode = 0600}));
  }
  std::string readFile() {
    auto d = fs::readFile(path_);
    EXPECT_TRUE(d) << path_;
    return d ? *d : std::string();
  }
  std::shared_ptr<OrgInfo> open(std::shared_ptr<platform::SecretProtector> p =
                                    std::make_shared<HexProtector>()) {
    return newOrgInfo(path_, " H001 ", " 配置医院 ", std::move(p));
  }

  stdfs::path dir_;
  std::string path_;
};

// What the file says against what the readers give, with configured fallbacks.
TEST_F(OrgInfoTest, PresenceOfMembersDecidesOverrides) {
  struct Case {
    const char* file;
    std::function<void(const OrgInfo&)> check;
  };
  // Each row writes a file and opens a new store over it. For hosp_url, vendor_token and
  // queue_spill_dir, a present member overrides even when empty. An empty adapter or a
  // non-positive max_body_bytes counts as absent. time_src is kept only as the exact word box.
  const std::vector<Case> cases = {
      {R"({"hosp_url": ""})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.hospitalURLOr("http://cfg/api"), "");
         EXPECT_TRUE(o.hospitalURLOverridden());
       }},
      {R"({"hosp_url": " http://h/x "})",
       [](const OrgInfo& o) { EXPECT_EQ(o.hospitalURLOr("http://cfg"), "http://h/x"); }},
      {R"({"adapter": ""})",
       [](const OrgInfo& o) { EXPECT_EQ(o.adapterOr("hospital_v1"), "hospital_v1"); }},
      {R"({"adapter": " mock "})",
       [](const OrgInfo& o) { EXPECT_EQ(o.adapterOr("hospital_v1"), "mock"); }},
      {R"({"max_body_bytes": 0})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.maxBodyOr(1000), 1000);
         EXPECT_FALSE(o.maxBodyOverridden());
       }},
      {R"({"max_body_bytes": -7})", [](const OrgInfo& o) { EXPECT_EQ(o.maxBodyOr(1000), 1000); }},
      {R"({"max_body_bytes": 4096})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.maxBodyOr(1000), 4096);
         EXPECT_TRUE(o.maxBodyOverridden());
       }},
      // Once the file exists its institution code wins, even when empty.
      {R"({"inst_id": "", "inst_name": " 文件医院 "})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.get(), std::make_pair(std::string(), std::string("文件医院")));
       }},
      {R"({})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.get(), std::make_pair(std::string("H001"), std::string("配置医院")));
         // With no members, the time source is device and every reader returns its fallback.
         EXPECT_EQ(o.timeSource(), "device");
         EXPECT_EQ(o.hospitalURLOr("c"), "c");
         EXPECT_EQ(o.boxCredsOr("k", "s"), std::make_pair(std::string("k"), std::string("s")));
         EXPECT_EQ(o.vendorTokenOr("t"), "t");
         EXPECT_EQ(o.spillOr("/d", 5), std::make_pair(std::string("/d"), int64_t{5}));
         EXPECT_EQ(o.upstreamOverrides(), (std::array<bool, 4>{false, false, false, false}));
       }},
      {R"({"time_src": "box"})", [](const OrgInfo& o) { EXPECT_EQ(o.timeSource(), "box"); }},
      {R"({"time_src": "BOX"})", [](const OrgInfo& o) { EXPECT_EQ(o.timeSource(), "device"); }},
      // Either credential member sets the pair; the absent one is empty.
      {R"({"secret": "s1"})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.boxCredsOr("ck", "cs"), std::make_pair(std::string(), std::string("s1")));
       }},
      {R"({"vendor_token": ""})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.vendorTokenOr("cfg-token"), "");
         // The member is present, so it counts as overridden, but vendorTokenState is false
         // because the stored token is empty.
         EXPECT_FALSE(o.vendorTokenState("cfg-token"));
         EXPECT_TRUE(o.vendorTokenOverridden());
       }},
      {R"({"queue_spill_dir": ""})",
       [](const OrgInfo& o) {
         // An empty spill directory also zeroes the free-space figure instead of taking the
         // fallback 5.
         EXPECT_EQ(o.spillOr("/spill", 5), std::make_pair(std::string(), int64_t{0}));
         EXPECT_TRUE(o.spillOverridden());
       }},
      {R"({"queue_spill_dir": " /mnt/d ", "queue_spill_free": 123})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.spillOr("/spill", 5), std::make_pair(std::string("/mnt/d"), int64_t{123}));
       }},
      {R"({"vendor_server": "/", "cert_platform_url": " http://c// ", "ota_upstream": ""})",
       [](const OrgInfo& o) {
         // Upstream URLs lose trailing slashes. "/" reduces to empty and counts as absent, as does
         // an empty ota_upstream. Only cert_platform_url shows in upstreamOverrides, whose order
         // is vendor, cert, ota, nerincert.
         EXPECT_EQ(o.vendorServerOr("http://v"), "http://v");
         EXPECT_EQ(o.certPlatformOr("x"), "http://c");
         EXPECT_EQ(o.upstreamOverrides(), (std::array<bool, 4>{false, true, false, false}));
       }},
      {R"({"relocate_target": " http://new:9090/ ", "relocate_at": 77})",
       [](const OrgInfo& o) {
         // The relocation target is trimmed and loses its trailing slash; a target that reduces to
         // empty zeroes the time as well.
         EXPECT_EQ(o.relocate(), std::make_pair(std::string("http://new:9090"), int64_t{77}));
       }},
      {R"({"relocate_target": "/", "relocate_at": 77})",
       [](const OrgInfo& o) { EXPECT_EQ(o.relocate(), std::make_pair(std::string(), int64_t{0})); }},
      {R"({"hosp_rev": 3, "managed_at": 1700000000, "devmeta_rev": 4, "ledger_rev": 5})",
       [](const OrgInfo& o) {
         EXPECT_EQ(o.managedRev(), 3);
         EXPECT_EQ(o.managedInfo(), std::make_pair(int64_t{3}, int64_t{1700000000}));
         EXPECT_EQ(o.devMetaRevNow(), 4);
         EXPECT_EQ(o.ledgerRevNow(), 5);
       }},
      {R"({"discover_enabled": false, "status_report_enabled": null})",
       [](const OrgInfo& o) {
         // A null switch reads as unset, not false, leaving the decision to the defaults.
         EXPECT_EQ(o.switches().discover, std::optional<bool>(false));
         EXPECT_EQ(o.switches().status, std::nullopt);
       }},
      // A file of the wrong shape keeps the configured state as a whole.
      {R"({"hosp_url": "", "inst_id": 5})",
       [](const OrgInfo& o) {
         // A member of the wrong type discards the whole file, and the valid hosp_url with it.
         // Examples are a number for inst_id, a fraction, a string for a bool or a revision too
         // large. A non-object root or a truncated file does the same.
         EXPECT_FALSE(o.hospitalURLOverridden());
         EXPECT_EQ(o.get().first, "H001");
       }},
      {R"({"hosp_url": "", "max_body_bytes": 1.5})",
       [](const OrgInfo& o) { EXPECT_FALSE(o.hospitalURLOverridden()); }},
      {R"({"hosp_url": "", "discover_enabled": "yes"})",
       [](const OrgInfo& o) { EXPECT_FALSE(o.hospitalURLOverridden()); }},
      {R"({"hosp_url": "", "hosp_rev": 18446744073709551615})",
       [](const OrgInfo& o) { EXPECT_FALSE(o.hospitalURLOverridden()); }},
      {R"(["hosp_url"])", [](const OrgInfo& o) { EXPECT_EQ(o.get().first, "H001"); }},
      {R"({"hosp_url": "")", [](const OrgInfo& o) { EXPECT_FALSE(o.hospitalURLOverridden()); }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags failures inside the check lambda with the file text of the row.
    SCOPED_TRACE(c.file);
    writeFile(c.file);
    auto org = open();
    c.check(*org);
  }
}

TEST_F(OrgInfoTest, MissingFileAndEmptyPathKeepConfiguration) {
  auto org = open();
  EXPECT_EQ(org->get(), std::make_pair(std::string("H001"), std::string("配置医院")));
  EXPECT_FALSE(fs::exists(path_)) << "opening alone writes nothing";

  // An empty path keeps the store in memory only, and setters still report success.
  auto memOnly = newOrgInfo("", "A", "B");
  ASSERT_TRUE(memOnly->setHospitalURL("http://x"));
  EXPECT_EQ(memOnly->hospitalURLOr("c"), "http://x");
}

TEST_F(OrgInfoTest, FullSaveImageIsExact) {
  auto org = open();
  // Setters trim their inputs. The image below shows the member order of a save, credentials
  // sealed under their purpose tag, and the empty vendor token written as an empty string.
  ASSERT_TRUE(org->set(" H9 ", " 第九医院 "));
  ASSERT_TRUE(org->setTimeSource("box"));
  ASSERT_TRUE(org->setHospitalURL(" http://hosp/api "));
  ASSERT_TRUE(org->setAdapter(" hospital_v2 "));
  ASSERT_TRUE(org->setBoxCreds(" ak ", " sk "));
  ASSERT_TRUE(org->setVendorToken(""));
  ASSERT_TRUE(org->setMaxBody(2097152));
  ASSERT_TRUE(org->setSpill(" /mnt/spill ", 1073741824));
  ASSERT_TRUE(org->setUpstreams(" http://vendor/ ", "http://cert", "http://ota//", "http://nc"));
  ASSERT_TRUE(org->setDevMetaRev(12, 1700000100));
  ASSERT_TRUE(org->setLedgerRev(13, 1700000200));
  ASSERT_TRUE(org->setRelocate(" http://10.0.0.9:9090/ ", 1700000300));
  ASSERT_TRUE(org->setServiceSwitches(false, true));

  const std::string expected = R"({
  "inst_id": "H9",
  "inst_name": "第九医院",
  "time_src": "box",
  "hosp_url": "http://hosp/api",
  "adapter": "hospital_v2",
  "access_key": "enc:v1:access_key:616b",
  "secret": "enc:v1:secret:736b",
  "vendor_token": "",
  "max_body_bytes": 2097152,
  "queue_spill_dir": "/mnt/spill",
  "queue_spill_free": 1073741824,
  "vendor_server": "http://vendor",
  "cert_platform_url": "http://cert",
  "ota_upstream": "http://ota",
  "nerincert_source": "http://nc",
  "devmeta_rev": 12,
  "devmeta_at": 1700000100,
  "ledger_rev": 13,
  "ledger_at": 1700000200,
  "relocate_target": "http://10.0.0.9:9090",
  "relocate_at": 1700000300,
  "discover_enabled": false,
  "status_report_enabled": true
})";
  EXPECT_EQ(readFile(), expected);

  // hosp_rev and managed_at are carried through a save; reopening gives the same image.
  std::string withRev = expected;
  // A replace of length 0 inserts the two members just before devmeta_rev, where a save places
  // them.
  withRev.replace(withRev.find("  \"devmeta_rev\""), 0,
                  "  \"hosp_rev\": 2,\n  \"managed_at\": 1700000000,\n");
  writeFile(withRev);
  auto again = open();
  EXPECT_EQ(again->managedInfo(), std::make_pair(int64_t{2}, int64_t{1700000000}));
  // The sealed credentials in the hand-written file still open with HexProtector.
  EXPECT_EQ(again->boxCredsOr("", ""), std::make_pair(std::string("ak"), std::string("sk")));
  ASSERT_TRUE(again->save());
  // Saving reproduces the image exactly, so a load-and-save cycle loses and reorders nothing.
  EXPECT_EQ(readFile(), withRev);
}

TEST_F(OrgInfoTest, WritersClearAndLeaveAlone) {
  auto org = open();
  ASSERT_TRUE(org->setMaxBody(500));
  EXPECT_NE(readFile().find("max_body_bytes"), std::string::npos);
  // Setting 0 removes the member, and the fallback applies again.
  ASSERT_TRUE(org->setMaxBody(0));
  EXPECT_EQ(readFile().find("max_body_bytes"), std::string::npos);
  EXPECT_EQ(org->maxBodyOr(1000), 1000);

  ASSERT_TRUE(org->setUpstreams("http://v", "http://c", "http://o", "http://n"));
  // Omitted arguments of setUpstreams leave those upstreams unchanged; only the vendor one is
  // replaced here.
  ASSERT_TRUE(org->setUpstreams("http://v2/"));
  EXPECT_EQ(org->vendorServerOr("x"), "http://v2");
  EXPECT_EQ(org->certPlatformOr("x"), "http://c");
  EXPECT_EQ(org->otaUpstreamOr("x"), "http://o");
  EXPECT_EQ(org->nerincertSourceOr("x"), "http://n");
  for (const char* clear : {"", "/", " // "}) {
    ASSERT_TRUE(org->setUpstreams("http://v3"));
    // Empty, "/" and " // " all clear the vendor override, since trimming and slash removal leave
    // nothing.
    ASSERT_TRUE(org->setUpstreams(std::string(clear)));
    EXPECT_EQ(org->vendorServerOr("cfg"), "cfg") << '"' << clear << '"';
    EXPECT_EQ(org->upstreamOverrides(), (std::array<bool, 4>{false, true, true, true}));
  }
  // nullopt leaves an upstream alone, while an empty string clears it.
  ASSERT_TRUE(org->setUpstreams(std::nullopt, std::nullopt, std::nullopt, ""));
  EXPECT_EQ(org->upstreamOverrides(), (std::array<bool, 4>{false, true, true, false}));
  EXPECT_EQ(readFile().find("vendor_server"), std::string::npos);

  ASSERT_TRUE(org->setRelocate("http://t", 99));
  // A target that reduces to empty removes both relocation members from the file, whatever time is
  // given.
  ASSERT_TRUE(org->setRelocate(" / ", 100));
  EXPECT_EQ(org->relocate(), std::make_pair(std::string(), int64_t{0}));
  EXPECT_EQ(readFile().find("relocate"), std::string::npos);

  // Case matters: "Box" reads back as device.
  ASSERT_TRUE(org->setTimeSource("Box"));
  EXPECT_EQ(org->timeSource(), "device");

  ASSERT_TRUE(org->setServiceSwitches(true, std::nullopt));
  // A nullopt switch leaves the stored one as it was, so together the two calls set both switches.
  ASSERT_TRUE(org->setServiceSwitches(std::nullopt, false));
  EXPECT_EQ(org->switches().discover, std::optional<bool>(true));
  EXPECT_EQ(org->switches().status, std::optional<bool>(false));
}

TEST_F(OrgInfoTest, FailedSaveRollsBackSwitchesOnly) {
  writeFile(R"({"inst_id": "H1", "discover_enabled": true})");
  auto org = open();
  // The folder turns into a plain file: every later write fails, whoever runs the test.
  stdfs::remove_all(dir_);
  {
    // Opening the old directory path for writing creates a regular file there, so saves into dir_
    // cannot succeed.
    std::FILE* f = std::fopen(dir_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }

  // On a failed save, the switches in memory go back to their previous values as well.
  EXPECT_FALSE(org->setServiceSwitches(false, false));
  EXPECT_EQ(org->switches().discover, std::optional<bool>(true));
  EXPECT_EQ(org->switches().status, std::nullopt);
  // Even with port -1, the restored stored switch keeps discovery on.
  EXPECT_TRUE(effectiveServiceSwitches(org.get(), -1, 60, false).discover);

  // Other settings keep the change in memory until the next restart.
  EXPECT_FALSE(org->setHospitalURL("http://new"));
  // Unlike the switches, the hospital URL keeps the new value in memory after the failed save.
  EXPECT_EQ(org->hospitalURLOr("cfg"), "http://new");

  // dir_ is now a plain file; removing it here leaves TearDown's remove_all nothing to do.
  stdfs::remove(dir_);
}

TEST_F(OrgInfoTest, EffectiveServiceSwitches) {
  writeFile(R"({"status_report_enabled": true})");
  auto org = open();
  struct Case {
    const OrgInfo* org;
    int port, secs;
    bool guard;
    // Without a store, a negative port or seconds value turns that service off and 0 keeps it on.
    // A set guard turns both off, and a stored switch takes precedence over the seconds value.
    bool discover, status;
  } cases[] = {
      {nullptr, 9099, 60, false, true, true},
      {nullptr, -1, -1, false, false, false},
      {nullptr, 0, 0, false, true, true},
      {nullptr, 9099, 60, true, false, false},
      {org.get(), 9099, -1, false, true, true},  // stored status switch beats the default
      {org.get(), -1, -1, true, false, false},   // the transfer guard beats everything
  };
  for (const auto& c : cases) {
    auto s = effectiveServiceSwitches(c.org, c.port, c.secs, c.guard);
    EXPECT_EQ(s.discover, c.discover) << c.port << " " << c.secs << " " << c.guard;
    EXPECT_EQ(s.status, c.status) << c.port << " " << c.secs << " " << c.guard;
  }
}

TEST_F(OrgInfoTest, AbsentStoreGivesFallbacks) {
  // orgInfoOr(nullptr) gives an empty store whose readers return the fallbacks, so callers need no
  // null check.
  const OrgInfo& o = orgInfoOr(nullptr);
  EXPECT_EQ(o.get(), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(o.timeSource(), "device");
  EXPECT_EQ(o.hospitalURLOr("http://cfg"), "http://cfg");
  EXPECT_EQ(o.maxBodyOr(9), 9);
  EXPECT_EQ(o.relocate().second, 0);
  EXPECT_EQ(o.devMetaRevNow(), 0);
  // The empty store also serves as the OverridesSource interface that Config takes through
  // attachOverrides.
  const OverridesSource& src = o;
  EXPECT_EQ(src.vendorServerOr("http://v"), "http://v");
}

TEST_F(OrgInfoTest, CredentialsAreSealedOnDiskWithOwnerOnlyFiles) {
  auto org = open(nullptr);  // the machine key beside the file
  ASSERT_TRUE(org->setBoxCreds("AKID-plain-1", "SECRET-plain-2"));
  ASSERT_TRUE(org->setVendorToken("VTOKEN-plain-3"));

  const std::string image = readFile();
  for (const char* clear : {"AKID-plain-1", "SECRET-plain-2", "VTOKEN-plain-3"}) {
    // None of the plain values appears anywhere in the file image.
    EXPECT_EQ(image.find(clear), std::string::npos) << clear;
  }
  EXPECT_NE(image.find("\"access_key\": \"enc:v1:"), std::string::npos) << image;
  // Both orginfo.json and the machine key file are owner-only.
  for (const std::string& p : {path_, (dir_ / "machine.key").string()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }

  // A second store over the same files unseals the values with the same machine key.
  auto again = open(nullptr);
  EXPECT_EQ(again->boxCredsOr("", ""),
            std::make_pair(std::string("AKID-plain-1"), std::string("SECRET-plain-2")));
  EXPECT_EQ(again->vendorTokenOr(""), "VTOKEN-plain-3");
}

TEST_F(OrgInfoTest, PlainCredentialsFromOlderFileAreReadThenSealed) {
  writeFile(R"({
  "inst_id": "H1",
  "inst_name": "N",
  "access_key": " old-ak ",
  "secret": "old-sk",
  "vendor_token": "old-vt"
})");
  // Opening alone reads the plain values, trimmed, and rewrites the file with them sealed, without
  // any setter being called.
  auto org = open(nullptr);
  EXPECT_EQ(org->boxCredsOr("", ""), std::make_pair(std::string("old-ak"), std::string("old-sk")));
  EXPECT_EQ(org->vendorTokenOr(""), "old-vt");

  const std::string image = readFile();
  EXPECT_EQ(image.find("old-"), std::string::npos) << image;
  EXPECT_NE(image.find("\"vendor_token\": \"enc:v1:"), std::string::npos) << image;
  auto again = open(nullptr);
  EXPECT_EQ(again->boxCredsOr("", ""), std::make_pair(std::string("old-ak"), std::string("old-sk")));
}

TEST_F(OrgInfoTest, SealedValueUnderAnotherKeyReadsEmptyAndSurvives) {
  auto first = open(nullptr);
  ASSERT_TRUE(first->setBoxCreds("ak-1", "sk-1"));
  const std::string keyFile = (dir_ / "machine.key").string();
  const std::string savedKey = *fs::readFile(keyFile);
  // The machine key is replaced (a disk restored elsewhere, say).
  ASSERT_TRUE(fs::writeFileAtomic(keyFile, crypto::randomBytes(32), {.mode = 0600}));

  // ScopedLog captures lines only while it exists, so it is reset right after opening to limit the
  // capture to that call.
  auto logs = std::make_unique<nerin::testing::ScopedLog>();
  auto org = open(nullptr);
  const auto lines = logs->lines();
  logs.reset();

  // Values that cannot be unsealed read as empty, not as the configured fallbacks, and one log
  // line names both affected members.
  EXPECT_EQ(org->boxCredsOr("cfg-k", "cfg-s"), std::make_pair(std::string(), std::string()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("access_key, secret"), std::string::npos) << lines[0];

  // An unrelated change keeps the sealed text, so the right key still opens it later.
  ASSERT_TRUE(org->setHospitalURL("http://h"));
  ASSERT_TRUE(fs::writeFileAtomic(keyFile, savedKey, {.mode = 0600}));
  auto restored = open(nullptr);
  EXPECT_EQ(restored->boxCredsOr("", ""), std::make_pair(std::string("ak-1"), std::string("sk-1")));
  EXPECT_EQ(restored->hospitalURLOr(""), "http://h");

  // Without any key file the values read as empty too.
  stdfs::remove(keyFile);
  auto noKey = open(nullptr);
  // The fallbacks are ignored here as well; the members are present, so they still decide the
  // result.
  EXPECT_EQ(noKey->boxCredsOr("k", "s"), std::make_pair(std::string(), std::string()));
}

// Concurrent writers: whatever order the saves run in, the file ends with the final state.
TEST_F(OrgInfoTest, FileMatchesMemoryAfterConcurrentWriters) {
  auto org = open();
  constexpr int kRounds = 25;
  // Two writers change different members while a third thread polls the URL. The reader may see
  // only an empty URL or a complete one, never a partly written value.
  std::thread a([&] {
    for (int i = 1; i <= kRounds; ++i) ASSERT_TRUE(org->setDevMetaRev(i, 1000 + i));
  });
  std::thread b([&] {
    for (int i = 1; i <= kRounds; ++i) ASSERT_TRUE(org->setHospitalURL("http://h/" + std::to_string(i)));
  });
  std::thread c([&] {
    for (int i = 0; i < 200; ++i) {
      auto url = org->hospitalURLOr("");
      ASSERT_TRUE(url.empty() || url.starts_with("http://h/"));
    }
  });
  a.join();
  b.join();
  c.join();
  // encodeForSave yields the image a save would write now, so matching it against the file shows
  // that the last save carried both writers' final values.
  auto image = org->encodeForSave();
  ASSERT_TRUE(image);
  EXPECT_EQ(readFile(), *image);
  EXPECT_NE(image->find("\"hosp_url\": \"http://h/25\""), std::string::npos);
  EXPECT_NE(image->find("\"devmeta_rev\": 25"), std::string::npos);
}

}  // namespace
}  // namespace nerin::config
