/*
 * Builds and reads the systemd unit files of the gateway service and its watchdog, escaping values
 * so systemd reads them back as written. execLine quotes an argument vector for ExecStart, and
 * splitExecLine undoes that quoting. The render functions produce file text, while serviceBinPath
 * and setServiceBinPath read and rewrite the drop-in holding the command line. checkRootOnly and
 * resolveStateDir answer path questions for the installer.
 */
#include "platform/service_unit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/fs.h"
#include "common/text.h"

namespace nerin::platform {
namespace {

// The explicit length 3 puts the NUL into the set, since a plain literal would end at it.
bool hasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos; }

// systemd expands %-specifiers, so each '%' is doubled to stay literal. For example, "50%" becomes
// "50%%".
std::string doublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// An empty word or a lone ";" would be lost or read as a separator, so both are quoted, as are
// words with blanks, quotes or backslashes.
bool needsQuotes(std::string_view s) {
  if (s.empty() || s == ";") return true;
  return s.find_first_of(" \t\"'\\") != std::string_view::npos;
}

Status refuseLineBreak(std::string_view what, std::string_view value) {
  if (hasLineBreak(value))
    return fail("{} 含换行符,systemd 单元文件写不下:{}", what, text::quote(value));
  return ok();
}

}  // namespace

std::string systemdUnitDir() {
  const char* dir = std::getenv("NERIN_SYSTEMD_UNIT_DIR");
  if (dir != nullptr && !text::trim(dir).empty()) return text::trimCopy(dir);
  return "/etc/systemd/system";
}

std::string serviceDropInDir() {
  return fs::joinPath(systemdUnitDir(), std::string(kServiceUnit) + ".d");
}

std::string execDropInPath() { return fs::joinPath(serviceDropInDir(), kExecDropInName); }

// Any line break in any argument is refused first, because a unit line cannot hold it.
Result<std::string> execLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("命令行为空");
  for (const auto& a : argv)
    if (auto st = refuseLineBreak("命令行参数", a); !st) return std::unexpected(st.error());
  const std::string& exe = argv[0];
  // The executable is only %-doubled, never backslash-escaped, so quotes, backslashes and control
  // characters in it are refused instead. A blank in it is handled by wrapping the path in double
  // quotes.
  if (exe.empty() || exe[0] != '/') return fail("程序路径不是绝对路径:{}", text::quote(exe));
  for (unsigned char c : exe) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\')
      return fail("程序路径含 systemd 不接受的字符(引号、反斜杠或控制字符):{}", text::quote(exe));
  }
  std::string out;
  if (exe.find_first_of(" \t") != std::string::npos) {
    out = "\"" + doublePercent(exe) + "\"";
  } else {
    out = doublePercent(exe);
  }
  // Each argument gets "%%", "$$" against variable expansion, and backslash escapes for '\' and
  // '"'. For example, {"/usr/bin/gw", "-c", "a b$"} becomes /usr/bin/gw -c "a b$$".
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string word;
    for (char c : argv[i]) {
      switch (c) {
        case '%': word += "%%"; break;
        case '$': word += "$$"; break;
        case '\\': word += "\\\\"; break;
        case '"': word += "\\\""; break;
        default: word += c;
      }
    }
    out += ' ';
    // Quoting is decided from the original argument, so a word whose only special characters are
    // '%' or '$' stays bare.
    out += needsQuotes(argv[i]) ? "\"" + word + "\"" : word;
  }
  return out;
}

