// CPU cost of reading one ingest envelope: 10 "treat" records as bench/ingest.lua posts them
// (about 3.5 KB), read by the one-pass envelope reader and, for comparison, by the scanner plus
// DOM reading the handler used before.
//
// usage: envelope_bench [Google Benchmark flags, e.g. --benchmark_repetitions=5]
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_scan.h"
#include "ingest/envelope.h"

namespace {

using nerin::ingest::Envelope;
using nerin::ingest::EnvelopeStatus;

// The record of bench/ingest.lua.
std::string treatRecord(const std::string& dev, int n) {
  return fmt::format(
      R"({{"id":"{}-{}","dev":"{}","type":"treat","ts":"2026-12-16T08:{:02d}:{:02d}+08:00",)"
      R"("bts":"2026-12-16T08:{:02d}:{:02d}+08:00","port":"/dev/ttyS1","data":{{"state":"run",)"
      R"("bf":250,"uf":1.25,"vp":-120,"ap":-85,"tmp":36.6,"cond":14.1,"ufv":1830,"bv":0.0385,)"
      R"("mode":"HD","alarm":""}}}})",
      dev, n, dev, (n / 60) % 60, n % 60, (n / 60) % 60, n % 60);
}

std::string treatEnvelope() {
  const std::string dev = "HD-0-01";
  std::string recs;
  for (int i = 1; i <= 10; ++i) {
    if (i > 1) recs += ",";
    recs += treatRecord(dev, 1000 + i);
  }
  return fmt::format(R"({{"ver":"kb/44","dev":"{}","batch":[{}]}})", dev, recs);
}

// One Envelope kept across requests, as a worker would keep it.
void BM_EnvelopeReaderReused(benchmark::State& state) {
  const std::string body = treatEnvelope();
  Envelope env;
  for (auto _ : state) {
    nerin::ingest::readEnvelope(body, env);
    if (env.status != EnvelopeStatus::kOk || env.records.size() != 10) {
      state.SkipWithError("envelope not read");
      break;
    }
    benchmark::DoNotOptimize(env.records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_EnvelopeReaderReused);

// A new Envelope per request (its record vector is allocated each time).
void BM_EnvelopeReaderFresh(benchmark::State& state) {
  const std::string body = treatEnvelope();
  for (auto _ : state) {
    Envelope env = nerin::ingest::readEnvelope(body);
    if (env.status != EnvelopeStatus::kOk || env.records.size() != 10) {
      state.SkipWithError("envelope not read");
      break;
    }
    benchmark::DoNotOptimize(env.records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EnvelopeReaderFresh);

// The previous reading: two scanner passes for the raw elements, then a DOM of the whole
// body and the typed members copied out of it.
bool optString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

void BM_ScannerPlusDom(benchmark::State& state) {
  const std::string body = treatEnvelope();
  struct Rec {
    std::string id, ts, bts, type, port, dev, state;
    std::string_view raw;
  };
  for (auto _ : state) {
    auto batchText = nerin::json::scanMember(body, "batch");
    auto elems = nerin::json::scanArray(*batchText);
    const auto env = nlohmann::json::parse(body, nullptr, false);
    std::string ver, dev;
    bool ok = !env.is_discarded() && optString(env, "ver", ver) && optString(env, "dev", dev);
    const auto& batch = env.at("batch");
    std::vector<Rec> recs(elems->size());
    for (size_t i = 0; ok && i < recs.size(); ++i) {
      const auto& d = batch[i];
      Rec& r = recs[i];
      r.raw = (*elems)[i];
      ok = optString(d, "id", r.id) && optString(d, "ts", r.ts) && optString(d, "bts", r.bts) &&
           optString(d, "type", r.type) && optString(d, "port", r.port) &&
           optString(d, "dev", r.dev) && optString(d.at("data"), "state", r.state);
    }
    if (!ok || recs.size() != 10) {
      state.SkipWithError("envelope not read");
      break;
    }
    benchmark::DoNotOptimize(recs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ScannerPlusDom);

}  // namespace

BENCHMARK_MAIN();
