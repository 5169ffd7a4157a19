// The vendor cloud's endpoints: which base URL the gateway talks to, with a fallback when the
// configured one is one of the vendor's own primary hosts, and the way back to it.
//
// The endpoint list is fixed at start: the configured base alone, or [base, fallback] when its
// host is one of the vendor's primary hosts (both are build settings; with them empty there is
// no fallback). The picker chooses the endpoint in use. Tasks that reach the cloud (heartbeat,
// operations report) call sendWithFallback: on a transport error they retry once on the other
// endpoint and switch to it when it answers. The return probe switches back to the preferred
// endpoint once it answers again.
//
// Whenever the console overrides the vendor server, callers treat the picker as absent: none
// of its operations is called and nothing switches.
//
// Locking: the picker has one reader-writer lock over its fields; no lock is held during
// network I/O (the probe and the sends run without it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "config/config.h"
#include "forward/forwarder.h"
#include "platform/clock.h"
#include "platform/http_client.h"

namespace nerin::cloud {

inline constexpr std::chrono::seconds kVendorProbeInterval{300};
inline constexpr std::chrono::seconds kVendorProbeTimeout{8};
// Per exchange of the heartbeat, the relayed box update checks and the operations report.
inline constexpr std::chrono::seconds kVendorTimeout{12};
inline constexpr size_t kVendorMaxBody = 1048576;

// Trimmed, parsed as a URL: the host name without port, lower-cased; "" when the text is not
// an absolute URL with a host.
std::string vendorHostOf(std::string_view url);

// The vendor's primary host names (lower case) from a comma-separated list of host names or
// base URLs; blanks are skipped.
std::vector<std::string> parsePrimaryHosts(std::string_view list);

// The endpoint list for a configured base: [base, fallback] when the base's host is one of
// primaryHosts and differs from the fallback's host; otherwise [base]; empty for an empty base.
std::vector<std::string> vendorEndpointList(const std::string& base,
                                            const std::vector<std::string>& primaryHosts,
                                            const std::string& fallback);
// The same with the build settings (kVendorHosts, kVendorFallback).
std::vector<std::string> builtinVendorEndpoints(const std::string& base);

class VendorPicker final : public config::VendorEndpointSource {
 public:
  // REQUIRES: eps not empty. clock stamps sinceAt and probeAt (Unix seconds).
  VendorPicker(std::vector<std::string> eps, const platform::Clock& clock);

  std::string current() const override;
  std::vector<std::string> all() const override;
  std::string preferred() const;
  // The other endpoint: eps[(idx + 1) mod n] when there are two or more; else "".
  std::string alternate() const;
  // The current endpoint answered: clears the last error (only when ep is current).
  void markOK(const std::string& ep);
  // A failure: counts it and keeps msg as the last error, whatever ep is.
  void markFail(const std::string& ep, const std::string& msg);
  // Makes ep current when it is in the list and not current already; returns whether it did.
  bool failover(const std::string& ep, const std::string& msg);
  // Back to the preferred endpoint; returns whether it was elsewhere.
  bool restore();
  void markProbe();

  struct Snapshot {
    std::string active, preferred;
    std::vector<std::string> endpoints;
    bool fallback = false;
    uint64_t switches = 0, fails = 0;
    int64_t since = 0;
    std::string lastError;  // "" when the current endpoint last answered
    int64_t lastProbeAt = 0;
  };
  Snapshot snapshot() const;
  // The status object: active, preferred, endpoints, fallback, switches, fails, since,
  // last_error (only when set), last_probe_at (only when probed).
  std::string snapshotJSON() const;

 private:
  int64_t nowUnix() const;

  const platform::Clock& clock_;
  const std::vector<std::string> eps_;  // index 0 is the preferred endpoint; never changes
  mutable std::shared_mutex mu_;        // guards the fields below
  size_t idx_ = 0;
  uint64_t switches_ = 0;
  uint64_t fails_ = 0;
  std::string lastErr_;
  int64_t sinceAt_ = 0;
  int64_t probeAt_ = 0;
};

// The picker for a configuration's endpoint list; null for an empty list.
std::shared_ptr<VendorPicker> newVendorPicker(const std::vector<std::string>& eps,
                                              const platform::Clock& clock);

// The picker to consult now: null when the console overrides the vendor server.
VendorPicker* activePicker(VendorPicker* picker, const config::Config& cfg);

// What sendWithFallback did.
struct VendorSendOutcome {
  Result<platform::HttpResponse> resp = fail("未发送");  // the answer that counts
  std::string endpoint;  // where that answer came from
  bool viaAlternate = false;
  bool switched = false;  // the picker moved to the alternate
  std::string err1;       // the first endpoint's transport error
  std::string alt;        // the alternate tried ("" when none)
  std::string err2;       // the alternate's transport error
};

// One exchange with the cloud through the picker (null: no picker): send(base); on a
// transport error and with an alternate, send(alternate). Records the outcome in the picker:
// markOK on a direct answer, failover after an answer from the alternate, markFail(base, err1)
// when no answer came.
VendorSendOutcome sendWithFallback(
    VendorPicker* picker, const std::string& base,
    const std::function<Result<platform::HttpResponse>(const std::string& ep)>& send);

// GET <base>/gwupdate/manifest.json within 8 s: reachable when any status below 500 came back.
bool vendorReachable(platform::HttpClient& http, const std::string& base);

// The picker's status object for the status view (`vendor_endpoints`); "" (leave the member
// out) unless the effective endpoint list has more than one entry and no override is set.
std::string vendorEndpointsStatusJSON(const config::Config& cfg, const VendorPicker* picker);

// Logged once at start when the effective list has more than one entry.
void logDualLink(const config::Config& cfg);

// A plain-http vendor server carries the gateway's token (X-Gateway-Token) unencrypted. The
// warning for the status view; "" for https or an empty server.
std::string plainHttpWarning(const std::string& vendorServer);

// The return probe: every interval (first one interval after start) while the picker is off
// its preferred endpoint, checks the preferred one and switches back when it answers.
struct VendorProbeDeps {
  const config::Config* cfg = nullptr;  // required: the override turns the probe off
  VendorPicker* picker = nullptr;       // null: the task only waits
  platform::HttpClient* http = nullptr; // required
  std::chrono::nanoseconds interval = kVendorProbeInterval;
  forward::Sleeper sleep;               // empty: ctx.sleepFor
};
void runVendorProbe(const RunContext& ctx, const VendorProbeDeps& deps);
// One tick of it; returns whether it switched back.
bool vendorProbeOnce(const VendorProbeDeps& deps);

}  // namespace nerin::cloud
