/*
 * Each message gets a local-time prefix and a line feed, then is written under one mutex to file
 * descriptor 2 and to every sink in the order added, so lines never interleave. The shared State
 * is created on first use.
 */
#include "common/log.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace nerin::log {
namespace {

struct State {
  std::mutex mu;  // guards sinks, toStderr and the writes themselves
  std::vector<std::shared_ptr<Sink>> sinks;
  bool toStderr = true;
};

State& state() {
  static State* s = new State();  // never destroyed: logging stays valid during exit
  return *s;
}

// write may accept only part of the buffer, so the loop resends the rest; it stops quietly on an
// error or a zero return.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string prefixFor(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void line(std::string_view message) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string out = prefixFor(now);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.toStderr) writeAll(2, out);
  for (auto& sink : s.sinks) sink->write(out);
}

void addSink(std::shared_ptr<Sink> sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sinks.push_back(std::move(sink));
}

// Sinks are matched by stored pointer, so every copy of that pointer is removed.
void removeSink(const std::shared_ptr<Sink>& sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), sink), s.sinks.end());
}

void setStderr(bool on) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.toStderr = on;
}

}  // namespace nerin::log
