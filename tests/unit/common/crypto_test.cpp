/*
 * Checks the crypto helpers against fixed vectors and round trips: digests and HMACs, hex and
 * base64 codecs with strict refusal of malformed input, AES-256-GCM sealing with tamper detection,
 * Ed25519 verification, scrypt parameter limits and random bytes. unhex turns the hex literals in
 * the tables into raw byte strings for the Ed25519 checks.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace nerin::crypto {
namespace {

// A bad literal is recorded as a test failure, and an empty string is returned so the caller still
// gets a value and the test goes on.
std::string unhex(std::string_view h) {
  auto r = hexDecode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r.value_or("");
}

TEST(Crypto, DigestsAgainstKnownVectors) {
  EXPECT_EQ(hexLower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  struct Case {
    std::string key, data;
    const char* sha256;
    const char* sha1;
  };
  // A null sha1 skips the SHA-1 HMAC check for that case.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // Key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexLower(hmacSha256(c.key, c.data)), c.sha256) << c.data;
    if (c.sha1) {
      EXPECT_EQ(hexLower(hmacSha1(c.key, c.data)), c.sha1) << c.data;
    }
  }
  // 32 bytes is the SHA-256 output length, so the size holds even with empty key and data.
  EXPECT_EQ(hmacSha256("", "").size(), 32u);  // empty key is legal
}

TEST(Crypto, Hex) {
  // The explicit length 5 keeps the leading zero byte; the output is lower-case whatever the case
  // of the written escapes.
  EXPECT_EQ(hexLower(std::string("\x00\xde\xad\xBE\xef", 5)), "00deadbeef");
  EXPECT_EQ(hexDecode("00DEADbeef").value(), std::string("\x00\xde\xad\xbe\xef", 5));
  // An odd length, non-hex characters and a "0x" prefix are each refused.
  EXPECT_FALSE(hexDecode("abc").has_value());
  EXPECT_FALSE(hexDecode("zz").has_value());
  EXPECT_FALSE(hexDecode("0x").has_value());
}

TEST(Crypto, Base64Rfc4648) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* bare;
  };
  // Each plain text with its padded and unpadded encodings; the unpadded form is also what
  // base64UrlDecode accepts by default.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.padded);
    EXPECT_EQ(base64Encode(c.plain, false), c.bare);
    EXPECT_EQ(base64Decode(c.padded).value(), c.plain);
    EXPECT_EQ(base64Decode(c.bare, false).value(), c.plain);
    EXPECT_EQ(base64UrlDecode(c.bare).value(), c.plain);
  }
  // These three bytes encode to the only characters that differ between the standard and URL
  // alphabets, so the pair checks the swap of "+/" for "-_".
  const std::string bin("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64Encode(bin), "+/+/");
  EXPECT_EQ(base64UrlEncode(bin), "-_-_");
  // URL encoding leaves out padding unless the second argument asks for it.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64UrlEncode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64UrlDecode("-_-_").value(), bin);
  EXPECT_EQ(base64UrlDecode("-_8=", true).value(), "\xfb\xff");
}

TEST(Crypto, Base64RefusesMalformed) {
  const char* badPadded[] = {
      "Zg=",       // short
      "Zg",        // padding missing
      "Zm9vY",     // length
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Z===",      // too much padding
      "====",
      "Zg==Zg==",  // padding in the middle
      "Zm9v\n",
      " Zm9v",
      "Zm-_",      // URL alphabet
  };
  for (const char* b : badPadded) {
    EXPECT_FALSE(base64Decode(b).has_value()) << b;
  }
  // By default the URL decoder refuses padding, impossible lengths, non-zero trailing bits and the
  // standard alphabet's "+/".
  for (const char* b : {"Zg==", "Z", "Zm9vY", "Zh", "Zm+/", "Zm9v="}) {
    EXPECT_FALSE(base64UrlDecode(b).has_value()) << b;
  }
  // The second argument selects padded mode: padded mode requires the "==", bare mode refuses it.
  EXPECT_FALSE(base64Decode("Zg", true).has_value());
  EXPECT_FALSE(base64Decode("Zg==", false).has_value());
}

TEST(Crypto, AesGcm) {
  // NIST GCM test vectors 13 and 14: zero key and nonce.
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  EXPECT_EQ(hexLower(aes256GcmSeal(key, nonce, "").value()), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(hexLower(aes256GcmSeal(key, nonce, std::string(16, '\0')).value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const std::string k = randomBytes(32);
  const std::string n = randomBytes(12);
  const std::string msg = "password for the box: s3cret";
  auto sealed = aes256GcmSeal(k, n, msg, "aad");
  ASSERT_TRUE(sealed.has_value());
  // The sealed result is exactly 16 bytes longer than the message, just as sealing an empty
  // message above gives 16 bytes.
  ASSERT_EQ(sealed->size(), msg.size() + 16);
  EXPECT_EQ(aes256GcmOpen(k, n, *sealed, "aad").value(), msg);

  // Flips one bit at the first and last byte of the message-sized part and of the extra 16 bytes;
  // each flip must make opening fail.
  for (size_t i : {size_t{0}, msg.size() - 1, msg.size(), sealed->size() - 1}) {
    std::string bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aes256GcmOpen(k, n, bad, "aad").has_value()) << "flipped byte " << i;
  }
  // Different or missing associated data, a different key, or input shorter than 16 bytes must
  // also fail to open.
  EXPECT_FALSE(aes256GcmOpen(k, n, *sealed, "other").has_value());
  EXPECT_FALSE(aes256GcmOpen(k, n, *sealed).has_value());
  EXPECT_FALSE(aes256GcmOpen(randomBytes(32), n, *sealed, "aad").has_value());
  EXPECT_FALSE(aes256GcmOpen(k, n, sealed->substr(0, 15), "aad").has_value());
  // Sealing refuses a 16-byte key and an 8-byte nonce.
  EXPECT_FALSE(aes256GcmSeal(k.substr(0, 16), n, msg).has_value());
  EXPECT_FALSE(aes256GcmSeal(k, n.substr(0, 8), msg).has_value());
}

TEST(Crypto, Ed25519Rfc8032) {
  struct Case {
    const char* pub;
    std::string msg;
    const char* sig;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // The genuine signature verifies, while an extra message byte, one flipped signature bit, a
  // 63-byte signature or a 31-byte key each fail.
  for (const auto& c : cases) {
    const std::string pub = unhex(c.pub), sig = unhex(c.sig);
    EXPECT_TRUE(ed25519Verify(pub, c.msg, sig));
    EXPECT_FALSE(ed25519Verify(pub, c.msg + "x", sig));
    std::string badSig = sig;
    badSig[5] ^= 0x20;
    EXPECT_FALSE(ed25519Verify(pub, c.msg, badSig));
    EXPECT_FALSE(ed25519Verify(pub, c.msg, sig.substr(0, 63)));
    EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), c.msg, sig));
  }
  // Keys do not verify each other's signatures.
  EXPECT_FALSE(ed25519Verify(unhex(cases[1].pub), cases[0].msg, unhex(cases[0].sig)));
}

TEST(Crypto, Scrypt) {
  EXPECT_EQ(hexLower(scrypt("", "", 16, 1, 1, 64).value()),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
            "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  EXPECT_EQ(hexLower(scrypt("password", "NaCl", 1024, 8, 16, 64).value()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
  // The parameters used for stored password hashes need 32 MiB, above OpenSSL's default cap.
  auto strong = scrypt("admin", "salt", 32768, 8, 1, 32);
  ASSERT_TRUE(strong.has_value()) << strong.error().message;
  EXPECT_EQ(strong->size(), 32u);
  // N of 1000 (not a power of two), N of 1 and r of 0 are each refused.
  EXPECT_FALSE(scrypt("a", "b", 1000, 8, 1, 32).has_value());
  EXPECT_FALSE(scrypt("a", "b", 1, 8, 1, 32).has_value());
  EXPECT_FALSE(scrypt("a", "b", 16, 0, 1, 32).has_value());
}

TEST(Crypto, RandomBytes) {
  const std::string a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws would match only by negligible chance, so equality would mean a
  // fixed source.
  EXPECT_NE(a, b);
  EXPECT_EQ(randomBytes(0), "");
}

}  // namespace
}  // namespace nerin::crypto
