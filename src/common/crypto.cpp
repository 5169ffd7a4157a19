/*
 * Wraps OpenSSL 3 for hashing, HMAC, hex and base64 coding, random bytes, AES-256-GCM, Ed25519
 * verification and scrypt, passing every byte string as std::string. Digest, MAC and random-source
 * failures have no error return and stop the process through fatal, while cipher, decoding and
 * key-derivation failures come back as Error values. Each OpenSSL handle is held by a unique_ptr
 * with one of the small deleter structs, so early returns free it. Both base64 variants share one
 * encoder and one decoder, chosen by alphabet and padding.
 */
#include "common/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace nerin::crypto {

namespace {

// Reinterprets the view's characters as the unsigned bytes OpenSSL expects, without copying; the
// non-const overload lets OpenSSL write straight into a std::string sized beforehand.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Digest and MAC failures with valid arguments mean a broken OpenSSL installation; there is no
// sensible value to return, so the process stops rather than hand out a wrong digest.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// Fetches HMAC from the default library context on every call; the digest name picks the hash, so
// the result is 32 bytes for "SHA256" and 20 for "SHA1".
std::string hmac(const char* digest, std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) fatal("EVP_MAC_fetch");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) fatal("EVP_MAC_CTX_new");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // An empty key is legal for HMAC but OpenSSL wants a non-null pointer.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* k = key.empty() ? kEmpty : bytes(key);
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) fatal("EVP_MAC_init");
  if (EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1) fatal("EVP_MAC_update");
  // Sized for the largest digest OpenSSL supports, then cut to the length EVP_MAC_final reports.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), bytes(out), &len, out.size()) != 1) fatal("EVP_MAC_final");
  out.resize(len);
  return out;
}

// The two alphabets differ only in the characters for values 62 and 63, so one encoder and decoder
// serve both.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each three input bytes into a 24-bit value and emits four 6-bit indices, high first: "Ma"
// (0x4D 0x61) gives v = 0x4D6100, indices 19, 22, 4, and padded output "TWE=".
std::string b64Encode(std::string_view data, const char* alphabet, bool padded) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{bytes(data)[i]} << 16) | (uint32_t{bytes(data)[i + 1]} << 8) |
                 bytes(data)[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes are left over: one byte gives two characters plus "==" when padded ("M" gives
  // "TQ=="), two bytes give three characters plus "=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes(data)[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes(data)[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(alphabet[(v >> 6) & 63]);
    } else if (padded) {
      out.push_back('=');
    }
    if (padded) out.push_back('=');
  }
  return out;
}

// The reverse table maps each alphabet character to its 6-bit value and everything else, '='
// included, to -1, so a stray character fails at its byte offset.
Result<std::string> b64Decode(std::string_view text, const char* alphabet, bool padded) {
  int8_t table[256];
  for (auto& t : table) t = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);

  // n: length without padding. Padded input has a length that is a multiple of four, so
  // stripping at most two '=' leaves a tail of two or three characters or none.
  size_t n = text.size();
  // Padded input must have a length that is a multiple of four; "TQ==" keeps n = 2 after both '='
  // are dropped, and a second '=' is only dropped when one was already removed.
  if (padded) {
    if (n % 4 != 0) return fail("illegal base64 data: length {}", text.size());
    if (n > 0 && text[n - 1] == '=') --n;
    if (n > 0 && text[n - 1] == '=' && n % 4 == 3) --n;
  } else if (n % 4 == 1) {
    return fail("illegal base64 data: length {}", text.size());
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  // Six bits are added per character and a byte is emitted once eight are held, leaving fewer than
  // eight bits pending; the high bits that shift out of acc are never read again.
  for (size_t i = 0; i < n; ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (n % 4 == 1) return fail("illegal base64 data: truncated");
  // Leftover bits must be zero, so each byte string has one accepted encoding: "TQ==" decodes to
  // "M" (1232, low four bits 0), while "TR==" leaves 1 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail("illegal base64 data: non-zero trailing bits");
  }
  return out;
}

}  // namespace

// One-shot digest into a 32-byte buffer, trimmed to the length OpenSSL reports.
std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), bytes(out), &len, EVP_sha256(), nullptr) != 1) {
    fatal("EVP_Digest");
  }
  out.resize(len);
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  return hmac("SHA256", key, data);
}

std::string hmacSha1(std::string_view key, std::string_view data) {
  return hmac("SHA1", key, data);
}

// Two characters per byte, high nibble first: 0xA5 becomes "a5".
std::string hexLower(std::string_view in) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char c : in) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Accepts either letter case; on a bad character the reported offset is that character's, so "4g"
// fails at offset 1.
Result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("encoding/hex: invalid byte at offset {}", hi < 0 ? i : i + 1);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string base64Encode(std::string_view data, bool padded) {
  return b64Encode(data, kStd, padded);
}
Result<std::string> base64Decode(std::string_view text, bool padded) {
  return b64Decode(text, kStd, padded);
}
std::string base64UrlEncode(std::string_view data, bool padded) {
  return b64Encode(data, kUrl, padded);
}
Result<std::string> base64UrlDecode(std::string_view text, bool padded) {
  return b64Decode(text, kUrl, padded);
}

