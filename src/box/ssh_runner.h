// What a command run over a box's SSH channel gives back, and the seam through which other
// services run one: they take a BoxSshRunFn, which the assembly binds to BoxSsh::runOnce, so
// their tests can script the box without an SSH server.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace nerin::box {

struct SshRunResult {
  // Standard output and standard error together, in arrival order, capped (see LimitWriter).
  std::string output;
  // Set when the run failed: the dial (with the operator's message), opening the channel,
  // starting the command, a lost connection, or the time-out ("命令超时(30s)"). The output
  // collected so far is kept in every case. A non-zero exit status is not a failure.
  std::optional<Error> err;
  std::optional<int> exitStatus;  // when the box reported one
  std::string exitSignal;         // when the command ended by a signal ("KILL")
  bool timedOut = false;          // the time-out came first and KILL was sent
};

// Dials the box at ip (devid names it for the host-key pin), runs one command with a time-out
// and closes the connection.
using BoxSshRunFn = std::function<SshRunResult(const std::string& ip, const std::string& devid,
                                               const std::string& command,
                                               std::chrono::milliseconds timeout)>;

}  // namespace nerin::box
