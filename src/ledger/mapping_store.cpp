/*
 * Keeps the device ledger table in memory behind a shared mutex and mirrors it to one file. Loads
 * and writers take fileMu_ first; they read or rewrite the file with mu_ released and take mu_
 * only to touch table_ and stamp_. Every writer first compares the file's current stat stamp with
 * the remembered one and reloads a changed file, then edits the table, encodes the whole table
 * under mu_ and writes it atomically after dropping mu_. maybeReload compares stamps without
 * fileMu_, so an unchanged file costs one stat, and takes fileMu_ only when it has to reload.
 * Readers copy rows out under a shared lock, so the values they return outlive it.
 */
#include "ledger/mapping_store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"

namespace nerin::ledger {
namespace {

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  // Nanosecond modification time is seconds times 1e9 plus the nanosecond part; for example 12 s
  // and 5 ns give 12000000005.
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<int64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  // The device is part of the identity, so the same inode number on another filesystem still
  // counts as a different file.
  s.device = static_cast<uint64_t>(st.st_dev);
  return s;
}

// Any stat failure gives nullopt, which callers take as "cannot examine the file now" and leave
// the table alone.
std::optional<FileStamp> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

// Reads the whole file together with the stamp of the very file that was read, so the stamp
// we remember always belongs to the content we decoded.
Result<std::pair<std::string, FileStamp>> readWithStamp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno(path, errno);
  // fstat on the open descriptor, not stat on the path, so a rename between open and stat cannot
  // pair this stamp with a different file.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failErrno(path, err);
  }
  std::string data;
  // The size only sizes the buffer; the loop reads until end of file whatever st_size said.
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported as an error.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failErrno(path, err);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::pair{std::move(data), stampOf(st)};
}

constexpr std::string_view kNoPath = "未配置 mapping_file,无法持久化激活台账";

}  // namespace

Mapping::Mapping(std::string path) : path_(std::move(path)) {}

Status Mapping::load() {
  std::lock_guard file(fileMu_);
  return loadLocked(/*onlyIfChanged=*/false);
}

Status Mapping::loadLocked(bool onlyIfChanged) {
  // With no file there is nothing to read, and the table stays as constructed.
  if (path_.empty()) return ok();
  auto got = readWithStamp(path_);
  if (!got) return std::unexpected(got.error());
  auto& [data, stamp] = *got;
  // The comparison uses the stamp of the bytes just read, so decode and swap are skipped when they
  // are the version already held; this also catches a change made between the caller's stat and
  // this read.
  if (onlyIfChanged) {
    std::shared_lock lock(mu_);
    if (stamp_ && *stamp_ == stamp) return ok();
  }
  // Decoding happens outside mu_, so lookups are not blocked. A decode failure returns before
  // table_ and stamp_ change, so the next check sees a mismatch again and retries.
  auto table = decodeTable(data);
  if (!table) return fail("{}: {}", path_, table.error().message);
  if (reloadHook_) reloadHook_();
  size_t n = table->size();
  {
    // Table and stamp are swapped together, so stamp_ always describes the table that is held.
    std::unique_lock lock(mu_);
    table_ = std::move(*table);
    stamp_ = stamp;
  }
  log::logf("映射表已加载:{} 台设备({})", n, path_);
  return ok();
}

std::optional<DevMeta> Mapping::get(std::string_view devid) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(devid);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

DevMetaTable Mapping::snapshot() const {
  std::shared_lock lock(mu_);
  return table_;
}

size_t Mapping::size() const {
  std::shared_lock lock(mu_);
  return table_.size();
}

// The std::set removes duplicates and sorts them; trimming before insertion makes " A" and "A" one
// entry.
std::vector<std::string> Mapping::deptOptions() const {
  std::set<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, row] : table_) {
      auto d = text::trim(row.dept);
      if (!d.empty()) names.emplace(d);
    }
  }
  return {names.begin(), names.end()};
}

Status Mapping::persistLocked(const std::string& image) {
  // With no path the callers leave image empty and it is never written; their change to the table
  // has already been made by then.
  if (path_.empty()) return fail(std::string(kNoPath));
  auto st = fs::writeFileAtomic(path_, image, fs::WriteOptions{.mode = 0644, .flush = true});
  if (!st) return st;
  // Remember our own write so the next check does not reload it. If the file cannot be
  // examined now, forgetting the stamp makes the next check reload it, which is harmless.
  auto stamp = statPath(path_);
  // mu_ is taken only for the assignment; the stat above ran without it.
  std::unique_lock lock(mu_);
  stamp_ = stamp;
  return ok();
}

Status Mapping::upsert(const std::string& devid, DevMeta row) {
  std::lock_guard file(fileMu_);
  // This must run before the edit; a reload after it would replace the freshly edited table with
  // the file's content.
  pickUpEditsLocked();
  std::string image;
  {
    std::unique_lock lock(mu_);
    table_[devid] = std::move(row);
    // Encoding under mu_ makes the image match the table at exactly this moment, including this
    // change.
    if (!path_.empty()) image = encodeTable(table_);
  }
  return persistLocked(image);
}

Status Mapping::update(const std::string& devid, DevMeta row) {
  std::lock_guard file(fileMu_);
  pickUpEditsLocked();
  std::string image;
  {
    std::unique_lock lock(mu_);
    auto it = table_.find(devid);
    // Returns before anything is encoded, so neither the table nor the file is touched.
    if (it == table_.end()) return fail("该设备不在台账中");
    it->second = std::move(row);
    if (!path_.empty()) image = encodeTable(table_);
  }
  return persistLocked(image);
}

Status Mapping::remove(const std::string& devid) {
  std::lock_guard file(fileMu_);
  pickUpEditsLocked();
  std::string image;
  {
    std::unique_lock lock(mu_);
    table_.erase(devid);
    if (!path_.empty()) image = encodeTable(table_);
  }
  return persistLocked(image);
}

void Mapping::pickUpEditsLocked() {
  if (path_.empty()) return;
  auto now = statPath(path_);
  if (!now) return;
  {
    std::shared_lock lock(mu_);
    if (stamp_ && *stamp_ == *now) return;
  }
  if (auto st = loadLocked(/*onlyIfChanged=*/true); !st) {
    log::logf("映射表热重载失败: {}", st.error().message);
  }
}

// The first comparison runs without fileMu_. pickUpEditsLocked repeats it under fileMu_, so a
// writer that updated stamp_ in between turns the reload into a no-op.
void Mapping::maybeReload() {
  if (path_.empty()) return;
  auto now = statPath(path_);
  if (!now) return;
  {
    std::shared_lock lock(mu_);
    if (stamp_ && *stamp_ == *now) return;
  }
  std::lock_guard file(fileMu_);
  pickUpEditsLocked();
}

// Each call adds the number of absent ids in this set; for example {a, b, c} with only b in the
// table adds 2. The relaxed order is enough for a lone counter.
void Mapping::noteMiss(const std::set<std::string, std::less<>>& devs) {
  uint64_t miss = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& d : devs) {
      if (!table_.contains(d)) ++miss;
    }
  }
  if (miss > 0) misses_.fetch_add(miss, std::memory_order_relaxed);
}

// An empty path skips the load entirely; a failed load is logged and the store is still returned,
// empty.
std::unique_ptr<Mapping> newMapping(std::string path) {
  auto m = std::make_unique<Mapping>(std::move(path));
  if (!m->path().empty()) {
    if (auto st = m->load(); !st) log::logf("映射表加载失败(先空跑): {}", st.error().message);
  }
  return m;
}

}  // namespace nerin::ledger
