// The control-envelope opener on arbitrary input: no crash, no undefined behaviour, and
// nothing accepted that the vendor did not sign for this gateway and this beat. The first
// byte picks what the rest is:
//   0: the envelope text as it came from the network (never accepted: nobody signed it);
//   1: a payload, which the target signs with its own vendor key before opening, so the
//      payload reader and the blob paths behind the signature are reached;
//   2: the plaintext of a remote-assist blob, sealed and signed by the target.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "cloud/control.h"
#include "common/crypto.h"

namespace {

constexpr std::string_view kGateway = "GW-FUZZ";
constexpr std::string_view kChallenge = "AAECAwQFBgcICQoLDA0ODw";
constexpr std::string_view kToken = "fuzz-token";

void check(bool ok) {
  if (!ok) std::abort();
}

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string pubHex;

  Signer() {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    check(key != nullptr);
    unsigned char pub[32];
    size_t n = sizeof pub;
    check(EVP_PKEY_get_raw_public_key(key, pub, &n) == 1 && n == 32);
    pubHex = nerin::crypto::hexLower(std::string_view(reinterpret_cast<char*>(pub), 32));
  }

  std::string sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    check(ctx != nullptr);
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1);
    std::string sig(64, '\0');
    size_t n = sig.size();
    check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1);
    check(n == 64);
    return sig;
  }

  std::string envelope(std::string_view payload) const {
    return nerin::crypto::base64UrlEncode(payload, false) + "." +
           nerin::crypto::base64UrlEncode(sign(payload), false);
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

nerin::Result<nerin::cloud::Control> open(std::string_view env) {
  return nerin::cloud::openControl(env, kGateway, kChallenge, kToken, signer().pubHex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (mode == 0) {
    check(!open(rest));
    return 0;
  }

  if (mode == 1) {
    auto got = open(signer().envelope(rest));
    if (!got) return 0;
    // Accepted: an object for this gateway and this beat, version 1.
    auto doc = nlohmann::json::parse(rest, nullptr, false);
    check(doc.is_object());
    check(doc.value("v", nlohmann::json()) == 1);
    check(doc.value("id", nlohmann::json()) == std::string(kGateway));
    check(doc.value("cn", nlohmann::json()) == std::string(kChallenge));
    check(got->devMeta.has_value() == (doc.contains("dm") && !doc["dm"].is_null()));
    check(got->job.has_value() == (doc.contains("rj") && !doc["rj"].is_null()));
    check(got->ledger.has_value() == (doc.contains("lr") && !doc["lr"].is_null()));
    return 0;
  }

  // A remote-assist order as the vendor would seal it for this gateway.
  const std::string key = nerin::cloud::deriveKey(
      kToken, std::string(nerin::cloud::kRemoteAssistLabel) + std::string(kGateway));
  const std::string nonce(12, '\7');
  auto sealed = nerin::crypto::aes256GcmSeal(key, nonce, rest, kGateway);
  check(sealed.has_value());
  nlohmann::json payload = {{"v", 1},
                            {"id", kGateway},
                            {"cn", kChallenge},
                            {"ra", {{"n", nerin::crypto::base64Encode(nonce)},
                                    {"c", nerin::crypto::base64Encode(*sealed)}}}};
  auto got = open(signer().envelope(payload.dump()));
  if (!got) {
    check(got.error().message.starts_with("远程协助授权解析失败: "));
    return 0;
  }
  check(got->remote.has_value());
  auto doc = nlohmann::json::parse(rest, nullptr, false);
  check(doc.is_object());
  auto str = [&doc](const char* k) {
    auto it = doc.find(k);
    return it == doc.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  check(got->remote->code == str("code"));
  check(got->remote->devid == str("devid"));
  return 0;
}
