// The seen-device registry: every collector box that has talked to the gateway (device id,
// address, MAC, serial port, last data), and the enrolment records of the boxes an operator put
// into the ledger. From the two it derives the boxes waiting for enrolment, the address at which
// to reach a box now, addresses claimed by several boxes at once, and addresses that another box
// has taken over.
//
// How to wire (gateway assembly):
//   - Construct after the ledger (`Mapping`) and the clock:
//       auto registry = ledger::openRegistry(cfg.activationsPath(), clock);
//     (no mapping file: an empty path, and the registry lives in memory only).
//   - Hand it to the ingest endpoint as is: it implements `ledger::Sightings`, so
//     `IngestOptions::registry = registry` (a shared_ptr) needs no adapter.
//   - Hand it to `upstreamMapping(ledger, registry.get())`: it implements `RegistryView`.
//   - The console's enrolment handlers call `activate` / `unbind` with the ledger; box
//     operations call `boxAddr`; statistics and reports take `seenSnapshot` / `riskIndex`.
//   - No routes of its own. Lock order: this registry's lock is taken before the ledger's (its
//     `activate` and `unbind` call the ledger while holding it); never call into the registry
//     while holding a ledger lock.
//   - Sightings never wait for the disk: with a file, the registry owns one background thread
//     that writes the file after sightings. At shutdown, once nothing records sightings any
//     more (after the HTTP server stopped), call `registry->close()`: it writes a pending save
//     and joins the thread. Dropping the last shared_ptr does the same.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "ledger/sightings.h"
#include "ledger/forwarding_view.h"
#include "platform/clock.h"

namespace nerin::ledger {

class Mapping;
struct DevMeta;

// One seen box. Field order is the order of its JSON object.
struct SeenDev {
  std::string devid;       // devid: the table key
  int64_t firstAt = 0;     // first_at: Unix seconds of the first sighting
  int64_t lastAt = 0;      // last_at: Unix seconds of the last sighting (any request)
  std::string source;      // source: "ingest" or "ota", what the last sighting was
  std::string ip;          // ip: last non-empty address
  std::string mac;         // mac: last non-empty MAC, normalised
  std::string port;        // port: written only when non-empty
  int64_t lastDataAt = 0;  // last_data_at: written only when non-zero

  // Filled only on copies handed out in lists, never stored; each written only when set.
  bool ipShared = false;                // ip_shared
  bool noMac = false;                   // no_mac
  std::vector<std::string> sharePeers;  // share_peers: the other MACs on the same IP
  std::string ipTakenBy;                // ip_taken_by: MAC of the box now using this IP

  bool operator==(const SeenDev&) const = default;
};

// One enrolment record.
struct DeviceEntry {
  int64_t at = 0;   // at: Unix seconds of enrolment
  std::string mac;  // mac: the MAC known for the device id at enrolment; written only when set

  bool operator==(const DeviceEntry&) const = default;
};

// Contested IP -> the distinct MACs seen there lately (sorted).
using ContestedIPs = std::map<std::string, std::vector<std::string>>;

struct SeenSnapshot {
  std::map<std::string, SeenDev> seen;  // device id -> copy of its record
  ContestedIPs contested;
};

struct RiskIndex {
  ContestedIPs contested;
  std::map<std::string, std::string> freshIpByMac;  // MACs seen lately with an IP
  std::map<std::string, std::string> ipByDev;       // every seen device id (may be empty)
  std::map<std::string, std::string> macByDev;      // every seen device id (may be empty)
};

// Trimmed, every ':' removed, lower-cased; exactly 12 of 0-9a-f, else "". Dashes are not
// removed, so "FC-A0-5A-19-96-98" normalises to "".
std::string normMac(std::string_view s);
// A 12-character MAC as upper-case pairs joined by ':' ("FC:A0:5A:19:96:98"); any other
// length is returned unchanged.
std::string fmtMacColon(std::string_view mac);
// Device ids the registry records: 1 to 64 of A-Z a-z 0-9 . _ -
bool acceptableDevid(std::string_view devid);

// Writes one record as a JSON object in its declared field order (computed fields when set).
void writeSeenDev(json::Writer& w, const SeenDev& dev);

class SeenRegistry final : public RegistryView, public Sightings {
 public:
  // Sightings count as current, and a later box as having taken over an address, after this.
  static constexpr int64_t kFreshSecs = 180;
  // Arrival times of readings reach the disk at most this often (apart from a first arrival).
  static constexpr int64_t kDataSaveSecs = 300;
  // Remembered boxes at most. Device ids and MACs come from anyone on the LAN, so above this the
  // boxes longest unseen are forgotten; enrolled boxes (by device id or MAC) never are.
  static constexpr size_t kMaxSeen = 5000;

