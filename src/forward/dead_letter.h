// The dead-letter file: records the forwarder gave up on (the platform kept rejecting them) are
// kept here rather than lost, one JSON object per line:
//   {"at":1765870000,"time":"2025-12-16 15:26:40","seg":3,"off":1840,"err":"HTTP 400: ...","record":{...}}
// `record` is the queue line itself when it is JSON, else the line as a string. The file stays
// below its byte budget by dropping its oldest lines. It lives beside the queue
// (queue_dir/deadletter.ndjson).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/clock.h"

namespace nerin::forward {

inline constexpr char kDeadLetterFile[] = "deadletter.ndjson";
inline constexpr size_t kDeadLetterMaxBytes = 16u << 20;

class DeadLetter {
 public:
  explicit DeadLetter(std::string path, size_t maxBytes = kDeadLetterMaxBytes);

  // Appends one record and flushes it to the device before returning, so a caller may commit
  // the queue past the record afterwards. When the file would grow beyond its budget, the
  // oldest lines are dropped first (the file is then replaced atomically).
  Status append(std::string_view record, std::string_view failText, uint64_t seg, int64_t off,
                platform::Clock::TimePoint at);

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;  // serialises writers of the file
  std::string path_;
  size_t maxBytes_;
};

// The line append() writes (without its line feed).
std::string deadLetterLine(std::string_view record, std::string_view failText, uint64_t seg,
                           int64_t off, platform::Clock::TimePoint at);

}  // namespace nerin::forward
