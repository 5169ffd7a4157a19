/*
 * Implements the install, start, stop and remove commands for the gateway's systemd unit;
 * runServiceCommand parses -c and dispatches. installService checks everything it can refuse
 * before changing anything. It then tears down an earlier unit, ends stray gateway processes,
 * writes the unit and its exec drop-in, and reloads, enables and starts it. Last it adds a
 * watchdog script and timer. removeService takes the watchdog down first, then stops, disables and
 * deletes the unit and confirms systemd no longer loads it.
 */
#include "cmd/service_cmd.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "cmd/cli.h"
#include "cmd/flags.h"
#include "common/fs.h"
#include "common/text.h"
#include "config/config.h"
#include "platform/service_proc.h"
#include "platform/service_unit.h"

namespace nerin::cmd {
namespace {

using platform::kServiceName;
using platform::kServiceUnit;
using platform::Systemctl;

// The words isServiceCommand accepts; runServiceCommand dispatches on the same four, so a word
// added here also needs a branch there.
constexpr const char* kCommands[] = {"install", "start", "stop", "remove"};
// The Windows program kept its name with ".exe"; on Linux the gateway is "nerin-gateway".
constexpr const char kGatewayExeName[] = "nerin-gateway";

std::string unitFile(const std::string& name) { return fs::joinPath(platform::systemdUnitDir(), name); }

// Wraps s in single quotes for the generated shell script; each embedded quote becomes '\''
// (close, escaped quote, reopen), so a'b turns into 'a'\''b' and nothing inside is expanded.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Keeps a lone "/"; otherwise "/var/x//" becomes "/var/x", so the script's "$STATE/..." paths get
// a single slash.
std::string stripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Status removeFile(const std::string& path) {
  // A file that is already gone counts as removed, so remove and reinstall can run over a partial
  // earlier install.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("删除 " + path, errno);
  return ok();
}

Status requireRoot() {
  if (::geteuid() != 0)
    return fail("连接服务控制器失败(需管理员权限): 需要以 root 运行(当前 uid {})",
                static_cast<unsigned>(::geteuid()));
  return ok();
}

// A failed query is reported as a failure to reach the service controller; callers then use
// installed() and stopped() on the returned state.
Result<platform::UnitState> connect(const Systemctl& sc) {
  auto s = sc.query(kServiceUnit);
  if (!s) return fail("连接服务控制器失败(需管理员权限): {}", s.error().message);
  return s;
}

std::unexpected<Error> notInstalled() {
  return fail("服务 {} 未安装? systemd 找不到 {}(LoadState=not-found)", kServiceName, kServiceUnit);
}

// Deletes the service's unit file and its drop-in folder.
Status deleteServiceFiles() {
  // The drop-in file goes before its directory, since rmdir removes only an empty directory; an
  // rmdir failure other than ENOENT returns before the unit file is touched.
  if (auto st = removeFile(platform::execDropInPath()); !st) return st;
  if (::rmdir(platform::serviceDropInDir().c_str()) != 0 && errno != ENOENT)
    return failErrno("删除 " + platform::serviceDropInDir(), errno);
  return removeFile(unitFile(kServiceUnit));
}

struct InstallPlan {
  std::string exe, cfgAbs, cfgDir, stateDir;
  int port = 0;
  std::string unit, dropIn;
};

}  // namespace

bool isServiceCommand(const std::string& word) {
  for (const char* c : kCommands)
    if (word == c) return true;
  return false;
}

Result<std::string> selfExePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not terminate the buffer, so the string is built from the returned length.
  if (n <= 0) return failErrno("/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

int listenPortOf(const std::string& cfgPath) {
  auto cfg = config::loadConfig(cfgPath);
  if (!cfg) return 0;
  std::string_view l = text::trim(cfg->listen);
  auto colon = l.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = l.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || !text::isDigits(digits)) return 0;
  int p = std::stoi(std::string(digits));
  return p >= 1 && p <= 65535 ? p : 0;
}

std::string watchdogStateDir(const std::string& cfgPath) {
  auto cfg = config::loadConfig(cfgPath);
  return platform::resolveStateDir(cfgPath, cfg ? cfg->queue_dir : std::string());
}

std::string renderWatchdogScript(const std::string& stateDir, const std::string& dropInDir) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# nerin-gateway watchdog. Installed once by \"nerin-gateway install\" and removed by\n";
  s += "# \"nerin-gateway remove\"; self-update never touches it. A systemd timer runs it as root\n";
  s += "# every 5 minutes. When the service is not running and the executable its command line\n";
  s += "# points at is gone (a self-update cut short, anti-virus), it points the command line back\n";
  s += "# at the last good version and starts the service. In every other case it does nothing.\n";
  // Only these three lines carry values; shellQuote keeps spaces and quotes in them from breaking
  // the script.
  s += "SVC=" + shellQuote(kServiceUnit) + "\n";
  s += "STATE=" + shellQuote(stripTrailingSlashes(stateDir)) + "\n";
  s += "DROPIN_DIR=" + shellQuote(stripTrailingSlashes(dropInDir)) + "\n";
  // The SH delimiter lets the script's quotes, backslashes and parentheses pass unchanged. The
  // script acts only when the unit is loaded but not active, current-exe.txt names a missing path,
  // both last-good files are non-empty, last-good.txt passes rootonly and the last-good executable
  // exists. It then rewrites the drop-in via a temporary file and mv, reloads, copies
  // last-good-exe.txt over current-exe.txt, leaves a rollback note and starts the unit.
  s += R"SH(DROPIN="$DROPIN_DIR/exec.conf"
LOG="$STATE/nerin-gateway-update.log"
TMP="$STATE/nerin-gateway-wd.tmp"
CR=$(printf '\r')

log() { printf '[%s] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >> "$LOG"; }
# The first line of a file without a trailing CR; empty when the file is missing.
firstline() {
  l=''
  [ -f "$1" ] && { IFS= read -r l < "$1" || :; }
  printf '%s' "${l%"$CR"}"
}
# Whether root may act on what the file says: root's, not a link, closed to group and others.
rootonly() {
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  set -- $(stat -c '%u %a' "$1") || return 1
  [ "$1" = 0 ] && [ $(( 0$2 & 022 )) -eq 0 ]
}

trap 'rm -f "$TMP"' EXIT
# Service missing or the query failed: nothing to repair.
systemctl show --property=LoadState,ActiveState "$SVC" > "$TMP" 2>/dev/null || exit 0
grep -qx 'LoadState=loaded' "$TMP" || exit 0
grep -qx 'ActiveState=active' "$TMP" && exit 0

CUR=$(firstline "$STATE/current-exe.txt")
[ -n "$CUR" ] || exit 0
[ -e "$CUR" ] && exit 0
LG=$(firstline "$STATE/last-good.txt")
LGEXE=$(firstline "$STATE/last-good-exe.txt")
[ -n "$LG" ] && [ -n "$LGEXE" ] || exit 0
if ! rootonly "$STATE/last-good.txt"; then
  log "watchdog: last-good.txt is not root's own file (or others may write it) - refused"
  exit 0
fi
if [ ! -e "$LGEXE" ]; then
  log "watchdog: service down, current exe missing, last-good exe missing too - cannot recover"
  exit 0
fi

log "watchdog: service down and current exe missing: $CUR - restoring binPath to last-good"
mkdir -p "$DROPIN_DIR" &&
  printf '%s\n' '# Restored by the nerin-gateway watchdog to the last good command line.' \
    '[Service]' 'ExecStart=' "ExecStart=$LG" > "$DROPIN.tmp" &&
  mv -f "$DROPIN.tmp" "$DROPIN" &&
  systemctl daemon-reload >> "$LOG" 2>&1
log "watchdog: systemctl daemon-reload rc=$?"
cp -f "$STATE/last-good-exe.txt" "$STATE/current-exe.txt"
printf '%s\n' 'watchdog: current exe missing, binPath restored to last-good' > "$STATE/selfupdate.rollback.txt"
systemctl start "$SVC" >> "$LOG" 2>&1
log "watchdog: systemctl start rc=$?"
)SH";
  return s;
}

