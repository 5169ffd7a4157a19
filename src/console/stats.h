// Run-time statistics: what the gateway observes while it runs, in memory only.
//
// Intake counts and errors, forwarding counts and latencies, the last 200 successful and 200
// failed upstream calls (the forward log), the state of the vendor heartbeat and reports, and
// per box its last reports, heartbeats, run state and data source. A restart starts from zero;
// the object's creation time is the boot time the views show.
//
// Every method holds mu_ for its whole duration and never takes another lock while holding
// it. Views copy under the lock and sort after releasing it.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "forward/forwarder.h"
#include "forward/fwdlog.h"
#include "ingest/observers.h"
#include "platform/clock.h"

namespace nerin::console {

inline constexpr size_t kLatencyRing = 200;
inline constexpr size_t kPerBoxRing = 20;  // reports and heartbeats kept per key
inline constexpr int64_t kLatencyCeiling = 1073741824;
// Distinct per-box keys remembered. Device ids come from anyone on the LAN, so the per-box
// tables are bounded: above this the key touched least recently is forgotten.
inline constexpr size_t kMaxBoxKeys = 20000;
// The per-box tables are also bounded in bytes, since a box chooses how long its records are.
// A batch keeps at most this much of its raw records (cut on a character boundary) ...
inline constexpr size_t kRawBytesPerBatch = 8 << 10;
// ... a time, type summary or heartbeat field at most this much ...
inline constexpr size_t kBoxFieldBytes = 256;
// ... and everything the per-box tables hold (texts, events, hardware descriptions and the
// entries themselves, as counted by Stats) stays within this budget: above it the key touched
// least recently is forgotten. A box holds about 200 KiB at most (20 batches, 20 heartbeats and
// a hardware description of at most 16 KiB), so the newest boxes always fit.
inline constexpr size_t kBoxTablesBudget = 64 << 20;

// One ingest batch of a box.
struct RepEvent {
  int64_t at = 0;
  int64_t n = 0;    // new readings (batch size minus duplicates)
  int64_t dup = 0;
  std::string ts;   // machine time of the batch
  std::string types;
  std::string raw;  // raw records, one per line, at most the first 50 and kRawBytesPerBatch
  uint64_t order = 0;  // recording order, for stable merges (not shown)
  bool clipped = false;  // raw was cut to kRawBytesPerBatch
};

// One box heartbeat.
struct HbEvent {
  int64_t at = 0;
  std::string ip, ver, run, up;
  uint64_t order = 0;
};

void writeRepEvent(json::Writer& w, const RepEvent& e);
void writeHbEvent(json::Writer& w, const HbEvent& e);

struct LatencyView {
  int64_t n = 0, p50 = 0, p95 = 0, max = 0;
};
void writeLatencyView(json::Writer& w, const LatencyView& v);

struct IngestView {
  uint64_t ok = 0, fail = 0;
  std::map<int, uint64_t> byCode;
  std::string lastErr;
  int64_t lastFailAt = 0;  // 0: no rejection recorded
};

// The scalar part of the statistics, copied under one hold of the lock.
struct StatsSnapshot {
  uint64_t received = 0, dedup = 0, forwardedOK = 0, forwardBt = 0, forwardFail = 0,
           skipped = 0, poisonSkip = 0, fwdWasted = 0;
  std::string lastForwardErr;
  int64_t lastForwardAt = 0, lastSuccessAt = 0;
  uint64_t statusOK = 0, statusFail = 0;
  std::string lastStatusErr;
  int64_t lastStatusAt = 0;
  int statusDup = 0;
  std::string cloudStatus, hbStatus, opsStatus;
  int64_t cloudAt = 0, hbAt = 0, opsAt = 0;
  std::optional<LatencyView> latency;
  IngestView ingest;
  // (device id, last batch time, last machine time), by device id.
  struct DevStatus {
    std::string dev;
    int64_t lastAt = 0;
    std::string lastTs;
  };
  std::vector<DevStatus> devices;
};

// (time of the last batch, last machine time, last box time).
struct DevReport {
  int64_t at = 0;
  std::string ts, bts;
};

// (events, data-kind events, status-kind events), each newest first.
struct ForwardHistoryFor {
  std::vector<forward::FwdEvent> all, data, status;
};

class Stats final : public ingest::IngestStats, public forward::ForwardObserver {
 public:
  explicit Stats(const platform::Clock& clock = platform::SystemClock::instance(),
                 size_t boxTablesBudget = kBoxTablesBudget);

  // ---- Recording ----
  void onIngest(ingest::IngestReport r) override;
  void onIngestOK() override;
  void onIngestFail(int code, const std::string& text, const std::string& err) override;
  // A box heartbeat relayed to the vendor cloud. run "0"/"1" sets the run state, a valid
  // source sets the data source.
  void onHeartbeat(const std::string& id, const std::string& ip, const std::string& ver,
                   const std::string& run, const std::string& up, const std::string& src);
  void noteRun(const std::string& key, int run);
  void noteSrc(const std::string& key, const std::string& src);
  // Stores a box's hardware description under key as it is (callers check it first: see
  // console/box_hw.h), replacing the previous one.
  void noteHW(const std::string& key, std::string raw);

  void onForwardOK(int64_t n) override;
  void onForwardFail(const std::string& err) override;
  void setForwardErr(const std::string& err) override;
  void onForwardSkip() override;
  void onPoisonSkip() override;
  void onForwardWasted(int64_t n) override;
  void onForwardLatency(int64_t ms) override;
  void onForwardEvent(const forward::FwdEvent& ev) override { recordForwardEvent(ev); }
  // Stores the event with the next sequence number (1, 2, ...) and returns that number.
  int64_t recordForwardEvent(forward::FwdEvent ev);

