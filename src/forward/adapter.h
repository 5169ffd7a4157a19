// Adapters: how a batch of queued readings becomes requests for one kind of hospital platform.
//
// How the forwarder uses them:
//   auto adapter = selector.current();                    // effective adapter of this batch
//   auto reqs = adapter->transform(lines, view);          // view = ledger::upstreamMapping(...)
//   if (!reqs) -> back off and retry the same batch
// The result covers the batch in order without gaps: request k stands for the queue lines
// [reqs[k].first, reqs[k].first + reqs[k].count). Either there is one request for the whole
// batch (passthrough, mock) or exactly one per line (the hospital adapters). After request k
// was accepted (or skipped because its body is empty) the queue may be committed to the end of
// line reqs[k].first + reqs[k].count - 1; a failed request blocks every later commit, so a
// parallel pass commits the longest accepted-or-skipped prefix. isWholeBatch() tells the 413
// rule (halve the batch) apart from a per-record rejection.
//
// Adapters hold no mutable state and may be used from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "forward/time_source.h"
#include "ledger/dev_meta.h"
#include "platform/clock.h"

namespace nerin::config {
class OrgInfo;
}

namespace nerin::forward {

inline constexpr std::string_view kPassthrough = "passthrough";
inline constexpr std::string_view kMock = "mock";
inline constexpr std::string_view kHospitalV1 = "hospital_v1";
inline constexpr std::string_view kHospitalV2 = "hospital_v2";

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// One request for the hospital platform.
struct OutReq {
  std::string path;         // appended to the base address (trailing '/' removed); empty: the base
  std::string body;         // empty: nothing to send; the lines it covers are skipped
  std::string contentType;  // empty: no Content-Type header
  std::map<std::string, std::string> headers;  // extra headers, set after Content-Type
  std::string signPath;     // non-empty: sign over this path with the box credentials
  std::string dev;          // device id of the record: the parallel lane key
  size_t first = 0;         // index of the first batch line this request stands for
  size_t count = 0;         // number of lines it stands for (0 only for an empty batch)

  bool skip() const { return body.empty(); }
  // Index of the last line covered; the commit point once this request is accepted.
  size_t last() const { return first + count - 1; }
};

// True when `reqs` is one request standing for more than one line.
inline bool isWholeBatch(const std::vector<OutReq>& reqs) {
  return reqs.size() == 1 && reqs.front().count > 1;
}

// What adapters read from the overrides store.
class OrgView {
 public:
  virtual ~OrgView() = default;
  // The gateway's own institution (code, name): used for rows that name none.
  virtual std::pair<std::string, std::string> institution() const = 0;
  // The gateway's default clock for readings: "box" or "device".
  virtual std::string timeDefault() const = 0;
};

// Fixed values (tests, tools).
struct StaticOrg final : OrgView {
  std::string instId, instName, timeDef{kClockDevice};
  std::pair<std::string, std::string> institution() const override { return {instId, instName}; }
  std::string timeDefault() const override { return timeDef; }
};

// Reads the live overrides store; a null store gives no institution and the device clock.
class OrgInfoView final : public OrgView {
 public:
  explicit OrgInfoView(const config::OrgInfo* org) : org_(org) {}
  std::pair<std::string, std::string> institution() const override;
  std::string timeDefault() const override;

 private:
  const config::OrgInfo* org_;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // "passthrough", "mock", "hospital_v1" or "hospital_v2".
  virtual std::string_view name() const = 0;
  // `records`: the batch, one raw queue line each. `meta`: the forwarding view; a device
  // missing from it is treated as a row with every field empty. Fails only when a body cannot
  // be encoded; unusable records give empty requests (or are left out of a batch body).
  virtual Result<std::vector<OutReq>> transform(std::span<const std::string_view> records,
                                                const ledger::DevMetaTable& meta) const = 0;
  // Convenience for callers that hold the lines as strings.
  Result<std::vector<OutReq>> transform(const std::vector<std::string>& records,
                                        const ledger::DevMetaTable& meta) const;
};

// What an adapter needs from the rest of the gateway. Every pointer must outlive the adapter;
// a null one takes the default noted.
struct AdapterEnv {
  const OrgView* org = nullptr;          // null: no institution, device clock
  TimeSourceLog* times = nullptr;        // null: processTimeLog()
  const platform::Clock* clock = nullptr;  // null: the system clock (mock's upload time)
};

// "mock", "hospital_v1" and "hospital_v2" by name; any other name gives passthrough.
std::shared_ptr<const Adapter> newAdapter(std::string_view name, AdapterEnv env = {});

// The gateway's current adapter. The effective name is asked for at every call (the
// overridden adapter, else the configured one), so a change takes effect at the next batch
// without a restart.
class AdapterSelector {
 public:
  AdapterSelector(std::function<std::string()> effectiveName, AdapterEnv env);
  std::shared_ptr<const Adapter> current() const;

 private:
  std::function<std::string()> effectiveName_;
  AdapterEnv env_;
  mutable std::mutex mu_;  // guards builtFor_ and adapter_
  mutable std::string builtFor_;
  mutable std::shared_ptr<const Adapter> adapter_;
};

// Treatment-mode code ("1".."16"); a mode not in the table gives "16".
std::string_view modeCode(std::string_view mode);

// Rounds halves away from zero (120.5 -> 121, -0.5 -> -1).
double roundHalfAway(double v);

}  // namespace nerin::forward
