// The durable disk queue: every reading a box posts is appended here and flushed to the device
// before the box gets its answer, and leaves only when the forwarder commits past it.
//
// Files in the queue directory:
//   seg-NNNNNN.ndjson  record lines, each followed by one line feed; numbered from 1, zero-padded
//                      to at least six digits; a new segment starts once the current one holds
//                      64 MiB or more.
//   cursor.json        {"seg":N,"offset":M}, the next unread byte. Written through a rename but
//                      not flushed: after a power loss it may be older than the last commit, and
//                      the lines after it are simply sent again.
//
// A second directory on another disk, the spill directory, may hold segments too: while the
// main disk has less free space than a threshold, new segments start there, and once it has
// twice the threshold free again writing returns to the main directory. Segments of both
// directories form one sequence by number (the main directory's file wins a number held by
// both); the cursor is written to the main directory, and to the spill directory only when
// that fails. A group that fails to write in one directory is written again in the other.
//
// Appends from many callers share flushes (group commit): each call returns (or, for
// AppendAsync, reports) only after its own lines are on the device, calls keep the order in
// which they entered, and the lines of one call are contiguous. A segment never has anything appended after a torn or failed write: its tail
// is cut back first, and after a failed flush writing moves on to a new segment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/clock.h"
#include "platform/disk_space.h"
#include "platform/file_system.h"

namespace nerin::queue {

// A segment is closed before a line is written once it holds this many bytes or more.
inline constexpr uint64_t kSegmentBytes = 67108864;

// Position just after the line feed of one peeked line.
struct LineEnd {
  uint64_t seg = 0;
  int64_t off = 0;
};

struct QueueCursor {
  uint64_t seg = 0;
  int64_t offset = 0;
};

// Snapshot returned by Stats (JSON keys in this order: backlog, bytes, segments, written,
// consumed, dropped, cursor, then the spill keys, each omitted when empty/false).
struct QueueStats {
  uint64_t backlog = 0;   // written - consumed - dropped, 0 if negative
  int64_t bytes = 0;      // unread bytes from the cursor on
  int64_t segments = 0;   // segment files in all queue directories
  uint64_t written = 0;   // lines appended since open plus the lines pending at open
  uint64_t consumed = 0;  // lines committed since open
  uint64_t dropped = 0;   // unread lines discarded by the byte budget since open
  QueueCursor cursor;
  std::string spillDir;
  std::string spillCfgDir;
  std::string spillErr;
  bool spillActive = false;
  std::string spillNote;
};

struct PeekResult {
  std::vector<std::string> lines;
  std::vector<LineEnd> ends;  // ends[i] belongs to lines[i]
};

// The consumed part of the queue, for replay: segments numbered at or below the cursor's
// segment (ascending) and the cursor; everything before the cursor in them has been sent.
struct ConsumedSegments {
  std::vector<std::string> paths;
  std::vector<uint64_t> segs;
  uint64_t curSeg = 0;
  int64_t curOff = 0;
};

struct QueueOptions {
  platform::FileSystem* fs = nullptr;       // nullptr: the real file system
  platform::DiskInfo* disk = nullptr;       // nullptr: the real disks (free space)
  const platform::Clock* clock = nullptr;   // nullptr: the system clock (check intervals)
  uint64_t segmentBytes = kSegmentBytes;    // tests use small segments to exercise rolling
  size_t maxGroupBytes = 4 << 20;           // a flush group takes waiting batches up to this size
};

// Outcome of an AppendAsync call.
using AppendDone = std::function<void(Status)>;

class DiskQueue {
 public:
  ~DiskQueue();
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // Appends the lines in order and flushes them to the device before returning. On error none
  // of the lines counts as written and the caller must not acknowledge them.
  // REQUIRES: no line contains a line feed.
  Status Append(std::span<const std::string> lines);

  // Appends the lines like Append, without blocking the caller: done is called exactly once
  // with the outcome, after the lines are flushed (or failed), from a queue thread or from a
  // thread that led the group; never with the queue's lock held. On a closed queue or empty
  // lines, done may run before AppendAsync returns. Callbacks of different groups may run
  // concurrently. done may call AppendAsync, Stats, Pending, Peek or Commit; it must not call
  // Append or Close (both may wait for the thread running it) and must not throw.
  // REQUIRES: no line contains a line feed.
  void AppendAsync(std::vector<std::string> lines, AppendDone done);
  // AppendAsync without copying the lines: the bytes they view must stay valid and unchanged
  // until done has been called.
  void AppendViewsAsync(std::vector<std::string_view> lines, AppendDone done);

