/*
 * Tests notifyServiceManager, which sends a state string to a notify socket address, and
 * detectServiceContext, which decides from NOTIFY_SOCKET and INVOCATION_ID whether the process
 * runs as a service.
 */
#include "platform/service_context.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "unit/cmd/notify_listener.h"

namespace nerin::platform {
namespace {

using testutil::NotifyListener;

TEST(NotifyServiceManager, SendsStatesToPathAndAbstractSockets) {
  char tmpl[] = "/tmp/nerin-notify-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/notify";
  const std::string abstract = "@nerin-notify-test-" + std::to_string(::getpid());
  // Both a filesystem path and an "@"-prefixed abstract name are tried; the listener is bound
  // before sending, so both datagrams are queued and read back in the order sent.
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
  // Once the socket and its directory are removed, sending to that path reports failure.
  EXPECT_FALSE(notifyServiceManager(std::string(tmpl) + "/gone", "READY=1"));
}

TEST(DetectServiceContext, FromTheEnvironment) {
  struct Case {
    const char* notify;
    const char* invocation;
    bool ok;
    bool service;
  };
  // Either variable being non-empty marks a service, empty strings count as unset, and a relative
  // NOTIFY_SOCKET makes detection fail.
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
  // Clears both variables so later tests in the same process do not see a service context.
  unsetenv("NOTIFY_SOCKET");
  unsetenv("INVOCATION_ID");
}

}  // namespace
}  // namespace nerin::platform
