// Process entry: the command table, the normal run's options, and the two run modes (a
// terminal, or a systemd service).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace nerin::cmd {

inline constexpr const char kProgram[] = "nerin-gateway";
inline constexpr const char kDefaultConfigPath[] = "/var/lib/nerin-gateway/gateway.json";
// The default of -reset-pass: a value no operator can type, so that "not given" differs from
// "given and empty" (which asks for a generated password).
inline const std::string kResetPassUnset = std::string("\0__unset__", 10);

// Runs the command line args (without the program name) and returns the exit status.
int runMain(const std::vector<std::string>& args);

// Resets the administrator password in the file at cfgPath to value (trimmed), or to a
// generated 12-character password when value is blank, and reports on out/err.
int resetPassCLI(const std::string& cfgPath, const std::string& value, std::ostream& out,
                 std::ostream& err);

// The local IPv4 address the system would use to reach the public internet; empty when it
// cannot be told.
std::string detectPrimaryIP();
// The local IPv4 address a UDP socket connected to ip:port gets; empty on any failure.
// Connecting a UDP socket sends nothing.
std::string localIPv4For(const std::string& ip, int port);

// The run modes; each returns the exit status.
int runConsole(const std::string& cfgPath);
int runAsService(const std::string& cfgPath, const std::string& notifySocket);

}  // namespace nerin::cmd
