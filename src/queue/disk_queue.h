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
// Appends from many callers share flushes (group commit): each call returns only after its own
// lines are on the device, calls keep the order in which they entered, and the lines of one call
// are contiguous. A segment never has anything appended after a torn or failed write: its tail
// is cut back first, and after a failed flush writing moves on to a new segment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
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
  uint64_t segmentBytes = kSegmentBytes;    // tests use small segments to exercise rolling
  size_t maxGroupBytes = 4 << 20;           // a flush group takes waiting batches up to this size
};

class DiskQueue {
 public:
  ~DiskQueue();
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // Appends the lines in order and flushes them to the device before returning. On error none
  // of the lines counts as written and the caller must not acknowledge them.
  // REQUIRES: no line contains a line feed.
  Status Append(std::span<const std::string> lines);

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
  // progress to finish.
  Status Close();

  const std::string& Dir() const { return dir_; }
  // The spill directory in use; empty while none is in use.
  std::string SpillDir();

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
  // Directories that hold segments: the main one first (a spill directory would follow).
  std::vector<std::string> dirsLocked() const;
  // All recognised segments of dirs, ascending, without duplicates (the first directory wins).
  std::vector<SegRef> listSegments(const std::vector<std::string>& dirs) const;
  // Path of segment n: where it exists, else the main directory's name (used for creation).
  std::string segPath(const std::vector<std::string>& dirs, uint64_t n) const;
  // Cuts a torn tail off the segment opened for writing.
  void cutTornTail();
  Result<uint64_t> countLines(const std::string& path, int64_t from) const;

  // Group leader only (the writer at the front of writers_, running without mu_).
  Status writeGroup(const std::vector<Writer*>& group);
  Status rollLeader(std::vector<std::pair<std::unique_ptr<platform::WritableFile>, uint64_t>>&
                        retired);

  // REQUIRES: mu_ held.
  void applyCapacityLocked();
  void persistCursorLocked();
  void failQueuedLocked(const Error& err);

  platform::FileSystem& fs_;
  const std::string dir_;
  const int64_t maxBytes_;
  const QueueOptions opt_;

  // mu_ guards everything below up to the leader section; Peek and Stats hold it only to take
  // a snapshot. Lock order: mu_ is the queue's only lock.
  std::mutex mu_;
  std::condition_variable idleCv_;  // signalled when a group leader finishes (Close waits)
  std::deque<Writer*> writers_;     // appenders in entry order; the front one leads a group
  bool closed_ = false;
  bool leaderActive_ = false;       // a leader is writing without mu_
  uint64_t curSeg_ = 0;             // published segment being written
  uint64_t durable_ = 0;            // bytes of curSeg_ flushed to the device
  std::string wDir_;                // directory of curSeg_
  QueueCursor cur_;
  uint64_t written_ = 0;
  uint64_t consumed_ = 0;
  uint64_t dropped_ = 0;
  std::string spillDir_;            // in use; empty for now
  std::string spillCfgDir_;         // as configured

  // Owned by the group leader; changed only while leaderActive_ (or at open/close under mu_
  // with no leader). Published into curSeg_/durable_/wDir_ when a group ends.
  std::unique_ptr<platform::WritableFile> wFile_;
  uint64_t wSeg_ = 0;
  uint64_t wSize_ = 0;
  std::string wDirL_;
  bool needRoll_ = false;  // the write file is not to be appended to (failed write or flush)
};

// Opens or creates the queue in dir (created with its parents). spillDir/spillMin configure the
// spill directory (not used yet); maxBytes is the byte budget over all segment files.
Result<std::unique_ptr<DiskQueue>> openQueueWithSpill(const std::string& dir,
                                                      const std::string& spillDir,
                                                      int64_t spillMin, int64_t maxBytes,
                                                      QueueOptions opt = {});

// Segment file name: "seg-" + number zero-padded to six digits + ".ndjson".
std::string segmentName(uint64_t n);
// Number of a segment file name; false when the name is not a segment's.
bool parseSegmentName(std::string_view name, uint64_t* n);

}  // namespace nerin::queue
