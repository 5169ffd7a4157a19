// File helpers. State files are replaced atomically: written to a ".tmp" sibling, flushed to
// the device, renamed over the target, and the directory flushed. A failed flush is never
// retried on the same file: the whole write fails and the old file stays.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace nerin::fs {

// Reads a whole file. Error text: "<strerror>" with code errno (the caller adds context).
Result<std::string> readFile(const std::string& path);

struct WriteOptions {
  mode_t mode = 0644;   // 0600 for files holding secrets
  bool flush = true;    // false only where a stale file is harmless (the queue cursor)
};
// Atomic replacement as described above. On failure the temporary file is removed and the
// old file is untouched.
Status writeFileAtomic(const std::string& path, std::string_view data, WriteOptions opt = {});

// fsync of a directory.
Status syncDir(const std::string& dir);

// Creates a directory and its parents (like mkdir -p).
Status makeDirs(const std::string& dir, mode_t mode = 0755);

std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);
// Lexical clean in the manner of Go's path/filepath.Clean: repeated slashes, "." and ".."
// collapsed (no symlink resolution); "" becomes ".".
std::string cleanPath(const std::string& path);
// Absolute, lexically cleaned path (no symlink resolution).
Result<std::string> absolutePath(const std::string& path);

bool exists(const std::string& path);

}  // namespace nerin::fs
