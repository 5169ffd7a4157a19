// The gateway as a systemd service: the unit files `install` writes, the drop-in that holds
// the service's command line, and the checks on files that systemd runs as root.
//
// How the service maps onto systemd (the gateway was first a Windows service):
// - Units live in /etc/systemd/system; the environment variable NERIN_SYSTEMD_UNIT_DIR points
//   them elsewhere (a test knob: tests write units into a temporary directory and put a stub
//   systemctl first on PATH).
// - nerin-gateway.service: Type=notify (the gateway reports READY=1 once it is built),
//   WorkingDirectory at the configuration's folder (so relative paths in gateway.json mean
//   the same under the service as in a terminal started there), Wants=/After=
//   network-online.target, enabled in multi-user.target (starts with the machine).
// - Recovery: Restart=on-failure with RestartSec=3. The Windows recovery had three restart
//   actions with the failure count reset after a day, and it repeats its last action for
//   every further failure, so it never gives up. systemd's StartLimitBurst=3 within 86400 s
//   would count every start (the operator's, the self-updater's and the restarts) and then
//   leave the ward without its gateway for the rest of the day; StartLimitIntervalSec=0 keeps
//   the "always restart after 3 s" behaviour instead.
// - The command line sits in its own drop-in, nerin-gateway.service.d/exec.conf ("ExecStart="
//   to reset, then the line), so the self-updater and the watchdog can point it at another
//   executable without touching the unit: setServiceBinPath, then daemon-reload.
// - The watchdog: nerin-gateway-watchdog.service (oneshot, runs /bin/sh on the script beside
//   the executable) started by nerin-gateway-watchdog.timer every 5 minutes (monotonic, so a
//   clock set by the vendor cloud does not disturb it).
// - Windows' "marked for deletion" service state has no systemd counterpart: deleting the
//   unit files and reloading takes effect at once, so nothing waits for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nerin::platform {

inline constexpr const char kServiceName[] = "nerin-gateway";
inline constexpr const char kServiceUnit[] = "nerin-gateway.service";
inline constexpr const char kServiceDisplayName[] = "nerin-gateway 医院前置机数据网关";
inline constexpr const char kServiceDescription[] =
    "血透采集盒数据网关:收盒子上报→磁盘队列→转发云中台;OTA/心跳反代。";
inline constexpr const char kWatchdogName[] = "nerin-gateway-watchdog";
inline constexpr const char kWatchdogServiceUnit[] = "nerin-gateway-watchdog.service";
inline constexpr const char kWatchdogTimerUnit[] = "nerin-gateway-watchdog.timer";
inline constexpr const char kExecDropInName[] = "exec.conf";
inline constexpr int kWatchdogEveryMinutes = 5;

// $NERIN_SYSTEMD_UNIT_DIR when set and not blank, else /etc/systemd/system.
std::string systemdUnitDir();
// <unit dir>/nerin-gateway.service.d
std::string serviceDropInDir();
// <unit dir>/nerin-gateway.service.d/exec.conf
std::string execDropInPath();

// The ExecStart= text for argv: argv[0] must be an absolute path and is written bare (systemd
// takes the executable's path literally: no quotes, no "$" expansion, and it refuses '"',
// '\'' and '\\' there), '%' doubled; the other arguments are double-quoted when they hold
// white space, quotes, backslashes or are empty, with '\\' and '"' escaped, '%' doubled and
// '$' doubled. A line feed, carriage return or NUL anywhere is refused: a unit file has no
// way to hold one.
Result<std::string> execLine(const std::vector<std::string>& argv);
// The reverse: the arguments of an ExecStart= text as systemd reads them ("%%" -> "%", quotes,
// backslash escapes, "$$" -> "$" in the arguments). Fails on an unbalanced quote.
Result<std::vector<std::string>> splitExecLine(std::string_view line);

// A path for WorkingDirectory=: absolute, normalized, '%' doubled; refused with a line break,
// NUL or trailing white space (systemd would cut it).
Result<std::string> unitPathValue(const std::string& path);

// Unit texts. workDir and scriptPath are absolute paths.
Result<std::string> renderServiceUnit(const std::string& workDir);
Result<std::string> renderExecDropIn(const std::string& execStart);
Result<std::string> renderWatchdogService(const std::string& scriptPath);
std::string renderWatchdogTimer();

// The command line registered for the service: the last non-empty ExecStart= of the drop-in.
// The file's read error is returned as the system gives it.
Result<std::string> serviceBinPath();
// Rewrites the drop-in (atomically) with execStart. The caller reloads systemd afterwards
// (Systemctl::daemonReload) for it to take effect.
Status setServiceBinPath(const std::string& execStart);

// Whether root can trust path: it and every directory above it belong to root and none is
// writable by group or others (a directory with the sticky bit, like /tmp, may be, because
// only root can then rename what root owns inside it). Errors name the offending path.
Status checkRootOnly(const std::string& path);

// The folder the watchdog and the self-updater share: queueDir made absolute against the
// configuration file's folder when it is relative (the service runs with its working
// directory there, so the gateway's own queue is the same folder), or
// <configuration folder>/data/queue when queueDir is blank.
std::string resolveStateDir(const std::string& cfgPath, const std::string& queueDir);

}  // namespace nerin::platform
