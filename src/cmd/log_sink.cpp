/*
 * DailyFileSink appends each log line to a file named after the clock's local date, under one
 * mutex covering day choice, opening, pruning, writing and closing. write reopens when no file is
 * open or the date has changed, and prunes only after a successful open. setupFileLog registers
 * such a sink in the directory logDirFor derives.
 */
#include "cmd/log_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "common/fs.h"
#include "common/text.h"
#include "common/time_util.h"

namespace nerin::cmd {
namespace {

constexpr std::string_view kPrefix = "gateway-";
constexpr std::string_view kSuffix = ".log";

// The local calendar date `days` days before t (calendar arithmetic, so a change of the
// clock's offset during the span does not shift the date).
std::string localDateDaysBefore(platform::Clock::TimePoint t, int days) {
  time_t secs = static_cast<time_t>(timeutil::unixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  // Setting tm_isdst to -1 lets mktime decide daylight saving itself, and mktime normalises an
  // out-of-range day: day 1 minus 1 becomes day 0, the last day of the previous month.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  time_t back = mktime(&tm);
  return timeutil::localDate8(timeutil::fromUnix(static_cast<int64_t>(back)));
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Loops because write may take only part of the data; EINTR is retried, while an error or a
    // zero-byte write drops the rest of the line.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed file write never disturbs logging
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

DailyFileSink::DailyFileSink(std::string dir, const platform::Clock& clock)
    : dir_(std::move(dir)), clock_(clock) {}

DailyFileSink::~DailyFileSink() { close(); }

void DailyFileSink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  std::string today = timeutil::localDate8(now);
  if (fd_ < 0 || today != day_) {
    openFor(today);
    if (fd_ >= 0) prune(now, today);
  }
  if (fd_ >= 0) writeAll(fd_, line);
}

void DailyFileSink::openFor(const std::string& day) {
  // The old file is closed first, so a failed open leaves fd_ at -1 and the next write tries
  // again.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!fs::makeDirs(dir_, 0755)) return;
  std::string path = fs::joinPath(dir_, std::string(kPrefix) + day + std::string(kSuffix));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  fd_ = fd;
  day_ = day;
}

void DailyFileSink::prune(platform::Clock::TimePoint now, const std::string& today) {
  std::string cutoff = localDateDaysBefore(now, kLogKeepDays);
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  std::vector<std::string> doomed;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Only names of exactly 20 characters (gateway-, eight date characters, .log) are considered;
    // fixed-width YYYYMMDD strings compare as text in date order.
    if (name.size() != kPrefix.size() + 8 + kSuffix.size()) continue;
    if (!text::startsWith(name, kPrefix) || !text::endsWith(name, kSuffix)) continue;
    std::string_view date = name.substr(kPrefix.size(), 8);
    // Names are gathered and deleted only after closedir, so the directory is not changed while
    // being read; today's file is never deleted.
    if (date < cutoff && date != today) doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : doomed) ::unlink(fs::joinPath(dir_, name).c_str());
}

void DailyFileSink::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Clearing day_ means the next write opens a file again, so the sink stays usable after close.
  day_.clear();
}

std::string logDirFor(const std::string& cfgPath) {
  auto abs = fs::absolutePath(cfgPath);
  if (!abs) return "";
  return fs::joinPath(fs::dirName(*abs), "logs");
}

std::shared_ptr<DailyFileSink> setupFileLog(const std::string& cfgPath) {
  std::string dir = logDirFor(cfgPath);
  if (dir.empty()) return nullptr;
  auto sink = std::make_shared<DailyFileSink>(dir);
  log::addSink(sink);
  return sink;
}

}  // namespace nerin::cmd
