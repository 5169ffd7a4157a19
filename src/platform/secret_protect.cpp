/*
 * Seals and opens stored credentials with AES-256-GCM under one per-machine key file. key() loads
 * that file under the mutex and caches it. Only protect() lets it create the file, through
 * createKeyFile; unprotect() loads without creating. The stored form is the prefix plus base64 of
 * the nonce followed by the seal output, and unprotect() splits the decoded bytes back at the
 * nonce length.
 */
#include "platform/secret_protect.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"

namespace nerin::platform {
namespace {

// Key, nonce and tag lengths. A decoded body shorter than nonce plus tag (28 bytes) is rejected
// before the key is loaded.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Writes a fresh key to a private temporary file and links it into place. link() refuses to
// replace an existing file, so two processes starting at once end up with the same key and
// nobody ever sees a half-written one.
Status createKeyFile(const std::string& path) {
  // The random suffix gives each attempt its own temporary name. O_EXCL and O_NOFOLLOW refuse an
  // existing file or symlink at that name.
  const std::string tmp = path + ".tmp-" + crypto::hexLower(crypto::randomBytes(6));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failErrno(tmp, errno);
  const std::string key = crypto::randomBytes(kKeyLen);
  Status st = ok();
  // The umask could only narrow 0600, but be explicit about the mode.
  if (::fchmod(fd, 0600) != 0) st = failErrno(tmp, errno);
  size_t off = 0;
  // Loops over partial writes and retries on EINTR until all 32 bytes are written or a real error
  // stops it.
  while (st && off < key.size()) {
    ssize_t n = ::write(fd, key.data() + off, key.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = failErrno(tmp, errno);
    } else {
      off += static_cast<size_t>(n);
    }
  }
  // The data is flushed before the link, so a linked key file holds the full 32 bytes.
  if (st && ::fsync(fd) != 0) st = failErrno(tmp, errno);
  if (::close(fd) != 0 && st) st = failErrno(tmp, errno);
  // EEXIST means another process linked its key first. st stays ok, and the caller then reads that
  // process's key, so both agree.
  if (st && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    st = failErrno(path, errno);
  }
  ::unlink(tmp.c_str());
  if (!st) return st;
  // Syncing the directory makes the new link itself durable.
  return fs::syncDir(fs::dirName(path));
}

}  // namespace

bool isProtected(std::string_view stored) { return text::startsWith(stored, kProtectedPrefix); }

MachineKeyProtector::MachineKeyProtector(std::string keyPath) : keyPath_(std::move(keyPath)) {}

// A cached key is returned without touching the file. Otherwise the file is read, created only on
// ENOENT when create is set, and then read again. Other read errors never lead to creating a file.
Result<std::string> MachineKeyProtector::key(bool create) {
  std::lock_guard lock(mu_);
  if (!key_.empty()) return key_;
  auto data = fs::readFile(keyPath_);
  if (!data && data.error().code == ENOENT && create) {
    if (auto st = createKeyFile(keyPath_); !st) {
      return fail("创建机器密钥 {} 失败: {}", keyPath_, st.error());
    }
    data = fs::readFile(keyPath_);
  }
  if (!data) {
    if (data.error().code == ENOENT) return fail("机器密钥 " + keyPath_ + " 不存在", ENOENT);
    return fail("读取机器密钥 {} 失败: {}", keyPath_, data.error());
  }
  // A file of the wrong size is not cached, so a later call reads it again.
  if (data->size() != kKeyLen) return fail("机器密钥 {} 长度不是 {} 字节", keyPath_, kKeyLen);
  key_ = std::move(*data);
  return key_;
}

Result<std::string> MachineKeyProtector::protect(std::string_view plain, std::string_view purpose) {
  // Empty plain text stays empty without loading or creating the key.
  if (plain.empty()) return std::string();
  auto k = key(true);
  if (!k) return std::unexpected(k.error());
  const std::string nonce = crypto::randomBytes(kNonceLen);
  auto sealed = crypto::aes256GcmSeal(*k, nonce, plain, purpose);
  if (!sealed) return fail("加密失败: {}", sealed.error());
  // For example, a 5-byte value gives 12 + 5 + 16 = 33 raw bytes, which are 44 base64 characters
  // after the prefix.
  return std::string(kProtectedPrefix) + crypto::base64Encode(nonce + *sealed);
}

Result<std::string> MachineKeyProtector::unprotect(std::string_view stored,
                                                   std::string_view purpose) {
  // Unprefixed values are returned unchanged and never need the key.
  if (!isProtected(stored)) return std::string(stored);
  auto raw = crypto::base64Decode(stored.substr(kProtectedPrefix.size()));
  if (!raw || raw->size() < kNonceLen + kTagLen) return fail("受保护的值已损坏");
  auto k = key(false);
  if (!k) return std::unexpected(k.error());
  std::string_view body(*raw);
  auto plain = crypto::aes256GcmOpen(*k, body.substr(0, kNonceLen), body.substr(kNonceLen), purpose);
  // A wrong key, a wrong purpose and altered bytes all give this same error.
  if (!plain) return fail("解密失败(机器密钥不符或数据已损坏)");
  return plain;
}

}  // namespace nerin::platform
