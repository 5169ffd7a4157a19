/*
 * Finds processes through a /proc tree, given as a parameter so tests can use a fake one, ends
 * them through pidfds, and probes TCP ports by binding them. portHolder maps a port to
 * listening-socket inodes from the net tables, then scans each pid's fd links for a matching
 * "socket:[inode]". processesNamed lists pids by executable base name, and endProcess re-checks
 * that name after opening a pidfd and before signalling.
 */
#include "platform/service_proc.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/text.h"

namespace nerin::platform {
namespace {

// Keeps only all-digit names: pid directories under /proc and fd numbers under an fd directory. An
// unreadable directory yields an empty list, and the result is sorted ascending.
std::vector<int> numericEntries(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (text::isDigits(e->d_name)) out.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string readLink(const std::string& path) {
  char buf[4096];
  // One byte of the buffer is held back, and the returned length is used because readlink adds no
  // NUL. An error or an empty target gives "".
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The socket inodes of TCP listeners on port in one /proc/net table.
void listenerInodes(const std::string& table, int port, std::set<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  // The first line of the table holds column titles.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    // Field 3 is the connection state in hex and field 9 is the socket inode. Rows with fewer than
    // ten fields are skipped.
    if (fields.size() < 10 || fields[3] != "0A") continue;  // 0A: LISTEN
    const std::string& local = fields[1];
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The local address is hex "addr:port", and rfind takes the last colon. For example,
    // "00000000:1F90" has port 0x1F90 = 8080.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    // An inode of "0" is not collected.
    if (fields[9] != "0") out.insert(fields[9]);
  }
}

std::string exeBaseName(const std::string& procRoot, int pid) {
  std::string exe = readLink(procRoot + "/" + std::to_string(pid) + "/exe");
  if (exe.empty()) return "";
  constexpr std::string_view kDeleted = " (deleted)";
  // The link of a replaced or removed executable ends in " (deleted)". That suffix is stripped so
  // the name still matches.
  if (text::endsWith(exe, kDeleted)) exe.resize(exe.size() - kDeleted.size());
  auto slash = exe.rfind('/');
  return text::toLower(slash == std::string::npos ? exe : exe.substr(slash + 1));
}

// name is expected to be lower case already, as exeBaseName returns it, while each candidate is
// lowered here. An empty name never matches.
bool nameIn(const std::string& name, const std::vector<std::string>& names) {
  if (name.empty()) return false;
  for (const auto& n : names)
    if (text::toLower(n) == name) return true;
  return false;
}

// Raw pidfd_open and pidfd_send_signal syscalls. Each returns -1 with errno set on failure.
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}
// A pidfd becomes readable when its process exits. The remaining time is recomputed after each
// EINTR, so retries do not extend the limit, and any other poll error counts as not exited.
bool waitExit(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Relies on the GNU strerror_r, whose char pointer result may or may not point into buf.
std::string errnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

std::string portHolder(int port, const std::string& procRoot) {
  // A non-positive port has no listener to find.
  if (port <= 0) return "";
  std::set<std::string> inodes;
  // Both tables are read, so a listener on the IPv6 wildcard, which also takes IPv4, is found too.
  listenerInodes(procRoot + "/net/tcp", port, inodes);
  listenerInodes(procRoot + "/net/tcp6", port, inodes);
  if (inodes.empty()) return "";
  // Pids are scanned in ascending order, and the first fd that links to any collected inode
  // decides the answer. Processes whose fd directory cannot be read are skipped.
  for (int pid : numericEntries(procRoot)) {
    const std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
    for (int fd : numericEntries(fdDir)) {
      std::string target = readLink(fdDir + "/" + std::to_string(fd));
      if (!text::startsWith(target, "socket:[") || !text::endsWith(target, "]")) continue;
      // Strips "socket:[" (8 characters) and the closing "]" to leave the bare inode.
      if (inodes.count(target.substr(8, target.size() - 9)) == 0) continue;
      std::ifstream in(procRoot + "/" + std::to_string(pid) + "/comm");
      std::string comm;
      std::getline(in, comm);
      comm = text::trimCopy(comm);
      // When comm cannot be read, only the pid is reported.
      if (comm.empty()) return "pid " + std::to_string(pid);
      return comm + "(pid " + std::to_string(pid) + ")";
    }
  }
  return "";
}

std::vector<int> processesNamed(const std::vector<std::string>& names, int exceptPid,
                                const std::string& procRoot) {
  std::vector<int> out;
  for (int pid : numericEntries(procRoot)) {
    // exceptPid lets the caller leave out one pid, such as its own.
    if (pid == exceptPid) continue;
    if (nameIn(exeBaseName(procRoot, pid), names)) out.push_back(pid);
  }
  return out;
}

EndOutcome endProcess(int pid, const std::vector<std::string>& names,
                      std::chrono::milliseconds termGrace) {
  EndOutcome o;
  o.pid = pid;
  // A pidfd that cannot be opened is reported as couldNotOpen, with the errno text.
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    o.couldNotOpen = true;
    o.error = errnoText(errno);
    return o;
  }
  // Holding the pidfd pins the process: check that it is still the one that was listed.
  if (!nameIn(exeBaseName("/proc", pid), names)) {
    ::close(fd);
    o.couldNotOpen = true;
    o.error = "进程已不是网关(已退出或 pid 被复用)";
    return o;
  }
  // A failed SIGTERM leaves couldNotOpen false, so the caller can tell a failed signal from an
  // unreachable process.
  if (pidfdSignal(fd, SIGTERM) != 0) {
    o.error = errnoText(errno);
    ::close(fd);
    return o;
  }
  // When termGrace passes without an exit, SIGKILL is sent. ESRCH there means the process exited
  // in between, and the wait still follows.
  if (!waitExit(fd, termGrace)) {
    if (pidfdSignal(fd, SIGKILL) != 0 && errno != ESRCH) {
      o.error = errnoText(errno);
      ::close(fd);
      return o;
    }
    // After SIGKILL only a readable pidfd within two seconds counts as ended.
    if (!waitExit(fd, std::chrono::seconds(2))) {
      o.error = "SIGKILL 之后仍未退出";
      ::close(fd);
      return o;
    }
  }
  ::close(fd);
  o.ended = true;
  return o;
}

// Ports outside 1..65535 are never reported free.
bool portFree(int port) {
  if (port <= 0 || port > 65535) return false;
  int one = 1, zero = 0;
  // With IPV6_V6ONLY off, one bind to :: covers IPv4 as well, so a listener on either family makes
  // the probe fail.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    // The probe socket is closed whatever the outcome, so it holds nothing afterwards.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
  }
  // No IPv6 on this machine: all IPv4 interfaces.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The port is tested before the deadline check, so a zero timeout still probes once. The last
// sleep can overshoot the deadline by up to 500 ms.
bool waitPortFree(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (portFree(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace nerin::platform
