// The dead-letter file: records the forwarder gave up on (the platform kept rejecting them) are
// kept here rather than lost, one JSON object per line:
//   {"at":1765870000,"time":"2025-12-16 15:26:40","seg":3,"off":1840,"err":"HTTP 400: ...","record":{...}}
// `record` is the queue line itself when it is JSON, else the line as a string. The file stays
// below its byte budget by dropping its oldest lines. It lives beside the queue
// (queue_dir/deadletter.ndjson).
//
// Recovery: every entry has an id made of the queue position it was set aside from and a digest
// of the record ("3-1840-0c9d2b1e"), so it is the same however the file is trimmed. An operator
// lists the entries and, once the cause is fixed, puts chosen ones back into the queue marked
// as replays ("rp":1). Which ids went back is kept in deadletter-requeued.json beside the file
// ({"requeued":{"<id>":<unix seconds>}}), so the same entry is never queued twice; ids that
// have left the dead-letter file are dropped from it on the next write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/clock.h"

namespace nerin::forward {

inline constexpr char kDeadLetterFile[] = "deadletter.ndjson";
inline constexpr size_t kDeadLetterMaxBytes = 16u << 20;
inline constexpr char kDeadLetterRequeuedFile[] = "deadletter-requeued.json";
// Entries one list page shows at most, and by default.
inline constexpr size_t kDeadLetterPageMax = 200;
inline constexpr size_t kDeadLetterPageDefault = 50;

class DeadLetter {
 public:
  explicit DeadLetter(std::string path, size_t maxBytes = kDeadLetterMaxBytes);

  // Appends one record and flushes it to the device before returning, so a caller may commit
  // the queue past the record afterwards. When the file would grow beyond its budget, the
  // oldest lines are dropped first (the file is then replaced atomically).
  Status append(std::string_view record, std::string_view failText, uint64_t seg, int64_t off,
                platform::Clock::TimePoint at);

  // The whole file, never with half a line being appended; empty when there is no file yet.
  Result<std::string> read();

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;  // serialises writers of the file
  std::string path_;
  size_t maxBytes_;
};

// The line append() writes (without its line feed).
std::string deadLetterLine(std::string_view record, std::string_view failText, uint64_t seg,
                           int64_t off, platform::Clock::TimePoint at);

// One entry of the file, as read back.
struct DeadLetterEntry {
  std::string id;      // deadLetterId of its position and record
  int64_t at = 0;      // Unix seconds when it was set aside
  std::string time;    // the same in CST, as written
  std::string dev;     // the record's "dev"; empty when it has none
  std::string err;     // the platform's answer
  std::string record;  // the queue line as it was (outside input: data only)
};

// "<seg>-<off>-<FNV-1a 32 of the record, 8 hex digits>".
std::string deadLetterId(uint64_t seg, int64_t off, std::string_view record);

// One line of the file; nullopt when it does not decode as one.
std::optional<DeadLetterEntry> parseDeadLetterLine(std::string_view line);

struct DeadLetterContents {
  std::vector<DeadLetterEntry> entries;  // newest first; one per id (a record set aside twice
                                         // from the same place shows once, as its latest line)
  int64_t badLines = 0;                  // non-empty lines that do not decode
};
DeadLetterContents parseDeadLetters(std::string_view text);

struct DeadLetterItem {
  DeadLetterEntry entry;
  int64_t requeuedAt = 0;  // Unix seconds when it was put back into the queue; 0: not yet
};

struct DeadLetterPage {
  int64_t total = 0;     // entries in the file
  int64_t badLines = 0;  // lines skipped because they do not decode
  std::vector<DeadLetterItem> items;
};

struct RequeueResult {
  bool ok = false;
  std::string msg;                    // set when ok is false
  std::vector<std::string> requeued;  // appended to the queue now
  std::vector<std::string> already;   // put back before: not sent again
  std::vector<std::string> unknown;   // not (or no longer) in the file
  std::vector<std::string> invalid;   // the record is not a JSON object and cannot be sent
  uint64_t backlog = 0;               // queue backlog afterwards
};

// Lists the dead-letter file and puts chosen entries back into the queue.
class DeadLetterRecovery {
 public:
  // Appends lines durably (at most kReplaySliceLines per call).
  using AppendFn = std::function<Status(std::span<const std::string>)>;
  using BacklogFn = std::function<uint64_t()>;
  // Replaces the state file; the default is the atomic state-file write. Tests pass a failing one.
  using WriteFileFn = std::function<Status(const std::string& path, std::string_view data)>;

  // file must outlive this object. Reads the state file at statePath: a missing one means
  // nothing was put back yet; one that does not decode is logged and treated the same.
  DeadLetterRecovery(DeadLetter& file, std::string statePath, AppendFn append, BacklogFn backlog,
                     const platform::Clock& clock, WriteFileFn writeFile = {});

  // Entries newest first, from offset on, at most limit (capped at kDeadLetterPageMax).
  Result<DeadLetterPage> list(size_t offset, size_t limit);

  // Appends the records of ids (in the order given, duplicates once) to the queue, each marked
  // as a replay, and records durably that they went back. Ids put back before, unknown ids and
  // records that are not JSON objects are skipped and named in the result. An append error
  // stops the run (what was appended stays queued and recorded); a failed state write is
  // reported, and the ids still count as put back for as long as the gateway runs.
  RequeueResult requeue(std::span<const std::string> ids);

 private:
  std::string encodeStateLocked() const;

  DeadLetter& file_;
  const std::string statePath_;
  const AppendFn append_;
  const BacklogFn backlog_;
  const platform::Clock& clock_;
  const WriteFileFn writeFile_;

  // Lock order: mu_, then the file's own lock. mu_ guards requeued_ and serialises requeue runs
  // (held across the queue append and the state write: disk only, no network).
  std::mutex mu_;
  std::map<std::string, int64_t> requeued_;  // id -> Unix seconds when it went back
};

}  // namespace nerin::forward
