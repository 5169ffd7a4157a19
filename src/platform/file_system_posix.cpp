/*
 * Implements the FileSystem seam with plain Linux system calls, and every failure becomes an error
 * carrying errno through failErrno. openWritable and openReadable wrap a raw descriptor in
 * PosixWritable or PosixReadable, which own it and close it when destroyed. writeWholeFile and
 * readWholeFile reuse those classes for their loops, and the remaining methods are single calls on
 * a path. posixFileSystem hands out one shared instance.
 */
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_system.h"

namespace nerin::platform {
namespace {

class PosixWritable final : public WritableFile {
 public:
  explicit PosixWritable(int fd) : fd_(fd) {}
  ~PosixWritable() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loops because pwrite may write fewer bytes than asked. Each pass advances the data pointer and
  // the offset together, so a 10-byte write done as 6 and then 4 bytes lands its second part at
  // off+6. An interrupted call is retried.
  Status writeAt(uint64_t off, std::string_view data) override {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failErrno("write", errno);
      }
      // A zero-byte write would otherwise loop forever, so it is reported as a full disk.
      if (n == 0) return failErrno("write", ENOSPC);
      p += n;
      left -= static_cast<size_t>(n);
      off += static_cast<uint64_t>(n);
    }
    return ok();
  }

  Status sync() override {
    // fdatasync flushes the data and the metadata needed to read it back, such as the size, but
    // may skip timestamps.
    if (::fdatasync(fd_) != 0) return failErrno("fdatasync", errno);
    return ok();
  }

  Status truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return failErrno("ftruncate", errno);
    return ok();
  }

  Result<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return failErrno("fstat", errno);
    return static_cast<uint64_t>(st.st_size);
  }

  // fd_ becomes -1 whether or not the close succeeds. The destructor therefore never closes the
  // number again, and a second close reports EBADF.
  Status close() override {
    if (fd_ < 0) return failErrno("close", EBADF);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return failErrno("close", errno);
    return ok();
  }

 private:
  int fd_;
};

class PosixReadable final : public ReadableFile {
 public:
  explicit PosixReadable(int fd) : fd_(fd) {}
  ~PosixReadable() override { ::close(fd_); }

  // Returns after a single pread, so a count below n can come back before the end of the file;
  // only 0 marks the end. Interrupted calls are retried.
  Result<size_t> readAt(uint64_t off, char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(off));
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return failErrno("read", errno);
    }
  }

  Result<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return failErrno("fstat", errno);
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> openWritable(const std::string& path,
                                                     mode_t mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return failErrno(fmt::format("open {}", path), errno);
    return std::make_unique<PosixWritable>(fd);
  }

  Result<std::unique_ptr<ReadableFile>> openReadable(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failErrno(fmt::format("open {}", path), errno);
    return std::make_unique<PosixReadable>(fd);
  }

  Result<std::vector<std::string>> listDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return failErrno(fmt::format("opendir {}", dir), errno);
    std::vector<std::string> names;
    // readdir returns null both at the end of the directory and on failure, and clearing errno
    // first lets the code tell the two apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return failErrno(fmt::format("readdir {}", dir), err);
    return names;
  }

  Result<uint64_t> fileSize(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failErrno(fmt::format("stat {}", path), errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Status makeDirs(const std::string& dir, mode_t mode) override {
    if (dir.empty()) return failErrno("mkdir", ENOENT);
    std::string cur;
    size_t pos = 0;
    // Walks the path one slash at a time and creates each prefix in turn: "/a/b" tries "/a" and
    // then "/a/b". A prefix that already exists (EEXIST) is not an error.
    while (pos <= dir.size()) {
      size_t next = dir.find('/', pos);
      if (next == std::string::npos) next = dir.size();
      cur = dir.substr(0, next);
      pos = next + 1;
      if (cur.empty()) continue;  // leading slash
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return failErrno(fmt::format("mkdir {}", cur), errno);
      }
    }
    // EEXIST also covers a regular file with that name, so the final stat confirms that the whole
    // path is a directory.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failErrno(fmt::format("stat {}", dir), errno);
    if (!S_ISDIR(st.st_mode)) return failErrno(fmt::format("mkdir {}", dir), ENOTDIR);
    return ok();
  }

  Status removeFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return failErrno(fmt::format("unlink {}", path), errno);
    return ok();
  }

  Status renameFile(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return failErrno(fmt::format("rename {}", from), errno);
    }
    return ok();
  }

  Status writeWholeFile(const std::string& path, std::string_view data, mode_t mode) override {
    // Unlike openWritable this truncates, so a shorter new content leaves no tail of the old one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return failErrno(fmt::format("open {}", path), errno);
    PosixWritable f(fd);
    // On a failed write the PosixWritable destructor closes the descriptor.
    if (auto st = f.writeAt(0, data); !st) return st;
    return f.close();
  }

  Result<std::string> readWholeFile(const std::string& path) override {
    auto f = openReadable(path);
    if (!f) return std::unexpected(f.error());
    std::string out;
    char buf[65536];
    for (;;) {
      // The read offset follows out.size(), so each read continues where the last one ended, and
      // the loop stops at the first zero-byte read.
      auto n = (*f)->readAt(out.size(), buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  Status syncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failErrno(fmt::format("open {}", dir), errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return failErrno(fmt::format("fsync {}", dir), err);
    return ok();
  }
};

}  // namespace

FileSystem& posixFileSystem() {
  // A function-local static, built once on the first call and shared by every caller.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace nerin::platform
