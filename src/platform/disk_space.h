// Disk seam: free space and volume identity of a path. The queue's spill policy asks it how
// full the disks are, so tests can fill a disk without writing gigabytes.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace nerin::platform {

struct DiskSpace {
  uint64_t freeBytes = 0;   // available to this process
  uint64_t totalBytes = 0;  // size of the volume
};

class DiskInfo {
 public:
  virtual ~DiskInfo() = default;
  // Free and total bytes of the file system holding path (statvfs).
  virtual Result<DiskSpace> space(const std::string& path) = 0;
  // Identity of the file system holding path, or of its nearest existing ancestor when path
  // does not exist yet (st_dev).
  virtual Result<uint64_t> volumeOf(const std::string& path) = 0;
  // Whether path (or its nearest existing ancestor) lies on a network file system (NFS, SMB).
  virtual bool isNetwork(const std::string& path) = 0;
};

// The real disks.
DiskInfo& systemDiskInfo();

}  // namespace nerin::platform