// Renders the watchdog service unit before writing anything, writes the script beside the
// executable and checks it with checkRootOnly, records the executable in current-exe.txt (failure
// ignored), and only then registers the timer.
Status installWatchdog(const std::string& exe, const std::string& cfgPath, const Systemctl& sc) {
  const std::string dir = watchdogStateDir(cfgPath);
  (void)fs::makeDirs(dir, 0755);
  const std::string script = fs::joinPath(fs::dirName(exe), kWatchdogScriptName);
  auto unit = platform::renderWatchdogService(script);
  if (!unit) return fail("写看门狗脚本失败: {}", unit.error().message);
  if (auto st = fs::writeFileAtomic(script, renderWatchdogScript(dir, platform::serviceDropInDir()),
                                    {.mode = 0644});
      !st)
    return fail("写看门狗脚本失败: {}", st.error().message);
  if (auto st = platform::checkRootOnly(script); !st)
    return fail("写看门狗脚本失败: {}", st.error().message);
  (void)fs::writeFileAtomic(fs::joinPath(dir, "current-exe.txt"), exe + "\n");
  // The two unit files are written before daemon-reload so systemd sees them when the timer is
  // enabled; any failure here is reported under one message naming the watchdog.
  auto registerTimer = [&]() -> Status {
    if (auto st = fs::writeFileAtomic(unitFile(platform::kWatchdogServiceUnit), *unit); !st) return st;
    if (auto st = fs::writeFileAtomic(unitFile(platform::kWatchdogTimerUnit),
                                      platform::renderWatchdogTimer());
        !st)
      return st;
    if (auto st = sc.daemonReload(); !st) return st;
    return sc.enable(platform::kWatchdogTimerUnit, /*now=*/true);
  };
  if (auto st = registerTimer(); !st)
    return fail("注册计划任务 {} 失败: {}", platform::kWatchdogName, st.error().message);
  return ok();
}

