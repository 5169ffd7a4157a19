// A file system for queue tests: real files in a temporary directory, plus faults on demand and
// a simulated power cut.
//
// The power-cut model follows what Linux does to a file whose pages have not been flushed:
//  - bytes written since the file's last successful flush may be lost, wholly or in part
//    (a torn tail);
//  - bytes whose flush failed are lost even if a later flush of the same file reports success
//    (the kernel marks the failed pages clean), unless they were written again since;
//  - a file created since its directory was last flushed may vanish.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace nerin::queue::testing {

class FaultFs final : public platform::FileSystem {
 public:
  // Fault switches. A countdown of n fails the (n+1)-th call from now; -1 is off.
  std::atomic<int> writesUntilFail{-1};
  std::atomic<size_t> partialWriteBytes{0};  // bytes that still reach the file on a failed write
  std::atomic<int> syncsUntilFail{-1};
  std::atomic<bool> failOpenWritable{false};
  // The machine dies at the flush that hits zero: that flush and every later write, flush or
  // truncate fail without touching the files, until powerCut().
  std::atomic<int> crashAtSync{-1};
  std::atomic<bool> crashed{false};
  // Counters.
  std::atomic<int> syncCount{0};
  std::atomic<uint64_t> bytesRead{0};
  // Called at the start of every readAt (a test can hold a reader there).
  std::function<void()> onRead;

  platform::FileSystem& base = platform::posixFileSystem();

  Result<std::unique_ptr<platform::WritableFile>> openWritable(const std::string& path,
                                                               mode_t mode) override {
    if (failOpenWritable || crashed) return failErrno("open " + path, EIO);
    bool existed = static_cast<bool>(base.fileSize(path));
    auto f = base.openWritable(path, mode);
    if (!f) return f;
    std::lock_guard lock(mu_);
    auto& st = files_[path];
    if (!existed) {
      st = FileState{};
      undurableNames_.insert(path);
    } else if (!st.tracked) {
      auto size = (*f)->size();
      st.synced = st.size = size ? *size : 0;
    }
    st.tracked = true;
    return std::unique_ptr<platform::WritableFile>(new File(this, path, std::move(*f)));
  }

  Result<std::unique_ptr<platform::ReadableFile>> openReadable(const std::string& path) override {
    auto f = base.openReadable(path);
    if (!f) return f;
    return std::unique_ptr<platform::ReadableFile>(new Reader(this, std::move(*f)));
  }

