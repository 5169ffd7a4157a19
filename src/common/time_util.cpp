/*
 * Converts `system_clock` instants to and from text. The formatters go through `toCivil`, which
 * shifts the instant by a fixed offset and splits it into calendar fields; `dateTime` and
 * `offsetText` then print those fields. `parseRfc3339` reads fixed positions by hand and returns
 * the instant together with the offset that was written. `localDate8` is the one function here
 * that uses the process's time zone instead of a fixed offset.
 */
#include "common/time_util.h"

#include <ctime>

#include <fmt/format.h>

namespace nerin::timeutil {

namespace {

using namespace std::chrono;

// Wall-clock fields of one instant after it has been shifted by an offset.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999999999
};

// The offset is added before any flooring, so the calendar fields are those of the shifted wall
// clock. Flooring rounds toward the past, so times before the epoch still get non-negative fields.
// For example, one nanosecond before the epoch at offset 0 gives 1969-12-31 23:59:59 with nanos
// 999999999.
Civil toCivil(SysTime t, int offsetSeconds) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + seconds(offsetSeconds);
  auto secs = floor<seconds>(ns);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{sys_days{days}};
  auto tod = secs - days;
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(tod.count() / 3600);
  c.minute = static_cast<unsigned>(tod.count() / 60 % 60);
  c.second = static_cast<unsigned>(tod.count() % 60);
  c.nanos = (ns - secs).count();
  return c;
}

// Hours and minutes of the absolute offset, with any leftover seconds dropped. For example, -19800
// gives "-05:30" and 28800 gives "+08:00".
std::string offsetText(int offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

std::string dateTime(const Civil& c, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, sep, c.hour,
                     c.minute, c.second);
}

// Reads exactly n decimal digits at s[pos].
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Nanos 123000000 prints as "123000000", and the trailing zeros are then removed, leaving ".123".
std::string rfc3339Nano(SysTime t, int offsetSeconds) {
  Civil c = toCivil(t, offsetSeconds);
  std::string out = dateTime(c, 'T');
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += offsetText(offsetSeconds);
  return out;
}

std::string rfc3339(SysTime t, int offsetSeconds) {
  return dateTime(toCivil(t, offsetSeconds), 'T') + offsetText(offsetSeconds);
}

std::optional<Parsed> parseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The first 20 characters are "YYYY-MM-DDTHH:MM:SS" plus one more for at least a zone letter.
  // The size check runs before any index above 3 is read, so every fixed position below exists.
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) ||
      s[7] != '-' || !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, h) || s[13] != ':' || !digitsAt(s, 14, 2, mi) || s[16] != ':' ||
      !digitsAt(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // `ok()` rejects impossible dates such as February 30, and a leap second of 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // Each digit has one tenth the weight of the one before. ".5" gives 500000000, and after nine
    // digits the scale reaches 0.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A time zone is required; a string that ends after the seconds or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  // The written offset is subtracted to get UTC. "10:00:00+08:00" becomes 02:00:00Z.
  auto utc = local - seconds{offset};
  Parsed p;
  p.time = SysTime{duration_cast<SysTime::duration>(utc.time_since_epoch() + nanoseconds{nanos})};
  p.offsetSeconds = offset;
  return p;
}

std::string cstDateTime(SysTime t) { return dateTime(toCivil(t, kCstOffset), ' '); }

// This uses the process's current time-zone rules through `localtime_r`, so the same instant can
// give a different date on another host.
std::string localDate8(SysTime t) {
  time_t secs = static_cast<time_t>(unixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Flooring keeps instants before the epoch correct: -0.5 s gives -1, not 0.
int64_t unixSeconds(SysTime t) {
  return floor<seconds>(t.time_since_epoch()).count();
}

SysTime fromUnix(int64_t seconds) {
  return SysTime{duration_cast<SysTime::duration>(std::chrono::seconds{seconds})};
}

}  // namespace nerin::timeutil
