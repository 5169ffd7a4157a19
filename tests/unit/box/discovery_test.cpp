// Discovery beacons: what a beacon says (checked against a signature computed outside this
// code), where a cycle sends them, which queries get an answer, and the listener on loopback.
#include "box/discovery.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "common/fair_shared_mutex.h"
#include "unit/log_capture.h"
#include "platform/net_sock.h"

namespace nerin::box {
namespace {

using namespace std::chrono_literals;
using platform::IPv4;
using platform::IPv4Net;

// Test helper that parses a dotted quad with value(), so a malformed literal in a case throws
// instead of passing silently.
IPv4 ip4(const char* s) { return platform::parseIPv4(s).value(); }

// HMAC-SHA256 of "http://192.168.1.10:9090/ingest" under "box-token-1", computed with Python's
// hmac module.
constexpr char kSig192[] = "ff536351e84d29cf9aa3d24848831c122c1b9a558a4cedfda9f3e8ae27933b87";
// The same for "http://10.0.0.5:9090/ingest".
constexpr char kSig10[] = "e9521f564bebf90c046022f65964585818cb7f2d73d2be619f0e728fca6123d3";

// One recorded call to the broadcast hook: destination, port and the beacon text.
struct Sent {
  IPv4 dst;
  int port;
  std::string beacon;
};

// Supplies every Discovery dependency from plain fields; the lambdas capture this and read on,
// target, nets and failFor on each call, so a test can change them after the Discovery is built,
// and the fixture must outlive it.
struct Fixture {
  config::Config cfg;
  bool on = true;
  std::string target;
  std::vector<IPv4Net> nets = {{ip4("192.168.1.10"), ip4("255.255.255.0"), true},
                               {ip4("10.1.0.5"), ip4("255.255.0.0"), true}};
  std::mutex mu;  // guards sent
  std::vector<Sent> sent;
  std::vector<IPv4> failFor;  // broadcast destinations whose send fails
  platform::FakeClock clock;
  FairSharedMutex serviceMu;