// Zero bytes skips RAND_bytes and returns an empty string.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) fatal("RAND_bytes");
  return out;
}

// Key and nonce sizes are checked before any OpenSSL call. The AAD is passed with a null output
// buffer, so it is authenticated but not encrypted, and out holds the plaintext length plus room
// for the 16-byte tag placed after the ciphertext.
Result<std::string> aes256GcmSeal(std::string_view key32, std::string_view nonce12,
                                  std::string_view plaintext, std::string_view aad) {
  if (key32.size() != 32) return fail("AES-256-GCM: key must be 32 bytes");
  if (nonce12.size() != 12) return fail("AES-256-GCM: nonce must be 12 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("AES-256-GCM: out of memory");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), bytes(nonce12)) != 1) {
    return fail("AES-256-GCM: init failed");
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return fail("AES-256-GCM: aad failed");
  }
  std::string out(plaintext.size() + 16, '\0');
  int total = 0;
  // With empty plaintext the update is skipped and the result is just the 16-byte tag.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return fail("AES-256-GCM: encrypt failed");
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1) {
    return fail("AES-256-GCM: encrypt failed");
  }
  total += len;
  // The tag is only available after EVP_EncryptFinal_ex, and it is written just past the
  // ciphertext bytes counted in total.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes(out) + total) != 1) {
    return fail("AES-256-GCM: tag failed");
  }
  out.resize(static_cast<size_t>(total) + 16);
  return out;
}

// Splits off the last 16 bytes as the tag; anything shorter than a tag is refused before OpenSSL
// is touched.
Result<std::string> aes256GcmOpen(std::string_view key32, std::string_view nonce12,
                                  std::string_view sealed, std::string_view aad) {
  if (key32.size() != 32) return fail("AES-256-GCM: key must be 32 bytes");
  if (nonce12.size() != 12) return fail("AES-256-GCM: nonce must be 12 bytes");
  if (sealed.size() < 16) return fail("AES-256-GCM: message too short");
  std::string_view ct = sealed.substr(0, sealed.size() - 16);
  // Copied into a mutable string because the tag control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - 16));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("AES-256-GCM: out of memory");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), bytes(nonce12)) != 1) {
    return fail("AES-256-GCM: init failed");
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return fail("AES-256-GCM: aad failed");
  }
  std::string out(ct.size() + 16, '\0');
  int total = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(ct), static_cast<int>(ct.size())) != 1) {
      return fail("AES-256-GCM: decrypt failed");
    }
    total = len;
  }
  // The expected tag must be set before EVP_DecryptFinal_ex, which performs the check; a mismatch
  // means the ciphertext, AAD, key or nonce differ from those used to seal, and out is then
  // dropped unreturned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, bytes(tag)) != 1) {
    return fail("AES-256-GCM: tag failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1) {
    return fail("AES-256-GCM: message authentication failed");
  }
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

// Wrong key or signature sizes and any OpenSSL failure return false exactly like a bad signature.
// The digest is null because Ed25519 signs the whole message in one pass, which is why the
// one-shot EVP_DigestVerify is used.
bool ed25519Verify(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64) {
  if (publicKey32.size() != 32 || signature64.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey32), 32));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes(signature64), 64, bytes(message), message.size()) == 1;
}

// scrypt needs a power-of-two N above 1 and positive r, p and key length; each fails with its own
// message.
Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t N,
                           uint64_t r, uint64_t p, size_t keyLen) {
  if (N < 2 || (N & (N - 1)) != 0) return fail("scrypt: N must be a power of two above 1");
  if (r == 0 || p == 0) return fail("scrypt: r and p must be positive");
  if (keyLen == 0) return fail("scrypt: key length must be positive");
  // Memory is 128*r*N for V plus 128*r*p for B; guard the product against overflow and
  // allow a margin for OpenSSL's own bookkeeping.
  constexpr uint64_t kMaxMem = uint64_t{1} << 34;  // 16 GiB: far above any parameters we use
  // Bounding each factor keeps 128*r*N and 128*r*p at or below 2^34 apiece, so computing need
  // cannot overflow 64 bits.
  if (r > kMaxMem / 128 || N > kMaxMem / (128 * r) || p > kMaxMem / (128 * r)) {
    return fail("scrypt: parameters too large");
  }
  // Passed as OpenSSL's memory ceiling: for N = 16384, r = 8, p = 1 it is 16777216 + 1024 +
  // 1048576 = 17826816 bytes.
  uint64_t need = 128 * r * N + 128 * r * p + (uint64_t{1} << 20);
  std::string out(keyLen, '\0');
  static const char kEmpty[1] = {0};
  // As for HMAC, empty password or salt still hands OpenSSL a non-null pointer.
  const char* pw = password.empty() ? kEmpty : password.data();
  const unsigned char* sl = salt.empty() ? reinterpret_cast<const unsigned char*>(kEmpty) : bytes(salt);
  if (EVP_PBE_scrypt(pw, password.size(), sl, salt.size(), N, r, p, need, bytes(out), keyLen) != 1) {
    return fail("scrypt: derivation failed");
  }
  return out;
}

}  // namespace nerin::crypto
