/*
 * Entry point of the gateway binary: dispatches subcommands, parses the global flags, and runs the
 * gateway either in the console or under a service manager. Both run modes build the gateway
 * through GatewayOps, serve it, then cancel the RunContext before close so background tasks stop
 * before teardown. The service mode runs serve on its own thread and feeds its end, the listening
 * event and signals into ServiceEvents, whose next() drives the notifications READY=1 and
 * STOPPING=1 and picks the exit code.
 */
#include "cmd/cli.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "build_settings.h"
#include "cmd/flags.h"
#include "cmd/log_sink.h"
#include "cmd/service_cmd.h"
#include "common/error.h"
#include "common/log.h"
#include "common/run_context.h"
#include "common/text.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "gateway/gateway_parts.h"
#include "platform/net_lan.h"
#include "platform/service_context.h"
#include "platform/signals.h"

namespace nerin::cmd {
namespace {

// Only used to let the kernel pick the outgoing interface; no packet is sent to it.
constexpr const char kRouteProbeIP[] = "223.5.5.5";

constexpr const char kCmdConfigHelp[] = "配置文件路径";

// Commands whose tools are not part of this build yet.
constexpr const char* kLaterCommands[] = {"portcheck", "selfcheck", "why-stopped", "update-helper"};

// Exit codes: 0 for help or a config that loads, 2 for bad flags, 1 when loading fails.
int checkConfigCmd(const std::vector<std::string>& args) {
  std::string cfgPath = kDefaultConfigPath;
  FlagSet fs("checkconfig");
  fs.stringFlag(&cfgPath, "c", kCmdConfigHelp);
  auto r = fs.parse(args);
  if (r.outcome == FlagSet::Outcome::kHelp) {
    std::cerr << fs.usage();
    return 0;
  }
  if (r.outcome == FlagSet::Outcome::kError) {
    std::cerr << r.error << "\n" << fs.usage();
    return 2;
  }
  auto cfg = config::loadConfig(cfgPath);
  if (!cfg) {
    std::cerr << "✗ " << cfg.error().message << "\n";
    return 1;
  }
  std::cout << "✓ 配置可解析\n";
  return 0;
}

// What the service loop waits for: the end of serving, or a signal.
class ServiceEvents {
 public:
  // Each setter wakes every waiter; next() decides which pending event is reported first.
  void served(Status st) {
    std::lock_guard lock(mu_);
    served_ = std::move(st);
    cv_.notify_all();
  }
  void listening() {
    std::lock_guard lock(mu_);
    listening_ = true;
    cv_.notify_all();
  }
  void signal(int sig) {
    std::lock_guard lock(mu_);
    signals_.push_back(sig);
    cv_.notify_all();
  }
  // Waits for the next event: kListening once the server listens, a signal number, or 0 when
  // serving has ended.
  static constexpr int kListening = -1;
  // Priority: a pending listening event first, then queued signals in arrival order, and 0 only
  // when serving has ended with nothing else pending. served_ stays set, so later calls keep
  // returning 0.
  int next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return listening_ || served_.has_value() || !signals_.empty(); });
    if (listening_) {
      listening_ = false;
      return kListening;
    }
    if (!signals_.empty()) {
      int s = signals_.front();
      signals_.pop_front();
      return s;
    }
    return 0;
  }
  // Blocks until serve has returned and gives a copy of its status.
  Status waitServed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return served_.has_value(); });
    return *served_;
  }

 private:
  std::mutex mu_;  // guards served_ and signals_
  std::condition_variable cv_;
  std::optional<Status> served_;
  std::deque<int> signals_;
  bool listening_ = false;
};

}  // namespace

// Prints the local address the route lookup returns for that probe address.
std::string detectPrimaryIP() { return platform::routeLocalIPv4(kRouteProbeIP, 80); }

int resetPassCLI(const std::string& cfgPath, const std::string& value, std::ostream& out,
                 std::ostream& err) {
  // A blank or all-space value asks for a generated password, which is printed only in that case
  // so a chosen one never reaches the terminal.
  std::string pass = text::trimCopy(value);
  bool generated = pass.empty();
  if (generated) pass = config::genPass(12);
  if (auto st = config::saveAdminPass(cfgPath, pass); !st) {
    err << "✗ 重置密码失败: " << st.error().message << "\n";
    return 1;
  }
  out << "✓ 后台管理密码已重置\n";
  if (generated) out << "  新密码(随机生成,请妥善保存): " << pass << "\n";
  out << "  配置文件: " << cfgPath << "\n";
  out << "  ⚠ 需重启网关服务后生效:Linux 执行 systemctl restart nerin-gateway;Windows "
         "在「服务」里重启 nerin-gateway(或 nerin-gateway.exe stop && start)\n";
  return 0;
}

// Returns 1 when building or serving fails and 0 after a clean stop.
int runConsole(const std::string& cfgPath, const GatewayOps& ops) {
  RunContext ctx;
  auto gw = ops.build(ctx, cfgPath);
  if (!gw) {
    log::line(gw.error().message);
    return 1;
  }
  std::once_flag once;
  platform::SignalWatcher watcher({SIGINT, SIGTERM}, [&](int) {
    // call_once makes a second Ctrl-C neither log again nor cancel again.
    std::call_once(once, [&] {
      log::line("收到中断,退出中…");
      ctx.cancel();
    });
  });
  if (auto st = ops.serve(**gw, ctx); !st) {
    log::line(st.error().message);
    // Background tasks watch the context: stop them before the gateway goes away.
    ctx.cancel();
    ops.close(**gw);
    return 1;
  }
  // serve has returned; cancelling before close stops the tasks still watching the context.
  ctx.cancel();
  ops.close(**gw);
  return 0;
}

