// The vendor cloud's ledger-restore list: the ledger an earlier installation of this gateway
// reported, sent back so that a replaced or reinstalled gateway can re-enrol its boxes. The
// gateway keeps the list as it came (one list at a time, in ledgerrestore.json) and shows it
// to the console, which re-enrols the waiting boxes one by one through the ordinary enrolment.
// Nothing is enrolled here.
//
// How to wire (gateway assembly): open one LedgerRestore with Config::ledgerRestorePath(),
// hand its apply() to the control envelope as a LedgerRestoreApply, and route handleRestore
// (open for every method but POST, Write for POST: the route table's guard).
//
// Locking: fileMu_ serialises every writer (apply, markDone) from its change to the end of its
// file write, so the file is never written by two at once and the last write always carries
// the latest contents. mu_ guards the contents only; readers take it shared and never wait for
// the disk. Lock order: fileMu_, then mu_.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_writer.h"
#include "platform/clock.h"

namespace nerin::http {
struct Request;
class Response;
}  // namespace nerin::http

namespace nerin::ledger {

// One device of the list. Every member is optional; empty ones are left out of the JSON.
struct LedgerRestoreItem {
  std::string key;        // key: the box's MAC in any notation; the list is matched by it
  std::string devid;      // devid: device id under the old installation
  std::string bed;        // bed
  std::string dept;       // dept: area name
  std::string deptCode;   // dept_code: area code under the old installation
  std::string machineNo;  // machine_no
  std::string note;       // note
  std::string sn;         // sn: insurance serial number
  bool snDraft = false;   // sn_draft: the number was still provisional
  std::vector<std::string> treatModes;  // treat_modes
  std::string port;       // port: serial port or connection the box used
  std::string lanIp;      // lan_ip
  std::string devType;    // dev_type: maker display name
  std::string devModel;   // dev_model
  std::string serialNo;   // serial_no: the machine's own serial number
  int64_t at = 0;         // at: Unix seconds of the record

  bool operator==(const LedgerRestoreItem&) const = default;
};

// The list as the cloud sends it (the envelope's "lr").
struct LedgerRestoreMsg {
  int64_t rev = 0;
  std::string srcGw;  // src_gw: the old gateway's id
  int64_t at = 0;     // when the cloud produced the list
  std::vector<LedgerRestoreItem> items;

  bool operator==(const LedgerRestoreMsg&) const = default;
};

// What the store holds and its file carries.
struct LedgerRestoreState {
  int64_t rev = 0;
  std::string srcGw;
  int64_t at = 0;
  int64_t gotAt = 0;   // got_at: when this gateway accepted the list
  std::vector<LedgerRestoreItem> items;
  int64_t doneAt = 0;  // done_at: the last restore run the console reported, 0 when none

  bool operator==(const LedgerRestoreState&) const = default;
};

// Decodes a list (the envelope's "lr" member). Unknown members are ignored and null counts as
// absent; a known member of the wrong type is an error.
Result<LedgerRestoreMsg> readLedgerRestoreMsg(const nlohmann::json& doc);

// Writes one item as a JSON object, members in declared order, empty ones left out.
void writeLedgerRestoreItem(json::Writer& w, const LedgerRestoreItem& item);

// The file image: rev, src_gw, at, got_at, items, done_at (all but rev left out when empty or
// zero), two-space indent.
std::string encodeLedgerRestoreFile(const LedgerRestoreState& st);
// Decodes a file image (any formatting).
Result<LedgerRestoreState> decodeLedgerRestoreFile(std::string_view text);

// How the control envelope hands over a list: stores it as accepted at gotAt (Unix seconds).
// An error means the list could not be saved; the caller must not record its revision.
using LedgerRestoreApply = std::function<Status(const LedgerRestoreMsg& msg, int64_t gotAt)>;

class LedgerRestore {
 public:
  // Replaces the file with data; the default is the atomic state-file write. Tests pass a
  // failing or slow one.
  using WriteFileFn = std::function<Status(const std::string& path, std::string_view data)>;

  // Reads path; a missing or malformed file gives an empty store, silently. A blank path keeps
  // the list in memory only (every write then succeeds without touching a disk).
  LedgerRestore(std::string path, const platform::Clock& clock = platform::SystemClock::instance(),
                WriteFileFn writeFile = {});
  LedgerRestore(const LedgerRestore&) = delete;
  LedgerRestore& operator=(const LedgerRestore&) = delete;

  // Stores a list from the cloud, replacing the one held and clearing done_at, then saves the
  // file. A list without items is ignored (success). On a save error the list stays in memory
  // and the error is returned.
  Status apply(const LedgerRestoreMsg& msg, int64_t gotAt);
  // Records a restore run at `at`; nothing when no list was ever stored. A save error is
  // logged and otherwise ignored: done_at is for display only.
  void markDone(int64_t at);
  // A copy of the contents.
  LedgerRestoreState snapshot() const;

  // /api/ledger/restore. POST records a run now (no body is read) and answers {"ok":true};
  // any other method answers the list: at, done_at, got_at, items, ok, rev, src_gw.
  void handleRestore(const http::Request& req, http::Response& res);
  // The requests of handleRestore that change something (for the route table's guard).
  static bool changesState(const http::Request& req);

 private:
  // Encodes the current contents and replaces the file. REQUIRES: fileMu_ held, mu_ not held.
  Status saveLocked();

  const std::string path_;
  const platform::Clock& clock_;
  const WriteFileFn writeFile_;

  std::mutex fileMu_;              // held by every writer across its change and file write
  mutable std::shared_mutex mu_;   // guards state_
  LedgerRestoreState state_;
};

// Opens the store at path (see the constructor).
std::unique_ptr<LedgerRestore> openLedgerRestore(const std::string& path,
                                                 const platform::Clock& clock = platform::SystemClock::instance());

}  // namespace nerin::ledger
