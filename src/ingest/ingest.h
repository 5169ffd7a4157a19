// POST /ingest: where the collector boxes deliver readings.
//
// A box posts a batch envelope {"ver":..,"dev":..,"batch":[records]} holding the readings of
// one device. The handler checks the sender and the envelope, sets aside simulator output and
// ids it already queued for that device, appends the remaining records to the disk queue (one
// line each, the record's own bytes) and answers only after the append is on the device.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "http/http.h"
#include "ingest/id_ring.h"
#include "ingest/observers.h"
#include "platform/clock.h"

namespace nerin::ingest {

// Stand-ins until the registry, statistics and operations tracker exist: they record nothing.
class NoRegistry final : public SeenRegistry {
 public:
  void noteSeen(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void notePort(const std::string&, const std::string&) override {}
  void noteData(const std::string&) override {}
};
class NoStats final : public IngestStats {
 public:
  void onIngest(IngestReport) override {}
  void onIngestFail(int, const std::string&, const std::string&) override {}
  void onIngestOK() override {}
};
class NoTreatmentObserver final : public TreatmentObserver {
 public:
  void observe(const std::string&, std::string_view, std::string_view,
               platform::Clock::TimePoint) override {}
};

// The queue's append, as the endpoint needs it: appends the lines and calls done once with
// the outcome after they are flushed to the device (or failed), possibly from another thread.
// The bytes the lines view stay valid until done has been called.
using AppendDone = std::function<void(Status)>;
using AppendFn = std::function<void(std::vector<std::string_view> lines, AppendDone done)>;

// ---- Duplicate suppression. ----

// The ids of one batch with their hashes, worked out once for both the check before the
// append and the remembering after it.
class IdBatch {
 public:
  IdBatch() = default;
  IdBatch(std::initializer_list<std::string_view> ids) {
    reserve(ids.size());
    for (const std::string_view id : ids) push_back(id);
  }
  void reserve(size_t n) {
    ids_.reserve(n);
    hashes_.reserve(n);
  }
  void push_back(std::string_view id) { push_back(id, IdRing::hashOf(id)); }
  void push_back(std::string_view id, uint64_t hash) {
    ids_.push_back(id);
    hashes_.push_back(hash);
  }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::string_view id(size_t i) const { return ids_[i]; }
  uint64_t hash(size_t i) const { return hashes_[i]; }

 private:
  std::vector<std::string_view> ids_;
  std::vector<uint64_t> hashes_;
};

// Per-device memory of recently queued record ids (in memory only). Each device keeps at most
// ringSize ids, forgetting the oldest. The number of devices is bounded too: device ids come
// from the LAN, so above maxDevices the device least recently seen is forgotten (logged once).
class DedupSet {
 public:
  static constexpr size_t kRingSize = 4096;
  static constexpr size_t kMaxDevices = 20000;

  explicit DedupSet(size_t ringSize = kRingSize, size_t maxDevices = kMaxDevices);

  // For each id in order: whether it is a duplicate (already remembered for dev, or earlier in
  // ids). Marks dev as recently seen.
  std::vector<bool> split(const std::string& dev, const IdBatch& ids);
  // Remembers ids for dev (ids already present are not added twice).
  void remember(const std::string& dev, const IdBatch& ids);

  size_t devices() const;

 private:
  struct Ring {
    explicit Ring(size_t size) : ids(size) {}
    IdRing ids;
    std::list<std::string>::iterator lru;  // position in lru_
  };
  // REQUIRES: mu_ held.
  Ring& ringLocked(const std::string& dev);

  const size_t ringSize_;
  const size_t maxDevices_;
  mutable std::mutex mu_;  // guards rings_, lru_, evictLogged_
  std::unordered_map<std::string, Ring> rings_;
  std::list<std::string> lru_;  // most recently seen first
  bool evictLogged_ = false;
};

// ---- The endpoint. ----

struct IngestOptions {
  std::string token;                      // configured box token; empty: not checked
  std::function<int64_t()> maxBodyBytes;  // effective limit, read per request
  AppendFn append;
  std::shared_ptr<SeenRegistry> registry = std::make_shared<NoRegistry>();
  std::shared_ptr<IngestStats> stats = std::make_shared<NoStats>();
  std::shared_ptr<TreatmentObserver> ops = std::make_shared<NoTreatmentObserver>();
  const platform::Clock* clock = &platform::SystemClock::instance();
};

class IngestHandler {
 public:
  explicit IngestHandler(IngestOptions opt);

  // Serves one request without blocking (the HTTP server's I/O thread runs it): the checks
  // run at once, the answer follows through reply once the queue has flushed the records.
  void handleAsync(const http::Request& req, http::Response& res, http::ReplyFn reply);
  // The same, waiting for the answer.
  void handle(const http::Request& req, http::Response& res);
  // Body limit for the route: the effective maximum, a negative value counting as 0.
  int64_t bodyLimit() const;

  DedupSet& dedup() { return dedup_; }

 private:
  struct Accepted;
  // Counts the refusal, logs it when an error is attached, and answers it.
  void reject(http::Response& res, int status, std::string_view msg, const std::string& err);
  // After the append: the bookkeeping of an accepted batch and its answer.
  void finish(Accepted& batch, const Status& appended, http::Response& res);

  IngestOptions opt_;
  DedupSet dedup_;
};

// Whether dev is a valid device id: 1 to 64 of A-Z a-z 0-9 . _ -
bool validDeviceId(std::string_view dev);

// The type summary of a batch: "treat×2 bp×1" (empty types count as "?").
std::string typeSummary(const std::vector<std::string_view>& types);

}  // namespace nerin::ingest
