// Replay of history: a device's treatment and blood-pressure readings of a time range, read
// back from the part of the disk queue that has already been forwarded but is still on disk,
// marked with "rp":1 and appended to the queue again, so the forwarder delivers them a second
// time. Started by an operator (the console's replay route) or by a vendor-cloud job; both
// share one guard, so only one real run is under way at a time (counting runs freely).
//
// The scan reads the consumed segments without the queue's lock: a commit may delete any of
// them meanwhile. A segment gone before it is opened is passed over; one deleted while open is
// read to its end (the open handle keeps its data). Lines are read whole whatever their length
// up to kReplayMaxLineBytes. Only lines that contain one of the device ids (or a JSON \u escape,
// which could spell one) are decoded, so counting costs little more than reading the files.
//
// How to wire (gateway assembly):
//   auto replayer = std::make_shared<forward::Replayer>(forward::replayDepsFor(*queue, *registry, &ctx));
//   auto jobs = forward::newReplayJobs(cfg.replayJobsPath(), replayer, clock);
//   jobs->setRunner("snpub", ...);      // the other job kinds, as their owners arrive
//   ... on shutdown, before the queue is closed: jobs->close();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/run_context.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "queue/disk_queue.h"

namespace nerin::ledger {
class SeenRegistry;
}

namespace nerin::forward {

inline constexpr int64_t kReplayMaxMatches = 100000;
inline constexpr size_t kReplaySliceLines = 500;
inline constexpr size_t kReplayJobsKept = 20;
// A queue line longer than this (far above any body the ingest accepts) is passed over.
inline constexpr size_t kReplayMaxLineBytes = 64u << 20;

inline constexpr std::string_view kReplayBusyMsg = "已有一个重推在执行,请稍候再试";

// What one replay reports.
struct ReplayResult {
  bool ok = false;
  std::string msg;      // empty on success
  int64_t matched = 0;  // records in range
  int64_t treat = 0;
  int64_t bp = 0;
  int64_t skipped = 0;  // records of the device whose time is unreadable
  int64_t enqueued = 0;
  std::string firstTs;  // smallest and largest time text found, compared as text
  std::string lastTs;
  uint64_t backlog = 0;  // queue backlog after appending (successful runs)
};

// What a scan found. lines holds the marked lines of the first kReplayMaxMatches matches when
// collecting, in queue order.
struct ScanHits {
  int64_t matched = 0;
  int64_t treat = 0;
  int64_t bp = 0;
  int64_t skipped = 0;
  std::string firstTs;
  std::string lastTs;
  std::vector<std::string> lines;
};

// Scans everything before the cursor in the consumed segments for records of `devices` whose
// time lies in [fromSec, toSec] (Unix seconds, inclusive). stop, when set, is asked between
// reads; a true answer ends the scan with an error.
Result<ScanHits> replayScan(platform::FileSystem& fs, const queue::ConsumedSegments& segs,
                            const std::vector<std::string>& devices, int64_t fromSec,
                            int64_t toSec, bool collect,
                            const std::function<bool()>& stop = {});

// The line with "rp":1 set, re-encoded compactly with its keys in ascending byte order;
// nullopt when the line is not a JSON object.
std::optional<std::string> markReplay(std::string_view line);

// "2026-12-16T08:30:05" or "2026-12-16T08:30" (trimmed) in the local time zone, as Unix
// seconds; nullopt when it is neither.
std::optional<int64_t> parseLocalDT(std::string_view text);

// What a replay needs of the queue and the registry.
struct ReplayDeps {
  std::function<queue::ConsumedSegments()> consumed;
  // Appends lines durably (one slice of at most kReplaySliceLines).
  std::function<Status(std::span<const std::string>)> append;
  std::function<uint64_t()> backlog;
  // The device set of an enrolled device: its id, its enrolment MAC and every device id seen
  // with that MAC. nullopt when the device has no enrolment record.
  std::function<std::optional<std::vector<std::string>>(const std::string& devid)> deviceSet;
  platform::FileSystem* fs = nullptr;  // segment reads; nullptr: the real file system
  std::function<bool()> stopping;      // the gateway is stopping: end a scan early
};

// The deps over the gateway's queue and registry (both must outlive the replayer); ctx may be
// null.
ReplayDeps replayDepsFor(queue::DiskQueue& queue, const ledger::SeenRegistry& registry,
                         const RunContext* ctx);

class Replayer {
 public:
  explicit Replayer(ReplayDeps deps);

