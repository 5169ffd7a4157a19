/*
 * Turns an errno value into an Error whose message is the caller's context followed by the
 * system's text.
 */
#include "common/error.h"

#include <cstring>

namespace nerin {

std::unexpected<Error> failErrno(std::string_view what, int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU variant
  return std::unexpected(Error{fmt::format("{}: {}", what, s), err});
}

}  // namespace nerin
