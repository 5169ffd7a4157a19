// The vendor endpoint picker with its fallback and return probe, the heartbeat's request and
// answer handling, the clock offset and the cloud's clock order.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/clock_sync.h"
#include "cloud/heartbeat.h"
#include "cloud/vendor_endpoints.h"
#include "common/text.h"
#include "common/time_util.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "platform/clock.h"
#include "platform/clock_setter.h"
#include "unit/cloud/vendor_test_util.h"

namespace nerin::cloud {
namespace {

using namespace std::chrono;
using testing::ScopedLog;
using testing::ScriptedHttp;

// Runs the heartbeat, the vendor endpoint picker and the clock offset against test doubles.
// ScriptedHttp answers through a lambda each test sets and records every request, FakeClock's
// advance moves wall and elapsed time together while stepWall shifts only the wall time, and
// RecordingClockSetter captures system clock changes. BeatRig wires a Heartbeat to a config with
// an overrides store and the picker attached, so tests can change upstreams through OrgInfo and
// read the picker's snapshot after each beatOnce. queryOf decodes the sent query in order, so its
// members compare as a list.
const platform::Clock::TimePoint kStart = timeutil::fromUnix(1765900000);  // 2025-12-16
const std::string kA = "https://a.vendor.test";
const std::string kB = "http://192.0.2.7:8090";

// Decoded query members in their order.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& url) {
  // Turns '+' into a space and "%XX" into the byte with that hex value. A '%' without two
  // characters after it is copied as it is.
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  const size_t q = url.find('?');
  // A URL with no '?' gives an empty list.
  if (q == std::string::npos) return out;
  for (const std::string& part : text::split(std::string_view(url).substr(q + 1), '&')) {
    const size_t eq = part.find('=');
    out.emplace_back(part.substr(0, eq), unescape(part.substr(eq + 1)));
  }
  return out;
}

// Cuts at the heartbeat path, leaving the endpoint the beat was sent to.
std::string baseOf(const std::string& url) { return url.substr(0, url.find("/ota/check")); }

TEST(VendorEndpoints, HostOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://Cloud.Example.COM:8443/path ", "cloud.example.com"},
      {"http://user:pw@host.test", "host.test"},
      {"http://[::1]:8090", "::1"},
      {"http://192.0.2.7:8090", "192.0.2.7"},
      {"cloud.example.com", ""},
      {"://nohost", ""},
      {"http://", ""},
      {"", ""},
  };
  // The host comes out lowercased and trimmed, with the port, the user info and IPv6 brackets
  // removed. Input with no scheme or no host gives an empty string.
  for (const auto& [in, want] : cases) EXPECT_EQ(vendorHostOf(in), want) << in;
}

TEST(VendorEndpoints, FallbackOnlyForPrimaryHosts) {
  const std::vector<std::string> primary = parsePrimaryHosts(" a.vendor.test, https://B.Vendor.test ,,192.0.2.1 ");
  // Entries are trimmed, lowercased and stripped of any scheme, and the empty entry between the
  // two commas is dropped.
  ASSERT_EQ(primary, (std::vector<std::string>{"a.vendor.test", "b.vendor.test", "192.0.2.1"}));
  const std::string fb = "http://192.0.2.7:8090";
  struct Case {
    std::string base;
    std::string fallback;
    std::vector<std::string> want;
  } cases[] = {
      {"https://A.VENDOR.TEST/", fb, {"https://A.VENDOR.TEST", fb}},  // capitals still match
      {"https://b.vendor.test:9443", fb, {"https://b.vendor.test:9443", fb}},
      {"http://192.0.2.1", fb, {"http://192.0.2.1", fb}},
      {"https://other.test", fb, {"https://other.test"}},  // not a primary host
      {"not a url", fb, {"not a url"}},
      {"https://a.vendor.test", "", {"https://a.vendor.test"}},  // no fallback built in
      {"http://192.0.2.7:9000", "http://192.0.2.7:8090", {"http://192.0.2.7:9000"}},  // same host
      {"  ", fb, {}},
  };
  const std::vector<std::string> withFallbackHost = {"a.vendor.test", "b.vendor.test", "192.0.2.1",
                                                     "192.0.2.7"};
  for (const auto& c : cases) {
    // Rows whose base is on the fallback's host use a primary list that includes that host. The
    // "same host" row therefore fails on the same-host rule and not on the "not primary" rule.
    const auto& hosts = c.base.find("192.0.2.7") != std::string::npos ? withFallbackHost : primary;
    EXPECT_EQ(vendorEndpointList(c.base, hosts, c.fallback), c.want) << c.base;
  }
}

