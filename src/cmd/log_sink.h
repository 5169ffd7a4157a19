// The daily log file: every process log line also goes to logs/gateway-YYYYMMDD.log beside
// the configuration file, one file per local calendar day; files older than 180 days are
// removed when a new day's file is opened.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log.h"
#include "platform/clock.h"

namespace nerin::cmd {

inline constexpr int kLogKeepDays = 180;

class DailyFileSink final : public log::Sink {
 public:
  // dir is created (0755) on the first write; clock decides the day (tests move it).
  explicit DailyFileSink(std::string dir,
                         const platform::Clock& clock = platform::SystemClock::instance());
  ~DailyFileSink() override;

  // Appends line to today's file, opening a new file at the first line of a day. Never
  // fails: a directory or file that cannot be opened drops this line from the file only
  // (standard error still has it) and the next line tries again.
  void write(std::string_view line) override;
  void close();

  const std::string& dir() const { return dir_; }

 private:
  // REQUIRES: mu_ held.
  void openFor(const std::string& day);
  void prune(platform::Clock::TimePoint now, const std::string& today);

  const std::string dir_;
  const platform::Clock& clock_;
  std::mutex mu_;  // guards day_ and fd_: rotation, pruning, writing and close
  std::string day_;
  int fd_ = -1;
};

// The log directory for a configuration path: "logs" in the directory of its absolute form;
// empty when the path cannot be made absolute.
std::string logDirFor(const std::string& cfgPath);

// Adds a DailyFileSink for cfgPath to the process log (standard error stays first). Returns
// the sink, or null when the path could not be made absolute (standard error only).
std::shared_ptr<DailyFileSink> setupFileLog(const std::string& cfgPath);

}  // namespace nerin::cmd
