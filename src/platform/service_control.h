// systemctl, run by its argument vector from PATH: the service manager's side of install,
// start, stop and remove, and the state queries of the self-check.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/child_process.h"

namespace nerin::platform {

// What systemd says about a unit ("systemctl show").
struct UnitState {
  std::string load;    // LoadState: "loaded", "not-found", ...
  std::string active;  // ActiveState: "active", "inactive", "failed", "activating", ...
  std::string sub;     // SubState: "running", "dead", "auto-restart", ...

  bool installed() const { return !load.empty() && load != "not-found"; }
  bool running() const { return active == "active" || active == "reloading"; }
  bool stopped() const { return active == "inactive" || active == "failed"; }
};

// The operator's word for a state: active -> "运行中", inactive/failed -> "已停止",
// activating -> "启动中", deactivating -> "停止中", anything else "状态码 <state>/<sub>".
std::string stateWord(const UnitState& s);

class Systemctl {
 public:
  // Runs one systemctl command (arguments after "systemctl") within timeout.
  using Runner = std::function<Result<ProcessResult>(const std::vector<std::string>& args,
                                                     std::chrono::milliseconds timeout)>;
  // The default runs the program "systemctl" found on PATH.
  Systemctl();
  explicit Systemctl(Runner run) : run_(std::move(run)) {}

  // LoadState, ActiveState and SubState. Fails when systemctl cannot be run or refuses (no
  // systemd, no rights): the caller words that as a connection failure.
  Result<UnitState> query(const std::string& unit) const;

  // Each fails with "systemctl <args>: <how it ended and its output>".
  Status daemonReload() const;
  Status start(const std::string& unit) const;  // waits until started (Type=notify: ready)
  Status stop(const std::string& unit, bool wait) const;
  Status enable(const std::string& unit, bool now = false) const;
  Status disable(const std::string& unit, bool now = false) const;
  Status resetFailed(const std::string& unit) const;

  // The default time allowed for one command; a stop waits for the service's own stop
  // time-out (90 s by default) and a little more.
  static constexpr std::chrono::seconds kTimeout{100};

 private:
  Status run(const std::vector<std::string>& args) const;
  Runner run_;
};

// The service's state as the operator's word. Errors: "连接服务控制器失败(需管理员权限): %w",
// "服务未安装". (Windows had a separate status query that could fail on its own; here one
// "systemctl show" answers both, so its failure is the connection error.)
Result<std::string> serviceStateName(const Systemctl& sc);

}  // namespace nerin::platform
