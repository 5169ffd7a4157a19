/*
 * POSIX file helpers: whole-file reads, atomic replacement through a ".tmp" sibling, directory
 * flushes, mkdir -p, and lexical path handling. cleanPath underlies dirName, joinPath and
 * absolutePath, so those return cleaned paths. System-call failures become Error values carrying
 * errno; readFile alone leaves out context, which the caller adds.
 */
#include "common/fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nerin::fs {

namespace {

// Unlike failErrno, the message is only the system's text; the std::string built from s copies it
// before buf goes out of scope.
std::unexpected<Error> errnoOnly(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::unexpected(Error{s, err});
}

}  // namespace

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // Splits on '/' and drops empty and "." elements; ".." removes the previous element, is dropped
  // at a root, and is kept when a relative path runs out: "a/../../b" becomes "../b", "/../x"
  // becomes "/x", "//a//b/" becomes "/a/b".
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  if (parts.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k || rooted) out.push_back('/');
    out += parts[k];
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoOnly(errno);
  std::string data;
  struct stat st {};
  // The size from fstat only reserves memory; reading goes on until EOF, so files that report size
  // 0, such as those under /proc, are still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoOnly(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status writeFileAtomic(const std::string& path, std::string_view data, WriteOptions opt) {
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a planted symlink at the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, opt.mode);
  if (fd < 0) return failErrno("open " + tmp, errno);
  // Closes the descriptor if still open, removes the temporary file and returns the error; fd is
  // set to -1 after close so a later failure does not close it twice.
  auto abandon = [&](std::string_view what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failErrno(std::string(what) + " " + tmp, err);
  };
  // The umask may have narrowed the mode, and a leftover temporary file keeps its old one.
  if (::fchmod(fd, opt.mode) != 0) return abandon("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // A failed fsync leaves the page cache in an unknown state: the file is given up, never
  // flushed a second time.
  if (opt.flush && ::fsync(fd) != 0) return abandon("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon("close", errno);
  // Rename is the step that replaces the target; the parent directory is then flushed so the new
  // directory entry reaches the device.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  if (opt.flush) {
    if (auto st = syncDir(dirName(path)); !st) return st;
  }
  return ok();
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return failErrno("sync " + dir, err);
  return ok();
}

// An existing directory succeeds at once and an existing non-directory fails with ENOTDIR;
// otherwise the loop creates each prefix ending before a '/', starting after position 0 so a
// leading slash is skipped: "/a/b" tries "/a", then "/a/b". An EEXIST prefix that is a directory
// is accepted.
Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return fail("mkdir: empty path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return failErrno("mkdir " + dir, ENOTDIR);
  }
  // Create each missing component from the top down.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), mode) != 0) {
      int err = errno;
      if (err == EEXIST) {
        if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return failErrno("mkdir " + part, ENOTDIR);
      }
      return failErrno("mkdir " + part, err);
    }
  }
  return ok();
}

// Everything before the last slash, cleaned: "/etc/x.conf" gives "/etc", "/x" gives "/", and a
// name without a slash gives ".".
std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

// Trailing slashes are ignored: "a/b/" gives "b", a path of only slashes gives "/", and "" gives
// ".".
std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  size_t slash = path.rfind('/', end - 1);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end - start);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // Two empty arguments give "", not "."; otherwise the result is cleaned.
  if (dir.empty()) return name.empty() ? "" : cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  return cleanPath(dir + "/" + name);
}

// A relative path is joined to the current directory; getcwd fails with errno when that directory
// does not fit in the 4096-byte buffer.
Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return failErrno("getcwd", errno);
  return cleanPath(std::string(buf) + "/" + path);
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link whose target is missing counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace nerin::fs
