// The box signature: the four X-Box-* headers with which the gateway signs its posts to the
// hospital platform under the boxes' credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerin::box {

// Header name and value, in the order they are to be set.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Signs with a fresh nonce at `now` (pass the synchronised gateway time, not the raw system
// clock). Callers sign only when both the access key and the secret are non-empty.
HeaderList boxSignHeaders(std::string_view accessKey, std::string_view secret,
                          std::string_view path, std::string_view body,
                          std::chrono::system_clock::time_point now);

// The deterministic core. `timestampMs`: milliseconds since 1970-01-01 UTC; `nonce`: 32
// lower-case hex digits. Returns X-Box-Access-Key, X-Box-Timestamp, X-Box-Nonce and X-Box-Sign,
// the last being Base64 (padded) of HMAC-SHA1 keyed by the secret over
//   _access_key=<key>&_timestamp=<ms>&_nonce=<nonce>&_method=POST&_path=<path>&_body_sha256=<hex>
// where <path> is the signing path as it is (not escaped) and <hex> the SHA-256 of the body.
HeaderList boxSignHeadersAt(std::string_view accessKey, std::string_view secret,
                            std::string_view path, std::string_view body, int64_t timestampMs,
                            std::string_view nonce);

// The string that is signed (exposed for the upstream check's diagnostics and for tests).
std::string boxStringToSign(std::string_view accessKey, std::string_view path,
                            std::string_view body, int64_t timestampMs, std::string_view nonce);

}  // namespace nerin::box