  // Adds the counts; returns whether dup differs from the previous value.
  bool onStatusReport(uint64_t ok, uint64_t fail, int dup, const std::string& err);
  void setCloud(const std::string& status);
  void setHeartbeat(const std::string& status);
  void setOpsReport(const std::string& status);

  // ---- Reading ----
  int64_t bootTime() const { return bootAt_; }
  // The latest hardware description stored under any of the non-empty keys (the first key
  // found wins a tie).
  struct HwFound {
    std::string raw;
    int64_t at = 0;
    bool found = false;
  };
  HwFound hwOf(const std::vector<std::string>& keys) const;
  DevReport devReport(const std::string& devid) const;
  // Run state of devid, or of mac when that one is newer (or devid has none); -1 when neither.
  int runOf(const std::string& devid, const std::string& mac) const;
  // The same rule on the data source; empty when neither.
  std::string srcOf(const std::string& devid, const std::string& mac) const;
  // Reports of every distinct non-empty key, newest first (ties: later recorded first), at
  // most 20.
  std::vector<RepEvent> repsMerged(const std::vector<std::string>& keys) const;
  // (reports of devid newest first; heartbeats of devid and mac newest first, at most 20).
  std::pair<std::vector<RepEvent>, std::vector<HbEvent>> devHistory(const std::string& devid,
                                                                    const std::string& mac) const;
  // (successes newest first, failures newest first).
  std::pair<std::vector<forward::FwdEvent>, std::vector<forward::FwdEvent>> forwardHistory() const;
  ForwardHistoryFor forwardHistoryFor(const std::vector<std::string>& keys, size_t n) const;
  // Both rings merged, newest first (at descending, then seq descending).
  std::vector<forward::FwdEvent> forwardLogsAll() const;
  std::optional<forward::FwdEvent> forwardLogBySeq(int64_t seq) const;
  std::optional<LatencyView> latencyView() const;
  IngestView ingestView() const;
  // (heartbeat result, its time, operations report result).
  std::tuple<std::string, int64_t, std::string> uplinkLive() const;
  bool heartbeatOKSince(int64_t t) const;
  StatsSnapshot snapshot() const;

  size_t boxKeysForTest() const;
  // The bytes the per-box tables hold as counted against the budget.
  size_t boxBytesForTest() const;

 private:
  struct RunObs {
    int run = 0;
    int64_t at = 0;
  };
  struct SrcObs {
    std::string src;
    int64_t at = 0;
  };
  struct HwSnap {
    std::string raw;
    int64_t at = 0;
  };
  struct Box {
    int64_t seen = 0;  // devSeen: 0 when no batch arrived under this key
    std::string ts, bts;
    std::deque<RepEvent> reps;
    std::deque<HbEvent> hbs;
    std::optional<RunObs> run;
    std::optional<SrcObs> src;
    std::optional<HwSnap> hw;
    std::list<std::string>::iterator lru;
    size_t bytes = 0;  // what this entry holds, as last counted into boxBytes_
  };

  int64_t nowSec() const;
  // The box entry of key, created when absent (forgetting the least recently touched key
  // above the bound) and marked as just touched.
  // REQUIRES: mu_ held.
  Box& touchLocked(const std::string& key);
  // Counts key's entry b again after a change and forgets the keys touched least recently
  // (never key itself) while the tables are over the budget.
  // REQUIRES: mu_ held.
  void settleLocked(const std::string& key, Box& b);
  // REQUIRES: mu_ held.
  void forgetOldestLocked();
  // REQUIRES: mu_ held.
  const Box* findLocked(const std::string& key) const;
  // REQUIRES: mu_ held.
  std::optional<LatencyView> latencyLocked() const;

  const platform::Clock& clock_;
  const int64_t bootAt_;
  const size_t boxBudget_;

  mutable std::mutex mu_;  // guards every field below
  uint64_t received_ = 0, dedup_ = 0, forwardedOK_ = 0, forwardBt_ = 0, forwardFail_ = 0,
           skipped_ = 0, poisonSkip_ = 0, fwdWasted_ = 0;
  std::vector<int32_t> fwdMs_;
  size_t fwdMsPos_ = 0;
  std::string lastForwardErr_;
  int64_t lastForwardAt_ = 0, lastSuccessAt_ = 0;
  uint64_t ingestOK_ = 0, ingestFail_ = 0;
  std::map<int, uint64_t> ingestByCode_;
  std::string lastIngestErr_;
  int64_t lastIngestAt_ = 0;
  uint64_t statusOK_ = 0, statusFail_ = 0;
  std::string lastStatusErr_;
  int64_t lastStatusAt_ = 0;
  int statusDup_ = 0;
  std::string cloudStatus_, hbStatus_, opsStatus_;
  int64_t cloudAt_ = 0, hbAt_ = 0, hbOKAt_ = 0, opsAt_ = 0;
  std::unordered_map<std::string, Box> boxes_;
  std::list<std::string> lru_;  // box keys, most recently touched first
  size_t boxBytes_ = 0;         // sum of the entries' bytes
  bool evictLogged_ = false;
  bool budgetLogged_ = false;
  uint64_t order_ = 0;  // recording order of reports and heartbeats
  std::deque<forward::FwdEvent> fwdOK_, fwdFail_;
  int64_t fwdSeq_ = 0;
};

// The merged report of a box: its own, or that of an older device id of the same MAC when
// newer; the time is at least the latest data delivery the registry saw for them.
DevReport devReportOf(const Stats& st, const std::string& devid, const std::string& mac,
                      const forward::RegistrySnapshot& seen);

}  // namespace nerin::console
