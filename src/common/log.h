// The process log. Every line is "YYYY/MM/DD HH:MM:SS <message>" in local time; it goes to
// standard error first and then to the installed sinks (the daily file, test captures).
// Whole lines are serialised, so lines from different threads never interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nerin::log {

// Receives each complete line, including its trailing line feed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes one message (no trailing line feed needed).
void line(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Adds or removes a sink. Sinks are called under the log's lock, in the order added.
void addSink(std::shared_ptr<Sink> sink);
void removeSink(const std::shared_ptr<Sink>& sink);

// Standard error output can be turned off (tests that only want the captured lines).
void setStderr(bool on);

// Formats the line prefix for a Unix time in local time: "YYYY/MM/DD HH:MM:SS ".
std::string prefixFor(long long unixSeconds);

}  // namespace nerin::log
