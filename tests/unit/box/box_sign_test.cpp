/*
 * Checks the signature headers for box requests. boxSignHeadersAt builds four headers from a given
 * timestamp and nonce, and boxStringToSign exposes the message that is signed. boxSignHeaders
 * draws a fresh nonce and takes its timestamp from a clock value. A local reference signer,
 * expectedSign, rebuilds each expected signature directly with OpenSSL, and one test also checks a
 * known answer.
 */
#include "box/box_sign.h"

#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace nerin::box {
namespace {

// The platform's side of the signature, computed straight from OpenSSL so that a mistake in
// our crypto helpers cannot hide by being made twice.
std::string expectedSign(const std::string& key, const std::string& secret, const std::string& path,
                         const std::string& body, const std::string& ts, const std::string& nonce) {
  // The body is hashed with SHA-256 and spelled as 64 lowercase hex characters, two per digest
  // byte, high nibble first; a byte 0xa5 becomes kHex[10] then kHex[5], "a5".
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  std::string hex;
  for (unsigned char c : digest) {
    static const char* kHex = "0123456789abcdef";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  // Fields are joined with & in a fixed order (access key, timestamp, nonce, method, path, body
  // digest) and nothing is escaped, so the code under test must produce exactly this order and
  // spelling.
  std::string msg = "_access_key=" + key + "&_timestamp=" + ts + "&_nonce=" + nonce +
                    "&_method=POST&_path=" + path + "&_body_sha256=" + hex;
  // HMAC-SHA1 keyed with the secret yields a 20-byte MAC; EVP_MAX_MD_SIZE leaves room for any
  // digest, and macLen receives the real length.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &macLen);
  // Base64 of 20 bytes is 28 characters including one '=' pad; EVP_EncodeBlock returns that count,
  // and the terminating NUL it writes is not copied into the result.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, mac, static_cast<int>(macLen));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// A body with a non-ASCII character, so the digest is taken over its UTF-8 bytes as they are.
const std::string kBody = "{\"a\":1,\"t\":\"中\"}";
const std::string kNonce = "00112233445566778899aabbccddeeff";

TEST(BoxSign, FixedTimestampAndNonce) {
  HeaderList h = boxSignHeadersAt("AK123", "s3cr3t", "/api/machine/box-status", kBody,
                                  1797404645123, kNonce);
  // Header order is part of the contract: access key, timestamp, nonce, then the signature at
  // index 3.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"X-Box-Access-Key", "AK123"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Box-Timestamp", "1797404645123"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"X-Box-Nonce", kNonce}));
  EXPECT_EQ(h[3].first, "X-Box-Sign");
  EXPECT_EQ(h[3].second, expectedSign("AK123", "s3cr3t", "/api/machine/box-status", kBody,
                                      "1797404645123", kNonce));
  // Known answer, computed once with another HMAC implementation.
  EXPECT_EQ(h[3].second, "F3eOt57KtonDhDldWOuFZgjNhYk=");
}

TEST(BoxSign, PathIsSignedAsItIsAndEveryInputMatters) {
  const std::string path = "/api/machine/box-treat?x=a b&y=中";
  // The query string goes into the message raw, spaces and non-ASCII included; the body is empty,
  // so the last field is the SHA-256 of zero bytes.
  EXPECT_EQ(boxStringToSign("k", path, "", 5, "n"),
            "_access_key=k&_timestamp=5&_nonce=n&_method=POST&_path=/api/machine/box-treat?x=a b&y=中"
            "&_body_sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto sign = [](std::string key, std::string secret, std::string p, std::string body, int64_t ts,
                 std::string nonce) { return boxSignHeadersAt(key, secret, p, body, ts, nonce)[3].second; };
  // Each entry after the first changes exactly one input; seven distinct results show that key,
  // secret, path, body, timestamp and nonce each reach the MAC.
  std::set<std::string> signs = {
      sign("k", "s", "/p", "b", 1, kNonce),  sign("k2", "s", "/p", "b", 1, kNonce),
      sign("k", "s2", "/p", "b", 1, kNonce), sign("k", "s", "/q", "b", 1, kNonce),
      sign("k", "s", "/p", "c", 1, kNonce),  sign("k", "s", "/p", "b", 2, kNonce),
      sign("k", "s", "/p", "b", 1, "ffffffffffffffffffffffffffffffff"),
  };
  EXPECT_EQ(signs.size(), 7u);
}

TEST(BoxSign, FreshNonceAndMillisecondTimestamp) {
  // A time with sub-millisecond digits: 1797404645123999 µs must become 1797404645123 ms,
  // truncated rather than rounded up to ...124.
  auto now = std::chrono::system_clock::time_point{std::chrono::microseconds{1797404645123999}};
  HeaderList a = boxSignHeaders("AK", "S", "/p", "b", now);
  HeaderList b = boxSignHeaders("AK", "S", "/p", "b", now);
  EXPECT_EQ(a[1].second, "1797404645123");  // milliseconds, cut
  for (const HeaderList* h : {&a, &b}) {
    const std::string& nonce = (*h)[2].second;
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    EXPECT_EQ((*h)[3].second, expectedSign("AK", "S", "/p", "b", "1797404645123", nonce));
  }
  // Two calls at the same instant must still carry different nonces.
  EXPECT_NE(a[2].second, b[2].second);
}

}  // namespace
}  // namespace nerin::box