// Each step ignores its failure, so a partial watchdog is still removed as far as possible; the
// timer is disabled while its unit file still exists. With an empty exeDir the script stays.
void removeWatchdog(const std::string& exeDir, const Systemctl& sc) {
  (void)sc.disable(platform::kWatchdogTimerUnit, /*now=*/true);
  (void)removeFile(unitFile(platform::kWatchdogTimerUnit));
  (void)removeFile(unitFile(platform::kWatchdogServiceUnit));
  if (!exeDir.empty()) (void)removeFile(fs::joinPath(exeDir, kWatchdogScriptName));
}

int killStrayGateways(const std::string& exe, std::ostream& out) {
  // Matches both the lower-cased name of this executable and the fixed name, falling back to the
  // fixed name alone when the path gives none.
  std::string name = text::toLower(fs::baseName(exe));
  if (exe.empty() || name.empty()) name = kGatewayExeName;
  const std::vector<std::string> names{name, kGatewayExeName};
  int ended = 0;
  // Only ended processes are counted; a process that cannot be ended is reported on out and does
  // not stop installation.
  for (int pid : platform::processesNamed(names, static_cast<int>(::getpid()))) {
    auto o = platform::endProcess(pid, names);
    if (o.ended) {
      out << "  · 结束旧网关进程 pid " << pid << "\n";
      ++ended;
    } else if (o.couldNotOpen) {
      out << "⚠ 旧网关进程 pid " << pid << " 无法结束: " << o.error << "\n";
    } else {
      out << "⚠ 旧网关进程 pid " << pid << " 结束失败: " << o.error << "\n";
    }
  }
  return ended;
}

