// Shared helpers of the queue tests: a temporary directory, raw file access and a log capture.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "queue/disk_queue.h"

namespace nerin::queue::testing {

// Each instance creates its own uniquely named directory under the system temp path and removes
// it, with everything inside, when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nerin-queue-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so tmpl then holds the created path; if it fails the
    // whole test binary aborts.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads in binary mode, so bytes come back untranslated; a file that cannot be opened yields an
// empty string.
inline std::string readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the file or cuts it to zero before writing, so the file ends up holding exactly data.
inline void writeRaw(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    // Console output stays off while capturing; the destructor turns it back on whatever it was
    // before.
    log::setStderr(false);
    log::addSink(sink_);
  }
  ~LogCapture() {
    log::removeSink(sink_);
    log::setStderr(true);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : log::Sink {
    std::mutex mu;
    std::vector<std::string> lines;
    void write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
  };
  std::shared_ptr<Sink> sink_;
};

// Opens with no spill directory and a zero threshold; on failure it records a non-fatal test
// failure and returns null, so callers must check the pointer.
inline std::unique_ptr<DiskQueue> mustOpen(const std::string& dir, int64_t maxBytes = 1LL << 40,
                                           QueueOptions opt = {}) {
  auto q = openQueueWithSpill(dir, "", 0, maxBytes, opt);
  if (!q) {
    ADD_FAILURE() << "open: " << q.error().message;
    return nullptr;
  }
  return std::move(*q);
}

// Every unread line, however many there are.
inline PeekResult peekAll(DiskQueue& q) { return q.Peek(size_t{1} << 30); }

}  // namespace nerin::queue::testing