Result<std::vector<std::string>> splitExecLine(std::string_view line) {
  // Specifiers first, on the whole line, as systemd does; only "%%" is ever written here.
  std::string s;
  for (size_t i = 0; i < line.size(); ++i) {
    s += line[i];
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
  }
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string w;
    char quote = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      // Outside quotes a blank ends the word. A quote opens, the same quote closes, and neither
      // quote character is kept, so a"b c"d is the single word ab cd.
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < s.size()) {
        char n = s[++i];
        w += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else {
        w += c;
      }
    }
    // An unclosed quote at the end of the line fails the whole parse.
    if (quote != 0) return fail("命令行引号不成对:{}", text::quote(line));
    // While words is empty, w is the executable path, which keeps any "$$" as written.
    if (!words.empty()) {
      // "$$" is a literal dollar in the arguments; the executable's path is taken as written.
      std::string d;
      for (size_t k = 0; k < w.size(); ++k) {
        d += w[k];
        if (w[k] == '$' && k + 1 < w.size() && w[k + 1] == '$') ++k;
      }
      w = std::move(d);
    }
    words.push_back(std::move(w));
  }
  if (words.empty()) return fail("命令行为空");
  return words;
}

// The value must be absolute, already in fs::cleanPath form, and free of trailing blanks. Only
// then is it %-doubled.
Result<std::string> unitPathValue(const std::string& path) {
  if (auto st = refuseLineBreak("路径", path); !st) return std::unexpected(st.error());
  if (path.empty() || path[0] != '/') return fail("路径不是绝对路径:{}", text::quote(path));
  if (fs::cleanPath(path) != path) return fail("路径不规范:{}", text::quote(path));
  if (path.back() == ' ' || path.back() == '\t')
    return fail("路径以空白结尾,systemd 会把它截掉:{}", text::quote(path));
  return doublePercent(path);
}

// Only WorkingDirectory takes a caller's value. The command line lives in the drop-in, so this
// file stays the same when the executable changes.
Result<std::string> renderServiceUnit(const std::string& workDir) {
  auto wd = unitPathValue(workDir);
  if (!wd) return std::unexpected(wd.error());
  std::string u;
  u += "# Written by \"nerin-gateway install\", deleted by \"nerin-gateway remove\"; install\n";
  u += "# rewrites it every time. The command line is in " + std::string(kServiceUnit) + ".d/" +
       kExecDropInName + ".\n";
  u += "# " + doublePercent(kServiceDescription) + "\n";
  u += "[Unit]\n";
  u += "Description=" + doublePercent(kServiceDisplayName) + "\n";
  u += "Wants=network-online.target\n";
  u += "After=network-online.target\n";
  u += "# Restart after every failure, never give up (see the recovery note in the source).\n";
  // StartLimitIntervalSec=0 turns off systemd's start rate limit, so Restart=on-failure with
  // RestartSec=3 keeps retrying.
  u += "StartLimitIntervalSec=0\n";
  u += "\n[Service]\n";
  u += "Type=notify\n";
  u += "WorkingDirectory=" + *wd + "\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=3\n";
  u += "\n[Install]\n";
  u += "WantedBy=multi-user.target\n";
  return u;
}

Result<std::string> renderExecDropIn(const std::string& execStart) {
  if (auto st = refuseLineBreak("命令行", execStart); !st) return std::unexpected(st.error());
  if (text::trim(execStart).empty()) return fail("命令行为空");
  std::string d;
  d += "# The command line of " + std::string(kServiceUnit) +
       ". The self-updater and the watchdog rewrite this\n";
  d += "# file to point the service at another executable, then reload systemd.\n";
  d += "[Service]\n";
  // The empty ExecStart= clears any earlier ExecStart, so the next line replaces the command
  // rather than adding a second one.
  d += "ExecStart=\n";
  d += "ExecStart=" + execStart + "\n";
  return d;
}

Result<std::string> renderWatchdogService(const std::string& scriptPath) {
  // scriptPath goes through execLine, so it is checked and escaped like any argument, with /bin/sh
  // as the executable.
  auto line = execLine({"/bin/sh", scriptPath});
  if (!line) return std::unexpected(line.error());
  std::string u;
  u += "# Written by \"nerin-gateway install\", deleted by \"nerin-gateway remove\".\n";
  u += "[Unit]\n";
  u += "Description=nerin-gateway 看门狗(服务停了且当前 exe 丢失时切回上一个好版本)\n";
  u += "\n[Service]\n";
  u += "Type=oneshot\n";
  u += "ExecStart=" + *line + "\n";
  return u;
}