Status installService(const std::string& cfgPath, const Systemctl& sc, std::ostream& out) {
  InstallPlan p;
  auto exe = selfExePath();
  if (!exe) return fail("定位自身 exe 失败: {}", exe.error().message);
  p.exe = *exe;
  auto cfgAbs = fs::absolutePath(cfgPath);
  if (!cfgAbs) return fail("配置路径无法转成绝对路径: {}", cfgAbs.error().message);
  p.cfgAbs = *cfgAbs;
  p.cfgDir = fs::dirName(p.cfgAbs);

  if (auto st = requireRoot(); !st) return st;
  auto state = connect(sc);
  if (!state) return std::unexpected(state.error());

  // Everything that can be refused is refused before anything changes: the unit texts (a
  // path systemd cannot hold), and the files root will run or act on.
  p.stateDir = watchdogStateDir(p.cfgAbs);
  p.port = listenPortOf(p.cfgAbs);
  auto unit = platform::renderServiceUnit(p.cfgDir);
  if (!unit) return fail("创建服务失败: {}", unit.error().message);
  // The service runs the executable with the absolute configuration path, so its working directory
  // does not matter.
  auto line = platform::execLine({p.exe, "-c", p.cfgAbs});
  if (!line) return fail("创建服务失败: {}", line.error().message);
  auto dropIn = platform::renderExecDropIn(*line);
  if (!dropIn) return fail("创建服务失败: {}", dropIn.error().message);
  if (p.stateDir.find_first_of("\r\n") != std::string::npos)
    return fail("创建服务失败: 状态目录含换行符:{}", text::quote(p.stateDir));
  (void)fs::makeDirs(p.stateDir, 0755);
  // The executable, its directory and the state directory must pass checkRootOnly, since the root
  // service and watchdog run or act on what they hold.
  for (const std::string& path : {fs::dirName(p.exe), p.exe, p.stateDir}) {
    if (auto st = platform::checkRootOnly(path); !st) return fail("拒绝安装: {}", st.error().message);
  }

  // Each teardown step ignores failure, so a broken earlier install does not block a new one.
  if (state->installed()) {
    // Reinstalling: the old definition goes entirely, the new one is written from scratch.
    (void)sc.stop(kServiceUnit, /*wait=*/true);
    (void)sc.disable(kServiceUnit);
    (void)deleteServiceFiles();
    (void)sc.daemonReload();
  }

  if (int n = killStrayGateways(p.exe, out); n > 0)
    out << "✓ 已结束 " << n << " 个游离的旧网关进程(不是服务拉起的那种,systemctl stop 管不到它)\n";

  // Waits up to 15 seconds only when a port was found; a port still in use is only a warning and
  // installation continues.
  if (p.port > 0 && !platform::waitPortFree(p.port, std::chrono::seconds(15)))
    out << "⚠ 监听端口 " << p.port << " 仍被占用(" << platform::portHolder(p.port)
        << "),服务可能起不来\n";

  auto create = [&]() -> Status {
    // Unit file first, then the drop-in carrying the exec line; daemon-reload must follow both so
    // that reset-failed and enable act on the new definition.
    if (auto st = fs::writeFileAtomic(unitFile(kServiceUnit), *unit); !st) return st;
    if (auto st = platform::setServiceBinPath(*line); !st) return st;
    if (auto st = sc.daemonReload(); !st) return st;
    (void)sc.resetFailed(kServiceUnit);  // a failure left from an earlier life of the unit
    return sc.enable(kServiceUnit);
  };
  if (auto st = create(); !st) return fail("创建服务失败: {}", st.error().message);

  // A start failure returns an error but leaves the enabled unit in place.
  if (auto st = sc.start(kServiceUnit); !st) return fail("服务已安装但启动失败: {}", st.error().message);
  out << "✓ 服务 " << kServiceName << " 已安装并启动(配置 " << p.cfgAbs << ")\n";

  if (auto st = installWatchdog(p.exe, p.cfgAbs, sc); !st) {
    out << "⚠ 看门狗计划任务未装上:" << st.error().message
        << "\n  影响:自更新若被杀软打断且更新助手也被杀,没有兜底把服务切回旧版;服务本身照常运行。\n";
  } else {
    out << "✓ 看门狗计划任务 " << platform::kWatchdogName << " 已注册(每 "
        << platform::kWatchdogEveryMinutes << " 分钟,root)\n";
  }
  return ok();
}

