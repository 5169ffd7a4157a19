// File system seam. The disk queue (and anything else that must survive a crash) does its file
// input and output through this interface, so tests can inject a failed write, a failed flush,
// a full disk or a power cut that drops what was never flushed.
//
// Error texts are the system's strerror text with errno in Error::code; callers add context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/error.h"

namespace nerin::platform {

// A file opened for writing at explicit offsets. Not safe for concurrent use.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data at offset off. A short write is an error (the bytes that did reach the
  // file stay there: the caller cuts them off).
  virtual Status writeAt(uint64_t off, std::string_view data) = 0;
  // Flushes the file's data (and its size) to the device. After a failure the caller must not
  // trust a later flush of the same file.
  virtual Status sync() = 0;
  // Sets the file's size.
  virtual Status truncate(uint64_t size) = 0;
  virtual Result<uint64_t> size() = 0;
  // Closes the handle; later calls fail.
  virtual Status close() = 0;
};

// A file opened for reading at explicit offsets. Safe for concurrent reads.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to n bytes at off; returns the count, 0 at the end of the file.
  virtual Result<size_t> readAt(uint64_t off, char* buf, size_t n) = 0;
  virtual Result<uint64_t> size() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens a file for writing, creating it (with mode) when missing; never truncates.
  virtual Result<std::unique_ptr<WritableFile>> openWritable(const std::string& path,
                                                             mode_t mode) = 0;
  virtual Result<std::unique_ptr<ReadableFile>> openReadable(const std::string& path) = 0;

  // Names of the entries of a directory (without "." and "..").
  virtual Result<std::vector<std::string>> listDir(const std::string& dir) = 0;
  // Size of a regular file; Error::code is ENOENT when it does not exist.
  virtual Result<uint64_t> fileSize(const std::string& path) = 0;
  // Creates a directory and its parents (like mkdir -p).
  virtual Status makeDirs(const std::string& dir, mode_t mode) = 0;
  virtual Status removeFile(const std::string& path) = 0;
  virtual Status renameFile(const std::string& from, const std::string& to) = 0;
  // Creates or truncates path and writes data; no flush.
  virtual Status writeWholeFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  virtual Result<std::string> readWholeFile(const std::string& path) = 0;
  // Flushes a directory's entries (a newly created file's name) to the device.
  virtual Status syncDir(const std::string& dir) = 0;
};

// The real Linux file system.
FileSystem& posixFileSystem();

}  // namespace nerin::platform