// A heartbeat wired to doubles: a gateway config, an overrides store, the picker over [A, B],
// a fake clock and a recording clock setter.
struct BeatRig {
  platform::FakeClock clock{kStart};
  config::Config cfg;
  std::shared_ptr<config::OrgInfo> org = config::newOrgInfo("", "", "");
  std::shared_ptr<VendorPicker> picker;
  ScriptedHttp http;
  ClockSync sync{clock};
  platform::RecordingClockSetter setter{&clock};
  std::vector<std::string> statuses;
  std::vector<std::pair<std::string, std::string>> envelopes;  // (sec, challenge)
  // Counts the challenges handed out, so each beat's cn is predictable.
  int challenges = 0;
  std::unique_ptr<Heartbeat> hb;

  explicit BeatRig(std::vector<std::string> eps = {kA, kB}, std::string gatewayId = "GW-1") {
    cfg.gateway_id = std::move(gatewayId);
    // With no endpoints, vendor_server stays blank and the picker may be null, which is why
    // attaching it and d.picker both allow for that.
    cfg.vendor_server = eps.empty() ? "" : eps.front();
    cfg.queue_dir = "/nonexistent";
    cfg.applyDefaults();
    cfg.attachOverrides(org);
    picker = newVendorPicker(eps, clock);
    if (picker) cfg.attachVendorPicker(picker);
    HeartbeatDeps d;
    d.cfg = &cfg;
    d.org = org.get();
    d.picker = picker.get();
    d.http = &http;
    d.clock = &clock;
    d.clockSync = &sync;
    d.clockSetter = &setter;
    // Starting 75 s before kStart makes the first beat report up=75.
    d.startAt = kStart - seconds(75);
    d.version = "v0.4.145";
    // Collects every status the heartbeat publishes, so tests can compare it with what beatOnce
    // returned.
    d.setHeartbeat = [this](const std::string& s) { statuses.push_back(s); };
    d.onEnvelope = [this](std::string_view sec, std::string_view cn) {
      envelopes.emplace_back(std::string(sec), std::string(cn));
    };
    d.newChallenge = [this] { return "challenge-" + std::to_string(++challenges); };
    hb = std::make_unique<Heartbeat>(std::move(d));
  }
};

