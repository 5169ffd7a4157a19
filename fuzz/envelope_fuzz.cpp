// The ingest envelope reader on arbitrary bytes: no crash, no undefined behaviour; record
// views point into the body; nothing it accepts is refused by an independent JSON parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/envelope.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  nerin::ingest::Envelope env = nerin::ingest::readEnvelope(body);
  if (env.status == nerin::ingest::EnvelopeStatus::kNotEnvelope) return 0;
  check(nlohmann::json::accept(body));
  check(!env.records.empty());
  for (size_t i = 0; i < env.records.size(); ++i) {
    const auto& r = env.records[i];
    check(r.raw.data() >= body.data() && r.raw.data() + r.raw.size() <= body.data() + body.size());
    check(nlohmann::json::accept(r.raw));
    if (r.malformed) check(env.firstBad <= i);
  }
  check((env.status == nerin::ingest::EnvelopeStatus::kOk) == (env.firstBad == env.kNone));
  // Reading again into the same object (storage reused) gives the same answer.
  nerin::ingest::Envelope again;
  nerin::ingest::readEnvelope(body, again);
  nerin::ingest::readEnvelope(body, again);
  check(again.status == env.status && again.records.size() == env.records.size());
  return 0;
}