  // Up to max unread non-empty lines from the cursor on, in order, each with its end. Reads
  // only flushed data and never holds up appends while it reads. Does not move the cursor.
  PeekResult Peek(size_t max);

  // Moves the cursor to (seg, off), adds count to consumed, persists the cursor and removes the
  // segments wholly before it. A position at or before the cursor changes nothing (the byte
  // budget may already have moved the cursor further).
  void Commit(uint64_t seg, int64_t off, uint64_t count);

  uint64_t Pending();
  QueueStats Stats();
  ConsumedSegments ConsumedSnapshot();

  // Flushes and closes the segment being written; later appends fail. Waits for an append in
  // progress to finish; batches still waiting fail with "写队列失败: 队列已关闭" (async ones
  // through their callbacks). No callback runs once Close has returned.
  Status Close();

  const std::string& Dir() const { return dir_; }
  // The spill directory in use; empty while none is in use.
  std::string SpillDir();

  // Changes the spill directory (empty: spilling off) and threshold at run time. Refuses to
  // leave a directory that still holds unsent lines, and an unreachable one unless force
  // (its data is then given up; Error::code kSpillNeedConfirm asks for that confirmation).
  // A directory that holds segments from an earlier use has them adopted: renumbered after the
  // current backlog, in their order, and sent.
  Status SetSpill(const std::string& dir, int64_t threshold, bool force);
  // The liveness watch over the configured spill directory (at most every 30 s): records and
  // logs that it went away or came back. It never moves writing by itself.
  void CheckSpillAlive();
  // The spill state for the views. threshold is the queue's effective threshold in bytes.
  struct SpillState {
    std::string dir, cfgDir, note, err;
    int64_t threshold = 0;
    bool active = false;
  };
  SpillState Spill();

 private:
  friend Result<std::unique_ptr<DiskQueue>> openQueueWithSpill(const std::string&,
                                                               const std::string&, int64_t,
                                                               int64_t, QueueOptions);
  struct Writer;
  struct SegRef {
    uint64_t num = 0;
    std::string dir;
  };

  DiskQueue(std::string dir, int64_t maxBytes, QueueOptions opt);

  Status open();
  // Reads cursor.json of the main directory and of the spill directory in use; the copy that
  // is further on wins when both decode. false when none decodes.
  bool readCursor(QueueCursor* out);

  // Where the spill policy wants writing to go before the next group; dir empty: stay.
  struct SpillMove {
    std::string dir;
    bool toSpill = false;
    uint64_t mainFree = 0;
  };
  // The switching policy, at most every 3 s. REQUIRES: mu_ held, no leader active.
  SpillMove checkSpillLocked();
  // Adopts the segments left in dir by an earlier use (renumbered after the backlog).
  // REQUIRES: mu_ held, no leader active, dir in use.
  void adoptSpillSegmentsLocked(const std::string& dir);
  // Unsent lines in dir's segments (from the cursor on). REQUIRES: mu_ held.
  uint64_t unsentInLocked(const std::string& dir);
  // Publishes the leader's write position. REQUIRES: mu_ held.
  void publishWriterLocked();
  // Directories that hold segments: the main one first (a spill directory would follow).
  std::vector<std::string> dirsLocked() const;
  // All recognised segments of dirs, ascending, without duplicates (the first directory wins).
  std::vector<SegRef> listSegments(const std::vector<std::string>& dirs) const;
  // Path of segment n: where it exists, else the main directory's name (used for creation).
  std::string segPath(const std::vector<std::string>& dirs, uint64_t n) const;
  // Cuts a torn tail off the segment opened for writing.
  void cutTornTail();
  Result<uint64_t> countLines(const std::string& path, int64_t from) const;

  // Leads one group: writes and flushes the batches waiting from the front of writers_ (up to
  // maxGroupBytes), publishes the result, completes them and wakes the next leader. Returns the
  // finished async batches, whose callbacks the caller runs through runCallbacks.
  // REQUIRES: mu_ held through lk (released while writing); no leader active; the caller is the
  // front writer, or the committer on behalf of an async front writer.
  std::vector<std::unique_ptr<Writer>> leadGroupLocked(std::unique_lock<std::mutex>& lk);
  // Runs the callbacks of finished async batches with mu_ released, and frees them.
  // REQUIRES: mu_ held through lk (held again on return).
  void runCallbacks(std::unique_lock<std::mutex>& lk, std::vector<std::unique_ptr<Writer>> done);
  // The committer thread: leads every group whose front writer is an async batch.
  void commitLoop();

