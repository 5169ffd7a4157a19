// Running a short-lived helper program (systemctl and the like) by its argument vector: never
// through a shell, looked up on PATH, standard input from /dev/null, standard output and error
// collected together, killed when it overruns its time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace nerin::platform {

struct ProcessResult {
  int exitCode = -1;      // the exit status; -1 when it ended by a signal or was killed
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed (SIGKILL) because it ran past the timeout
  std::string output;     // standard output and standard error, interleaved as written

  bool ok() const { return exitCode == 0 && !timedOut; }
};

// Runs argv[0] (a name looked up on PATH, or a path) with argv and waits for it, at most
// timeout. Fails only when the program cannot be started ("启动 <name> 失败: <reason>"); how it
// ended is in the result. Output beyond 1 MiB is dropped. The child starts with no signal
// blocked, whatever the caller blocks.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout);

// "exit status N", "killed by signal N" or "timed out": how a finished run ended, in words
// for an error message, followed by its trimmed output when there is any.
std::string describeRun(const ProcessResult& r);

}  // namespace nerin::platform
