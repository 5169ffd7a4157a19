/*
 * Sends and answers the gateway's discovery beacons. run puts runListener on a thread of its own
 * and runBeacons on the caller's thread. Both build replies through beaconFor, which signs the
 * JSON beacon for one local address. Each broadcast cycle and each reply holds the service lock
 * for reading when there is one. A reply also needs a query datagram, a private or loopback
 * sender, the enabled switch and a token from the per-sender QueryLimiter, which limiterMu_
 * guards.
 */
#include "box/discovery.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "build_settings.h"
#include "common/crypto.h"
#include "common/fair_shared_mutex.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/net_sock.h"

namespace nerin::box {

using platform::IPv4;

std::string signBeacon(std::string_view token, std::string_view url) {
  // An empty token gives an empty signature, which makes beaconFor leave "sig" out.
  if (token.empty()) return "";
  return crypto::hexLower(crypto::hmacSha256(token, url));
}

bool isBeaconQuery(std::string_view text) {
  return text::startsWith(text::trim(text), kQueryPrefix);
}

QueryLimiter::QueryLimiter(int burst, std::chrono::nanoseconds refill, size_t maxSenders)
    : burst_(std::max(1, burst)), refill_(refill), maxSenders_(std::max<size_t>(1, maxSenders)) {}

double QueryLimiter::tokensAt(const Bucket& b, platform::Clock::MonoPoint now) const {
  // Tokens regained are the elapsed time over refill: with refill 2 s and 3 s elapsed, 1.5 tokens.
  // A non-positive refill restores the full burst at once. Negative elapsed time adds nothing.
  const double gained = refill_.count() > 0
                            ? std::chrono::duration<double>(now - b.at) /
                                  std::chrono::duration<double>(refill_)
                            : burst_;
  return std::min<double>(burst_, b.tokens + std::max(0.0, gained));
}

bool QueryLimiter::allow(const IPv4& sender, platform::Clock::MonoPoint now) {
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxSenders_) {
      // Only senders whose bucket is full again are dropped; a new bucket would start full anyway,
      // so forgetting them changes no answer.
      std::erase_if(buckets_, [&](const auto& kv) { return tokensAt(kv.second, now) >= burst_; });
      // With no such sender, a new sender is refused while known senders are still served.
      if (buckets_.size() >= maxSenders_) return false;
    }
    it = buckets_.emplace(sender, Bucket{static_cast<double>(burst_), now}).first;
  }
  Bucket& b = it->second;
  // Stamping the bucket with now after crediting it keeps the same interval from being counted
  // twice.
  b.tokens = tokensAt(b, now);
  b.at = now;
  // Fractional tokens are kept. With burst 5 and refill 2 s, five quick queries pass, the sixth is
  // refused, and another passes 2 s later.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

Discovery::Discovery(DiscoveryDeps deps) : deps_(std::move(deps)) {
  if (deps_.version.empty()) deps_.version = build::kVersion;
  if (!deps_.lanNets) deps_.lanNets = [] { return platform::lanIPv4Nets(); };
  if (!deps_.broadcast) {
    deps_.broadcast = [](const IPv4& dst, int port, std::string_view beacon) {
      return platform::sendBroadcastDatagram(dst, port, beacon, kBeaconWriteTimeout);
    };
  }
  if (!deps_.sleep) {
    deps_.sleep = [](const RunContext& ctx, std::chrono::nanoseconds d) { return ctx.sleepFor(d); };
  }
  if (deps_.clock == nullptr) deps_.clock = &platform::SystemClock::instance();
}

std::vector<platform::IPv4Net> Discovery::nets() const { return deps_.lanNets(); }

bool Discovery::enabled() const { return !deps_.enabled || deps_.enabled(); }