  // Group leader only (the leader of leadGroupLocked, running without mu_). groupBytes is the
  // sum of the group's bytes.
  Status writeGroup(const std::vector<Writer*>& group, size_t groupBytes);
  // Starts the next free segment number in dir (empty: the directory being written). The
  // finished file goes to retired (with size 0; the caller may set the size to cut back to).
  using Retired = std::vector<std::pair<std::unique_ptr<platform::WritableFile>, uint64_t>>;
  Status rollLeader(Retired& retired, const std::string& dir = {});
  Status rollWith(const std::vector<std::string>& dirs, const std::string& dir, Retired& retired);
  // Rolls to dir and closes the old file (it holds only flushed groups).
  Status switchLeader(const std::string& dir);

  // Drops the oldest segments while the queue is over its size limit; addedBytes were just
  // written. REQUIRES: mu_ held.
  void applyCapacityLocked(uint64_t addedBytes);
  void persistCursorLocked();
  // Fails every waiting batch with err; returns the async ones for runCallbacks.
  std::vector<std::unique_ptr<Writer>> failQueuedLocked(const Error& err);
  // Wakes whoever leads for the front writer: the writer itself, or the committer.
  void wakeLeaderLocked();

  platform::FileSystem& fs_;
  platform::DiskInfo& disk_;
  const platform::Clock& clock_;
  const std::string dir_;
  const int64_t maxBytes_;
  const QueueOptions opt_;

  // mu_ guards everything below up to the leader section; Peek and Stats hold it only to take
  // a snapshot. Lock order: mu_ is the queue's only lock.
  std::mutex mu_;
  // Signalled when a group leader finishes, when the last running callbacks return and when
  // Close has finished (Close and a second Close wait on it).
  std::condition_variable idleCv_;
  // Signalled when an async batch becomes the front writer, and to stop the committer.
  std::condition_variable committerCv_;
  // Appenders in entry order, sync and async alike; the front one leads a group (an async one
  // through the committer). An async Writer is owned by this list until it is completed.
  std::deque<Writer*> writers_;
  bool closed_ = false;
  bool closeFinished_ = false;
  bool leaderActive_ = false;       // a leader is writing without mu_
  int callbacksRunning_ = 0;        // threads running async callbacks without mu_
  bool stopCommitter_ = false;
  std::thread committer_;           // started by the first AppendAsync; joined by Close
  int64_t headroom_ = -1;           // bytes the queue may still grow before a capacity listing
  uint64_t curSeg_ = 0;             // published segment being written
  uint64_t durable_ = 0;            // bytes of curSeg_ flushed to the device
  std::string wDir_;                // directory of curSeg_
  QueueCursor cur_;
  uint64_t written_ = 0;
  uint64_t consumed_ = 0;
  uint64_t dropped_ = 0;
  std::string spillDir_;            // in use; empty while none
  std::string spillCfgDir_;         // as configured, even when it was refused
  int64_t spillMin_ = 0;            // free-space threshold in bytes
  std::string spillNote_;           // last spill event in words
  std::string spillErr_;            // last error of the spill directory
  bool chkDone_ = false;            // a space check has run; lastChk_ is its time
  platform::Clock::MonoPoint lastChk_{};
  bool aliveDone_ = false;          // a liveness check has run; aliveChk_ is its time
  platform::Clock::MonoPoint aliveChk_{};

  // Owned by the group leader; changed only while leaderActive_ (or at open/close under mu_
  // with no leader). Published into curSeg_/durable_/wDir_ when a group ends.
  std::unique_ptr<platform::WritableFile> wFile_;
  uint64_t wSeg_ = 0;
  uint64_t wSize_ = 0;
  std::string wDirL_;
  bool needRoll_ = false;  // the write file is not to be appended to (failed write or flush)
};

// Opens or creates the queue in dir (created with its parents). spillDir (may be empty) is the
// spill directory and spillMin its free-space threshold in bytes (clamped); a spill directory
// that cannot be created is recorded and the queue runs on the main directory alone. maxBytes
// is the byte budget over all segment files.
Result<std::unique_ptr<DiskQueue>> openQueueWithSpill(const std::string& dir,
                                                      const std::string& spillDir,
                                                      int64_t spillMin, int64_t maxBytes,
                                                      QueueOptions opt = {});

// Segment file name: "seg-" + number zero-padded to six digits + ".ndjson".
std::string segmentName(uint64_t n);
// Number of a segment file name; false when the name is not a segment's.
bool parseSegmentName(std::string_view name, uint64_t* n);

}  // namespace nerin::queue
