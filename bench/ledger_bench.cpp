// Answer times of the console's two ledger lists with a large ward: 2,000 enrolled boxes and
// 500 waiting for enrolment, every box seen lately. The pending list is measured with every
// box read served from the cache (the reads themselves are network time, bounded elsewhere).
//
//   ./build/ledger_bench [--enrolled 2000] [--pending 500] [--runs 20]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json_writer.h"
#include "http/http.h"
#include "ledger/ledger_api.h"
#include "ledger/mapping_store.h"
#include "ledger/registry.h"

using namespace nerin;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a twelve-hex-digit address from a fixed "02" and i in ten zero-padded hex digits; for
// example, i = 26 gives "02000000001a". The ledger and seen loops both call it with the same i, so
// a box's two entries carry the same address.
std::string macOf(int i) { return fmt::format("02{:010x}", i); }

// Spreads the low 24 bits of i over the last three octets; for example, i = 300 gives 10.0.1.44.
// Higher bits are dropped, so values past 2^24 repeat addresses.
std::string ipOf(int i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

// Takes the vector by value, so sorting leaves the caller's samples in run order. For an even
// count it returns the upper of the two middle values. The vector must not be empty, which the
// clamp of --runs to at least 1 ensures.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int enrolled = 2000, pending = 500, runs = 20;
  // Flags are read in pairs, and unknown flags are skipped. A value that is not a number reads as
  // 0 through atoi.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--enrolled")
      enrolled = v;
    else if (a == "--pending")
      pending = v;
    else if (a == "--runs")
      runs = std::max(1, v);
  }
  // mkdtemp fills in the XXXXXX inside tmpl's own buffer, giving a fresh directory per run that is
  // removed at the end.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  // Wall-clock Unix seconds; every fixture timestamp is an offset from this.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  // The ledger file and the registry file, written as the gateway would have left them.
  ledger::DevMetaTable table;
  json::Writer reg(true);
  reg.beginObject().key("devices").beginObject();
  // Enrolled boxes fill 40 departments, 40 beds per bed number. For example, i = 85 gives id
  // "dev00085", department 区域5, code "06", bed "3", serial "4401000085". Each box is registered
  // one day before now.
  for (int i = 0; i < enrolled; ++i) {
    ledger::DevMeta m;
    m.dept = fmt::format("区域{}", i % 40);
    m.deptCode = fmt::format("{:02d}", i % 40 + 1);
    m.bed = std::to_string(i / 40 + 1);
    m.equipmentSn = fmt::format("4401{:06d}", i);
    m.devType = "费森尤斯";
    m.devModel = "4008S";
    m.treatModes = {"HD", "HDF"};
    std::string id = fmt::format("dev{:05d}", i);
    table.emplace(id, m);
    reg.key(id)
        .beginObject()
        .field("at", static_cast<long long>(now - 86400))
        .field("mac", macOf(i))
        .endObject();
  }
  reg.endObject().key("seen").beginObject();
  // Pending ids reuse the running counter, so with 2,000 enrolled boxes the first pending box is
  // "new02000". Setting lastAt and lastDataAt ten seconds back is what makes every box count as
  // seen lately. firstAt is staggered by one second per box.
  for (int i = 0; i < enrolled + pending; ++i) {
    ledger::SeenDev d;
    d.devid = i < enrolled ? fmt::format("dev{:05d}", i) : fmt::format("new{:05d}", i);
    d.firstAt = now - 3600 + i;
    d.lastAt = now - 10;
    d.source = "ingest";
    d.ip = ipOf(i + 1);
    d.mac = macOf(i);
    d.lastDataAt = now - 10;
    reg.key(d.devid);
    ledger::writeSeenDev(reg, d);
  }
  reg.endObject().endObject();
  // Both files must exist before Mapping and the registry open them below.
  if (!fs::writeFileAtomic(dir + "/mapping.json", ledger::encodeTable(table), {}) ||
      !fs::writeFileAtomic(dir + "/activations.json", reg.str(), {})) {
    std::fprintf(stderr, "cannot write the fixture files in %s\n", dir.c_str());
    return 1;
  }

  ledger::Mapping ledger(dir + "/mapping.json");
  if (!ledger.load()) return 1;
  auto registry = ledger::openRegistry(dir + "/activations.json");
  ledger::LedgerApi::Sources src;
  src.instId = [] { return std::string("H4401"); };
  src.timeDefault = [] { return std::string("device"); };
  src.bootAt = [now] { return now - 7200; };
  // Gives every requested key the same report, one per key, in the same order.
  src.lastReports = [now](const std::vector<std::pair<std::string, std::string>>& keys) {
    return std::vector<ledger::LastReport>(keys.size(), {now - 30, "2026-12-16T08:00:00Z"});
  };
  src.timeDownAt = [](const std::string&) { return int64_t{0}; };
  src.clockSuspect = [](const std::string&) { return ledger::ClockNote{}; };
  // The bed is taken from the id's last two characters; for example, "new02042" gives "42".
  src.readBoxLedger = [](const std::string& devid) -> Result<ledger::BoxLedger> {
    ledger::BoxLedger b;
    b.bed = devid.substr(devid.size() - 2);
    b.brand = "toray";
    b.devType = "东丽";
    return b;
  };
  ledger::LedgerApi api(ledger, *registry, src);

  // Calls the handler through the member pointer runs times, each time on a fresh GET and an empty
  // response. bytes keeps the body size of the last run only.
  auto time = [&](void (ledger::LedgerApi::*h)(const http::Request&, http::Response&),
                  size_t& bytes) {
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
      http::Request req;
      req.method = "GET";
      http::Response res;
      auto t0 = Clock::now();
      (api.*h)(req, res);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      bytes = res.body.size();
    }
    return ms;
  };
  size_t ledgerBytes = 0, pendingBytes = 0;
  auto ledgerMs = time(&ledger::LedgerApi::handleLedger, ledgerBytes);
  {
    http::Request req;
    http::Response warm;
    api.handlePending(req, warm);  // fills the read cache
  }
  auto pendingMs = time(&ledger::LedgerApi::handlePending, pendingBytes);

  std::printf("enrolled %d, pending %d, %d runs each\n", enrolled, pending, runs);
  std::printf("| list | median ms | min ms | max ms | answer bytes |\n|---|---:|---:|---:|---:|\n");
  std::printf("| /api/ledger | %.1f | %.1f | %.1f | %zu |\n", medianMs(ledgerMs),
              *std::min_element(ledgerMs.begin(), ledgerMs.end()),
              *std::max_element(ledgerMs.begin(), ledgerMs.end()), ledgerBytes);
  std::printf("| /api/pending (cached reads) | %.1f | %.1f | %.1f | %zu |\n", medianMs(pendingMs),
              *std::min_element(pendingMs.begin(), pendingMs.end()),
              *std::max_element(pendingMs.begin(), pendingMs.end()), pendingBytes);
  // The registry is closed before its file's directory is deleted.
  registry->close();
  std::filesystem::remove_all(dir);
  return 0;
}