TEST(Heartbeat, QueryCarriesEveryMember) {
  BeatRig r({kA}, "病区 A&1");
  // The stored revisions come back in the query as dmrev 7 and lrrev 9.
  ASSERT_TRUE(r.org->setDevMetaRev(7, 1));
  ASSERT_TRUE(r.org->setLedgerRev(9, 1));
  r.http.answer = [](const platform::HttpRequest&) { return testing::answer(200, "{}"); };
  EXPECT_EQ(r.hb->beatOnce(), "HTTP 200");
  auto sent = r.http.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_TRUE(sent[0].headers.empty());
  // Each beat is a bodiless GET with a 12 s timeout and answers capped at 1 MiB (1048576 bytes).
  EXPECT_EQ(sent[0].timeout, seconds(12));
  EXPECT_EQ(sent[0].maxBody, 1048576u);
  EXPECT_EQ(baseOf(sent[0].url), kA);
  // The members are listed in alphabetical order, and the comparison is ordered, so the sent order
  // is checked too.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"cn", "challenge-1"}, {"dmrev", "7"},  {"fresh", "0"},     {"hosp_rev", "0"},
      {"id", "病区 A&1"},    {"lrrev", "9"},  {"name", "病区 A&1"}, {"rep", "1"},
      {"run", "1"},          {"t", "1765900000"}, {"up", "75"},  {"ver", "v0.4.145"},
  };
  EXPECT_EQ(queryOf(sent[0].url), want);
  // The raw query escapes what would break it.
  EXPECT_NE(sent[0].url.find("id=%E7%97%85%E5%8C%BA+A%261&"), std::string::npos) << sent[0].url;
  // `up` counts real time: a step of the wall clock does not move it, `t` shows the step.
  r.clock.stepWall(-hours(1));
  r.clock.advance(seconds(5));
  r.hb->beatOnce();
  const auto second = queryOf(r.http.sent()[1].url);
  // Index 9 is t and index 10 is up. t = 1765900000 - 3600 + 5 = 1765896405, while up only gains
  // the 5 s that passed: 75 + 5 = 80.
  EXPECT_EQ(second[9], (std::pair<std::string, std::string>{"t", "1765896405"}));
  EXPECT_EQ(second[10], (std::pair<std::string, std::string>{"up", "80"}));
}

