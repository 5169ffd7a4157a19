/*
 * Tests for MachineKeyProtector, which seals strings into "enc:v1:" text with a key read from one
 * file and opens them again only under the same purpose label. Each test gets its own randomly
 * named temporary folder, and keyPath hands out key file paths inside it, one subfolder per
 * protector that must not share a key. The tests check several behaviours. The key file is made on
 * the first seal, with mode 0600 and 32 bytes. Empty and unprefixed values pass through untouched.
 * Failed opens never create a key, and an existing key file of the wrong size is refused, not
 * replaced.
 */
#include "platform/secret_protect.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/fs.h"

namespace nerin::platform {
namespace {

namespace stdfs = std::filesystem;

class SecretProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give a 12-character hex suffix, so runs that overlap in time do not share
    // or delete each other's folder.
    dir_ = stdfs::temp_directory_path() /
           ("secret_protect_" + crypto::hexLower(crypto::randomBytes(6)));
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Creates only the folder, never the key file, so each test decides through the protector
  // whether and when a key appears.
  std::string keyPath(const std::string& sub = "") const {
    stdfs::path d = sub.empty() ? dir_ : dir_ / sub;
    stdfs::create_directories(d);
    return (d / "machine.key").string();
  }

  stdfs::path dir_;
};

TEST_F(SecretProtectTest, SealsAndOpensWithKeyCreatedOnFirstUse) {
  const std::string kp = keyPath();
  MachineKeyProtector p(kp);
  EXPECT_FALSE(fs::exists(kp)) << "the key is made on first use, not at construction";

  auto a = p.protect("s3cret-value", "secret");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(a->starts_with("enc:v1:"));
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  // 12-byte nonce + 12 bytes of text + 16-byte tag.
  auto raw = crypto::base64Decode(std::string_view(*a).substr(7));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12u + 12u + 16u);

  auto b = p.protect("s3cret-value", "secret");
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b) << "every seal takes a fresh nonce";

  struct stat st {};
  ASSERT_EQ(::stat(kp.c_str(), &st), 0);
  // Only the permission bits are compared, so the file type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A second protector over the same key file (a restart) opens both.
  MachineKeyProtector again(kp);
  // Both seals must open, which shows the differing nonces travel inside the sealed text and need
  // no state in the protector.
  for (const auto& sealed : {*a, *b}) {
    auto plain = again.unprotect(sealed, "secret");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, "s3cret-value");
  }
}

TEST_F(SecretProtectTest, EmptyAndPlainValuesPassThrough) {
  const std::string kp = keyPath();
  MachineKeyProtector p(kp);
  auto empty = p.protect("", "secret");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(fs::exists(kp)) << "nothing to seal, no key needed";

  // "ENC:v1:not-ours" comes back unchanged, so only the exact lowercase prefix marks a sealed
  // value.
  for (const char* plain : {"", "legacy-plain", "ENC:v1:not-ours"}) {
    auto v = p.unprotect(plain, "secret");
    ASSERT_TRUE(v) << plain;
    EXPECT_EQ(*v, plain);
  }
}

TEST_F(SecretProtectTest, RefusesWhatItCannotOpen) {
  MachineKeyProtector owner(keyPath("a"));
  auto sealed = owner.protect("token-1", "vendor_token");
  ASSERT_TRUE(sealed);

  MachineKeyProtector otherKey(keyPath("b"));
  ASSERT_TRUE(otherKey.protect("x", "x"));  // gives b its own key

  const std::string missingKey = keyPath("c");
  MachineKeyProtector noKey(missingKey);

  std::string damaged = *sealed;
  // Swaps one character near the end between 'A' and 'B', keeping it inside the Base64 alphabet.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    MachineKeyProtector* p;
    std::string stored;
    std::string purpose;
  } cases[] = {
      {"other machine key", &otherKey, *sealed, "vendor_token"},
      {"no machine key", &noKey, *sealed, "vendor_token"},
      {"sealed for another member", &owner, *sealed, "secret"},
      {"damaged ciphertext", &owner, damaged, "vendor_token"},
      {"not Base64", &owner, "enc:v1:@@@@", "vendor_token"},
      {"too short", &owner, "enc:v1:AAAA", "vendor_token"},
  };
  for (const auto& c : cases) {
    // The third case differs only in the purpose label, so opening depends on the label given at
    // sealing. "enc:v1:AAAA" decodes to 3 bytes, fewer than a 12-byte nonce plus a 16-byte tag.
    auto v = c.p->unprotect(c.stored, c.purpose);
    EXPECT_FALSE(v) << c.what;
  }
  EXPECT_FALSE(fs::exists(missingKey)) << "opening never invents a key";
}

TEST_F(SecretProtectTest, KeyFileOfWrongSizeIsRefused) {
  const std::string kp = keyPath();
  // A 5-byte key file exists before the protector is built, so sealing must reject it rather than
  // make a fresh 32-byte key.
  ASSERT_TRUE(fs::writeFileAtomic(kp, "short", {.mode = 0600}));
  MachineKeyProtector p(kp);
  EXPECT_FALSE(p.protect("v", "secret"));
  auto data = fs::readFile(kp);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "short") << "an existing key file is never replaced";
}

TEST_F(SecretProtectTest, KeyCreationFailsWhenFolderIsMissing) {
  MachineKeyProtector p((dir_ / "absent" / "machine.key").string());
  auto v = p.protect("v", "secret");
  ASSERT_FALSE(v);
  // The folder "absent" is never created, so writing the key fails, and the error text must name
  // the key file.
  EXPECT_NE(v.error().message.find("machine.key"), std::string::npos) << v.error().message;
}

}  // namespace
}  // namespace nerin::platform