// Exit codes: 1 when building fails, 0 after SIGTERM or SIGINT, 2 when serving ends without a stop
// signal.
int runAsService(const std::string& cfgPath, const std::string& notifySocket,
                 const GatewayOps& ops) {
  auto notify = [&](std::string_view state) {
    if (auto st = platform::notifyServiceManager(notifySocket, state); !st)
      log::logf("通知 systemd {} 失败: {}", state, st.error().message);
  };
  // SIGHUP has no meaning for the service: it is taken and ignored (before any task starts).
  platform::blockSignals({SIGHUP});
  RunContext ctx;
  auto gw = ops.build(ctx, cfgPath);
  if (!gw) {
    log::logf("服务启动失败: {}", gw.error().message);
    ctx.cancel();
    return 1;
  }
  ServiceEvents events;
  // SIGHUP is watched too, so it reaches the loop and is logged as ignored instead of acting with
  // its default behaviour.
  platform::SignalWatcher watcher({SIGINT, SIGTERM, SIGHUP},
                                  [&](int sig) { events.signal(sig); });
  // Ready only once the listening socket is bound: a port held by another program must not
  // look like a service that started.
  (*gw)->onListening = [&events] { events.listening(); };
  // serve runs on its own thread so the loop can react to signals while serving.
  std::thread server([&] { events.served(ops.serve(**gw, ctx)); });
  for (;;) {
    int ev = events.next();
    if (ev == ServiceEvents::kListening) {
      notify("READY=1");
      continue;
    }
    if (ev == 0) {
      // Reached only once served_ is set, so this wait does not block.
      Status st = events.waitServed();
      if (!st) log::logf("服务异常退出: {}", st.error().message);
      notify("STOPPING=1");
      ctx.cancel();
      server.join();
      ops.close(**gw);
      // Exit code 2 tells the service manager that serving stopped without being asked to.
      return 2;
    }
    if (ev == SIGTERM || ev == SIGINT) {
      log::line("收到服务停止指令,优雅退出");
      break;
    }
    // Any other signal, SIGHUP included, is logged and the loop keeps waiting.
    log::logf("忽略未知服务控制指令 #{}", ev);
  }
  notify("STOPPING=1");
  // Cancelling before the join lets serve return; joining before close keeps the gateway alive
  // while serve still uses it.
  ctx.cancel();
  server.join();
  ops.close(**gw);
  return 0;
}

int runMain(const std::vector<std::string>& args) {
  // Subcommands are matched on the first argument before any flag parsing; anything else falls
  // through and the whole argument list is parsed as flags.
  if (!args.empty()) {
    const std::string& cmd = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "detectip") {
      std::cout << detectPrimaryIP() << "\n";
      return 0;
    }
    if (cmd == "checkconfig") return checkConfigCmd(rest);
    if (isServiceCommand(cmd)) return runServiceCommand(cmd, rest, std::cout, std::cerr);
    // Known but unavailable commands exit with 2 rather than being parsed as flags.
    for (const char* later : kLaterCommands) {
      if (cmd == later) {
        std::cerr << "✗ 此版本暂不提供 " << cmd << " 命令(该功能尚未随本版本发布)\n";
        return 2;
      }
    }
  }

  std::string cfgPath = kDefaultConfigPath;
  bool version = false;
  // The sentinel tells "flag not given" apart from an empty value, which asks for a generated
  // password.
  std::string resetPass = kResetPassUnset;
  FlagSet flags(kProgram);
  flags.stringFlag(&cfgPath, "c", kCmdConfigHelp);
  flags.boolFlag(&version, "V", "打印版本后退出");
  flags.stringFlag(&resetPass, "reset-pass",
                   "重置后台管理密码为该值后退出(留空则随机生成并打印;改后需重启服务)");
  auto r = flags.parse(args);
  if (r.outcome == FlagSet::Outcome::kHelp) {
    std::cerr << flags.usage();
    return 0;
  }
  if (r.outcome == FlagSet::Outcome::kError) {
    std::cerr << r.error << "\n" << flags.usage();
    return 2;
  }
  if (version) {
    std::cerr << kProgram << " " << build::kVersion << "\n";
    return 0;
  }
  if (resetPass != kResetPassUnset) return resetPassCLI(cfgPath, resetPass, std::cout, std::cerr);

  // File logging is set up from the config path before the first log line, so the start line lands
  // in the file.
  setupFileLog(cfgPath);
  log::logf("{} {} 进程启动(pid={})", kProgram, build::kVersion, static_cast<long>(::getpid()));
  auto sc = platform::detectServiceContext();
  if (!sc) {
    log::logf("判定服务运行上下文失败: {}", sc.error().message);
    return 1;
  }
  // A detected service context selects the service loop; otherwise the gateway runs in the console
  // until interrupted.
  if (sc->service) return runAsService(cfgPath, sc->notifySocket);
  return runConsole(cfgPath);
}

}  // namespace nerin::cmd
