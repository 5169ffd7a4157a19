// The service manager's side of a run under systemd (a Type=notify unit): whether systemd
// started this process, and the readiness notifications it waits for.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace nerin::platform {

struct ServiceContext {
  bool service = false;      // started by systemd
  std::string notifySocket;  // $NOTIFY_SOCKET; empty when systemd expects no notifications
};

// Reads the environment: a process started by systemd has NOTIFY_SOCKET (Type=notify) or
// INVOCATION_ID set. Fails when NOTIFY_SOCKET is set but is neither an absolute socket path
// nor an abstract "@name" address.
Result<ServiceContext> detectServiceContext();

// Sends one notification datagram (e.g. "READY=1", "STOPPING=1") to socketAddr, which is an
// absolute path or "@name" for the abstract namespace. An empty socketAddr does nothing.
Status notifyServiceManager(const std::string& socketAddr, std::string_view state);

}  // namespace nerin::platform