  // One replay; run false only counts. Thread-safe; real runs are refused with kReplayBusyMsg
  // while another real run is under way.
  ReplayResult exec(std::string_view devid, std::string_view from, std::string_view to, bool run);

 private:
  ReplayDeps deps_;
  std::atomic<bool> running_{false};  // the guard of real runs
};

// A job of the vendor cloud. raw holds the whole message, for the members of other kinds.
struct ReplayMsg {
  std::string id, devid, from, to, kind;
  nlohmann::json raw;

  // Members of the wrong type read as empty.
  static ReplayMsg fromJSON(const nlohmann::json& doc);
};

// The stored outcome of a job. Replay fills the first block; the other kinds fill further
// members (written only when set).
struct JobResult {
  std::string id;
  bool ok = false;
  std::string msg;  // written only when set
  int64_t matched = 0, treat = 0, bp = 0, enqueued = 0;
  int64_t skipped = 0;   // written only when non-zero
  std::string firstTs;   // written only when set
  std::string lastTs;    // written only when set
  int64_t at = 0;
  int64_t published = 0;
  int64_t installed = 0;
  std::string nerincert;  // encoded JSON (a list of install results)
  std::string level, verdict, advice, report;
};

void writeJobResult(json::Writer& w, const JobResult& r);
// Reads a stored result; members of the wrong type read as empty.
JobResult jobResultFromJSON(const nlohmann::json& doc);

// Runs one job of another kind to its result.
using JobRunner = std::function<JobResult(const ReplayMsg&)>;

// The job register: results of finished jobs (the 20 most recent, kept in replayjobs.json for
// the operations report) and the jobs running now (not kept: after a restart a job sent again
// runs anew).
class ReplayJobs {
 public:
  // Replaces the job file with data; the default is the atomic state-file write. Tests pass a
  // failing one.
  using WriteFileFn = std::function<Status(const std::string& path, std::string_view data)>;

  ReplayJobs(std::string path, std::shared_ptr<Replayer> replayer, const platform::Clock& clock,
             WriteFileFn writeFile = {});
  // Waits for the running jobs (close()).
  ~ReplayJobs();
  ReplayJobs(const ReplayJobs&) = delete;
  ReplayJobs& operator=(const ReplayJobs&) = delete;

  // Reads the job file; a missing or undecodable file leaves the register empty.
  void load();

  // The runner of a job kind other than replay ("snpub", "nerincert", "selfcheck").
  void setRunner(const std::string& kind, JobRunner runner);

  // Starts a job on its own thread unless its id is empty, already has a result or is running.
  // Returns whether it started.
  bool start(const ReplayMsg& msg);
  // Records a job's result and saves the file. A failed save is logged once until a save
  // succeeds again.
  void finish(JobResult result);
  // Finished results, oldest first.
  std::vector<JobResult> results() const;
  bool running(const std::string& id) const;

  // Waits for every running job; later starts are refused.
  void close();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  JobResult runJob(const ReplayMsg& msg);
  std::string encodeLocked() const;
  // Joins the tasks that have ended. REQUIRES: taskMu_ held.
  void reapLocked();

  const std::string path_;
  const std::shared_ptr<Replayer> replayer_;
  const platform::Clock& clock_;
  const WriteFileFn writeFile_;

  // Lock order: taskMu_, then mu_. mu_ guards the tables and the file write.
  mutable std::mutex mu_;
  std::map<std::string, JobResult> results_;
  std::vector<std::string> order_;  // ids of results_, oldest first
  std::set<std::string> running_;
  std::map<std::string, JobRunner> runners_;
  bool saveFailing_ = false;  // the last save failed (and was logged)

  std::mutex taskMu_;  // guards tasks_ and closed_
  std::vector<Task> tasks_;
  bool closed_ = false;
};

// Opens the register at path (loading the file).
std::unique_ptr<ReplayJobs> newReplayJobs(const std::string& path, std::shared_ptr<Replayer> replayer,
                                          const platform::Clock& clock);

}  // namespace nerin::forward