  // Replaces the file with data (the whole encoded registry). The default is the atomic state
  // file write (.tmp sibling, 0644, flushed, renamed, directory flushed); tests pass a slow or
  // failing one. Called by one thread at a time.
  using WriteFileFn = std::function<Status(const std::string& path, std::string_view data)>;

  // path "" keeps the registry in memory only and starts no thread; otherwise the background
  // writer starts here. The clock must outlive the registry. writeFile empty: the default.
  explicit SeenRegistry(std::string path,
                        const platform::Clock& clock = platform::SystemClock::instance(),
                        size_t maxSeen = kMaxSeen, WriteFileFn writeFile = {});
  // Writes a pending save and joins the writer (close()).
  ~SeenRegistry() override;
  SeenRegistry(const SeenRegistry&) = delete;
  SeenRegistry& operator=(const SeenRegistry&) = delete;

  // Reads the file and replaces both tables. A missing file gives empty tables; an unreadable
  // or undecodable one is an error and leaves the tables as they were.
  Status load();

  // ---- Recording (every box request). Unacceptable device ids are ignored. ----
  // These never wait for the disk: a change worth saving marks the registry dirty and the
  // background writer saves the latest state soon after (a burst of changes becomes one write).
  // A failed save is logged and otherwise ignored. After close() they save on the caller's
  // thread instead, so nothing recorded late is lost.

  // A sighting: always moves last_at and source; saves only for a new box or a changed
  // address or MAC. Empty ip/mac keep stored values.
  void noteSeen(const std::string& devid, const std::string& source, const std::string& ip,
                const std::string& mac) override;
  // The serial port of a known box (unknown device ids are not created).
  void notePort(const std::string& devid, const std::string& port) override;
  // Readings arrived: creates the box when missing; saves on its first data and otherwise at
  // most every kDataSaveSecs.
  void noteData(const std::string& devid) override;

  // ---- Lookups. ----

  // Whether some box's last IP equals the trimmed argument.
  bool hasSeenIP(std::string_view ip) const;
  // The MAC seen under devid, "" when none.
  std::string seenMacOf(const std::string& devid) const;
  SeenSnapshot seenSnapshot() const;
  RiskIndex riskIndex() const;
  // The registry's part of the forwarding view (RegistryView).
  SeenIndex seenIndex() const override;
  // When the device's IP is contested: the other MACs seen there. nullopt otherwise.
  std::optional<std::vector<std::string>> contestedFor(const std::string& devid) const;
  // The address at which to reach a box now. mac "" means the MAC seen under devid. Refuses a
  // box with no address, an address shared with another box, and an address another box has
  // taken over since; the texts are shown to the operator.
  Result<std::string> boxAddr(const std::string& devid, const std::string& mac) const;
  // MAC of the box that took over the box's fresh address ("" when none).
  std::string ipTakenBy(const std::string& devid, const std::string& mac) const;
  // ipTakenBy of many (device id, MAC) pairs under one hold of the lock, in the given order
  // (for lists: one pass over the sightings instead of one per row).
  std::vector<std::string> ipTakenByMany(
      const std::vector<std::pair<std::string, std::string>>& devMacs) const;
  // Seen boxes not enrolled (neither by device id nor by MAC), each with its fresh address and
  // risk annotations. Unordered.
  std::vector<SeenDev> pendingList() const;
  size_t pendingCount() const;

  // ---- Enrolment. ----

  // Enrols devid: refuses a device already enrolled, writes its ledger row, records the
  // enrolment with the MAC seen now. A failed file write is logged and returned; the record
  // stays in memory.
  Status activate(const std::string& devid, const DevMeta& row, Mapping& ledger);
  // Removes the ledger row and the enrolment record. "该设备不在台账中" when there was no
  // enrolment record (the ledger row, if any, is removed all the same).
  Status unbind(const std::string& devid, Mapping& ledger);
  std::optional<DeviceEntry> deviceEntry(const std::string& devid) const;
  size_t activatedCount() const;
  // (devid, enrolment MAC) of every enrolled device, by device id.
  std::vector<std::pair<std::string, std::string>> activatedPairs() const;

