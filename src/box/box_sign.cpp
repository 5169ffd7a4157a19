/*
 * Builds the four X-Box-* headers for a signed post. boxSignHeaders fixes the time as whole
 * milliseconds since the epoch and a nonce of 16 random bytes in lower-case hex (32 digits).
 * boxSignHeadersAt then signs the string that boxStringToSign assembles, using HMAC-SHA1 under the
 * secret, and Base64-encodes the digest.
 */
#include "box/box_sign.h"

#include <fmt/format.h>

#include "common/crypto.h"

namespace nerin::box {

std::string boxStringToSign(std::string_view accessKey, std::string_view path,
                            std::string_view body, int64_t timestampMs, std::string_view nonce) {
  // The method is fixed to POST and the body enters only as its SHA-256 hex digest, so the signed
  // string stays short whatever the body's size.
  return fmt::format("_access_key={}&_timestamp={}&_nonce={}&_method=POST&_path={}&_body_sha256={}",
                     accessKey, timestampMs, nonce, path,
                     crypto::hexLower(crypto::sha256(body)));
}

HeaderList boxSignHeadersAt(std::string_view accessKey, std::string_view secret,
                            std::string_view path, std::string_view body, int64_t timestampMs,
                            std::string_view nonce) {
  std::string sign = crypto::base64Encode(
      crypto::hmacSha1(secret, boxStringToSign(accessKey, path, body, timestampMs, nonce)));
  return {
      {"X-Box-Access-Key", std::string(accessKey)},
      {"X-Box-Timestamp", std::to_string(timestampMs)},
      {"X-Box-Nonce", std::string(nonce)},
      {"X-Box-Sign", std::move(sign)},
  };
}

HeaderList boxSignHeaders(std::string_view accessKey, std::string_view secret,
                          std::string_view path, std::string_view body,
                          std::chrono::system_clock::time_point now) {
  int64_t ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return boxSignHeadersAt(accessKey, secret, path, body, ms,
                          crypto::hexLower(crypto::randomBytes(16)));
}

}  // namespace nerin::box