Status removeService(const Systemctl& sc, std::ostream& out) {
  std::string exeDir;
  if (auto exe = selfExePath()) exeDir = fs::dirName(*exe);
  if (auto st = requireRoot(); !st) return st;
  // The watchdog is removed before the unit query, so it goes even when the service itself is not
  // installed.
  removeWatchdog(exeDir, sc);

  auto state = connect(sc);
  if (!state) return std::unexpected(state.error());
  if (!state->installed()) {
    (void)sc.daemonReload();  // the watchdog units are gone
    return notInstalled();
  }

  // A stop request that fails skips the wait; otherwise the unit is polled every 300 ms for up to
  // 10 seconds, ending early once it is stopped or cannot be queried. Removal continues either
  // way.
  if (sc.stop(kServiceUnit, /*wait=*/false)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = sc.query(kServiceUnit);
      if (!s || s->stopped()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }

  (void)sc.disable(kServiceUnit);  // drops the multi-user.target link; needs the unit file
  auto drop = [&]() -> Status {
    if (auto st = deleteServiceFiles(); !st) return st;
    if (auto st = sc.daemonReload(); !st) return st;
    (void)sc.resetFailed(kServiceUnit);
    // After the reload, a unit still loaded means systemd reads it from somewhere other than the
    // deleted file, so remove fails instead of claiming success.
    auto after = sc.query(kServiceUnit);
    if (after && after->installed())
      return fail("{} 仍被 systemd 加载:它不是由 install 写入 {} 的单元", kServiceUnit,
                  platform::systemdUnitDir());
    return ok();
  };
  if (auto st = drop(); !st) return fail("删除服务失败: {}", st.error().message);
  out << "✓ 服务 " << kServiceName << " 已卸载\n";
  return ok();
}

Status controlService(bool start, const Systemctl& sc, std::ostream& out) {
  auto state = connect(sc);
  if (!state) return std::unexpected(state.error());
  if (!state->installed()) return notInstalled();
  if (start) {
    if (auto st = sc.start(kServiceUnit); !st) return fail("启动失败: {}", st.error().message);
    out << "✓ 服务 " << kServiceName << " 已启动\n";
    return ok();
  }
  if (auto st = sc.stop(kServiceUnit, /*wait=*/false); !st) return fail("停止失败: {}", st.error().message);
  out << "✓ 已向服务 " << kServiceName << " 发送停止指令\n";
  return ok();
}

// Exit status: 0 for help or success, 2 for an option error, 1 when the command fails. Options
// follow the command word, and -c is the only one.
int runServiceCommand(const std::string& word, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
  std::string cfgPath = kDefaultConfigPath;
  // fs here is the FlagSet and hides the fs namespace for the rest of the function.
  FlagSet fs(word);
  fs.stringFlag(&cfgPath, "c", kServiceConfigHelp);
  auto r = fs.parse(args);
  if (r.outcome == FlagSet::Outcome::kHelp) {
    err << fs.usage();
    return 0;
  }
  if (r.outcome == FlagSet::Outcome::kError) {
    err << r.error << "\n" << fs.usage();
    return 2;
  }
  Systemctl sc;
  Status st;
  if (word == "install") st = installService(cfgPath, sc, out);
  else if (word == "remove") st = removeService(sc, out);
  else if (word == "start") st = controlService(true, sc, out);
  else if (word == "stop") st = controlService(false, sc, out);
  else st = fail("未知命令 {}", word);
  // out is flushed before the error goes to err, so progress lines appear ahead of the failure.
  out.flush();
  if (!st) {
    err << "✗ " << st.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace nerin::cmd
