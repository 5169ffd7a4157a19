#include "forward/dead_letter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_writer.h"
#include "common/time_util.h"

namespace nerin::forward {

std::string deadLetterLine(std::string_view record, std::string_view failText, uint64_t seg,
                           int64_t off, platform::Clock::TimePoint at) {
  json::Writer w;
  w.beginObject();
  w.field("at", static_cast<long long>(timeutil::unixSeconds(at)));
  w.field("time", timeutil::cstDateTime(at));
  w.field("seg", static_cast<unsigned long long>(seg));
  w.field("off", static_cast<long long>(off));
  w.field("err", failText);
  w.key("record");
  // A queue line holds no line feed, so valid JSON can go in as it is.
  if (record.find('\n') == std::string_view::npos && nlohmann::json::accept(record)) {
    w.raw(record);
  } else {
    w.value(record);
  }
  w.endObject();
  return w.take();
}

DeadLetter::DeadLetter(std::string path, size_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {}

Status DeadLetter::append(std::string_view record, std::string_view failText, uint64_t seg,
                          int64_t off, platform::Clock::TimePoint at) {
  std::string line = deadLetterLine(record, failText, seg, off, at);
  line += '\n';
  std::lock_guard lock(mu_);

  std::string old;
  const bool existed = fs::exists(path_);
  if (existed) {
    auto cur = fs::readFile(path_);
    if (!cur) return fail("读死信文件失败: {}", cur.error());
    old = std::move(*cur);
  }
  if (old.size() + line.size() > maxBytes_) {
    // Drop whole lines from the front until the new one fits (a torn last line, if any, goes
    // with them only when everything before it has gone).
    size_t cut = 0;
    while (cut < old.size() && old.size() - cut + line.size() > maxBytes_) {
      size_t nl = old.find('\n', cut);
      cut = nl == std::string::npos ? old.size() : nl + 1;
    }
    std::string kept = old.substr(cut);
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    kept += line;
    if (auto st = fs::writeFileAtomic(path_, kept); !st) return fail("写死信文件失败: {}", st.error());
    return ok();
  }

  // A torn tail from a crash is closed off first so the new line stays whole.
  if (!old.empty() && old.back() != '\n') line.insert(0, "\n");
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failErrno("写死信文件失败", errno);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failErrno("写死信文件失败", err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return failErrno("写死信文件失败", err);
  }
  ::close(fd);
  if (!existed) {
    if (auto st = fs::syncDir(fs::dirName(path_)); !st) return fail("写死信文件失败: {}", st.error());
  }
  return ok();
}

}  // namespace nerin::forward
