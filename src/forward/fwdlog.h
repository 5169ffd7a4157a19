// The forward log: the console's list of requests sent to the hospital platform, with filters
// by device, department, bed, serial number and outcome, and one event in detail with a
// command line that repeats the request.
//
// The events themselves live in the statistics' rings (console/stats.h); the forwarder builds
// them already masked and clipped (maskHeaders, clipForLog in forwarder.h). This file only
// reads: the HTTP handlers that wrap these answers are in console/status.h, because this
// library does not link the HTTP layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "forward/forwarder.h"
#include "ledger/dev_meta.h"

namespace nerin::forward {

// Size of each of the two event rings (successes, failures).
inline constexpr int kFwdRingCap = 200;

// What the log and the status views need from the registry of seen boxes: a copy taken under
// the registry's own lock.
struct SeenBox {
  std::string mac;  // normalised, may be empty
  std::string ip;
  int64_t lastAt = 0;      // last sighting, Unix seconds
  int64_t lastDataAt = 0;  // last delivery of readings, 0 when never
};
struct RegistrySnapshot {
  std::map<std::string, SeenBox> seen;  // by device id
  // Enrolled device ids (ledger keys) -> the box's MAC when it was enrolled (may be empty).
  std::map<std::string, std::string> enrolled;
  std::set<std::string> contestedIPs;          // addresses several boxes claim at once
  size_t pending = 0;                          // seen but not enrolled
};

// Writes a forward event as a JSON record (seq, at, ok, http, ms, url, kind, dev, req, resp,
// err, hdrs; dev and hdrs left out when empty).
void writeFwdEvent(json::Writer& w, const FwdEvent& ev);

// Device id -> ledger key: every ledger key maps to itself; for a key enrolled with a MAC,
// every other device id seen from that MAC maps to the key.
std::map<std::string, std::string> fwdLedgerIndex(const ledger::DevMetaTable& ledger,
                                                  const RegistrySnapshot& reg);

// The repeat command of an event: curl with the (masked) headers and the stored body.
std::string curlOf(const FwdEvent& ev);

// The inputs of the two answers. Every function must be set.
struct FwdLogSources {
  // Both rings merged, newest first (at descending, then seq descending).
  std::function<std::vector<FwdEvent>()> events;
  std::function<std::optional<FwdEvent>(int64_t seq)> bySeq;
  std::function<ledger::DevMetaTable()> ledger;
  std::function<RegistrySnapshot()> registry;
  // The effective two-digit area code of a ledger row.
  std::function<std::string(const ledger::DevMeta&)> deptCode;
};

// An answer ready to send: HTTP status and JSON body.
struct FwdLogAnswer {
  int status = 200;
  std::string body;
};

// Query parameter by name, decoded; empty when absent.
using QueryFn = std::function<std::string(std::string_view key)>;

// GET /api/forward/logs
FwdLogAnswer forwardLogs(const FwdLogSources& src, const QueryFn& query);
// GET /api/forward/logs/detail?seq=<n>
FwdLogAnswer forwardLogDetail(const FwdLogSources& src, const QueryFn& query);

// A bed without leading zeros; a bed made only of zeros stays as it is.
std::string normBed(std::string_view bed);

}  // namespace nerin::forward
