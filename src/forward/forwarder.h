// The forwarder: the one background task that moves readings from the disk queue to the
// hospital platform. Each cycle it peeks a batch, has the current adapter turn it into
// requests, sends them (in order, or in parallel lanes keyed by device while a backlog drains),
// and commits the queue up to the last record the platform accepted, strictly in queue order.
//
// Failures: an outage (transport error, 5xx, 408, 429, a redirect) is retried with a back-off
// of 1 s doubling to 60 s and never drops anything. A 413 to a whole batch halves the batch.
// A record the platform itself rejects (another 4xx, or a 2xx whose body says it failed) 20
// times in a row is a poison record: it is written to the dead-letter file and then committed
// past, so one bad reading cannot hold up the ward. Every sleep ends at once when the gateway
// stops.
//
// Collaborators come in through the narrow interfaces below so tests can run the loop against
// an in-memory queue, a scripted HTTP client and a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "forward/adapter.h"
#include "forward/dead_letter.h"
#include "forward/fwd_metrics.h"
#include "forward/rate_limiter.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "queue/disk_queue.h"

namespace nerin::config {
struct HospitalCfg;
}

namespace nerin::forward {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The queue as the forwarder uses it (DiskQueue in the gateway, an in-memory queue in tests).
class ForwardQueue {
 public:
  virtual ~ForwardQueue() = default;
  virtual queue::PeekResult peek(size_t max) = 0;
  virtual void commit(uint64_t seg, int64_t off, uint64_t count) = 0;
  virtual uint64_t pending() = 0;
};

// ForwardQueue over the disk queue.
class DiskForwardQueue final : public ForwardQueue {
 public:
  explicit DiskForwardQueue(queue::DiskQueue& q) : q_(q) {}
  queue::PeekResult peek(size_t max) override { return q_.Peek(max); }
  void commit(uint64_t seg, int64_t off, uint64_t count) override { q_.Commit(seg, off, count); }
  uint64_t pending() override { return q_.Pending(); }

 private:
  queue::DiskQueue& q_;
};

// Where and as whom one forwarding cycle sends: the effective hospital address and box
// credentials (access key, secret), taken together.
struct UpstreamTarget {
  std::string url;  // empty: not configured
  std::string accessKey;
  std::string secret;
};

// What the forwarder needs of the ledger, the adapter and the overrides store. The ledger and
// adapter calls come from the forwarder task only; the address and credentials are also read
// by whoever else sends through Forwarder::doPost, so those must be thread-safe.
class ForwardSource {
 public:
  virtual ~ForwardSource() = default;
  // Picks up a changed mapping file (once per cycle).
  virtual void maybeReload() = 0;
  // The distinct non-empty device ids of a batch, for the ledger's list of unknown devices.
  virtual void noteMiss(const std::vector<std::string>& devs) = 0;
  // The current adapter's requests for the batch over the forwarding view of the ledger
  // (curAdapter and upstreamMapping): either one request for the whole batch or one per
  // record, in record order.
  virtual Result<std::vector<OutReq>> transform(const std::vector<std::string>& records) = 0;
  // The effective hospital address (override or configuration); empty: not configured.
  virtual std::string hospitalURL() = 0;
  // The effective box credentials (access key, secret).
  virtual std::pair<std::string, std::string> boxCreds() = 0;
  // Both together. The forwarder asks once per cycle and sends the whole batch to the answer,
  // so a change made meanwhile is seen whole at the next cycle, never half (a new address with
  // the old credentials). A source whose settings can change between two calls overrides this
  // to read both from one snapshot; the default suits fixed settings.
  virtual UpstreamTarget upstream() {
    auto [key, secret] = boxCreds();
    return UpstreamTarget{hospitalURL(), std::move(key), std::move(secret)};
  }
};

// One request sent upstream, for the forward log and the statistics. Headers are masked and
// bodies clipped; `seq` is assigned by whoever stores the event.
struct FwdEvent {
  int64_t seq = 0;
  int64_t at = 0;     // Unix seconds when the answer (or the transport error) arrived
  bool ok = false;    // answered and the success rule holds
  int http = 0;       // 0 after a transport error
  int64_t ms = 0;
  std::string url;
  std::string kind;   // the path's last element, "batch" for an empty path
  std::string dev;
  std::string req;    // clipped
  std::string resp;   // trimmed, clipped
  std::string err;
  std::map<std::string, std::string> hdrs;  // masked
};

// Statistics and forward log. Called from the forwarder task and from its parallel lanes at
// the same time: implementations must be thread-safe.
class ForwardObserver {
 public:
  virtual ~ForwardObserver() = default;
  virtual void onForwardOK(int64_t count) = 0;
  virtual void onForwardFail(const std::string& text) = 0;
  virtual void onForwardSkip() = 0;
  virtual void onPoisonSkip() = 0;
  virtual void onForwardWasted(int64_t count) = 0;
  virtual void onForwardLatency(int64_t ms) = 0;
  virtual void setForwardErr(const std::string& text) = 0;
  virtual void onForwardEvent(const FwdEvent& ev) = 0;
};

// Until the statistics exist.
class NoopForwardObserver final : public ForwardObserver {
 public:
  void onForwardOK(int64_t) override {}
  void onForwardFail(const std::string&) override {}
  void onForwardSkip() override {}
  void onPoisonSkip() override {}
  void onForwardWasted(int64_t) override {}
  void onForwardLatency(int64_t) override {}
  void setForwardErr(const std::string&) override {}
  void onForwardEvent(const FwdEvent&) override {}
};

// The request signature: headers for (access key, secret, signing path, body, time).
using Signer = std::function<HeaderList(const std::string& accessKey, const std::string& secret,
                                        const std::string& path, std::string_view body,
                                        platform::Clock::TimePoint now)>;

// Sleeps for d unless ctx stops first; returns false when it did.
using Sleeper = std::function<bool(const RunContext& ctx, std::chrono::nanoseconds d)>;

struct ForwarderSettings {
  int batchMax = 100;
  int concurrency = 0;              // 0: 4 lanes; 1 or negative: sequential
  int64_t concBacklogGate = 0;      // 0: 2000; negative: lanes whatever the backlog
  std::chrono::seconds timeout{10};
  std::map<std::string, std::string> headers;  // set on every request
  std::string token;                           // sent as X-Token when set

