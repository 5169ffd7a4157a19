/*
 * Tells from the environment whether systemd started the process, and sends notification datagrams
 * to the socket it named. validSocketAddr serves both functions, so any address accepted at
 * detection is also accepted when notifying.
 */
#include "platform/service_context.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace nerin::platform {
namespace {

// At least one character must follow the leading '/' or '@'. The size is strictly below sun_path,
// which leaves room for a path's terminating NUL.
bool validSocketAddr(const std::string& a) {
  return a.size() >= 2 && (a[0] == '/' || a[0] == '@') && a.size() < sizeof(sockaddr_un{}.sun_path);
}

}  // namespace

Result<ServiceContext> detectServiceContext() {
  ServiceContext ctx;
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  if (notify != nullptr && *notify != '\0') {
    ctx.notifySocket = notify;
    if (!validSocketAddr(ctx.notifySocket))
      return fail("NOTIFY_SOCKET 不是可用的套接字地址:{}", ctx.notifySocket);
    ctx.service = true;
  }
  if (invocation != nullptr && *invocation != '\0') ctx.service = true;
  return ctx;
}

Status notifyServiceManager(const std::string& socketAddr, std::string_view state) {
  if (socketAddr.empty()) return ok();
  if (!validSocketAddr(socketAddr)) return fail("通知套接字地址不合法:{}", socketAddr);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketAddr.data(), socketAddr.size());
  // A leading NUL byte in place of '@' selects the Linux abstract namespace.
  if (socketAddr[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length counts only the bytes used. For "@x" it is the family field plus 2, with no NUL. A
  // path gets one more byte for its NUL, which is already zero from the brace-initialised struct.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketAddr.size());
  if (socketAddr[0] == '/') len += 1;  // the terminating NUL of a path
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failErrno("socket", errno);
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  // errno is saved before close() can overwrite it.
  int err = errno;
  ::close(fd);
  if (n < 0) return failErrno("sendto " + socketAddr, err);
  return ok();
}

}  // namespace nerin::platform
