#include "ingest/ingest.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>

#include "common/json_scan.h"
#include "common/log.h"
#include "http/http_conventions.h"
#include "ingest/envelope.h"

namespace nerin::ingest {
namespace {

constexpr std::string_view kSimPort = "/tmp/ttyHDSIM";
constexpr size_t kMaxSamples = 50;

// Whether a record spans several lines: every record must occupy exactly one queue line, so
// such a record is queued compacted. (Two memchr scans: find_first_of would search the
// two-byte set once per byte.)
bool spansLines(std::string_view raw) {
  return std::memchr(raw.data(), '\n', raw.size()) != nullptr ||
         std::memchr(raw.data(), '\r', raw.size()) != nullptr;
}

}  // namespace

bool validDeviceId(std::string_view dev) {
  if (dev.empty() || dev.size() > 64) return false;
  return std::all_of(dev.begin(), dev.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

std::string typeSummary(const std::vector<std::string_view>& types) {
  std::vector<std::pair<std::string_view, int>> counts;
  for (const std::string_view t0 : types) {
    const std::string_view t = t0.empty() ? std::string_view("?") : t0;
    auto it = std::find_if(counts.begin(), counts.end(), [&](auto& p) { return p.first == t; });
    if (it == counts.end()) {
      counts.emplace_back(t, 1);
    } else {
      ++it->second;
    }
  }
  std::string out;
  for (const auto& [t, n] : counts) {
    if (!out.empty()) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}×{}", t, n);
  }
  return out;
}

// ---- DedupSet ----

DedupSet::DedupSet(size_t ringSize, size_t maxDevices)
    : ringSize_(ringSize), maxDevices_(std::max<size_t>(1, maxDevices)) {}

DedupSet::Ring& DedupSet::ringLocked(const std::string& dev) {
  auto it = rings_.find(dev);
  if (it != rings_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second;
  }
  while (rings_.size() >= maxDevices_ && !lru_.empty()) {
    const std::string victim = lru_.back();
    if (!evictLogged_) {
      evictLogged_ = true;
      log::logf("上报去重: 设备数达到上限 {},开始淘汰最久未上报的设备(首个 {};此后不再逐条记录)",
                maxDevices_, victim);
    }
    rings_.erase(victim);
    lru_.pop_back();
  }
  lru_.push_front(dev);
  Ring& r = rings_.try_emplace(dev, ringSize_).first->second;
  r.lru = lru_.begin();
  return r;
}

std::vector<bool> DedupSet::split(const std::string& dev, const IdBatch& ids) {
  std::vector<bool> dup(ids.size(), false);
  std::lock_guard lock(mu_);
  Ring& r = ringLocked(dev);
  for (size_t i = 0; i < ids.size(); ++i) r.ids.prefetch(ids.hash(i));
  // Repeats inside the batch: a pairwise look for the usual small batch, a set above that.
  constexpr size_t kPairwiseMax = 32;
  std::unordered_set<std::string_view> inBatch;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string_view id = ids.id(i);
    if (r.ids.contains(id, ids.hash(i))) {
      dup[i] = true;
    } else if (ids.size() <= kPairwiseMax) {
      // Hashes first: ids of one device often share their length and most of their bytes.
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) seen = ids.hash(j) == ids.hash(i) && ids.id(j) == id;
      dup[i] = seen;
    } else {
      dup[i] = !inBatch.insert(id).second;
    }
  }
  return dup;
}

void DedupSet::remember(const std::string& dev, const IdBatch& ids) {
  std::lock_guard lock(mu_);
  Ring& r = ringLocked(dev);
  for (size_t i = 0; i < ids.size(); ++i) r.ids.prefetch(ids.hash(i));
  r.ids.prefetchOldest(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) r.ids.add(ids.id(i), ids.hash(i));
}

size_t DedupSet::devices() const {
  std::lock_guard lock(mu_);
  return rings_.size();
}

// ---- IngestHandler ----

IngestHandler::IngestHandler(IngestOptions opt) : opt_(std::move(opt)) {}

int64_t IngestHandler::bodyLimit() const {
  int64_t n = opt_.maxBodyBytes ? opt_.maxBodyBytes() : 0;
  return n < 0 ? 0 : n;
}

void IngestHandler::reject(http::Response& res, int status, std::string_view msg,
                           const std::string& err) {
  opt_.stats->onIngestFail(status, std::string(msg), err);
  if (!err.empty()) log::logf("上报被拒 code={} {}: {}", status, msg, err);
  // The messages are fixed texts that need no escaping.
  http::writeText(res, status, fmt::format(R"({{"ok":false,"msg":"{}"}})", msg));
}

// A batch that passed the checks, waiting for its append. Its views point into the request
// body, which stays put until the reply.
struct IngestHandler::Accepted {
  struct Kept {
    const EnvelopeRecord* rec;
    std::string_view line;  // its queue line
    bool dup;               // already queued
  };
  Envelope env;
  std::string dev;
  std::vector<Kept> kept;           // non-simulator records in batch order
  std::list<std::string> compacted;  // lines of records that spanned several lines
  IdBatch fresh;                     // ids of the kept records not queued before
  std::string_view lastTs, lastBts;
};

void IngestHandler::handle(const http::Request& req, http::Response& res) {
  http::waitForReply(
      [this](const http::Request& q, http::Response& s, http::ReplyFn reply) {
        handleAsync(q, s, std::move(reply));
      },
      req, res);
}

