// The service commands of the command line: install, start, stop and remove the gateway as
// the systemd service nerin-gateway, with its watchdog timer. The systemd side (unit texts,
// systemctl, /proc) is in platform/service_*.h; this is the operator's side: the order of the
// steps and every line they print. Success and warning lines go to out, not to the log.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/service_control.h"

namespace nerin::cmd {

inline constexpr const char kServiceConfigHelp[] = "配置文件路径(install 时写入服务启动参数)";
inline constexpr const char kWatchdogScriptName[] = "nerin-gateway-watchdog.sh";

// "install", "start", "stop" or "remove".
bool isServiceCommand(const std::string& word);

// Parses -c from args and runs the command. Returns the exit status: 0; 1 after printing
// "✗ <error>" on err; 2 after the usage for a bad option (0 for -h).
int runServiceCommand(const std::string& word, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err);

// The commands. They need root; systemctl comes from sc.
Status installService(const std::string& cfgPath, const platform::Systemctl& sc, std::ostream& out);
Status removeService(const platform::Systemctl& sc, std::ostream& out);
Status controlService(bool start, const platform::Systemctl& sc, std::ostream& out);

// The TCP port of the configuration's listen setting: the digits after its last ':' (1 to
// 65535); 0 when the file does not load or there is no such number.
int listenPortOf(const std::string& cfgPath);

// The state folder the watchdog and the self-updater share: queue_dir of the configuration,
// resolved against the configuration's folder when relative; <config folder>/data/queue when
// the file does not load or queue_dir is blank.
std::string watchdogStateDir(const std::string& cfgPath);

// The watchdog script (POSIX sh) for a state folder and the folder of the command-line
// drop-in. Both are absolute paths without line breaks; trailing slashes are dropped.
std::string renderWatchdogScript(const std::string& stateDir, const std::string& dropInDir);

// Writes the script beside exe, current-exe.txt in the state folder, the two watchdog units,
// and starts the timer. Errors: "写看门狗脚本失败: %w", "注册计划任务 %s 失败: %w".
Status installWatchdog(const std::string& exe, const std::string& cfgPath,
                       const platform::Systemctl& sc);
// Stops and deletes the timer and its service unit, and the script in exeDir when exeDir is
// not empty. Every step is best effort.
void removeWatchdog(const std::string& exeDir, const platform::Systemctl& sc);

// Ends leftover gateway processes (not this one): those whose executable has exe's base name,
// or is named nerin-gateway. Prints a line per process on out; returns how many were ended.
int killStrayGateways(const std::string& exe, std::ostream& out);

// The absolute path of the running executable (/proc/self/exe).
Result<std::string> selfExePath();

}  // namespace nerin::cmd
