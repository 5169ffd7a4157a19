// Errors as values. Fallible calls return Result<T> (or Status); the error carries a message
// in the system's own words, with context prepended as it travels upward:
//   return fail("打开磁盘队列失败: {}", err);
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nerin {

struct Error {
  std::string message;
  int code = 0;  // errno or another machine-readable code, 0 when none

  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error{std::move(message), code});
}

template <class... Args>
  requires(sizeof...(Args) > 0)
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...), 0});
}

// Error from errno: "<what>: <strerror(err)>".
std::unexpected<Error> failErrno(std::string_view what, int err);

inline Status ok() { return {}; }

}  // namespace nerin

template <>
struct fmt::formatter<nerin::Error> : fmt::formatter<std::string_view> {
  auto format(const nerin::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
