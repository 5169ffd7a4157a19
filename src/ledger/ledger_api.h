// The console's view of and hand on the device ledger: the boxes waiting for enrolment, the
// ledger list, enrolment, edits, unbinding, a box's device type and model, and the life of a
// row's insurance serial number (finalising by an operator or the vendor cloud, and the
// cloud's device-metadata messages).
//
// How to wire (gateway assembly): construct one LedgerApi with the ledger, the registry and
// the injected sources below, and route its handlers (guards are the route table's). What the
// ledger cannot include (statistics, the forwarder's time-source notes, the overrides store,
// the box client) comes in as functions; an unset function reads as empty / zero / success.
//
// Locking: enrolment, edit, unbinding, device type, finalisation and device metadata hold
// changeMu_ from their checks to the end of their write, so two operators cannot both pass a
// bed or number check against the same old ledger. Lock order: changeMu_, then the registry's
// lock, then the ledger's. No lock of this class is held while a box is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/http.h"
#include "ledger/box_ledger.h"
#include "ledger/dev_meta.h"
#include "ledger/pending_reads.h"
#include "platform/clock.h"

namespace nerin::ledger {

class Mapping;
class SeenRegistry;

// The last report of a box as the statistics know it.
struct LastReport {
  int64_t at = 0;
  std::string ts;
};

// The clock-suspect note of a device (0 when never).
struct ClockNote {
  int64_t at = 0;
  int64_t skewSec = 0;
};

// A device-metadata message of the vendor cloud.
struct DevMetaItem {
  std::string devid;
  std::string sn;
};
struct DevMetaMsg {
  int64_t rev = 0;
  std::vector<DevMetaItem> items;
};

// A batch finalisation job of the vendor cloud and its result.
struct SnPubJob {
  std::string id;
  std::vector<std::string> devids;
};
struct SnPubResult {
  std::string id;
  bool ok = false;  // no device skipped
  std::string msg;
  int published = 0;
  int skipped = 0;
  int64_t at = 0;
};

// The editable fields of a row as the console sends them.
struct MappingInput {
  std::string machineNo, dept, deptCode, bed, note, ip, equipmentId, equipmentSn, devType, devModel,
      serialNo, instId, instName, timeSource;
  std::vector<std::string> treatModes;
};
// Reads the fields from a request object; a field of the wrong type is an error.
Result<MappingInput> readMappingInput(const nlohmann::json& obj);
// The row the input describes: time_source kept only when "device" or "box", machine_no
// trimmed and cut to 64 characters, treat_modes normalised, serial-number state cleared.
DevMeta toMeta(const MappingInput& in);

class LedgerApi {
 public:
  struct Sources {
    // The gateway's institution code (overrides store); medinsPrefix strips it.
    std::function<std::string()> instId;
    // The gateway's default time source.
    std::function<std::string()> timeDefault;
    // Boot time of the statistics.
    std::function<int64_t()> bootAt;
    // Last reports of many (device id, MAC) pairs at once, in the given order; the caller may
    // take one snapshot for the whole list.
    std::function<std::vector<LastReport>(const std::vector<std::pair<std::string, std::string>>&)>
        lastReports;
    // Time-source notes of a device.
    std::function<int64_t(const std::string& devid)> timeDownAt;
    std::function<ClockNote(const std::string& devid)> clockSuspect;
    // Records the last applied device-metadata revision (overrides store).
    std::function<Status(int64_t rev, int64_t at)> setDevMetaRev;
    // Reads a box's own placement (box client).
    BoxLedgerReader readBoxLedger;
  };

  // ledger and registry must outlive this object, as must the clock.
  LedgerApi(Mapping& ledger, SeenRegistry& registry, Sources sources,
            const platform::Clock& clock = platform::SystemClock::instance(),
            PendingReads::Options pendingOpts = {});
  ~LedgerApi();
  LedgerApi(const LedgerApi&) = delete;
  LedgerApi& operator=(const LedgerApi&) = delete;

  // ---- Handlers (every refusal decided here is HTTP 200 {"ok":false,"msg":…}). ----
  void handlePending(const http::Request& req, http::Response& res);
  void handleLedger(const http::Request& req, http::Response& res);
  void handleActivate(const http::Request& req, http::Response& res);
  void handleMappingUpdate(const http::Request& req, http::Response& res);
  void handleMappingDelete(const http::Request& req, http::Response& res);
  void handleMappingCollector(const http::Request& req, http::Response& res);
  void handleDevicePublish(const http::Request& req, http::Response& res);

  // ---- Operations (also for other subsystems). ----

  // A refusal of enrolment: the text, and for a shared address the other MACs there.
  struct ActivateRefusal {
    std::string msg;
    bool needConfirm = false;
    std::vector<std::string> sharePeers;
  };
  // Enrols devid; returns the stored serial number.
  std::expected<std::string, ActivateRefusal> activateChecked(const std::string& devid,
                                                              bool confirmShared,
                                                              const MappingInput& in,
                                                              const std::string& operatorIp);
  Status updateMapping(const std::string& devid, const MappingInput& in);
  Status unbindDevice(const std::string& devid);
  // Returns the stored (dev_type, dev_model).
  Result<std::pair<std::string, std::string>> setCollectorIdentity(const std::string& devid,
                                                                   const std::string& devType,
                                                                   const std::string& devModel);

  // Finalises one device's serial number. A row whose finalisation could not be saved stays
  // marked unsaved: finalising it again saves it again and succeeds only once it is on disk.
  Result<DevMeta> publishDevice(const std::string& devid, int64_t at);
  SnPubResult snPublishExec(const SnPubJob& job);
  // Applies a device-metadata message; returns (applied, missed).
  std::pair<int, int> applyDevMeta(const DevMetaMsg& msg, int64_t at);

  // The effective area code of a row under the gateway's institution code.
  std::string effDeptCodeOf(const DevMeta& row) const;
  std::string medinsPrefixNow() const;

  // Rows whose last save failed (device ids).
  std::set<std::string> unsavedForTest() const;

 private:
  int64_t nowUnix() const;
  // Saves row as the device's row. REQUIRES: changeMu_ held.
  Status saveRowLocked(const std::string& devid, const DevMeta& row);
  // REQUIRES: changeMu_ held.
  Result<DevMeta> publishLocked(const std::string& devid, int64_t at);
  // The members both lists share.
  void writeCommon(json::Writer& w, const DevMetaTable& table) const;
  bool enrolled(const std::string& devid) const;

  Mapping& ledger_;
  SeenRegistry& registry_;
  const Sources src_;
  const platform::Clock& clock_;
  std::unique_ptr<PendingReads> pending_;

  // Serialises every check-then-write on the ledger (see the file comment).
  mutable std::mutex changeMu_;
  std::set<std::string> unsaved_;  // guarded by changeMu_: rows changed in memory, not on disk
};

}  // namespace nerin::ledger
