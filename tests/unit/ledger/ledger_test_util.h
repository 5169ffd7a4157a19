// Small helpers for the ledger tests: a temporary directory and a capture of log lines.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/clock.h"

namespace nerin::ledger::testing {

// A start time for fake clocks and two MACs in the registry's normal form.
inline constexpr int64_t kT0 = 1765000000;
inline constexpr char kMacA[] = "fca05a199698";
inline constexpr char kMacB[] = "001122334455";

// Builds a time point that many seconds after the clock's epoch; with kT0 it gives the fake
// clocks' start.
inline platform::Clock::TimePoint at(int64_t unix) {
  return platform::Clock::TimePoint(std::chrono::seconds(unix));
}

// mkdtemp replaces the XXXXXX with unique characters and creates the directory. The destructor
// deletes it with everything inside.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Binary mode keeps the bytes unchanged, so whole file images can be compared exactly.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A log sink that keeps every line it receives, so tests can count messages.
class LogCapture : public log::Sink {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    log::addSink(c);
    return c;
  }
  void write(std::string_view line) override {
    // Lines can arrive from threads other than the test's, so write and count share mu_.
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Lines containing `needle`.
  int count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    // Counts lines, not occurrences: a line holding the needle twice adds one.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  ~LogCapture() override = default;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Removes the sink when it goes out of scope, so later tests do not see these lines.
struct ScopedCapture {
  ScopedCapture() : cap(LogCapture::install()) {}
  ~ScopedCapture() { log::removeSink(cap); }
  std::shared_ptr<LogCapture> cap;
};

}  // namespace nerin::ledger::testing
