/*
 * Answers free-space, volume and network-filesystem questions through statvfs, stat and statfs. A
 * single SystemDiskInfo serves the whole process via systemDiskInfo. volumeOf and isNetwork first
 * walk up to the nearest existing ancestor, so a path not yet created answers for the filesystem
 * it would land on. space uses the path as given.
 */
#include "platform/disk_space.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include "common/fs.h"

namespace nerin::platform {
namespace {

// The path itself when it exists, else its nearest existing ancestor.
std::string existingAncestor(const std::string& path) {
  // The walk stops at "/" or "." even when those fail stat as well.
  std::string p = fs::cleanPath(path);
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0 && p != "/" && p != ".") p = fs::dirName(p);
  return p;
}

class SystemDiskInfo final : public DiskInfo {
 public:
  Result<DiskSpace> space(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return failErrno("statvfs " + path, errno);
    // Free space counts the blocks available to unprivileged users (f_bavail), and total counts
    // f_blocks, each multiplied by the fragment size.
    return DiskSpace{static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                     static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
  }

  Result<uint64_t> volumeOf(const std::string& path) override {
    const std::string p = existingAncestor(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return failErrno("stat " + p, errno);
    return static_cast<uint64_t>(st.st_dev);
  }

  bool isNetwork(const std::string& path) override {
    struct statfs st {};
    // If statfs fails, the path is treated as not being on a network filesystem.
    if (::statfs(existingAncestor(path).c_str(), &st) != 0) return false;
    switch (static_cast<uint64_t>(st.f_type)) {
      case 0x6969:      // NFS
      case 0x517B:      // SMB
      case 0xFF534D42:  // CIFS
      case 0xFE534D42:  // SMB2
      case 0x564C:      // NCP
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

// The instance is built once, on the first call, and the same one is returned every time.
DiskInfo& systemDiskInfo() {
  static SystemDiskInfo d;
  return d;
}

}  // namespace nerin::platform
