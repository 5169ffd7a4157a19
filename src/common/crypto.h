// Cryptography over OpenSSL 3. Byte strings travel as std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nerin::crypto {

std::string sha256(std::string_view data);                          // 32 raw bytes
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string hmacSha1(std::string_view key, std::string_view data);    // 20 raw bytes

std::string hexLower(std::string_view bytes);
Result<std::string> hexDecode(std::string_view hex);

// Base64, strict: decoding refuses characters outside the alphabet, wrong padding and
// non-zero trailing bits. `padded` selects '=' padding (decoding then requires it).
std::string base64Encode(std::string_view data, bool padded = true);
Result<std::string> base64Decode(std::string_view text, bool padded = true);
std::string base64UrlEncode(std::string_view data, bool padded = false);
Result<std::string> base64UrlDecode(std::string_view text, bool padded = false);

// n bytes from the system's cryptographic random source (never fails silently: aborts the
// process if the source is unavailable, which only happens on a broken system).
std::string randomBytes(size_t n);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. seal returns ciphertext || tag.
Result<std::string> aes256GcmSeal(std::string_view key32, std::string_view nonce12,
                                  std::string_view plaintext, std::string_view aad = {});
Result<std::string> aes256GcmOpen(std::string_view key32, std::string_view nonce12,
                                  std::string_view sealed, std::string_view aad = {});

// Ed25519 verification: 32-byte public key, 64-byte signature.
bool ed25519Verify(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64);

// scrypt key derivation (N a power of two).
Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t N,
                           uint64_t r, uint64_t p, size_t keyLen);

}  // namespace nerin::crypto
