// Time formatting. Times shown to operators are China Standard Time (fixed UTC+8, "CST");
// file names use local dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerin::timeutil {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 with nanosecond fraction (trailing zeros of the fraction dropped, no fraction when
// zero) in the given fixed offset, e.g. "2026-12-16T15:04:05.123+08:00"; offset 0 writes "Z".
std::string rfc3339Nano(SysTime t, int offsetSeconds = 0);
// RFC 3339 without fraction, e.g. "2026-12-16T07:04:05Z".
std::string rfc3339(SysTime t, int offsetSeconds = 0);
// Parses RFC 3339 text with optional fraction and a "Z" or +hh:mm / -hh:mm offset. Returns the
// instant and the offset in seconds. Lower-case 't' and 'z' are accepted.
struct Parsed {
  SysTime time;
  int offsetSeconds = 0;
};
std::optional<Parsed> parseRfc3339(std::string_view s);

inline constexpr int kCstOffset = 8 * 3600;
// "2006-01-02 15:04:05" in CST.
std::string cstDateTime(SysTime t);
// Local calendar date as eight digits, e.g. "20261216" (the process's local time zone).
std::string localDate8(SysTime t);
// Unix seconds.
int64_t unixSeconds(SysTime t);
SysTime fromUnix(int64_t seconds);

}  // namespace nerin::timeutil