  Fixture() {
    cfg.listen = ":9090";
    cfg.token = "box-token-1";
  }
  DiscoveryDeps deps(QueryLimiter limiter = QueryLimiter()) {
    DiscoveryDeps d;
    d.cfg = &cfg;
    d.enabled = [this] { return on; };
    d.relocationTarget = [this] { return target; };
    d.serviceMu = &serviceMu;
    d.version = "v0.4.145";
    d.lanNets = [this] { return nets; };
    // The attempt is recorded before the result is decided, so a failed send still appears in
    // sent; a destination listed in failFor gets ENETUNREACH.
    d.broadcast = [this](const IPv4& dst, int port, std::string_view b) -> Status {
      std::lock_guard lock(mu);
      sent.push_back({dst, port, std::string(b)});
      for (const IPv4& f : failFor) {
        if (f == dst) return fail("send: Network is unreachable", ENETUNREACH);
      }
      return ok();
    };
    d.clock = &clock;
    d.limiter = limiter;
    return d;
  }
  // Returns a copy taken under the lock, so it can be read while a listener or cycle thread is
  // still sending.
  std::vector<Sent> sends() {
    std::lock_guard lock(mu);
    return sent;
  }
};

TEST(Beacon, ContentAndSignatureForALanAddress) {
  Fixture f;
  Discovery d(f.deps());
  // The beacon is compact JSON with keys in a fixed order: svc, url (the base plus /ingest), ota
  // (the base), ver, then sig when a token is set; here the base is the given address with the
  // port taken from listen.
  EXPECT_EQ(d.beaconFor(ip4("192.168.1.10")),
            std::string(R"({"svc":"neringw","url":"http://192.168.1.10:9090/ingest",)") +
                R"("ota":"http://192.168.1.10:9090","ver":"v0.4.145","sig":")" + kSig192 + R"("})");
  EXPECT_EQ(signBeacon("box-token-1", "http://10.0.0.5:9090/ingest"), kSig10);
  // An empty token yields an empty signature, and beacons built without a token carry no sig key
  // at all, as the cases below show.
  EXPECT_EQ(signBeacon("", "http://10.0.0.5:9090/ingest"), "");
}

TEST(Beacon, BaseUrlSourcesAndOptionalKeys) {
  struct Case {
    const char* name;
    std::string listen, advertise, target, token, gwId;
    std::optional<IPv4> local;
    std::string want;
  } cases[] = {
      {"listen port", "0.0.0.0:8080", "", "", "", "", ip4("192.168.1.10"),
       R"({"svc":"neringw","url":"http://192.168.1.10:8080/ingest","ota":"http://192.168.1.10:8080","ver":"v0.4.145"})"},
      {"listen without port", "8080", "", "", "", "", ip4("192.168.1.10"),
       R"({"svc":"neringw","url":"http://192.168.1.10:9090/ingest","ota":"http://192.168.1.10:9090","ver":"v0.4.145"})"},
      {"no local address", ":9090", "", "", "", "gw-7", std::nullopt,
       R"({"svc":"neringw","url":"http://127.0.0.1:9090/ingest","ota":"http://127.0.0.1:9090","ver":"v0.4.145","gw_id":"gw-7"})"},
      {"advertise_addr, slashes cut", ":9090", "http://10.0.0.5:9090//", "", "box-token-1", "",
       ip4("192.168.1.10"),
       std::string(R"({"svc":"neringw","url":"http://10.0.0.5:9090/ingest","ota":"http://10.0.0.5:9090","ver":"v0.4.145","sig":")") +
           kSig10 + R"("})"},
      {"relocation target wins", ":9090", "http://adv:1", " http://10.0.0.5:9090/ ", "box-token-1",
       "gw-7", ip4("192.168.1.10"),
       std::string(R"({"svc":"neringw","url":"http://10.0.0.5:9090/ingest","ota":"http://10.0.0.5:9090","ver":"v0.4.145","gw_id":"gw-7","sig":")") +
           kSig10 + R"("})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.cfg.listen = c.listen;
    f.cfg.advertise_addr = c.advertise;
    f.cfg.token = c.token;
    f.cfg.gateway_id = c.gwId;
    f.target = c.target;
    Discovery d(f.deps());
    EXPECT_EQ(d.beaconFor(c.local), c.want) << c.name;
  }
}

TEST(Beacon, VersionDefaultsToTheBuild) {
  Fixture f;
  DiscoveryDeps deps = f.deps();
  // With an empty version the beacon falls back to build::kVersion.
  deps.version.clear();
  Discovery d(std::move(deps));
  auto j = nlohmann::json::parse(d.beaconFor(std::nullopt));
  EXPECT_EQ(j["ver"], build::kVersion);
}

TEST(BroadcastCycle, OneBeaconPerLanNetworkNamingItsOwnAddress) {
  Fixture f;
  // A network without a mask gets no beacon: three networks yield only two sends.
  IPv4Net noMask{ip4("192.168.9.9"), {}, false};
  f.nets.insert(f.nets.begin(), noMask);
  f.failFor = {ip4("192.168.1.255")};  // the first network's send fails; the next is still tried
  Discovery d(f.deps());
  // The return value counts successful sends: one of the two fails, giving 1.
  EXPECT_EQ(d.broadcastCycle(), 1);
  auto s = f.sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].dst, ip4("192.168.1.255"));
  EXPECT_EQ(s[0].port, 9099);
  EXPECT_EQ(nlohmann::json::parse(s[0].beacon)["url"], "http://192.168.1.10:9090/ingest");
  EXPECT_EQ(s[1].dst, ip4("10.1.255.255"));
  EXPECT_EQ(nlohmann::json::parse(s[1].beacon)["ota"], "http://10.1.0.5:9090");
}

TEST(BroadcastCycle, PortSwitchAndNoNetworks) {
  for (int configured : {0, -1, 5000}) {
    Fixture f;
    f.cfg.discover_port = configured;
    Discovery d(f.deps());
    d.broadcastCycle();
    ASSERT_EQ(f.sends().size(), 2u);
    // Both 0 and -1 fall back to 9099; only a positive setting such as 5000 replaces it.
    EXPECT_EQ(f.sends()[0].port, configured == 5000 ? 5000 : 9099) << configured;
  }
  Fixture off;
  off.on = false;
  Discovery d(off.deps());
  // With discovery switched off, or with no LAN networks, nothing is sent and the cycle returns 0.
  EXPECT_EQ(d.broadcastCycle(), 0);
  EXPECT_TRUE(off.sends().empty());

  Fixture none;
  none.nets.clear();
  Discovery dn(none.deps());
  EXPECT_EQ(dn.broadcastCycle(), 0);
  EXPECT_TRUE(none.sends().empty());
}

TEST(BroadcastCycle, WaitsForAChangeThatHoldsTheServiceLock) {
  Fixture f;
  Discovery d(f.deps());
  // An exclusive hold on serviceMu blocks broadcastCycle until it is released; 100 ms with no
  // sends shows the cycle waited instead of broadcasting under a pending change.
  std::unique_lock writer(f.serviceMu);
  std::thread t([&] { d.broadcastCycle(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.sends().empty());
  writer.unlock();
  t.join();
  EXPECT_EQ(f.sends().size(), 2u);
}

TEST(BeaconLoop, CycleAtOnceThenOnePerPeriod) {
  Fixture f;
  DiscoveryDeps deps = f.deps();
  std::vector<std::chrono::nanoseconds> waits;
  // The injected sleep records each period and returns false on its third call, which ends
  // runBeacons; because a cycle runs before each sleep, this gives three cycles and three waits.
  deps.sleep = [&](const RunContext&, std::chrono::nanoseconds p) {
    waits.push_back(p);
    return waits.size() < 3;
  };
  Discovery d(std::move(deps));
  RunContext ctx;
  d.runBeacons(ctx);
  EXPECT_EQ(f.sends().size(), 6u);  // three cycles over two networks
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>(3, kBeaconPeriod));
}

TEST(Query, WhichDatagramsAndSendersGetAnAnswer) {
  struct Case {
    std::string text;
    const char* from;
    bool answered;
  } cases[] = {
      {"  neringw?\n", "10.1.2.3", true},
      {"neringw?anything after", "192.168.1.50", true},
      {"neringw", "10.1.2.3", false},
      {"NERINGW?", "10.1.2.3", false},
      {"hello neringw?", "10.1.2.3", false},
      {"neringw?", "127.0.0.1", true},     // this machine
      {"neringw?", "172.16.0.9", true},
      {"neringw?", "8.8.8.8", false},      // public: could be a forged victim address
      {"neringw?", "100.64.0.1", false},   // carrier-grade
      {"neringw?", "169.254.1.1", false},  // link-local
      {"neringw?", "172.32.0.1", false},
      {std::string(600, ' ') + "neringw?", "10.1.2.3", false},  // beyond the 512 bytes read
  };
  for (const Case& c : cases) {
    Fixture f;
    Discovery d(f.deps());
    EXPECT_EQ(d.answer(c.text, ip4(c.from)).has_value(), c.answered) << c.text << " from " << c.from;
  }
}

TEST(Query, AnswerNamesTheAddressFacingTheSender) {
  Fixture f;
  Discovery d(f.deps());
  auto a = d.answer("neringw?", ip4("10.1.2.3"));
  ASSERT_TRUE(a);
  EXPECT_EQ(nlohmann::json::parse(*a)["url"], "http://10.1.0.5:9090/ingest");
  a = d.answer("neringw?", ip4("172.20.0.1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(nlohmann::json::parse(*a)["url"], "http://192.168.1.10:9090/ingest");

  // nets is read afresh for each answer, so clearing it changes the next reply to 127.0.0.1.
  f.nets.clear();
  a = d.answer("neringw?", ip4("10.1.2.3"));
  ASSERT_TRUE(a);
  EXPECT_EQ(nlohmann::json::parse(*a)["url"], "http://127.0.0.1:9090/ingest");

  f.on = false;
  EXPECT_FALSE(d.answer("neringw?", ip4("10.1.2.3")));
  f.on = true;  // switched on at run time: answered again without a restart
  EXPECT_TRUE(d.answer("neringw?", ip4("10.1.2.3")));
}

TEST(Query, RateLimitedPerSender) {
  Fixture f;
  // Allows five queries per sender in a two-second window and tracks up to 1024 senders.
  Discovery d(f.deps(QueryLimiter(5, 2s, 1024)));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(d.answer("neringw?", ip4("10.1.2.3"))) << i;
  EXPECT_FALSE(d.answer("neringw?", ip4("10.1.2.3")));
  EXPECT_TRUE(d.answer("neringw?", ip4("10.1.2.4")));  // another box is not affected
  // Two seconds later exactly one more query passes and the next is refused, so the allowance
  // returns one query per window rather than all at once.
  f.clock.advance(2s);
  EXPECT_TRUE(d.answer("neringw?", ip4("10.1.2.3")));
  EXPECT_FALSE(d.answer("neringw?", ip4("10.1.2.3")));
  // A box that asks now and then never notices the limit.
  for (int i = 0; i < 20; ++i) {
    // A 30-second gap is far longer than a full refill, so each of these queries finds room.
    f.clock.advance(30s);
    EXPECT_TRUE(d.answer("neringw?", ip4("10.1.2.3"))) << i;
  }
  // Queries while discovery is off do not use up the allowance.
  f.on = false;
  for (int i = 0; i < 10; ++i) d.answer("neringw?", ip4("10.1.2.9"));
  f.on = true;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(d.answer("neringw?", ip4("10.1.2.9"))) << i;
}

TEST(Query, SenderTableIsBounded) {
  platform::FakeClock clock;
  // Allows two queries per second per sender, with at most two senders tracked.
  QueryLimiter l(2, 1s, 2);
  auto t0 = clock.monotonicNow();
  EXPECT_TRUE(l.allow(ip4("10.0.0.1"), t0));
  EXPECT_TRUE(l.allow(ip4("10.0.0.2"), t0));
  // Full of senders still in their window: a new one is refused rather than growing the table.
  EXPECT_FALSE(l.allow(ip4("10.0.0.3"), t0));
  // A sender already in the table is still served while the table is full.
  EXPECT_TRUE(l.allow(ip4("10.0.0.1"), t0));
  // Once the others' buckets are full again they are forgotten and the newcomer gets in.
  EXPECT_TRUE(l.allow(ip4("10.0.0.3"), t0 + 3s));
}

TEST(Listener, AnswersAQueryOnLoopbackAndReportsABusyPort) {
  testing::ScopedLog logs;
  // A free UDP port for the discovery port.
  int port = 0;
  {
    // Binding port 0 lets the kernel pick a free port; the probe closes at the end of the block so
    // the listener can bind the same port.
    auto probe = platform::UdpSocket::bindAny(0);
    ASSERT_TRUE(probe.has_value());
    port = probe->port();
  }
  Fixture f;
  f.cfg.discover_port = port;
  f.nets.clear();  // replies then name 127.0.0.1
  Discovery d(f.deps());
  RunContext ctx;
  // runListener blocks until ctx is cancelled, so it runs on its own thread.
  std::thread listener([&] { d.runListener(ctx); });

  auto cli = platform::UdpSocket::bindAny(0);
  ASSERT_TRUE(cli.has_value());
  std::optional<platform::Datagram> reply;
  // The listener binds asynchronously: ask a few times.
  for (int i = 0; i < 20 && !reply; ++i) {
    ASSERT_TRUE(cli->sendTo(ip4("127.0.0.1"), port, "  neringw?\n", 1s));
    // receive wraps an optional datagram: the outer value reports the call itself, and an empty
    // inner value means the timeout passed with nothing received.
    auto r = cli->receive(2048, 200ms);
    ASSERT_TRUE(r.has_value());
    reply = *r;
  }
  ASSERT_TRUE(reply.has_value());
  auto j = nlohmann::json::parse(reply->data);
  EXPECT_EQ(j["svc"], "neringw");
  EXPECT_EQ(j["url"], "http://127.0.0.1:9090/ingest");
  // The reply is sent from the discovery port itself.
  EXPECT_EQ(reply->fromPort, port);

  // Not a query: no answer.
  ASSERT_TRUE(cli->sendTo(ip4("127.0.0.1"), port, "neringw", 1s));
  auto r = cli->receive(2048, 300ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  // A second listener on the same port logs and ends; the first keeps answering.
  Discovery d2(f.deps());
  RunContext ctx2;
  // Runs on this thread: the bind fails because the first listener holds the port, so it logs and
  // returns at once instead of blocking.
  d2.runListener(ctx2);
  EXPECT_TRUE(logs.has("发现监听 :" + std::to_string(port) + " 失败(端口占用?):"));

  // Cancelling ctx ends the first listener's loop so that join returns.
  ctx.cancel();
  listener.join();
}

}  // namespace
}  // namespace nerin::box
