// Process entry: the command table, the normal run's options, and the two run modes (a
// terminal, or a systemd service).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "gateway/gateway.h"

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

// What a run mode does with the gateway; tests replace serve to end it on their terms.
struct GatewayOps {
  std::function<Result<std::shared_ptr<gateway::Gateway>>(RunContext&, const std::string&)> build =
      gateway::buildGateway;
  std::function<Status(gateway::Gateway&, RunContext&)> serve = gateway::serve;
  std::function<void(gateway::Gateway&)> close = gateway::closeGateway;
};

// The run modes; each returns the exit status. The console run stops on SIGINT or SIGTERM.
// The service run reports READY=1 to notifySocket once the gateway is built and listening
// (Gateway::onListening) and STOPPING=1 when it stops; SIGTERM (or SIGINT) is the stop request. Exit status: 1 when the gateway
// cannot be built, 2 when serving ended by itself, 0 after a stop request.
int runConsole(const std::string& cfgPath, const GatewayOps& ops = {});
int runAsService(const std::string& cfgPath, const std::string& notifySocket,
                 const GatewayOps& ops = {});

}  // namespace nerin::cmd
