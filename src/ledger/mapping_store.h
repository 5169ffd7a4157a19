// The device ledger: the mapping file held in memory, rewritten whole on every change and
// re-read when someone else changes it on disk (operators edit it by hand while we run).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ledger/dev_meta.h"

namespace nerin::ledger {

// Identity of one version of the mapping file. A change is detected by modification time,
// size and inode together: a hand edit inside the same timestamp tick, or a file replaced by a
// rename, still counts as a change.
struct FileStamp {
  int64_t mtimeNs = 0;
  int64_t size = -1;
  uint64_t inode = 0;
  uint64_t device = 0;

  bool operator==(const FileStamp&) const = default;
};

class Mapping {
 public:
  // An empty path keeps the ledger in memory only; every change then fails.
  explicit Mapping(std::string path);
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Reads the file and replaces the whole table. A missing or malformed file is an error and
  // leaves the table as it was. Succeeds at once with an empty path.
  Status load();

  std::optional<DevMeta> get(std::string_view devid) const;
  // A private copy of the whole table.
  DevMetaTable snapshot() const;
  size_t size() const;
  // Distinct non-empty department names, trimmed, in ascending byte order.
  std::vector<std::string> deptOptions() const;

  // Writers first pick up a hand edit not yet reloaded, then change the table and rewrite the
  // file. When the write fails the change stays
  // in memory (it reaches the disk with the next successful write) and the error is returned.
  Status upsert(const std::string& devid, DevMeta row);
  // Fails with "该设备不在台账中" (nothing changed) when the device has no row.
  Status update(const std::string& devid, DevMeta row);
  // Removing an absent key still rewrites the file.
  Status remove(const std::string& devid);

  // Reloads the file when it changed on disk since we last read or wrote it. A file that cannot
  // be examined (deleted, say) leaves the table alone; a malformed one is logged and retried at
  // the next call.
  void maybeReload();

  // Counts the ids among `devs` (distinct device ids of one batch) that have no row.
  void noteMiss(const std::set<std::string, std::less<>>& devs);
  uint64_t missCount() const { return misses_.load(std::memory_order_relaxed); }

  const std::string& path() const { return path_; }

  // Test seam: runs inside a reload after the file was read and before the table is swapped.
  void setReloadHookForTest(std::function<void()> hook) { reloadHook_ = std::move(hook); }

 private:
  // onlyIfChanged: skip the read when the file is still the version we hold (a writer or
  // another reload got there first).
  // REQUIRES: fileMu_ held.
  Status loadLocked(bool onlyIfChanged);
  // Reloads the file when it changed on disk since we last read or wrote it; a failure is
  // logged and the table kept. Writers call it first, so a change made from the console never
  // silently discards a hand edit that the periodic check has not picked up yet.
  // REQUIRES: fileMu_ held.
  void pickUpEditsLocked();
  // Rewrites the file with `image` and remembers its stamp.
  // REQUIRES: fileMu_ held, mu_ not held.
  Status persistLocked(const std::string& image);

  const std::string path_;

  // Serialises everything that touches the file: writers from their change to the end of their
  // write, and reloads from their read to their swap. A reload therefore can never swap in a
  // file image older than a change made while it was reading. Lock order: fileMu_, then mu_.
  std::mutex fileMu_;
  // Guards table_ and stamp_. Held only in memory, never across file I/O, so a slow disk
  // delays writers but not the forwarder's lookups.
  mutable std::shared_mutex mu_;
  DevMetaTable table_;
  std::optional<FileStamp> stamp_;  // the file as last loaded or written by us

  std::atomic<uint64_t> misses_{0};
  std::function<void()> reloadHook_;
};

// Makes the store and loads the file; a failure is logged and the store starts empty.
std::unique_ptr<Mapping> newMapping(std::string path);

}  // namespace nerin::ledger
