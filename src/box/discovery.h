// Discovery beacons: the boxes on the ward LAN learn where to post their readings from UDP
// beacons of the gateway.
//
// Every 10 seconds the gateway broadcasts one beacon on each private IPv4 network it is
// attached to (to the network's broadcast address, discovery port), naming its own address on
// that network; and it answers a query datagram ("neringw?...") with a beacon sent straight back
// to the asker. A beacon is one compact JSON object:
//   {"svc":"neringw","url":"<base>/ingest","ota":"<base>","ver":"...","gw_id":"...","sig":"..."}
// where base is the relocation target when one is set, else advertise_addr, else
// "http://<local address><listen port suffix>"; gw_id and sig are left out when empty, and sig
// is the HMAC-SHA256 of the url under the ingest token, in lower-case hex.
//
// Queries are answered only for senders on private networks (or this machine), at most a few
// per sender in a short time: a query is tiny and the answer is not, so an open answerer could
// be used to flood a forged sender address.
//
// Locking: a broadcast cycle and a reply each hold the gateway's service lock for reading
// (changes that redirect boxes take it for writing), so a beacon never shows a half-applied
// change. No other lock is held across a send.
//
// How to wire (gateway assembly), after the settings object:
//   box::DiscoveryDeps d;
//   d.cfg = &g->cfg;
//   d.enabled = [g] { return config::effectiveServiceSwitches(g->org.get(), g->cfg.discover_port,
//                        g->cfg.hospital.status_report_secs, /*transfer guard*/ false).discover; };
//   d.relocationTarget = ...;          // the relocation target once there is one; empty: none
//   d.serviceMu = &g->serviceMu;
//   g->discovery = std::make_unique<box::Discovery>(std::move(d));
//   g->tasks.emplace_back([dv = g->discovery.get(), &ctx] { dv->run(ctx); });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fair_shared_mutex.h"
#include "common/run_context.h"
#include "config/config.h"
#include "platform/clock.h"
#include "platform/net_lan.h"

namespace nerin::box {

inline constexpr std::chrono::seconds kBeaconPeriod{10};
inline constexpr std::chrono::milliseconds kBeaconWriteTimeout{2000};
inline constexpr size_t kQueryReadMax = 512;
inline constexpr std::string_view kBeaconService = "neringw";
inline constexpr std::string_view kQueryPrefix = "neringw?";

// The beacon signature: lower-case hex HMAC-SHA256 of url keyed by the ingest token; "" when
// the token is empty.
std::string signBeacon(std::string_view token, std::string_view url);

// Whether text is a query: after white space is trimmed at both ends it begins with "neringw?".
bool isBeaconQuery(std::string_view text);

// Answers per sender: a bucket of `burst` answers refilled by one every `refill`. The table
// holds at most maxSenders addresses; when it is full, senders whose bucket is full again are
// forgotten, and a new sender is refused while none can be.
class QueryLimiter {
 public:
  explicit QueryLimiter(int burst = 5, std::chrono::nanoseconds refill = std::chrono::seconds(2),
                        size_t maxSenders = 1024);
  bool allow(const platform::IPv4& sender, platform::Clock::MonoPoint now);

 private:
  struct Bucket {
    double tokens = 0;
    platform::Clock::MonoPoint at;
  };
  double tokensAt(const Bucket& b, platform::Clock::MonoPoint now) const;

  int burst_;
  std::chrono::nanoseconds refill_;
  size_t maxSenders_;
  std::map<platform::IPv4, Bucket> buckets_;
};

struct DiscoveryDeps {
  const config::Config* cfg = nullptr;  // required: listen, token, gateway_id, advertise_addr, discover_port
  // The effective discovery switch (including the computer transfer's hold). Empty: on.
  std::function<bool()> enabled;
  // The relocation target; "" when none. Empty function: none.
  std::function<std::string()> relocationTarget;
  FairSharedMutex* serviceMu = nullptr;  // null: no lock (tests)
  std::string version;                     // "ver"; empty: the build's version

  // Seams for tests. Empty: the machine's LAN networks; a real broadcast datagram with a
  // 2-second write time-out; ctx.sleepFor; the system clock.
  std::function<std::vector<platform::IPv4Net>()> lanNets;
  std::function<Status(const platform::IPv4& dst, int port, std::string_view beacon)> broadcast;
  std::function<bool(const RunContext& ctx, std::chrono::nanoseconds d)> sleep;
  const platform::Clock* clock = nullptr;
  QueryLimiter limiter;
};

class Discovery {
 public:
  explicit Discovery(DiscoveryDeps deps);

  // The two tasks: the listener on a thread of its own and the beacon loop on the caller's.
  // Returns once the context is cancelled and both have ended.
  void run(const RunContext& ctx);
  // The beacon loop: one cycle at once, then one every period.
  void runBeacons(const RunContext& ctx, std::chrono::nanoseconds period = kBeaconPeriod);
  // The listener: binds the discovery port (one log line and an end when that fails) and
  // answers queries until the context is cancelled.
  void runListener(const RunContext& ctx);

  // One broadcast cycle under the service lock. Returns the number of beacons written.
  int broadcastCycle();
  // The encoded beacon for one local address (none: the computed base names 127.0.0.1).
  std::string beaconFor(std::optional<platform::IPv4> localIP) const;
  // The reply to one datagram from `from`, or none (not a query, a sender that is neither
  // private nor this machine, over its limit, or discovery off). REQUIRES: the caller holds
  // the service lock for reading when there is one.
  std::optional<std::string> answer(std::string_view datagram, const platform::IPv4& from);

  // The port beacons go to and the listener binds: discover_port when positive, else 9099.
  int port() const { return deps_.cfg->discoverPort(); }

 private:
  std::vector<platform::IPv4Net> nets() const;
  bool enabled() const;

  DiscoveryDeps deps_;
  std::mutex limiterMu_;  // guards deps_.limiter
};

}  // namespace nerin::box