std::string Discovery::beaconFor(std::optional<IPv4> localIP) const {
  const config::Config& cfg = *deps_.cfg;
  std::string base;
  // The relocation target wins over advertise_addr. Trailing slashes are cut from both so the url
  // never ends in "//ingest".
  if (deps_.relocationTarget) base = text::trimSlash(deps_.relocationTarget());
  if (base.empty()) {
    base = cfg.advertise_addr;
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  if (base.empty()) {
    base = "http://" + (localIP ? platform::ipv4String(*localIP) : std::string("127.0.0.1")) +
           platform::listenPortSuffix(cfg.listen);
  }
  const std::string url = base + "/ingest";
  const std::string sig = signBeacon(cfg.token, url);
  json::Writer w;
  w.beginObject();
  w.field("svc", kBeaconService).field("url", url).field("ota", base).field("ver", deps_.version);
  if (!cfg.gateway_id.empty()) w.field("gw_id", cfg.gateway_id);
  if (!sig.empty()) w.field("sig", sig);
  w.endObject();
  return w.take();
}

int Discovery::broadcastCycle() {
  std::shared_lock<FairSharedMutex> lock;
  if (deps_.serviceMu != nullptr) lock = std::shared_lock(*deps_.serviceMu);
  if (!enabled()) return 0;
  int sent = 0;
  const int p = port();
  for (const platform::IPv4Net& n : nets()) {
    auto dst = platform::broadcastAddr(n);
    // A network without a broadcast address is skipped without counting.
    if (!dst) continue;
    // A network that cannot be written to is skipped; the next one is tried.
    if (deps_.broadcast(*dst, p, beaconFor(n.ip))) ++sent;
  }
  return sent;
}

std::optional<std::string> Discovery::answer(std::string_view datagram, const IPv4& from) {
  // Only the first kQueryReadMax bytes are examined, matching the listener's read size.
  if (!isBeaconQuery(datagram.substr(0, kQueryReadMax))) return std::nullopt;
  if (!platform::isPrivateIPv4(from) && !platform::isLoopbackIPv4(from)) return std::nullopt;
  if (!enabled()) return std::nullopt;
  {
    std::lock_guard lock(limiterMu_);
    if (!deps_.limiter.allow(from, deps_.clock->monotonicNow())) return std::nullopt;
  }
  // The beacon names the local address that reaches the sender, so a box on any attached network
  // gets a usable url.
  return beaconFor(platform::localIPForRemote(from, nets()));
}

void Discovery::runBeacons(const RunContext& ctx, std::chrono::nanoseconds period) {
  while (!ctx.cancelled()) {
    broadcastCycle();
    // A false sleep ends the loop, for example when the context is cancelled mid-wait.
    if (!deps_.sleep(ctx, period)) break;
  }
}

void Discovery::runListener(const RunContext& ctx) {
  const int p = port();
  auto sock = platform::UdpSocket::bindAny(p);
  if (!sock) {
    log::logf("发现监听 :{} 失败(端口占用?):{}", p, sock.error());
    return;
  }
  // The wait is short so that a cancelled run ends the listener within a fraction of a second.
  constexpr std::chrono::milliseconds kPoll{200};
  while (!ctx.cancelled()) {
    auto d = sock->receive(kQueryReadMax, kPoll);
    if (!d) {
      // Read errors are ignored until the run ends; a pause keeps a lasting one from spinning.
      ctx.sleepFor(kPoll);
      continue;
    }
    // A poll that ended with no datagram loops back so cancellation is rechecked every 200 ms.
    if (!d->has_value()) continue;
    const platform::Datagram& q = **d;
    std::shared_lock<FairSharedMutex> lock;
    // The lock is taken per datagram and released at the end of the iteration, so it is never held
    // while waiting for the next one.
    if (deps_.serviceMu != nullptr) lock = std::shared_lock(*deps_.serviceMu);
    if (auto reply = answer(q.data, q.fromIP)) {
      (void)sock->sendTo(q.fromIP, q.fromPort, *reply, kBeaconWriteTimeout);
    }
  }
}

void Discovery::run(const RunContext& ctx) {
  // The listener holds ctx by reference; joining before returning keeps ctx alive for as long as
  // the thread uses it.
  std::thread listener([this, &ctx] { runListener(ctx); });
  runBeacons(ctx);
  listener.join();
}

}  // namespace nerin::box
