// Process and port lookups through /proc, for installing the service: who holds a listening
// port, and ending leftover gateway processes that systemd does not manage.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nerin::platform {

// The holder of a TCP listener on port (any local address, IPv4 or IPv6), from
// /proc/net/tcp{,6} and the socket links under /proc/<pid>/fd: "<comm>(pid <n>)", or
// "pid <n>" when the name cannot be read, or "" when no listener (or no process holding it)
// is found. procRoot replaces /proc in tests.
std::string portHolder(int port, const std::string& procRoot = "/proc");

// Processes other than exceptPid whose executable's base name (/proc/<pid>/exe, with a
// " (deleted)" suffix dropped), in lower case, equals one of names (compared in lower case).
// Zombies and processes whose executable cannot be read are not listed. Ascending pids.
std::vector<int> processesNamed(const std::vector<std::string>& names, int exceptPid,
                                const std::string& procRoot = "/proc");

struct EndOutcome {
  int pid = 0;
  bool ended = false;
  bool couldNotOpen = false;  // the process could not be reached at all (its handle)
  std::string error;          // why it was not ended
};
// Ends pid if its executable is still named one of names (a pid can be reused): SIGTERM, and
// SIGKILL when it has not exited after termGrace; the process counts as ended once it exited
// (it may stay a zombie of its parent).
EndOutcome endProcess(int pid, const std::vector<std::string>& names,
                      std::chrono::milliseconds termGrace = std::chrono::seconds(5));

// Whether a TCP listener can be opened on all interfaces at port right now (it is closed at
// once). Like the gateway's own listener, it sets SO_REUSEADDR, so connections lingering in
// TIME_WAIT do not count as busy.
bool portFree(int port);
// Polls portFree every 500 ms; true as soon as the port is free, false after timeout.
bool waitPortFree(int port, std::chrono::milliseconds timeout);

}  // namespace nerin::platform
