// Captures the gateway's log in unit tests: while a ScopedLog lives, every line goes to it and
// standard error stays quiet.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace nerin::testing {

class ScopedLog {
 public:
  ScopedLog() {
    log::addSink(sink_);
    log::setStderr(false);
  }
  ~ScopedLog() {
    log::removeSink(sink_);
    log::setStderr(true);
  }
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;

  // Whole lines, with their time prefix and line feed.
  std::vector<std::string> lines() { return sink_->copy(); }
  // The messages in order, without the time prefix and the line feed.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : sink_->copy()) {
      std::string m = l.substr(std::min(l.size(), log::prefixFor(0).size()));
      while (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }
  // The lines containing needle.
  std::vector<std::string> with(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : sink_->copy()) {
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  size_t count(std::string_view needle) { return with(needle).size(); }
  bool has(std::string_view needle) { return count(needle) > 0; }
  // The first line containing needle; "" when none.
  std::string find(std::string_view needle) {
    auto w = with(needle);
    return w.empty() ? std::string() : w.front();
  }

 private:
  struct Sink final : log::Sink {
    std::mutex mu;  // guards lines
    std::vector<std::string> lines;
    void write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    std::vector<std::string> copy() {
      std::lock_guard lock(mu);
      return lines;
    }
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace nerin::testing
