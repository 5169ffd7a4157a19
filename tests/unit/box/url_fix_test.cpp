/*
 * Tests a component that compares each box's report address with this gateway, limits how often a
 * patch may go out, and adds patch offers to update-check answers. The tests also cover direct
 * pushes to silent boxes, patch packages and the box-facing routes. The fixture builds each fixer
 * from dependencies whose lambdas read fixture fields at call time, so a test can change `boxes`,
 * `snap`, `guarded` or the clock after `make()` and the fixer sees the change. Box calls go to a
 * scripted client keyed by "ip path". Heartbeat facts (`injectURLFix`, `noteMac`) are fed in
 * before `noteConfig`, because classification reads them when the config is noted.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "box/url_fix.h"
#include "common/crypto.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "platform/clock.h"
#include "unit/log_capture.h"
#include "unit/scripted_http.h"

namespace nerin::box {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using nerin::testing::ScopedLog;
using nerin::testing::ScriptedHttp;

// A fixer on a fake clock whose box calls go to a scripted client, answered per "ip path".
class UrlFixTest : public ::testing::Test {
 protected:
  // Box answers: "10.0.0.7 /config" -> answer. Unscripted calls are refused.
  std::map<std::string, Result<platform::HttpResponse>> boxes;
  // Held as a shared pointer so tests can read `sent()` and `clear()` the requests the fixer made
  // through its `BoxClient`.
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
  // A fixed nonzero start on the fake clock; report timestamps are checked against this same
  // seconds count.
  platform::FakeClock clock{platform::FakeClock::TimePoint{} + seconds(1781593445)};
  std::vector<std::string> locals{"192.168.1.5"};
  int listenPort = 9090;
  // Read on every call through `transferGuarded`, so setting it mid-test also stops fixers that
  // already exist.
  bool guarded = false;
  // Returned by value on each `seen` call, so `addBox` and edits to `contested` take effect at the
  // next scan.
  ledger::SeenSnapshot snap;
  // Given to the fixer by pointer; `InjectHoldsTheServiceLock` locks it from the test to show that
  // `injectURLFix` waits for it.
  FairSharedMutex serviceMu;

  // Each call replaces `http->answer`, and the lambda looks up `boxes` at request time, so entries
  // scripted after `make()` still answer.
  UrlFixDeps deps() {
    http->answer = [this](const platform::HttpRequest& req) -> Result<platform::HttpResponse> {
      // http://<ip>:8088<path>[?query]
      std::string rest = req.url.substr(7);
      const std::string ip = rest.substr(0, rest.find(':'));
      // Assumes the URL has a path. The query is then cut off so the encoded package URL on a push
      // does not change the key.
      std::string path = rest.substr(rest.find('/'));
      path = path.substr(0, path.find('?'));
      auto it = boxes.find(ip + " " + path);
      if (it == boxes.end()) return fail(req.method + " " + req.url + ": Connection refused");
      return it->second;
    };
    UrlFixDeps d;
    d.clock = &clock;
    d.client = std::make_shared<BoxClient>(http);
    // Every lambda captures `this`, so a fixer must not outlive the fixture that made it.
    d.seen = [this] { return snap; };
    d.listenPort = [this] { return listenPort; };
    d.localAddrs = [this] { return locals; };
    d.transferGuarded = [this] { return guarded; };
    d.serviceMu = &serviceMu;
    return d;
  }
  // `off` disables the fixer. `advertise` is the fallback address used when a box's Host header
  // can't be used.
  std::unique_ptr<UrlFixer> make(bool off = false, std::string advertise = "") {
    UrlFixDeps d = deps();
    d.off = off;
    d.advertiseAddr = std::move(advertise);
    return std::make_unique<UrlFixer>(std::move(d));
  }
  // Shapes a box's /config answer: a JSON object with a token and the report url under test.
  static std::string configBody(const std::string& url) {
    return nlohmann::json{{"token", "T"}, {"url", url}}.dump();
  }
  // The MAC is optional. A box with an empty ip stays in the snapshot but the scan skips it (see
  // "noip").
  void addBox(const std::string& id, const std::string& ip, const std::string& mac = "") {
    ledger::SeenDev d;
    d.devid = id;
    d.ip = ip;
    d.mac = mac;
    snap.seen[id] = d;
  }
  // A box state that needs a fix ("empty"), ready for the gate.
  static void needFix(UrlFixer& f, const std::string& id) { f.noteConfig(id, ""); }
  // Round-trips the writer's text through nlohmann so whole reports can be compared as JSON
  // values.
  static nlohmann::json reportOf(const UrlFixer& f) {
    json::Writer w;
    f.writeReport(w);
    return nlohmann::json::parse(w.str());
  }
};

// ---- Classification ----

TEST_F(UrlFixTest, ClassifiesBoxConfigurations) {
  struct Case {
    const char* name;
    std::string url;       // what the box's /config shows
    std::string host;      // Host of its update checks here ("" none)
    std::string mac;       // registry MAC ("" none)
    std::string beatAs;    // id of an update check made under the MAC ("" none)
    minutes running;       // how long the fixer has run
    std::string why;       // expected problem, "" when correct
  };
  const std::string ok = "http://192.168.1.5:9090/ingest";
  // "nohb" needs a known MAC, no update check under that MAC, and enough run time: 11 minutes
  // qualifies, 5 minutes does not. Case is ignored, and an absent port matches an explicit :80.
  const Case cases[] = {
      {"same host and port", ok, "192.168.1.5:9090", "", "", minutes(0), ""},
      {":80 ignored on both sides", "http://192.168.1.5:80/ingest", "192.168.1.5", "", "", minutes(0), ""},
      {"case ignored", "http://GW.example:9090/ingest", "gw.EXAMPLE:9090", "", "", minutes(0), ""},
      {"empty report address", "", "192.168.1.5:9090", "", "", minutes(0), "empty"},
      {"empty, never checked in", "", "", "", "", minutes(0), "empty"},
      {"other host", "http://10.9.9.9:9090/ingest", "192.168.1.5:9090", "", "", minutes(0), "mismatch"},
      {"other port", "http://192.168.1.5:9091/ingest", "192.168.1.5:9090", "", "", minutes(0), "mismatch"},
      {"no host in url", "ingest", "192.168.1.5:9090", "", "", minutes(0), "mismatch"},
      {"never heartbeated, long running", ok, "", "aa:bb:cc:00:11:22", "", minutes(11), "nohb"},
      {"never heartbeated, started 5 min ago", ok, "", "aa:bb:cc:00:11:22", "", minutes(5), ""},
      {"heartbeats under its MAC", ok, "", "aa:bb:cc:00:11:22", "AABBCC001122", minutes(11), ""},
      {"no MAC known", ok, "", "", "", minutes(11), ""},
  };
  // Each case gets a fresh fixer. The clock is advanced after `make()`, so `running` counts from
  // that fixer's creation even though the shared clock keeps moving across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLog log;
    auto f = make();
    nlohmann::json answer = nlohmann::json::object();
    // An unparsable version stops the offer after the host is recorded.
    if (!c.host.empty()) f->injectURLFix(answer, "box1", "x", c.host);
    // "AABBCC001122" is the MAC in upper case without colons. Once `noteMac` ties that MAC to
    // box1, a check made under this id counts as box1's heartbeat.
    if (!c.beatAs.empty()) f->injectURLFix(answer, c.beatAs, "x", "192.168.1.5:9090");
    f->noteMac("box1", c.mac);
    clock.advance(c.running);
    // Noted after the clock advance, so the heartbeat-age rule sees the elapsed run time.
    f->noteConfig("box1", c.url);
    auto s = f->state("box1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->why, c.why);
    EXPECT_EQ(s->needFix, !c.why.empty());
    EXPECT_EQ(s->done, c.why.empty());
    // `noteConfig` stands for a successful /config read, so reach is always "ok" here.
    EXPECT_EQ(s->reach, "ok");
    EXPECT_EQ(s->urlSeen, c.url);
  }
}

// Repeating the same problem adds no log line. A problem of a new kind is logged again with the
// attempt count kept, and recovery logs how many sends it took, then zeroes attempts.
TEST_F(UrlFixTest, ProblemLoggedOnceAndRecoveryNamesAttempts) {
  ScopedLog log;
  auto f = make();
  nlohmann::json a = nlohmann::json::object();
  f->injectURLFix(a, "box1", "x", "192.168.1.5:9090");
  f->noteConfig("box1", "http://10.9.9.9:9090/ingest");
  f->noteConfig("box1", "http://10.9.9.9:9090/ingest");
  // The first allowed send logs attempt 1; it is the second of the four expected lines.
  ASSERT_TRUE(f->shouldSend("box1"));
  // The problem changes kind: logged again, attempts kept.
  f->noteConfig("box1", "");
  EXPECT_EQ(f->state("box1")->attempts, 1);
  f->noteConfig("box1", "http://192.168.1.5:9090/ingest");
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre(
                  "盒子上报地址自愈:发现 box1 上报地址 http://10.9.9.9:9090/ingest 指向的不是本前置机(盒子连的是 "
                  "192.168.1.5:9090),准备经 OTA 下发配置补丁",
                  "盒子上报地址自愈:向 box1 下发配置补丁(第 1 次)",
                  "盒子上报地址自愈:发现 box1 上报地址为空,准备经 OTA 下发配置补丁",
                  "盒子上报地址自愈:box1 已恢复上报地址 http://192.168.1.5:9090/ingest(下发 1 次)"));
  EXPECT_EQ(f->state("box1")->attempts, 0);
  EXPECT_TRUE(f->state("box1")->done);
}

// ---- The send gate ----

TEST_F(UrlFixTest, GateCoolsDownPausesAfterThreeAndStartsAgain) {
  ScopedLog log;
  auto f = make();
  // Asking about an unknown id still creates a state, so `state("ghost")` can report why nothing
  // was sent.
  EXPECT_FALSE(f->shouldSend("ghost"));
  EXPECT_EQ(f->state("ghost")->noSend, "巡检从未读到该 id(键可能与已见表对不上)");
  f->noteConfig("fine", "http://192.168.1.5:9090/ingest");
  EXPECT_FALSE(f->shouldSend("fine"));
  EXPECT_EQ(f->state("fine")->noSend, "巡检未判定需要修(url 非空或读取失败)");

  needFix(*f, "box1");
  struct Step {
    seconds wait;
    bool send;
    int attempts;
    std::string noSend;
  };
  // With a 300 s cool-down, a send is refused at 60 s and at 299 s (60+239) and allowed at 300 s.
  // After the third send the fixer pauses for 30 minutes. 300 s into the pause, 1500 s remain and
  // the text says 25 minutes. At 1799 s one second remains and the text rounds down to 0. At 1800
  // s a new round starts with attempts back at 1.
  const Step steps[] = {
      {seconds(0), true, 1, ""},
      {seconds(60), false, 1, "冷却中(距上次下发 60s)"},
      {seconds(239), false, 1, "冷却中(距上次下发 299s)"},
      {seconds(1), true, 2, ""},
      {seconds(300), true, 3, ""},
      {seconds(300), false, 3, "已下发 3 次未见恢复,停手中(25 分钟后再试一轮)"},
      {seconds(1499), false, 3, "已下发 3 次未见恢复,停手中(0 分钟后再试一轮)"},
      {seconds(1), true, 1, ""},  // 30 minutes after the third: a new round
      {seconds(1), false, 1, "冷却中(距上次下发 1s)"},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.advance(s.wait);
    EXPECT_EQ(f->shouldSend("box1"), s.send);
    EXPECT_EQ(f->state("box1")->attempts, s.attempts);
    EXPECT_EQ(f->state("box1")->noSend, s.noSend);
  }
  EXPECT_THAT(log.messages(), ::testing::Contains("盒子上报地址自愈:向 box1 下发配置补丁(第 2 次)"));
  EXPECT_THAT(log.messages(), ::testing::Contains(
      "盒子上报地址自愈:box1 已下发 3 次仍未见恢复,停手(需人工查看该盒 nerindiscover/uci)"));
  EXPECT_THAT(log.messages(), ::testing::Contains("盒子上报地址自愈:box1 停手满 30m0s,重置重试计数再给一轮"));

  // A good config clears the need, so the gate refuses again, now giving the "not judged to need a
  // patch" reason.
  f->noteConfig("box1", "http://192.168.1.5:9090/ingest");
  EXPECT_FALSE(f->shouldSend("box1"));
  EXPECT_EQ(f->state("box1")->noSend, "巡检未判定需要修(url 非空或读取失败)");
  // A fresh fixer made with `off` true refuses too.
  EXPECT_FALSE(make(true)->shouldSend("box1"));
}

// ---- The update-check channel ----

TEST_F(UrlFixTest, InjectTurnsAnswerIntoPatchOffer) {
  ScopedLog log;
  auto f = make();
  needFix(*f, "box1");
  nlohmann::json a = {{"ok", true}, {"latest", "0.2.40"}, {"notice", "x"}};
  // The box reports 0.2.42 and the cloud only offers 0.2.40, so this is no real upgrade. `latest`
  // is raised to the box's version plus one patch level, `url` points at /fixpkg on the Host the
  // box used, and `sha256` matches the package built for that base. Keys the cloud set are kept.
  ASSERT_TRUE(f->injectURLFix(a, "box1", "0.2.42", "192.168.1.5:9090"));
  auto pkg = f->pkgFor("http://192.168.1.5:9090");
  ASSERT_TRUE(pkg);
  EXPECT_EQ(a, (nlohmann::json{{"ok", true}, {"latest", "0.2.43"}, {"notice", "x"},
                               {"url", "http://192.168.1.5:9090/fixpkg"}, {"sha256", pkg->sum},
                               {"can_upgrade", 1}}));
  // The Host the box used is remembered as its way to this gateway.
  EXPECT_EQ(f->state("box1")->gwHost, "192.168.1.5:9090");
  // The next check within the cool-down leaves the answer alone.
  nlohmann::json b = nlohmann::json::object();
  // Still within the cool-down, so `injectURLFix` returns false and the answer stays untouched.
  EXPECT_FALSE(f->injectURLFix(b, "box1", "0.2.42", "192.168.1.5:9090"));
  EXPECT_EQ(b, nlohmann::json::object());
}

TEST_F(UrlFixTest, InjectRefusals) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string ver, host, advertise;
    bool off = false, guarded = false;
    std::string noSend;  // expected; "-" when the state is not touched at all
  };
  // A real upgrade needs a newer `latest`, a non-blank `url` and `can_upgrade` 1. `realText` shows
  // that "1" as a string also counts.
  const nlohmann::json real = {{"latest", "0.2.50"}, {"url", "http://cloud/fw.bin"}, {"can_upgrade", 1}};
  nlohmann::json realText = real;
  realText["can_upgrade"] = "1";
  nlohmann::json notOffered = real;
  notOffered["can_upgrade"] = 0;
  nlohmann::json older = real;
  older["latest"] = "0.2.41";
  nlohmann::json blankUrl = real;
  blankUrl["url"] = "  ";
  // "-" marks exits that happen before any state is written: an off fixer and a guarded transfer.
  // A Host that fails the header check counts as no Host.
  const Case cases[] = {
      {"cloud offers a real upgrade", real, "0.2.42", "192.168.1.5:9090", "", false, false, "云端本轮有真固件升级,让路"},
      {"real upgrade, can_upgrade as text", realText, "0.2.42", "192.168.1.5:9090", "", false, false, "云端本轮有真固件升级,让路"},
      {"version with a letter", {}, "v0.2.42", "192.168.1.5:9090", "", false, false, "心跳未带合法版本号(ver=v0.2.42)"},
      {"two-part version", {}, "0.2", "192.168.1.5:9090", "", false, false, "心跳未带合法版本号(ver=0.2)"},
      {"no host, no advertise_addr", {}, "0.2.42", "", "", false, false, "advertise_addr 与心跳 Host 都为空,给不出可达地址"},
      {"forged host, no advertise_addr", {}, "0.2.42", "x';reboot;'", "", false, false,
       "advertise_addr 与心跳 Host 都为空,给不出可达地址"},
      {"fixer off", {}, "0.2.42", "192.168.1.5:9090", "", true, false, "-"},
      {"transfer holds the boxes", {}, "0.2.42", "192.168.1.5:9090", "", false, true, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLog log;
    guarded = c.guarded;
    auto f = make(c.off, c.advertise);
    needFix(*f, "box1");
    // A null `answer` in a case stands for an empty object.
    nlohmann::json a = c.answer.is_null() ? nlohmann::json::object() : c.answer;
    const nlohmann::json before = a;
    EXPECT_FALSE(f->injectURLFix(a, "box1", c.ver, c.host));
    // A refused injection leaves the answer exactly as it was.
    EXPECT_EQ(a, before);
    EXPECT_EQ(f->state("box1")->attempts, 0);
    if (std::string(c.noSend) == "-") {
      EXPECT_EQ(f->state("box1")->noSend, "");
      EXPECT_EQ(f->state("box1")->gwHost, "");
    } else {
      EXPECT_EQ(f->state("box1")->noSend, c.noSend);
    }
  }
  // Reset because the fixers made below read this field too.
  guarded = false;
  // Offers that are no real upgrade are replaced.
  for (const nlohmann::json& a0 : {notOffered, older, blankUrl}) {
    auto f = make();
    needFix(*f, "box1");
    nlohmann::json a = a0;
    ScopedLog log;
    EXPECT_TRUE(f->injectURLFix(a, "box1", "0.2.42", "192.168.1.5:9090")) << a0.dump();
    EXPECT_EQ(a["latest"], "0.2.43");
  }
  // A forged Host falls back to advertise_addr, and is not remembered as the box's way here.
  ScopedLog log;
  auto f = make(false, "http://10.0.0.5:9090/");
  needFix(*f, "box1");
  nlohmann::json a = nlohmann::json::object();
  ASSERT_TRUE(f->injectURLFix(a, "box1", "0.2.42", "evil.example/x?"));
  EXPECT_EQ(a["url"], "http://10.0.0.5:9090/fixpkg");
  // A rejected Host is not stored as `gwHost`.
  EXPECT_EQ(f->state("box1")->gwHost, "");
}

TEST_F(UrlFixTest, InjectHoldsTheServiceLock) {
  ScopedLog log;
  auto f = make();
  needFix(*f, "box1");
  // While the test holds the lock, the injecting thread must block. The 50 ms sleep gives it time
  // to finish if it did not wait.
  serviceMu.lock();  // a relocation is being applied
  std::atomic<bool> done{false};
  std::thread t([&] {
    nlohmann::json a = nlohmann::json::object();
    f->injectURLFix(a, "box1", "0.2.42", "192.168.1.5:9090");
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(done);
  serviceMu.unlock();
  t.join();
  EXPECT_TRUE(done);
}

TEST(UrlFixHelpers, Versions) {
  // Only three dot-separated decimal numbers are accepted. The last one is raised as a number, so
  // 1.0.9 becomes 1.0.10, and any prefix, sign, space, extra or missing part gives "".
  EXPECT_EQ(bumpPatchVersion("0.2.42"), "0.2.43");
  EXPECT_EQ(bumpPatchVersion("1.0.9"), "1.0.10");
  for (const char* bad : {"v0.2.42", "0.2", "0.2.42.1", "0.-2.4", "0.2.", "", "0. 2.4"})
    EXPECT_EQ(bumpPatchVersion(bad), "") << bad;
  // Parts compare as numbers, so 0.2.9 < 0.2.10. A string that is not a version is never less.
  EXPECT_TRUE(ver3Less("0.2.9", "0.2.10"));
  EXPECT_TRUE(ver3Less("0.9.9", "1.0.0"));
  EXPECT_FALSE(ver3Less("0.2.10", "0.2.10"));
  EXPECT_FALSE(ver3Less("0.2.11", "0.2.10"));
  EXPECT_FALSE(ver3Less("x", "0.2.10"));
}

TEST(UrlFixHelpers, HostHeaderAcceptance) {
  // Accepted: dotted IPv4 with four octets of at most 255, names made of labels with letters,
  // digits and inner hyphens, bracketed hex IPv6, and an optional decimal port from 1 to 65535.
  // Quotes, spaces, slashes, "@", CR/LF, empty labels and extra colons are rejected.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.5", true},
      {"192.168.1.5:9090", true},
      {"gw", true},
      {"gw.ward-3.example:80", true},
      {"[::1]", true},
      {"[fe80::1]:9090", true},
      {"", false},
      {"192.168.1.300", false},
      {"192.168.1", false},
      {"192.168.1.5:", false},
      {"192.168.1.5:0", false},
      {"192.168.1.5:65536", false},
      {"192.168.1.5:90a", false},
      {"::1", false},
      {"[::1", false},
      {"[zz::1]:80", false},
      {"[::1]x", false},
      {"gw'x", false},
      {"gw x", false},
      {"gw/fixpkg", false},
      {"user@gw", false},
      {"gw\r\nX: y", false},
      {"-gw", false},
      {"gw..example", false},
      {"a:1:2", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(acceptableHostHeader(host), ok) << host;
}

TEST(UrlFixHelpers, UrlParts) {
  // The base keeps only the scheme, host and port. Spaces, userinfo, path and query are dropped,
  // and a URL without a scheme or host gives "".
  EXPECT_EQ(baseFromBoxURL(" http://192.168.1.5:9090/ingest "), "http://192.168.1.5:9090");
  EXPECT_EQ(baseFromBoxURL("http://u:p@gw:9090/ingest?x"), "http://gw:9090");
  EXPECT_EQ(baseFromBoxURL("192.168.1.5:9090/ingest"), "");
  EXPECT_EQ(baseFromBoxURL("http:///ingest"), "");
  EXPECT_EQ(baseFromBoxURL(""), "");
  // A missing port counts as 80 on both sides. A URL with no host never matches, even an empty
  // Host.
  EXPECT_TRUE(urlHostMatches("http://192.168.1.5/ingest", "192.168.1.5:80"));
  EXPECT_FALSE(urlHostMatches("/ingest", ""));
}

TEST(UrlFixHelpers, WholeSiteHint) {
  // The arguments are refused, timed-out and scanned counts. A hint appears only when every box in
  // a site of at least three fails the same way: 5/5 refused or 3/3 timed out do, 4 refused plus 1
  // timeout does not, and two boxes are too few.
  EXPECT_EQ(reachHint(2, 0, 2), "");
  EXPECT_THAT(reachHint(5, 0, 5), HasSubstr("全院被拒(5/5 回 RST)"));
  EXPECT_THAT(reachHint(0, 3, 3), HasSubstr("全院超时(3/3)"));
  EXPECT_EQ(reachHint(4, 1, 5), "");
}

// ---- The scan ----

TEST_F(UrlFixTest, ScanChecksEveryUncontestedBox) {
  ScopedLog log;
  addBox("good", "10.0.0.1", "aa:bb:cc:00:00:01");
  addBox("empty", "10.0.0.2");
  addBox("http500", "10.0.0.3");
  addBox("garbled", "10.0.0.4");
  addBox("down", "10.0.0.5");
  addBox("shared", "10.0.0.6");
  // Boxes with no ip, and boxes whose ip is contested by several ids ("shared"), are skipped and
  // get no state.
  addBox("noip", "");
  snap.contested["10.0.0.6"] = {"a", "b"};
  // The url is trimmed before it is stored, and the MAC is kept as lowercase hex without colons.
  boxes["10.0.0.1 /config"] = testing::answer(200, configBody(" http://192.168.1.5:9090/ingest "));
  boxes["10.0.0.2 /config"] = testing::answer(200, configBody(""));
  // An HTTP 500 still counts as reach "ok" because the box answered, but `lastErr` records the
  // status. A url that is not a string counts as reach "other".
  boxes["10.0.0.3 /config"] = testing::answer(500, "{}");
  boxes["10.0.0.4 /config"] = testing::answer(200, R"({"url": 5})");
  auto f = make();
  f->scanBoxURLs();
  EXPECT_FALSE(f->state("shared"));
  EXPECT_FALSE(f->state("noip"));
  EXPECT_EQ(f->state("good")->urlSeen, "http://192.168.1.5:9090/ingest");
  EXPECT_EQ(f->state("good")->mac, "aabbcc000001");
  EXPECT_TRUE(f->state("good")->done);
  EXPECT_EQ(f->state("empty")->why, "empty");
  EXPECT_EQ(f->state("http500")->lastErr, "/config HTTP 500");
  EXPECT_EQ(f->state("http500")->reach, "ok");
  EXPECT_EQ(f->state("garbled")->lastErr, "/config 应答无法解析");
  EXPECT_EQ(f->state("garbled")->reach, "other");
  EXPECT_THAT(f->state("down")->lastErr, HasSubstr("盒子不可达: GET http://10.0.0.5:8088/config"));
  EXPECT_EQ(f->state("down")->reach, "refused");
  EXPECT_EQ(f->state("down")->ip, "10.0.0.5");
  EXPECT_FALSE(f->state("down")->checkedAt == std::nullopt);

  // Seven boxes minus "shared" and "noip" gives 5 scanned. Reach is ok 3 (good, empty, http500),
  // other 1 (garbled) and refused 1 (down, which is not scripted). "empty" is the one need and
  // "good" the one fixed.
  const auto r = reportOf(*f);
  EXPECT_EQ(r["scanned"], 5);
  EXPECT_EQ(r["last_scan_ago"], 0);
  EXPECT_EQ(r["need"], 1);
  EXPECT_EQ(r["fixed"], 1);
  EXPECT_EQ(r["reach"], (nlohmann::json{{"ok", 3}, {"other", 1}, {"refused", 1}}));
  EXPECT_EQ(r["reach_map"]["down"], "refused");
  EXPECT_EQ(r["reach_hint"], "");
  // Rows: boxes needing a fix or with an error, by id; unset members left out.
  ASSERT_EQ(r["boxes"].size(), 4u);
  EXPECT_EQ(r["boxes"][0]["id"], "down");
  EXPECT_EQ(r["boxes"][1], (nlohmann::json{{"id", "empty"}, {"attempts", 0}, {"need_fix", true},
                                           {"done", false}, {"why", "empty"}, {"ip", "10.0.0.2"},
                                           {"reach", "ok"}, {"checked_ago", 0}}));
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["reports"], nlohmann::json::array());
  EXPECT_FALSE(r.contains("relocate"));
}

TEST_F(UrlFixTest, WholeSiteHintLoggedOnChangeOnly) {
  ScopedLog log;
  // Five boxes with nothing scripted are all refused, which meets the whole-site rule. Two scans
  // still log the hint only once.
  for (int i = 1; i <= 5; ++i) addBox("b" + std::to_string(i), "10.0.1." + std::to_string(i));
  auto f = make();
  f->scanBoxURLs();
  f->scanBoxURLs();
  const std::string hint =
      "盒子 8088 可达性:前置机→盒子 8088 全院被拒(5/5 回 RST):盒子防火墙没放行 8088(固件 ≥0.2.66 升级即自愈)"
      "或院内网络 ACL 在拒绝——先看盒子心跳自报的 fw 字段分辨";
  const auto msgs = log.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), hint), 1);
  EXPECT_THAT(reportOf(*f)["reach_hint"].get<std::string>(), HasSubstr("5/5"));
  // Once one box answers, the failures are no longer uniform, so the next scan logs that the
  // site-wide symptom has cleared.
  boxes["10.0.1.1 /config"] = testing::answer(200, configBody(""));
  f->scanBoxURLs();
  EXPECT_EQ(log.messages().back(), "盒子 8088 可达性:整院症状已解除(不再全院一致地拒绝/超时)");
  // Two boxes are too few for a whole-site verdict.
  snap.seen.clear();
  addBox("x1", "10.0.2.1");
  addBox("x2", "10.0.2.2");
  auto g = make();
  ScopedLog log2;
  g->scanBoxURLs();
  EXPECT_EQ(log2.messages(), std::vector<std::string>{});
}

TEST_F(UrlFixTest, DisabledScanLogsOnceAndEnds) {
  ScopedLog log;
  RunContext ctx;
  // A disabled scan logs that it is off and returns without sending any request.
  make(true)->runURLFixScan(ctx);  // returns at once
  EXPECT_EQ(log.messages(), std::vector<std::string>{"盒子上报地址自愈:已按配置关闭"});
  EXPECT_TRUE(http->sent().empty());
}

// ---- The direct channel ----

TEST_F(UrlFixTest, PushOnlyNamesThisGatewayAtItsListenPort) {
  struct Case {
    const char* name;
    std::string url;  // the box's report address
    std::string noSend;
    bool pushed;
  };
  // A push goes out only when the report base names one of `locals` at `listenPort`. No port means
  // 80, which differs from 9090. A quote stays inside the base and makes it no match, and a URL
  // without a scheme yields no base at all.
  const Case cases[] = {
      {"this machine, listen port", "http://192.168.1.5:9090/ingest", "", true},
      {"another host", "http://192.168.1.77:9090/ingest",
       "上报地址 http://192.168.1.77:9090 不是本机地址与监听端口,不主动推包", false},
      {"this machine, another port", "http://192.168.1.5:8080/ingest",
       "上报地址 http://192.168.1.5:8080 不是本机地址与监听端口,不主动推包", false},
      {"no port means 80", "http://192.168.1.5/ingest",
       "上报地址 http://192.168.1.5 不是本机地址与监听端口,不主动推包", false},
      {"quote in the address", "http://192.168.1.5:9090'/ingest",
       "上报地址 http://192.168.1.5:9090' 不是本机地址与监听端口,不主动推包", false},
      {"no scheme", "192.168.1.5:9090/ingest",
       "上报地址解析不出前置机地址(192.168.1.5:9090/ingest),无法主动推包", false},
  };
  // The padded body shows up trimmed in the expected log line.
  boxes["10.0.0.7 /ota"] = testing::answer(200, "  {\"ok\":1}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLog log;
    http->clear();
    auto f = make();
    f->noteMac("box1", "aa:bb:cc:00:11:22");
    // With a MAC known, no heartbeat under it and 11 minutes elapsed, the box is classified
    // "nohb", the only problem that is pushed directly.
    clock.advance(minutes(11));
    f->noteConfig("box1", c.url);
    ASSERT_EQ(f->state("box1")->why, "nohb");
    f->pushFixToNoHB("box1", "10.0.0.7");
    EXPECT_EQ(f->state("box1")->noSend, c.noSend);
    EXPECT_EQ(f->state("box1")->attempts, c.pushed ? 1 : 0);
    const auto sent = http->sent();
    ASSERT_EQ(sent.size(), c.pushed ? 1u : 0u);
    if (c.pushed) {
      EXPECT_EQ(sent[0].method, "GET");
      // The package URL travels percent-encoded in the query of a GET to the box's port 8088, with
      // a 90 s timeout.
      EXPECT_EQ(sent[0].url, "http://10.0.0.7:8088/ota?url=http%3A%2F%2F192.168.1.5%3A9090%2Ffixpkg");
      EXPECT_EQ(sent[0].timeout, milliseconds(90000));
      EXPECT_THAT(log.messages(), ::testing::Contains(
          "盒子心跳自愈:box1 已主动推配置补丁(http://192.168.1.5:9090),盒子回执 200:{\"ok\":1}"));
    }
  }
}

TEST_F(UrlFixTest, PushOutcomesAndWhoQualifies) {
  ScopedLog log;
  auto f = make();
  // A box with problem "empty" is left to the update-check channel.
  f->noteConfig("e", "");
  f->pushFixToNoHB("e", "10.0.0.8");
  EXPECT_TRUE(http->sent().empty());

  // Each id gets a MAC ending in its own character, so the two boxes do not share a heartbeat
  // identity.
  auto nohb = [&](const std::string& id) {
    f->noteMac(id, "aa:bb:cc:00:11:2" + id);
    f->noteConfig(id, "http://192.168.1.5:9090/ingest");
  };
  clock.advance(minutes(11));
  // A 403 answer gives its own reason and log line instead of a generic failure.
  boxes["10.0.0.8 /ota"] = testing::answer(403, "denied");
  nohb("1");
  f->pushFixToNoHB("1", "10.0.0.8");
  EXPECT_EQ(f->state("1")->noSend, "盒子拒绝写请求(403),推包入口不通");
  EXPECT_THAT(log.messages(), ::testing::Contains("盒子心跳自愈:1 推包被拒(403),该盒 write_authed 不认本机 IP"));
  nohb("2");
  f->pushFixToNoHB("2", "10.0.0.9");  // refused by the scripted client
  EXPECT_THAT(f->state("2")->noSend, HasSubstr("主动推包失败: GET http://10.0.0.9:8088/ota"));
  // The cool-down applies to pushes as well.
  http->clear();
  f->pushFixToNoHB("1", "10.0.0.8");
  EXPECT_TRUE(http->sent().empty());
  EXPECT_EQ(f->state("1")->noSend, "冷却中(距上次下发 0s)");
  // Even after 6 minutes, past the 300 s cool-down, a guarded transfer blocks the push.
  guarded = true;
  clock.advance(minutes(6));
  f->pushFixToNoHB("1", "10.0.0.8");
  EXPECT_TRUE(http->sent().empty());
}

// ---- Packages ----

// Reads a package back with Python's tarfile (an implementation independent of ours).
nlohmann::json unpackWithPython(const std::string& body) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("url_fix_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "pkg.tar.gz";
  std::ofstream(path, std::ios::binary) << body;
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys,tarfile\n"
      "t=tarfile.open(sys.argv[1],\"r:gz\")\n"
      "print(json.dumps([{\"name\":m.name,\"mode\":m.mode,\"uid\":m.uid,\"gid\":m.gid,\"mtime\":m.mtime,"
      "\"file\":m.isreg(),\"uname\":m.uname,\"data\":t.extractfile(m).read().decode()} for m in t.getmembers()]))' " +
      path.string();
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  // Removes the temp directory before parsing, so no files are left either way.
  std::filesystem::remove_all(dir);
  return nlohmann::json::parse(out, nullptr, false);
}

TEST_F(UrlFixTest, PackageLayoutAndScript) {
  auto f = make();
  auto pkg = f->pkgFor(" http://192.168.1.5:9090/ ");
  ASSERT_TRUE(pkg) << pkg.error().message;
  EXPECT_EQ(pkg->sum, crypto::hexLower(crypto::sha256(pkg->body)));
  ASSERT_GE(pkg->body.size(), 10u);
  // Checks for the gzip magic bytes.
  EXPECT_EQ(pkg->body.substr(0, 2), "\x1f\x8b");
  const auto members = unpackWithPython(pkg->body);
  ASSERT_TRUE(members.is_array()) << "python could not read the package";
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["name"], "vorkel/install.sh");
  EXPECT_EQ(members[0]["mode"], 0755);
  EXPECT_EQ(members[1]["name"], "vorkel/VERSION");
  EXPECT_EQ(members[1]["mode"], 0644);
  EXPECT_EQ(members[1]["data"], "urlfix\n");
  for (const auto& m : members) {
    EXPECT_EQ(m["file"], true);
    EXPECT_EQ(m["uid"], 0);
    EXPECT_EQ(m["gid"], 0);
    EXPECT_EQ(m["mtime"], 0);
  }
  const std::string script = members[0]["data"];
  EXPECT_TRUE(text::startsWith(script, "#!/bin/sh\n"));
  // The gateway base is substituted single-quoted into the script, and no placeholder is left
  // behind.
  EXPECT_THAT(script, HasSubstr("\nGW='http://192.168.1.5:9090'\n"));
  EXPECT_THAT(script, ::testing::Not(HasSubstr("%GW%")));
  EXPECT_THAT(script, HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
  EXPECT_THAT(script, HasSubstr("$GW/fixreport?id=$ID&rc=$1&msg=$2"));
  // The same base gives the same bytes, from the cache and from a fresh fixer alike.
  EXPECT_EQ(f->pkgFor("http://192.168.1.5:9090")->body, pkg->body);
  EXPECT_EQ(make()->pkgFor("http://192.168.1.5:9090")->body, pkg->body);
}

TEST_F(UrlFixTest, PackageRefusesUnsafeBase) {
  auto f = make();
  for (const std::string base : {"", "  / ", "http://a'b:9090", "http://a\rb", "http://a\nb"}) {
    auto pkg = f->pkgFor(base);
    ASSERT_FALSE(pkg) << base;
    // The error quotes the base after slash trimming, so "  / " is reported as its trimmed form.
    EXPECT_EQ(pkg.error().message, "网关地址非法: " + text::quote(text::trimSlash(base)));
  }
}

TEST_F(UrlFixTest, RelocationPackageAndRule) {
  ScopedLog log;
  auto f = make();
  f->noteConfig("box1", "");
  ASSERT_TRUE(f->shouldSend("box1"));
  const std::string plain = f->pkgFor("http://192.168.1.5:9090")->body;
  // Setting a new target resets every state, and the package for the old base changes: VERSION
  // reads "relocate" and the script gains a TARGET line.
  f->setRelocate("http://192.168.1.6:9090/", clock.now());
  EXPECT_EQ(f->relocateTarget(), "http://192.168.1.6:9090");
  // Every state starts afresh.
  EXPECT_EQ(f->state("box1")->attempts, 0);
  EXPECT_FALSE(f->state("box1")->needFix);
  auto pkg = f->pkgFor("http://192.168.1.5:9090");
  ASSERT_TRUE(pkg);
  EXPECT_NE(pkg->body, plain);
  const auto members = unpackWithPython(pkg->body);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1]["data"], "relocate\n");
  const std::string script = members[0]["data"];
  EXPECT_THAT(script, HasSubstr("\nGW='http://192.168.1.5:9090'\nTARGET='http://192.168.1.6:9090'\n"));

  // A box still reporting to the old base is classified "relocate". A box already on the target
  // counts as done.
  f->noteConfig("box1", "http://192.168.1.5:9090/ingest");
  EXPECT_EQ(f->state("box1")->why, "relocate");
  f->noteConfig("box2", "http://192.168.1.6:9090/ingest");
  EXPECT_TRUE(f->state("box2")->done);
  nlohmann::json a = nlohmann::json::object();
  f->injectURLFix(a, "box2", "x", "192.168.1.6:9090");
  // Both boxes make up `total`. Only box2 has the target url (`url_ok` 1) and has sent an update
  // check with the target Host (`hb_ok` 1), so box1 stays pending.
  const auto r = reportOf(*f)["relocate"];
  EXPECT_EQ(r["target"], "http://192.168.1.6:9090");
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["url_ok"], 1);
  EXPECT_EQ(r["hb_ok"], 1);
  EXPECT_EQ(r["all_done"], false);
  ASSERT_EQ(r["pending"].size(), 1u);
  EXPECT_EQ(r["pending"][0]["id"], "box1");
  EXPECT_THAT(log.messages(), ::testing::Contains(
      "迁址:box1 上报地址 \"http://192.168.1.5:9090/ingest\" 仍指向旧地址,准备经 OTA 下发迁址补丁 → http://192.168.1.6:9090"));
  // Setting the same target again keeps the states.
  ASSERT_TRUE(f->shouldSend("box1"));
  // The same target without its trailing slash counts as unchanged, so box1 keeps attempt 1.
  f->setRelocate("http://192.168.1.6:9090", clock.now());
  EXPECT_EQ(f->state("box1")->attempts, 1);
}

TEST_F(UrlFixTest, PackageCacheKeepsTheRecentlyUsed) {
  auto f = make();
  auto base = [](size_t i) { return "http://10.0.0." + std::to_string(i) + ":9090"; };
  // Fills the cache to its limit. Reusing base(0) makes it the most recent, so adding one more
  // evicts base(1). Keys are listed most-recent first.
  for (size_t i = 0; i < kFixPkgCacheMax; ++i) ASSERT_TRUE(f->pkgFor(base(i)));
  ASSERT_TRUE(f->pkgFor(base(0)));                // used again: now the most recent
  ASSERT_TRUE(f->pkgFor(base(kFixPkgCacheMax)));  // one too many: the oldest goes
  const auto keys = f->cachedPkgKeys();
  EXPECT_EQ(keys.size(), kFixPkgCacheMax);
  EXPECT_EQ(keys.front(), base(kFixPkgCacheMax));
  EXPECT_EQ(keys[1], base(0));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), base(1)), 0) << "least recently used evicted";
  EXPECT_EQ(std::count(keys.begin(), keys.end(), base(2)), 1);
}

// ---- Box-facing routes ----

http::Request get(std::string target, std::string host, std::string peer = "10.0.0.7:40000") {
  http::Request r;
  r.method = "GET";
  r.target = target;
  const size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  if (!host.empty()) r.headers.emplace_back("Host", host);
  r.remoteAddr = std::move(peer);
  return r;
}

TEST_F(UrlFixTest, FixPkgRoute) {
  ScopedLog log;
  auto f = make();
  http::Response res;
  f->handleFixPkg(get("/fixpkg", "192.168.1.5:9090"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/gzip");
  EXPECT_EQ(res.body, f->pkgFor("http://192.168.1.5:9090")->body);
  http::Response again;
  f->handleFixPkg(get("/fixpkg", "192.168.1.5:9090"), again);
  EXPECT_EQ(again.body, res.body);
  // Every package served counts as a hit; the log line carries the peer ip and the running total.
  EXPECT_EQ(f->pkgHits(), 2u);
  EXPECT_EQ(log.messages().back(), "盒子上报地址自愈:10.0.0.7 来取配置补丁包(累计 2 次)");

  http::Response bad;
  // "a'b" fails the Host check and no advertise address is set, so the base is empty and building
  // the package fails with a 500 that quotes "".
  f->handleFixPkg(get("/fixpkg", "a'b"), bad);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "补丁包生成失败: 网关地址非法: \"\"\n");
  http::Response viaAdvertise;
  // With no Host header, the advertise address supplies the base.
  make(false, "http://10.0.0.5:9090")->handleFixPkg(get("/fixpkg", ""), viaAdvertise);
  EXPECT_EQ(viaAdvertise.status, 200);
  EXPECT_EQ(viaAdvertise.body, f->pkgFor("http://10.0.0.5:9090")->body);

  http::Response off;
  // Off answers 404 and a guarded transfer answers 409. Neither counts as a hit.
  make(true)->handleFixPkg(get("/fixpkg", "192.168.1.5:9090"), off);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "上报地址自愈未启用\n");
  guarded = true;
  http::Response held;
  f->handleFixPkg(get("/fixpkg", "192.168.1.5:9090"), held);
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body, "换机迁移期间停止旧机地址修复\n");
  EXPECT_EQ(f->pkgHits(), 2u);
}

TEST_F(UrlFixTest, FixReportIsCleanedCutAndKept) {
  ScopedLog log;
  auto f = make(true);  // answered and kept even when the fixer is off
  const std::string longId(100, 'a');
  // 59 Chinese characters (3 bytes each) after a space: 120 bytes end inside the 40th.
  std::string msg = "x";
  for (int i = 0; i < 59; ++i) msg += "修";
  http::Response res;
  // The id is cut to 40 bytes, and rc is decoded and trimmed of the space and newline. The msg is
  // "x" plus 59 three-byte characters, 178 bytes in all. The 120-byte cut falls inside the 40th
  // character, so only whole characters stay: 1 + 39·3 = 118.
  f->handleFixReport(get("/fixreport?id=" + longId + "&rc=%20ok%0A&msg=" + msg, ""), res);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  http::Response res2;
  f->handleFixReport(
      get("/fixreport?id=b%0D%0A2026%2F01%2F01+forged&rc=srv&msg=old%1B%5B31m-to-%E2%80%A8new%FF", ""), res2);
  EXPECT_EQ(res2.status, 204);

  const auto reps = f->reports();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].id, std::string(40, 'a'));
  EXPECT_EQ(reps[0].rc, "ok");
  EXPECT_EQ(reps[0].msg.size(), 118u);  // "x" + 39 characters: no character is split
  EXPECT_TRUE(text::validUtf8(reps[0].msg));
  EXPECT_EQ(reps[0].ip, "10.0.0.7");
  EXPECT_EQ(reps[0].at, 1781593445);
  EXPECT_EQ(reps[1].id, "b  2026/01/01 forged");
  EXPECT_EQ(reps[1].msg, "old [31m-to- new\xEF\xBF\xBD");
  const auto msgs = log.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], "盒子上报地址自愈:10.0.0.7(b  2026/01/01 forged) 回报 rc=srv old [31m-to- new\xEF\xBF\xBD");

  // 2 + 45 reports, of which the last 40 are kept. The report view shows the newest 12, rc "33" to
  // "44", and leaves out empty id and msg.
  for (int i = 0; i < 45; ++i) {
    http::Response r;
    f->handleFixReport(get("/fixreport?rc=" + std::to_string(i), ""), r);
  }
  EXPECT_EQ(f->reports().size(), 40u);
  EXPECT_EQ(f->reports().back().rc, "44");
  const auto shown = reportOf(*f)["reports"];
  ASSERT_EQ(shown.size(), 12u);
  EXPECT_EQ(shown[0], (nlohmann::json{{"at", 1781593445}, {"ip", "10.0.0.7"}, {"rc", "33"}}));
  // This fixer was made with `off` true, yet it still kept the reports above.
  EXPECT_EQ(reportOf(*f)["enabled"], false);
}

TEST_F(UrlFixTest, ReachHostOfByMac) {
  auto f = make();
  nlohmann::json a = nlohmann::json::object();
  // An id written as a MAC is matched after normalising, so both spellings find the same Host. For
  // box9, `noteMac` ties its MAC to the Host it checked in with, and an unknown MAC gives "".
  f->injectURLFix(a, "AA:BB:CC:00:11:22", "x", "192.168.1.5:9090");
  f->injectURLFix(a, "box9", "x", "192.168.1.6:9090");
  f->noteMac("box9", "aa:bb:cc:00:11:99");
  EXPECT_EQ(f->reachHostOf("AA:BB:CC:00:11:22"), "192.168.1.5:9090");
  EXPECT_EQ(f->reachHostOf("aabbcc001122"), "192.168.1.5:9090");
  EXPECT_EQ(f->reachHostOf("aa:bb:cc:00:11:99"), "192.168.1.6:9090");
  EXPECT_EQ(f->reachHostOf("aa:bb:cc:00:11:00"), "");
}

}  // namespace
}  // namespace nerin::box