void IngestHandler::handleAsync(const http::Request& req, http::Response& res,
                                http::ReplyFn reply) {
  auto refuse = [&](int status, std::string_view msg, const std::string& err) {
    reject(res, status, msg, err);
    reply();
  };
  if (req.method != "POST") return refuse(405, "POST only", "");
  const std::string headerDev(req.header("X-Device-Id"));
  if (headerDev.empty()) return refuse(400, "缺 X-Device-Id", "");
  if (!opt_.token.empty() && req.header("X-Token") != opt_.token) {
    return refuse(401, "token 不对", "");
  }
  if (req.bodyTooLarge) {
    return refuse(413, "体过大", fmt::format("http: request body too large (limit {} bytes)", bodyLimit()));
  }
  const std::string_view body = req.body;

  // The envelope, read in one pass; records are queued as the box sent them.
  auto acc = std::make_shared<Accepted>();
  readEnvelope(body, acc->env);
  const Envelope& env = acc->env;
  if (env.status == EnvelopeStatus::kNotEnvelope) return refuse(400, "不是 kb/44 批量信封", "");
  acc->dev = env.dev.empty() ? headerDev : std::string(env.dev);
  const std::string& dev = acc->dev;
  if (!validDeviceId(dev)) return refuse(400, "dev 缺失或含非法字符", "");

  opt_.registry->noteSeen(dev, "ingest", http::clientIP(req), std::string(req.header("X-Box-Mac")));

  acc->kept.reserve(env.records.size());
  IdBatch ids;
  ids.reserve(env.records.size());
  int simCount = 0;
  std::string_view lastPort;
  for (const EnvelopeRecord& r : env.records) {
    if (r.malformed || r.id.empty()) return refuse(400, "batch 内有记录缺 id", "");
    if (r.port == kSimPort) {
      ++simCount;
      continue;
    }
    if (!r.port.empty()) lastPort = r.port;
    if (!r.ts.empty()) acc->lastTs = r.ts;
    if (!r.bts.empty()) acc->lastBts = r.bts;
    acc->kept.push_back({&r, r.raw, false});
    ids.push_back(r.id);
  }
  if (simCount > 0) log::logf("拦下 sim 模拟记录 dev={} n={}(port={})", dev, simCount, kSimPort);
  opt_.registry->notePort(dev, std::string(lastPort));

  const std::vector<bool> dup = dedup_.split(dev, ids);

  // The queue reads the lines where they are: in the request body, which stays until the
  // reply, or in acc, which the completion below keeps alive.
  std::vector<std::string_view> lines;
  lines.reserve(acc->kept.size());
  acc->fresh.reserve(acc->kept.size());
  for (size_t i = 0; i < acc->kept.size(); ++i) {
    Accepted::Kept& k = acc->kept[i];
    if (spansLines(k.line)) k.line = acc->compacted.emplace_back(json::compact(k.line));
    k.dup = dup[i];
    if (k.dup) continue;
    lines.push_back(k.line);
    acc->fresh.push_back(ids.id(i), ids.hash(i));
  }
  if (lines.empty()) {
    finish(*acc, ok(), res);
    reply();
    return;
  }
  // The rest happens on the connection's thread: the queue's thread goes on to the next flush.
  opt_.append(std::move(lines), [this, acc, &res, reply = std::move(reply)](Status st) {
    reply([this, acc, &res, st = std::move(st)] { finish(*acc, st, res); });
  });
}

void IngestHandler::finish(Accepted& acc, const Status& appended, http::Response& res) {
  const std::string& dev = acc.dev;
  if (!appended) {
    return reject(res, 500, "落盘失败", fmt::format("dev={}: {}", dev, appended.error().message));
  }
  if (!acc.fresh.empty()) {
    dedup_.remember(dev, acc.fresh);
    const auto now = opt_.clock->now();
    for (const Accepted::Kept& k : acc.kept) {
      if (!k.dup && k.rec->type == "treat") opt_.ops->observe(dev, k.rec->ts, k.rec->state, now);
    }
  }
  if (!acc.kept.empty()) {
    IngestReport rep;
    rep.dev = dev;
    rep.records = static_cast<int>(acc.kept.size());
    rep.duplicates = static_cast<int>(acc.kept.size() - acc.fresh.size());
    rep.lastTs = acc.lastTs;
    rep.lastBts = acc.lastBts;
    std::vector<std::string_view> types;
    types.reserve(acc.kept.size());
    const size_t nSamples = std::min(acc.kept.size(), kMaxSamples);
    size_t sampleBytes = 0;
    for (size_t i = 0; i < nSamples; ++i) sampleBytes += acc.kept[i].line.size() + 1;
    rep.samples.reserve(sampleBytes);
    for (size_t i = 0; i < acc.kept.size(); ++i) {
      types.push_back(acc.kept[i].rec->type);
      if (i >= nSamples) continue;
      if (i > 0) rep.samples.push_back('\n');
      rep.samples.append(acc.kept[i].line);
    }
    rep.types = typeSummary(types);
    opt_.stats->onIngest(std::move(rep));
    opt_.registry->noteData(dev);
  }
  opt_.stats->onIngestOK();
  json::Writer w;
  w.beginObject().field("n", static_cast<long long>(acc.fresh.size())).field("ok", true).endObject();
  http::writeJSON(res, 200, w);
}

}  // namespace nerin::ingest
