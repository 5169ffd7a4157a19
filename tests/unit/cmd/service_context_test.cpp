#include "platform/service_context.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace nerin::platform {
namespace {

// A datagram socket bound to addr ("/path" or "@abstract"), as systemd's notify socket is.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& addr) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, addr.data(), addr.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
    if (addr[0] == '@') sa.sun_path[0] = '\0';
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyServiceManager, SendsStatesToPathAndAbstractSockets) {
  char tmpl[] = "/tmp/nerin-notify-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/notify";
  const std::string abstract = "@nerin-notify-test-" + std::to_string(::getpid());
  for (const std::string& addr : {path, abstract}) {
    NotifyListener l(addr);
    ASSERT_TRUE(l.bound()) << addr;
    ASSERT_TRUE(notifyServiceManager(addr, "READY=1")) << addr;
    ASSERT_TRUE(notifyServiceManager(addr, "STOPPING=1")) << addr;
    EXPECT_EQ(l.receive(), "READY=1") << addr;
    EXPECT_EQ(l.receive(), "STOPPING=1") << addr;
  }
  ::unlink(path.c_str());
  ::rmdir(tmpl);
  EXPECT_TRUE(notifyServiceManager("", "READY=1"));  // not under systemd: nothing to do
  EXPECT_FALSE(notifyServiceManager(std::string(tmpl) + "/gone", "READY=1"));
}

TEST(DetectServiceContext, FromTheEnvironment) {
  struct Case {
    const char* notify;
    const char* invocation;
    bool ok;
    bool service;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, false},
      {"", "", true, false},
      {"/run/systemd/notify", nullptr, true, true},
      {"@/org/freedesktop/systemd1/notify", nullptr, true, true},
      {nullptr, "0123456789abcdef", true, true},
      {"relative/socket", nullptr, false, false},
  };
  for (const auto& c : cases) {
    if (c.notify) setenv("NOTIFY_SOCKET", c.notify, 1); else unsetenv("NOTIFY_SOCKET");
    if (c.invocation) setenv("INVOCATION_ID", c.invocation, 1); else unsetenv("INVOCATION_ID");
    auto r = detectServiceContext();
    ASSERT_EQ(r.has_value(), c.ok) << (c.notify ? c.notify : "-");
    if (r) {
      EXPECT_EQ(r->service, c.service) << (c.notify ? c.notify : "-");
      EXPECT_EQ(r->notifySocket, c.notify ? c.notify : "");
    }
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("INVOCATION_ID");
}

}  // namespace
}  // namespace nerin::platform
