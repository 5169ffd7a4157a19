/*
 * Drives systemctl through a replaceable runner and turns its results into Status values and unit
 * states. Every command goes through run_, so tests can swap the process runner. query() parses
 * the key=value lines of "systemctl show", and serviceStateName combines query() and stateWord()
 * for the service unit.
 */
#include "platform/service_control.h"

#include "common/text.h"
#include "platform/service_unit.h"

namespace nerin::platform {

// "reloading" counts as running and "failed" as stopped, as in UnitState's helpers. Any other
// ActiveState is shown raw together with its SubState.
std::string stateWord(const UnitState& s) {
  if (s.active == "active" || s.active == "reloading") return "运行中";
  if (s.active == "inactive" || s.active == "failed") return "已停止";
  if (s.active == "activating") return "启动中";
  if (s.active == "deactivating") return "停止中";
  return "状态码 " + s.active + "/" + s.sub;
}

// The default runner prepends "systemctl", so args holds only the subcommand and its operands.
Systemctl::Systemctl()
    : run_([](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
        std::vector<std::string> argv{"systemctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, timeout);
      }) {}

// A runner error passes through as it is. A run that did not end well is described by describeRun,
// after the joined arguments.
Status Systemctl::run(const std::vector<std::string>& args) const {
  auto r = run_(args, kTimeout);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return fail("systemctl {}: {}", text::join(args, " "), describeRun(*r));
  return ok();
}

Result<UnitState> Systemctl::query(const std::string& unit) const {
  const std::vector<std::string> args{"show", "--property=LoadState,ActiveState,SubState", unit};
  // query allows 30 seconds, less than the 100-second kTimeout used by the state-changing
  // commands.
  auto r = run_(args, std::chrono::seconds(30));
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return fail("systemctl {}: {}", text::join(args, " "), describeRun(*r));
  UnitState s;
  // Lines without '=' are skipped, and a later duplicate key overwrites an earlier one. Only the
  // first '=' splits, so a value may itself contain '='.
  for (const auto& raw : text::split(r->output, '\n')) {
    std::string_view l = text::trim(raw);
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = l.substr(0, eq), v = l.substr(eq + 1);
    if (k == "LoadState") s.load = v;
    else if (k == "ActiveState") s.active = v;
    else if (k == "SubState") s.sub = v;
  }
  // An empty SubState is accepted, but output with no LoadState or ActiveState is an error.
  if (s.load.empty() || s.active.empty())
    return fail("systemctl {}: 输出里没有单元状态: {}", text::join(args, " "),
                text::trimCopy(r->output));
  return s;
}

Status Systemctl::daemonReload() const { return run({"daemon-reload"}); }

Status Systemctl::start(const std::string& unit) const { return run({"start", unit}); }

Status Systemctl::stop(const std::string& unit, bool wait) const {
  if (wait) return run({"stop", unit});
  return run({"stop", "--no-block", unit});
}

Status Systemctl::enable(const std::string& unit, bool now) const {
  if (now) return run({"enable", "--now", unit});
  return run({"enable", unit});
}

Status Systemctl::disable(const std::string& unit, bool now) const {
  if (now) return run({"disable", "--now", unit});
  return run({"disable", unit});
}

Status Systemctl::resetFailed(const std::string& unit) const { return run({"reset-failed", unit}); }

Result<std::string> serviceStateName(const Systemctl& sc) {
  auto s = sc.query(kServiceUnit);
  // Every query failure is reported as a connection failure, keeping only its message.
  if (!s) return fail("连接服务控制器失败(需管理员权限): {}", s.error().message);
  if (!s->installed()) return fail("服务未安装");
  return stateWord(*s);
}

}  // namespace nerin::platform