std::string renderWatchdogTimer() {
  std::string u;
  u += "# Written by \"nerin-gateway install\", deleted by \"nerin-gateway remove\".\n";
  u += "[Unit]\n";
  u += "Description=nerin-gateway 看门狗定时器(每 " + std::to_string(kWatchdogEveryMinutes) +
       " 分钟)\n";
  u += "\n[Timer]\n";
  // OnActiveSec sets the first run that many minutes after the timer starts, and OnUnitActiveSec
  // repeats it that long after each run of the service.
  u += "OnActiveSec=" + std::to_string(kWatchdogEveryMinutes) + "min\n";
  u += "OnUnitActiveSec=" + std::to_string(kWatchdogEveryMinutes) + "min\n";
  u += "Unit=" + std::string(kWatchdogServiceUnit) + "\n";
  u += "\n[Install]\n";
  u += "WantedBy=timers.target\n";
  return u;
}

Result<std::string> serviceBinPath() {
  const std::string path = execDropInPath();
  auto data = fs::readFile(path);
  if (!data) return std::unexpected(data.error());
  std::string last;
  // The last ExecStart= line wins. An empty one resets the list, so a file whose last such line is
  // "ExecStart=" counts as having none. The 10 skips the "ExecStart=" key.
  for (const auto& raw : text::split(*data, '\n')) {
    std::string_view l = text::trim(raw);
    if (!text::startsWith(l, "ExecStart=")) continue;
    last = text::trimCopy(l.substr(10));  // an empty value resets the list
  }
  if (last.empty()) return fail("{} 里没有 ExecStart", path);
  return last;
}

Status setServiceBinPath(const std::string& execStart) {
  auto text = renderExecDropIn(execStart);
  if (!text) return std::unexpected(text.error());
  // The drop-in directory is created first, then the file is written through fs::writeFileAtomic.
  if (auto st = fs::makeDirs(serviceDropInDir()); !st) return st;
  return fs::writeFileAtomic(execDropInPath(), *text);
}

// realpath resolves every symlink first, so the walk checks the real target and its real
// ancestors. lstat is then enough.
Status checkRootOnly(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return failErrno(path, errno);
  std::string p(real);
  std::free(real);
  // From the path itself up to "/": each must be root's and closed to group and others.
  std::string cur = p;
  for (;;) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return failErrno(cur, errno);
    if (st.st_uid != 0)
      return fail("{} 的属主不是 root(uid {}),以 root 运行的服务和看门狗不能信任它", cur,
                  static_cast<unsigned>(st.st_uid));
    // A sticky ancestor such as /tmp may be writable by group or others, because there users
    // cannot rename entries they do not own. The target itself gets no such allowance.
    bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && cur != p;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
      return fail("{} 可被组或其他用户写入(权限 {:04o}),以 root 运行的服务和看门狗不能信任它", cur,
                  static_cast<unsigned>(st.st_mode & 07777));
    // The walk goes up one level per turn and also checks "/".
    if (cur == "/") break;
    cur = fs::dirName(cur);
  }
  return ok();
}

// A blank queueDir gives <config dir>/data/queue. An absolute one is only cleaned, and a relative
// one is joined to the config file's directory, not the working directory. For example,
// "/etc/gw/gw.conf" with "q/../st" gives "/etc/gw/st".
std::string resolveStateDir(const std::string& cfgPath, const std::string& queueDir) {
  std::string cfgAbs = cfgPath;
  // If the config path cannot be made absolute, it is used as given.
  if (auto a = fs::absolutePath(cfgPath)) cfgAbs = *a;
  const std::string cfgDir = fs::dirName(cfgAbs);
  // Blank means unset; otherwise the value as written, which is what the queue itself uses.
  const std::string& q = queueDir;
  if (text::trim(q).empty()) return fs::joinPath(fs::joinPath(cfgDir, "data"), "queue");
  if (q[0] == '/') return fs::cleanPath(q);
  return fs::cleanPath(fs::joinPath(cfgDir, q));
}

}  // namespace nerin::platform