  Result<std::vector<std::string>> listDir(const std::string& dir) override {
    return base.listDir(dir);
  }
  Result<uint64_t> fileSize(const std::string& path) override { return base.fileSize(path); }
  Status makeDirs(const std::string& dir, mode_t mode) override { return base.makeDirs(dir, mode); }
  Status removeFile(const std::string& path) override {
    if (crashed) return failErrno("unlink " + path, EIO);
    std::lock_guard lock(mu_);
    files_.erase(path);
    undurableNames_.erase(path);
    return base.removeFile(path);
  }
  Status renameFile(const std::string& from, const std::string& to) override {
    return base.renameFile(from, to);
  }
  Status writeWholeFile(const std::string& path, std::string_view data, mode_t mode) override {
    if (crashed) return failErrno("open " + path, EIO);
    return base.writeWholeFile(path, data, mode);
  }
  Result<std::string> readWholeFile(const std::string& path) override {
    return base.readWholeFile(path);
  }
  Status syncDir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    for (auto it = undurableNames_.begin(); it != undurableNames_.end();) {
      if (it->rfind(dir + "/", 0) == 0) {
        it = undurableNames_.erase(it);
      } else {
        ++it;
      }
    }
    return base.syncDir(dir);
  }

  // Drops what a power cut may drop. Call only while no queue has the files open (close or
  // destroy the queue first: its handles would otherwise outlive the "reboot").
  void powerCut(std::mt19937_64& rng) {
    std::lock_guard lock(mu_);
    crashed = false;
    crashAtSync = -1;
    for (const auto& path : undurableNames_) {
      (void)base.removeFile(path);
      files_.erase(path);
    }
    undurableNames_.clear();
    for (auto& [path, st] : files_) {
      uint64_t keep = st.synced;
      if (st.size > st.synced) {
        keep += std::uniform_int_distribution<uint64_t>(0, st.size - st.synced)(rng);
      }
      auto f = base.openWritable(path, 0644);
      if (!f) continue;
      (void)(*f)->truncate(keep);
      for (auto [from, to] : st.lost) {
        if (from >= keep) continue;
        to = std::min(to, keep);
        (void)(*f)->writeAt(from, std::string(to - from, '\0'));
      }
      (void)(*f)->close();
      st = FileState{};
      st.synced = st.size = keep;
      st.tracked = true;
    }
  }

 private:
  struct FileState {
    uint64_t size = 0;    // bytes in the file
    uint64_t synced = 0;  // bytes known to be on the device
    std::vector<std::pair<uint64_t, uint64_t>> lost;  // ranges whose flush failed
    bool tracked = false;
  };

  class File final : public platform::WritableFile {
   public:
    File(FaultFs* fs, std::string path, std::unique_ptr<platform::WritableFile> f)
        : fs_(fs), path_(std::move(path)), f_(std::move(f)) {}

    Status writeAt(uint64_t off, std::string_view data) override {
      if (fs_->crashed) return failErrno("write", EIO);
      if (fs_->writesUntilFail.load() >= 0 && fs_->writesUntilFail.fetch_sub(1) == 0) {
        size_t part = std::min(fs_->partialWriteBytes.load(), data.size());
        if (part > 0 && f_->writeAt(off, data.substr(0, part))) noteWrite(off, part);
        return failErrno("write", ENOSPC);
      }
      auto st = f_->writeAt(off, data);
      if (st) noteWrite(off, data.size());
      return st;
    }

    Status sync() override {
      ++fs_->syncCount;
      if (fs_->crashed) return failErrno("fdatasync", EIO);
      if (fs_->crashAtSync.load() >= 0 && fs_->crashAtSync.fetch_sub(1) == 0) {
        fs_->crashed = true;
        return failErrno("fdatasync", EIO);
      }
      std::lock_guard lock(fs_->mu_);
      auto& st = fs_->files_[path_];
      if (fs_->syncsUntilFail.load() >= 0 && fs_->syncsUntilFail.fetch_sub(1) == 0) {
        if (st.size > st.synced) st.lost.emplace_back(st.synced, st.size);
        return failErrno("fdatasync", EIO);
      }
      // A later flush reports success but cannot bring back pages lost to an earlier failure.
      st.synced = st.size;
      return f_->sync();
    }

    Status truncate(uint64_t size) override {
      if (fs_->crashed) return failErrno("ftruncate", EIO);
      auto r = f_->truncate(size);
      if (r) {
        std::lock_guard lock(fs_->mu_);
        auto& st = fs_->files_[path_];
        st.size = size;
        st.synced = std::min(st.synced, size);
      }
      return r;
    }
    Result<uint64_t> size() override { return f_->size(); }
    Status close() override { return f_->close(); }

   private:
    void noteWrite(uint64_t off, size_t n) {
      std::lock_guard lock(fs_->mu_);
      auto& st = fs_->files_[path_];
      st.size = std::max(st.size, off + n);
      // Rewritten bytes are dirty again and no longer lost.
      std::vector<std::pair<uint64_t, uint64_t>> keep;
      for (auto [a, b] : st.lost) {
        if (b <= off || a >= off + n) {
          keep.emplace_back(a, b);
          continue;
        }
        if (a < off) keep.emplace_back(a, off);
        if (b > off + n) keep.emplace_back(off + n, b);
      }
      st.lost = std::move(keep);
      st.synced = std::min(st.synced, off);
    }

    FaultFs* fs_;
    std::string path_;
    std::unique_ptr<platform::WritableFile> f_;
  };

  class Reader final : public platform::ReadableFile {
   public:
    Reader(FaultFs* fs, std::unique_ptr<platform::ReadableFile> f) : fs_(fs), f_(std::move(f)) {}
    Result<size_t> readAt(uint64_t off, char* buf, size_t n) override {
      if (fs_->onRead) fs_->onRead();
      auto r = f_->readAt(off, buf, n);
      if (r) fs_->bytesRead += *r;
      return r;
    }
    Result<uint64_t> size() override { return f_->size(); }

   private:
    FaultFs* fs_;
    std::unique_ptr<platform::ReadableFile> f_;
  };

  std::mutex mu_;  // guards files_ and undurableNames_
  std::map<std::string, FileState> files_;
  std::set<std::string> undurableNames_;
};

}  // namespace nerin::queue::testing