  // From the configuration's `hospital` object (defaults applied).
  static ForwarderSettings fromConfig(const config::HospitalCfg& h);
};

struct ForwarderDeps {
  ForwardQueue* queue = nullptr;
  ForwardSource* source = nullptr;
  platform::HttpClient* http = nullptr;
  ForwardObserver* observer = nullptr;  // nullptr: nobody listens
  RateLimiter* limiter = nullptr;       // nullptr: no pacing
  DeadLetter* deadLetter = nullptr;     // nullptr: a poison record is never skipped
  Signer signer;                        // empty: box::boxSignHeaders
  const platform::Clock* clock = nullptr;  // gateway time (signatures, event times)
  Sleeper sleep;                        // empty: ctx.sleepFor
  ForwardMetrics* metrics = nullptr;    // nullptr: no latency histogram, no per-adapter counts
  // Name of the adapter in use, asked once per batch just before it is transformed; the
  // per-adapter counts of that batch go under it. Empty: counted under "".
  std::function<std::string()> adapterName;
};

inline constexpr int kPoisonThreshold = 20;
inline constexpr size_t kKeptResponseBytes = 65536;

// Outcome of one send.
struct PostResult {
  int status = 0;
  std::string body;  // at most kKeptResponseBytes
  std::string err;   // transport error text; empty when the platform answered
  bool cancelled = false;  // the rate limiter's wait ended because the gateway is stopping
};

class Forwarder {
 public:
  Forwarder(ForwarderSettings settings, ForwarderDeps deps);

  // The task: runs until ctx is cancelled.
  void run(const RunContext& ctx);

  // One send to the platform (address, headers, signature, pacing, forward event) to `to`.
  PostResult doPost(const OutReq& req, const UpstreamTarget& to);
  // The same to the target in force now.
  PostResult doPost(const OutReq& req) { return doPost(req, deps_.source->upstream()); }

 private:
  struct PassResult;
  PassResult sendPass(const RunContext& ctx, const std::vector<OutReq>& reqs,
                      const queue::PeekResult& batch, int lanes, size_t batchSize,
                      const UpstreamTarget& to);
  PassResult sendParallel(const RunContext& ctx, const std::vector<OutReq>& reqs,
                          const queue::PeekResult& batch, size_t n, int lanes,
                          const UpstreamTarget& to);
  bool sleep(const RunContext& ctx, std::chrono::nanoseconds d);
  int laneCount();
  void commit(const queue::LineEnd& end, uint64_t count);
  // The observer's counts, also kept per adapter in the metrics, always after the observer
  // (a scrape that reads the metrics first then never sees them ahead of the statistics).
  // Forwarder task only.
  void countOK(int64_t readings);
  void countFail(const std::string& text);
  void countPoison();

  ForwarderSettings settings_;
  ForwarderDeps deps_;
  NoopForwardObserver noop_;
  std::string adapter_;  // adapter of the batch in hand (forwarder task only)
};

// The success rule: a 2xx whose body does not say otherwise.
bool respOK(int status, std::string_view body);
// Whether a failed answer rejects the record itself (4xx other than 408 and 429, or a 2xx the
// success rule refuses), as opposed to an outage of the platform or of the way to it.
bool isRejection(int status, std::string_view body);
// Failure text: the transport error, else "HTTP <status>: <first 200 bytes of the body>".
std::string failMsg(int status, std::string_view body, std::string_view err);
// "x-box-sign" -> "X-Box-Sign", "MedinsCode" -> "Medinscode". Names holding characters outside
// the HTTP token set are returned unchanged.
std::string canonicalHeaderName(std::string_view name);
// Masked header table of a forward event: values of secret-looking headers shown as
// config::maskCredential does (set, and at most their last 4 characters).
std::map<std::string, std::string> maskHeaders(const HeaderList& headers);
// Text of at most 4096 bytes kept whole; longer text cut at a character boundary and marked.
std::string clipForLog(std::string_view s);
// FNV-1a, 32 bits: the lane of a device.
uint32_t fnv1a32(std::string_view s);

}  // namespace nerin::forward