TEST(Heartbeat, RealChallengeIsUrlSafe22Chars) {
  BeatRig r({kA});
  r.http.answer = [](const platform::HttpRequest&) { return testing::answer(200, "{}"); };
  // newChallenge is left unset, so the real generator is used. Its output is 22 URL-safe Base64
  // characters, and cn comes first in the query.
  HeartbeatDeps d;
  d.cfg = &r.cfg;
  d.http = &r.http;
  d.clock = &r.clock;
  d.clockSync = &r.sync;
  d.clockSetter = &r.setter;
  Heartbeat hb(std::move(d));
  hb.beatOnce();
  hb.beatOnce();
  auto sent = r.http.sent();
  ASSERT_EQ(sent.size(), 2u);
  const std::string cn1 = queryOf(sent[0].url)[0].second, cn2 = queryOf(sent[1].url)[0].second;
  EXPECT_EQ(cn1.size(), 22u);
  EXPECT_EQ(cn1.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(cn1, cn2);
}

TEST(Heartbeat, FallbackAndReturn) {
  ScopedLog log;
  BeatRig r;
  std::map<std::string, bool> up = {{kA, false}, {kB, true}};
  r.http.answer = [&](const platform::HttpRequest& req) -> Result<platform::HttpResponse> {
    const std::string base = req.url.substr(0, req.url.find('/', 8));
    if (!up[base]) return fail("connect refused " + base);
    return testing::answer(200, "{}");
  };

  // Primary down, fallback up: the beat completes on the fallback and the picker moves there.
  EXPECT_EQ(r.hb->beatOnce(), "HTTP 200");
  auto s = r.picker->snapshot();
  EXPECT_TRUE(s.fallback);
  EXPECT_EQ(s.active, kB);
  EXPECT_EQ(s.switches, 1u);
  EXPECT_EQ(s.lastError, "connect refused " + kA);
  EXPECT_EQ(r.cfg.vendorServer(), kB);
  EXPECT_EQ(log.count("厂商上行:主端点 " + kA + " 不通(connect refused " + kA +
                      "),已切到兜底端点 " + kB + " 完成本次心跳"),
            1u);
  // The same challenge went to both.
  auto sent = r.http.sent();
  ASSERT_EQ(sent.size(), 2u);
  // The retry on the fallback carried the same query, challenge included, so a reply from either
  // endpoint matches this beat.
  EXPECT_EQ(queryOf(sent[0].url), queryOf(sent[1].url));

  // Both down: the status names both errors, failures are counted, nothing switches.
  up[kB] = false;
  // kB is now active, so its error comes first and kA is named as the other endpoint.
  EXPECT_EQ(r.hb->beatOnce(), "失败: connect refused " + kB + "(兜底 " + kA +
                                  " 也不通: connect refused " + kA + ")");
  // The failure prefix is 8 bytes in UTF-8: 6 for the two characters, then ':' and a space.
  EXPECT_EQ(r.hb->beatOnce().substr(0, 8), "失败: ");
  s = r.picker->snapshot();
  // Both failed beats are counted, and nothing switches, since neither endpoint answers.
  EXPECT_EQ(s.fails, 2u);
  EXPECT_EQ(s.active, kB);
  EXPECT_EQ(s.switches, 1u);

  // The probe does nothing while the preferred endpoint is down, then switches back.
  VendorProbeDeps pd{&r.cfg, r.picker.get(), &r.http};
  r.http.clear();
  // While on the fallback, the probe fetches the preferred endpoint's manifest with an 8 s
  // timeout. It returns false while that endpoint is down, but still records lastProbeAt.
  EXPECT_FALSE(vendorProbeOnce(pd));
  ASSERT_EQ(r.http.sent().size(), 1u);
  EXPECT_EQ(r.http.sent()[0].url, kA + "/gwupdate/manifest.json");
  EXPECT_EQ(r.http.sent()[0].timeout, seconds(8));
  EXPECT_GT(r.picker->snapshot().lastProbeAt, 0);
  up[kA] = true;
  EXPECT_TRUE(vendorProbeOnce(pd));
  s = r.picker->snapshot();
  EXPECT_FALSE(s.fallback);
  EXPECT_EQ(s.switches, 2u);
  EXPECT_EQ(s.lastError, "");
  // Once back on the preferred endpoint, lastError is cleared and the JSON leaves last_error out.
  EXPECT_EQ(r.picker->snapshotJSON().find("last_error"), std::string::npos);
  EXPECT_EQ(log.count("厂商上行:主端点 " + kA + " 已恢复,切回(此前跑在兜底端点 " + kB + ")"), 1u);
  // On the preferred endpoint the probe sends nothing.
  r.http.clear();
  EXPECT_FALSE(vendorProbeOnce(pd));
  EXPECT_TRUE(r.http.sent().empty());

  // A beat that fails on the fallback and answers on the preferred moves back the same way.
  ASSERT_TRUE(r.picker->failover(kB, "x"));
  up[kB] = false;
  EXPECT_EQ(r.hb->beatOnce(), "HTTP 200");
  EXPECT_EQ(r.picker->current(), kA);
  // The count reaches 4: two switches before, the manual failover, and the return when the beat
  // fell back to kA.
  EXPECT_EQ(r.picker->snapshot().switches, 4u);
}

TEST(Heartbeat, ProbeAnswersBelow500CountAsReachable) {
  BeatRig r;
  VendorProbeDeps pd{&r.cfg, r.picker.get(), &r.http};
  for (const auto& [status, back] : std::vector<std::pair<int, bool>>{{503, false}, {404, true}}) {
    // After the 503 row the picker is still on kB, so failover may return false; being on kB is
    // all that is needed.
    ASSERT_TRUE(r.picker->failover(kB, "x") || r.picker->current() == kB);
    r.http.answer = [status](const platform::HttpRequest&) { return testing::answer(status); };
    // A 503 leaves the preferred endpoint counted as down, while a 404, being below 500, counts as
    // reachable and switches back.
    EXPECT_EQ(vendorProbeOnce(pd), back) << status;
  }
}

TEST(Heartbeat, OverrideTurnsThePickerOff) {
  BeatRig r;
  ASSERT_TRUE(r.org->setUpstreams(std::string("http://override.test/")));
  // The override's trailing slash is dropped, and it becomes the only endpoint.
  EXPECT_EQ(r.cfg.vendorServer(), "http://override.test");
  EXPECT_EQ(r.cfg.vendorAllEndpoints(), std::vector<std::string>{"http://override.test"});
  r.http.answer = [](const platform::HttpRequest&) -> Result<platform::HttpResponse> {
    return fail("down");
  };
  EXPECT_EQ(r.hb->beatOnce(), "失败: down");
  // With an override the beat tries only that one URL. The picker counts no failure, and the probe
  // sends nothing even though the picker is on kB.
  EXPECT_EQ(r.http.sent().size(), 1u);  // no alternate tried
  auto s = r.picker->snapshot();
  EXPECT_EQ(s.fails, 0u);
  EXPECT_EQ(s.switches, 0u);
  ASSERT_TRUE(r.picker->failover(kB, "x"));
  r.http.clear();
  EXPECT_FALSE(vendorProbeOnce(VendorProbeDeps{&r.cfg, r.picker.get(), &r.http}));
  EXPECT_TRUE(r.http.sent().empty());
}

TEST(Heartbeat, NonSuccessIsRecordedButNotRead) {
  BeatRig r({kA});
  r.http.answer = [](const platform::HttpRequest&) {
    return testing::answer(503, R"({"now_ms":1765900000000,"sec":"x.y"})");
  };
  // A non-success answer is returned and published as its status, but its body is not read: no
  // offset, no envelope, no switch.
  EXPECT_EQ(r.hb->beatOnce(), "HTTP 503");
  EXPECT_EQ(r.statuses, std::vector<std::string>{"HTTP 503"});
  EXPECT_FALSE(r.sync.snapshot().synced);
  EXPECT_TRUE(r.envelopes.empty());
  EXPECT_EQ(r.picker->snapshot().switches, 0u);
}

TEST(Heartbeat, AnswerMembers) {
  struct Case {
    const char* body;
    int64_t serverMs;
    bool clockSet;
    std::string sec;
  } cases[] = {
      {R"({"now_ms":1765900000123,"now":5})", 1765900000123, false, ""},
      {R"({"now_ms":0,"now":1765900000.75})", 1765900000000, false, ""},  // fraction dropped
      {R"({"now_ms":"1765900000123","now":1765900001})", 1765900001000, false, ""},
      {R"({"now_ms":-5})", 0, false, ""},
      {R"({"clock_set":1})", 0, true, ""},
      {R"({"clock_set":"1"})", 0, false, ""},
      {R"({"clock_set":2})", 0, false, ""},
      {R"({"clock_set":true})", 0, false, ""},
      {R"({"sec":"  a.b \n"})", 0, false, "  a.b \n"},  // handed on untrimmed
      {R"({"sec":" \t"})", 0, false, ""},
      {R"({"sec":5})", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto a = parseBeatAnswer(c.body);
    ASSERT_TRUE(a) << c.body;
    EXPECT_EQ(a->serverMs, c.serverMs) << c.body;
    EXPECT_EQ(a->clockSet, c.clockSet) << c.body;
    EXPECT_EQ(a->sec, c.sec) << c.body;
  }
  // Anything that is not a JSON object fails to parse, including null and an empty body.
  for (const char* bad : {"[1]", "\"x\"", "{", "", "null"})
    EXPECT_FALSE(parseBeatAnswer(bad)) << bad;
}

TEST(Heartbeat, EnvelopeGoesToTheHandlerWithThisBeatsChallenge) {
  BeatRig r({kA});
  r.http.answer = [](const platform::HttpRequest&) {
    return testing::answer(200, R"({"sec":" env.sig "})");
  };
  r.hb->beatOnce();
  r.hb->beatOnce();
  ASSERT_EQ(r.envelopes.size(), 2u);
  // sec goes on untrimmed, paired with the challenge the same beat sent.
  EXPECT_EQ(r.envelopes[0], (std::pair<std::string, std::string>{" env.sig ", "challenge-1"}));
  EXPECT_EQ(r.envelopes[1].second, "challenge-2");
}

TEST(Heartbeat, CutBodyIsIgnored) {
  BeatRig r({kA});
  r.http.answer = [](const platform::HttpRequest&) {
    auto a = testing::answer(200, R"({"now_ms":1765900000000,"clock_set":1}  )");
    // bodyBytes beyond the 1 MiB cap marks the body as cut. The status is still reported, but the
    // body's time and clock_set are ignored.
    a->bodyBytes = 2 * 1048576;  // the answer went on past the limit
    return a;
  };
  EXPECT_EQ(r.hb->beatOnce(), "HTTP 200");
  EXPECT_FALSE(r.sync.snapshot().synced);
}

TEST(ClockSync, OffsetAtTheMidpoint) {
  platform::FakeClock clock(kStart);
  ClockSync sync(clock);
  EXPECT_EQ(sync.offset(), milliseconds(0));
  EXPECT_EQ(sync.now(), kStart);
  // Sent at kStart, answered 400 ms later; the cloud was 10 s ahead at the midpoint.
  const int64_t startMs = duration_cast<milliseconds>(kStart.time_since_epoch()).count();
  // The offset is the server time minus the midpoint of the exchange. Sent at +0 ms and answered
  // at +400 ms, the midpoint is +200 ms, and server time of start+200+10000 ms gives an offset of
  // 10000 ms.
  EXPECT_TRUE(sync.update(kStart, kStart + milliseconds(400), startMs + 200 + 10000, 42));
  EXPECT_EQ(sync.offset(), milliseconds(10000));
  EXPECT_EQ(sync.now(), kStart + milliseconds(10000));
  auto s = sync.snapshot();
  EXPECT_EQ(s.rttMs, 400);
  EXPECT_EQ(s.syncedAt, 42);
  EXPECT_TRUE(s.synced);
  EXPECT_EQ(sync.snapshotJSON(), R"({"offset_ms":10000,"rtt_ms":400,"synced_at":42,"synced":true})");
  // Rejected samples leave the last offset in force.
  EXPECT_FALSE(sync.update(kStart, kStart + milliseconds(5001), startMs, 43));  // slow
  EXPECT_FALSE(sync.update(kStart, kStart - milliseconds(1), startMs, 43));     // backwards
  EXPECT_FALSE(sync.update(kStart, kStart, 0, 43));                             // no time
  // A round trip of exactly 5000 ms is accepted. The midpoint is +2500 ms and matches the server
  // time, so the offset goes back to 0.
  EXPECT_TRUE(sync.update(kStart, kStart + milliseconds(5000), startMs + 2500, 44));  // 5 s is fine
  EXPECT_EQ(sync.offset(), milliseconds(0));
  EXPECT_EQ(sync.snapshot().syncedAt, 44);
}

TEST(Heartbeat, BeatFeedsTheOffsetFromTheRoundTrip) {
  BeatRig r({kA});
  const int64_t startMs = duration_cast<milliseconds>(kStart.time_since_epoch()).count();
  r.http.answer = [&](const platform::HttpRequest&) {
    r.clock.advance(milliseconds(300));
    // The answer takes 300 ms, so the midpoint is +150 ms. A server time 4000 ms behind that
    // midpoint gives an offset of -4000.
    return testing::answer(200, fmt::format(R"({{"now_ms":{}}})", startMs + 150 - 4000));
  };
  r.hb->beatOnce();
  EXPECT_EQ(r.sync.offset(), milliseconds(-4000));
  EXPECT_EQ(r.sync.snapshot().rttMs, 300);
  // A wall-clock step during the exchange does not count as round trip or offset.
  r.http.answer = [&](const platform::HttpRequest&) {
    r.clock.stepWall(seconds(30));
    r.clock.advance(milliseconds(100));
    // The round trip is measured in elapsed time, 100 ms, so the 30 s wall step is left out. The
    // midpoint is start+300+50 ms, which equals the server time, so the offset is 0.
    return testing::answer(200, fmt::format(R"({{"now_ms":{}}})", startMs + 300 + 50));
  };
  r.hb->beatOnce();
  EXPECT_EQ(r.sync.snapshot().rttMs, 100);
  EXPECT_EQ(r.sync.offset(), milliseconds(0));
}

TEST(Heartbeat, ClockOrder) {
  const int64_t startMs = duration_cast<milliseconds>(kStart.time_since_epoch()).count();
  struct Case {
    const char* name;
    std::optional<int64_t> cloudAheadMs;  // nullopt: no cloud time in the answer
    bool setterFails;
    size_t setCalls;
    const char* logged;
    int64_t offsetAfter;
  } cases[] = {
      {"small", 1500, false, 0, "云端下发时钟同步:偏差 <2s,无需动系统时钟", 1500},
      {"behind", -3000, false, 1, "云端下发时钟同步,已校准系统时钟", 0},
      {"never synced", std::nullopt, false, 0, "云端下发时钟同步:偏差 <2s,无需动系统时钟", 0},
      {"refused", 5000, true, 1, "云端下发时钟同步,校准系统时钟失败: clock_settime: Operation not permitted", 5000},
  };
  for (const auto& c : cases) {
    ScopedLog log;
    BeatRig r({kA});
    // Makes the setter refuse with this message, which the log line must carry on.
    if (c.setterFails) r.setter.failWith("clock_settime: Operation not permitted");
    const std::string body =
        c.cloudAheadMs ? fmt::format(R"({{"now_ms":{},"clock_set":1}})", startMs + *c.cloudAheadMs)
                       : std::string(R"({"clock_set":1})");
    r.http.answer = [&](const platform::HttpRequest&) { return testing::answer(200, body); };
    r.hb->beatOnce();
    EXPECT_EQ(log.count(c.logged), 1u) << c.name;
    EXPECT_EQ(r.setter.calls().size(), c.setCalls) << c.name;
    EXPECT_EQ(r.sync.offset(), milliseconds(c.offsetAfter)) << c.name;
    if (c.setCalls == 1 && !c.setterFails) {
      // Set to the cloud's time; the old and the new time are logged.
      EXPECT_EQ(r.setter.calls()[0], kStart + milliseconds(*c.cloudAheadMs));
      EXPECT_EQ(r.clock.now(), kStart + milliseconds(*c.cloudAheadMs));
      EXPECT_EQ(log.count("时钟校准:系统时钟由 2025-12-16T23:46:40+08:00 改为 "
                          "2025-12-16T23:46:37+08:00(CST,偏差 -3000 ms)"),
                1u)
          << c.name;
    }
  }
}

TEST(Heartbeat, MissingVendorServerLoggedOncePerChange) {
  ScopedLog log;
  BeatRig r(std::vector<std::string>{});
  r.http.answer = [](const platform::HttpRequest&) { return testing::answer(200, "{}"); };
  // With no endpoint the beat sends nothing, returns an empty status, and logs the missing server
  // once, not once per beat.
  EXPECT_EQ(r.hb->beatOnce(), "");
  EXPECT_EQ(r.hb->beatOnce(), "");
  EXPECT_TRUE(r.http.sent().empty());
  EXPECT_EQ(log.count("未配 vendor_server,网关暂不上报厂商心跳"), 1u);
  // Setting an upstream through OrgInfo lets beats resume with one log line. The plain-http
  // warning is then logged once across two beats.
  ASSERT_TRUE(r.org->setUpstreams(std::string("http://late.test")));
  EXPECT_EQ(r.hb->beatOnce(), "HTTP 200");
  EXPECT_EQ(log.count("已配 vendor_server,恢复厂商心跳"), 1u);
  // A plain-http server is pointed out once.
  r.hb->beatOnce();
  EXPECT_EQ(log.count("网关令牌(X-Gateway-Token)未加密传输"), 1u);
  EXPECT_EQ(r.http.sent().size(), 2u);
}

TEST(Heartbeat, TaskBeatsEveryPeriodAndStopsWithTheContext) {
  BeatRig r({kA});
  RunContext ctx;
  std::vector<nanoseconds> asked;
  r.http.answer = [&](const platform::HttpRequest&) {
    // Every wait asked for is 28 s: the period less the 2 s the answer took. The third sleep
    // cancels the context and returns false, so run stops after three beats.
    r.clock.advance(seconds(2));  // a slow answer shortens the wait before the next beat
    return testing::answer(200, "{}");
  };
  HeartbeatDeps d;
  d.cfg = &r.cfg;
  d.http = &r.http;
  d.clock = &r.clock;
  d.clockSync = &r.sync;
  d.clockSetter = &r.setter;
  d.sleep = [&](const RunContext& c, nanoseconds w) {
    asked.push_back(w);
    if (asked.size() == 3) ctx.cancel();
    return !c.cancelled();
  };
  Heartbeat hb(std::move(d));
  hb.run(ctx);
  EXPECT_EQ(r.http.sent().size(), 3u);
  EXPECT_EQ(asked, std::vector<nanoseconds>(3, seconds(28)));
}

TEST(Heartbeat, NoGatewayIdNoRequest) {
  ScopedLog log;
  BeatRig r({kA}, "");
  RunContext ctx;
  r.http.answer = [](const platform::HttpRequest&) { return testing::answer(200, "{}"); };
  // An empty gateway id makes run return at once, with no request and one log line.
  r.hb->run(ctx);  // returns by itself
  EXPECT_TRUE(r.http.sent().empty());
  EXPECT_EQ(log.count("未配 gateway_id,跳过网关自身心跳"), 1u);
}

TEST(VendorEndpoints, DualLinkLoggedAtStart) {
  ScopedLog log;
  BeatRig r;
  logDualLink(r.cfg);
  EXPECT_EQ(log.count("厂商上行双链路:主端点=" + kA + " 兜底=[" + kB + "](配置原值 " + kA +
                      " 保持不变,仅运行期提升)"),
            1u);
  BeatRig single({kA});
  logDualLink(single.cfg);
  // A single endpoint adds no dual-link line, so the count stays at the one line from the
  // two-endpoint rig.
  EXPECT_EQ(log.count("厂商上行双链路"), 1u);
}

TEST(VendorEndpoints, StatusShowsThePickerOnlyWithTwoEndpointsAndNoOverride) {
  BeatRig two;
  EXPECT_EQ(vendorEndpointsStatusJSON(two.cfg, two.picker.get()),
            R"({"active":"https://a.vendor.test","preferred":"https://a.vendor.test",)"
            R"("endpoints":["https://a.vendor.test","http://192.0.2.7:8090"],"fallback":false,)"
            R"("switches":0,"fails":0,"since":1765900000})");
  ASSERT_TRUE(two.picker->failover(kB, "refused"));
  two.picker->markProbe();
  // After a failover and markProbe, the JSON gains last_error and last_probe_at, and fallback and
  // switches show the move.
  EXPECT_NE(vendorEndpointsStatusJSON(two.cfg, two.picker.get())
                .find(R"("fallback":true,"switches":1,"fails":0,"since":1765900000,)"
                      R"("last_error":"refused","last_probe_at":1765900000})"),
            std::string::npos);
  BeatRig one({kA});
  // With one endpoint, or once an override is set, the status is an empty string.
  EXPECT_EQ(vendorEndpointsStatusJSON(one.cfg, one.picker.get()), "");
  ASSERT_TRUE(two.org->setUpstreams(std::string("https://override.test")));
  EXPECT_EQ(vendorEndpointsStatusJSON(two.cfg, two.picker.get()), "");
}

TEST(VendorEndpoints, PlainHttpWarning) {
  // The http check ignores case and leading spaces. HTTPS and an empty URL give no warning.
  EXPECT_NE(plainHttpWarning(" HTTP://x.test"), "");
  EXPECT_EQ(plainHttpWarning("https://x.test"), "");
  EXPECT_EQ(plainHttpWarning(""), "");
}

}  // namespace
}  // namespace nerin::cloud