  const std::string& path() const { return path_; }
  size_t seenCount() const;

  // ---- Background saves. ----

  // Returns once every save requested before the call has been written (or has failed and
  // been logged). Immediate for a memory-only or closed registry.
  void flushSaves();
  // Writes a pending save, stops and joins the background writer. Idempotent; later changes
  // are saved on the caller's thread.
  void close();

 private:
  int64_t nowUnix() const;
  // Everything below REQUIRES: mu_ held.
  ContestedIPs contestedIPsLocked(int64_t now) const;
  // The most recent address of the box under devid or, when mac is set, under any device id
  // that reported that MAC; and the time of that sighting. {"", 0} when none.
  std::pair<std::string, int64_t> freshAddrLocked(const std::string& devid,
                                                  const std::string& mac) const;
  // MAC of the box seen at ip more than kFreshSecs after `since`, other than mac ("" if none).
  std::string takenByLocked(const std::string& ip, const std::string& mac, int64_t since) const;
  void annotateRiskLocked(std::vector<SeenDev>& rows, const ContestedIPs& contested) const;
  std::vector<SeenDev> pendingListLocked() const;
  // Creates the record for a new box, then forgets boxes above the cap (never `devid` itself).
  SeenDev& insertLocked(const std::string& devid, int64_t now, const std::string& source);
  void enforceCapLocked(const std::string& keep);
  std::string encodeLocked() const;
  // Asks the background writer for a save. When there is no writer any more (closed), saves
  // on the caller's thread instead, releasing lock (which holds mu_) first.
  void requestSave(std::unique_lock<std::mutex>& lock);

  // Encodes the current state and writes it, on the caller's thread. A snapshot is encoded
  // under writeMu_ and written before writeMu_ is released, so files reach the disk in the
  // order their snapshots were taken: an older snapshot never replaces a newer one.
  // atSnapshot, when given, runs under mu_ as the snapshot is taken.
  // REQUIRES: neither mu_ nor writeMu_ held.
  Status writeSnapshot(const std::function<void()>& atSnapshot = {});
  // writeSnapshot() unless the registry lives in memory only.
  Status saveNow();
  // saveNow(), logging a failure (sightings go on regardless).
  void saveQuiet();
  // The background writer's loop.
  void saverLoop();

  const std::string path_;
  const platform::Clock& clock_;
  const size_t maxSeen_;
  const WriteFileFn writeFile_;

  // Lock order: closeMu_, then writeMu_, then mu_, then the ledger's lock. mu_ is held only
  // for memory work (never across a file write), so sightings wait for no disk; writeMu_ is
  // never taken while holding mu_.

  // Guards saver_ (its start and join).
  std::mutex closeMu_;
  // Serialises file writes; held from encoding a snapshot until it is on disk.
  std::mutex writeMu_;

  // Guards every member below; held for the whole of each memory operation (enrolment: across
  // the ledger call, not across the file write).
  mutable std::mutex mu_;
  std::map<std::string, SeenDev> seen_;
  std::map<std::string, DeviceEntry> devices_;
  int64_t lastDataSave_ = 0;  // time of the last save caused by data arrival
  bool capLogged_ = false;
  // Background saves. Every request bumps requestedGen_; the writer records in savedGen_ the
  // highest request its last snapshot covered. Invariant: savedGen_ <= requestedGen_.
  bool savePending_ = false;  // a request not yet covered by a snapshot
  bool stopping_ = false;     // close() began: no new background requests
  uint64_t requestedGen_ = 0;
  uint64_t savedGen_ = 0;
  std::condition_variable saveCv_;   // savePending_ or stopping_ changed (wakes the writer)
  std::condition_variable savedCv_;  // savedGen_ moved or the writer ended (wakes flushSaves)
  bool saverRunning_ = false;        // the writer thread is in its loop

  std::thread saver_;  // declared last: started once every other member exists
};

// Makes the registry and loads its file; a failure is logged and the registry starts empty.
std::shared_ptr<SeenRegistry> openRegistry(
    std::string path, const platform::Clock& clock = platform::SystemClock::instance(),
    size_t maxSeen = SeenRegistry::kMaxSeen, SeenRegistry::WriteFileFn writeFile = {});

}  // namespace nerin::ledger
