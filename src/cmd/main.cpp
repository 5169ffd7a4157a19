#include <string>
#include <vector>

#include "cmd/cli.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the watcher thread ever takes a stop signal.
  nerin::platform::blockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return nerin::cmd::runMain(args);
}
