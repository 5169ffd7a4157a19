/*
 * Runs the loop that moves queued records to the platform. run() reloads the source, peeks a
 * batch, takes one upstream snapshot, has the source transform the lines into requests and hands
 * them to sendPass(). sendPass() posts either one combined request or one request per line, in
 * order or through sendParallel() across lanes. Every path commits only the leading run of
 * delivered records, so the queue never moves past an unsent line. run() then resets, halves the
 * batch, backs off, or sets aside a record the platform has rejected kPoisonThreshold times in a
 * row; doPost() builds headers, reports a masked event and sends.
 */
#include "forward/forwarder.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "box/box_sign.h"
#include "common/json_scan.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"
#include "config/config.h"
#include "config/orginfo.h"

namespace nerin::forward {

using namespace std::chrono_literals;

namespace {

constexpr auto kIdlePoll = 500ms;
constexpr auto kNoAddressWait = 5s;
constexpr std::chrono::nanoseconds kFirstBackoff = 1s;
constexpr std::chrono::nanoseconds kMaxBackoff = 60s;
constexpr size_t kLogClip = 4096;
// Failure text used when the first uncommitted request was never sent because another lane stopped
// the batch; such a failure blames no record.
constexpr char kEarlyStop[] = "并发批内有请求失败,本轮提前收摊";

// Back-off sequence: zero becomes 1 s, then each step doubles and is capped at kMaxBackoff, e.g.
// 1, 2, 4, 8, 16, 32, then 60 s (64 capped).
std::chrono::nanoseconds nextDelay(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kFirstBackoff;
  return std::min(d * 2, kMaxBackoff);
}

// The HTTP token character set; header names outside it are left uncanonicalised.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The device id of a queue line, read without decoding the whole record.
std::string devOf(std::string_view line) {
  // scanMember yields the member's raw JSON text. A non-string or missing "dev" gives an empty id.
  // Without escapes the quoted bytes are used as they are; with escapes the text is fully parsed
  // to unescape it, and a parse failure also gives an empty id.
  auto raw = json::scanMember(line, "dev");
  if (!raw || raw->size() < 2 || raw->front() != '"') return {};
  std::string_view inner = raw->substr(1, raw->size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = nlohmann::json::parse(*raw, nullptr, false);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Sets a header, replacing an earlier one of the same (canonical) name in its place.
void setHeader(HeaderList& hs, std::string_view name, std::string value) {
  // Matching on the canonical name lets "content-type" replace "Content-Type"; doPost relies on
  // this so later sources override earlier ones.
  std::string canon = canonicalHeaderName(name);
  for (auto& h : hs) {
    if (h.first == canon) {
      h.second = std::move(value);
      return;
    }
  }
  hs.emplace_back(std::move(canon), std::move(value));
}

std::string kindOf(std::string_view path) {
  // An empty path means the combined request posted to the bare URL; otherwise the last path
  // segment names the event, e.g. "/api/vitals" gives "vitals".
  if (path.empty()) return "batch";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Case-insensitive substring match, so "Authorization" (auth) and "X-Token" (token) both count as
// secret.
bool isSecretName(std::string_view name) {
  static const char* kWords[] = {"token", "secret", "key", "auth", "cookie", "password", "passwd"};
  std::string lower = text::toLower(name);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](const char* w) { return lower.find(w) != std::string::npos; });
}

}  // namespace

// ---- Rules ----

bool respOK(int status, std::string_view body) {
  // Any non-2xx fails. A 2xx counts as success unless its body is a JSON object saying otherwise:
  // "success":false fails, and a numeric "code" must be 0 or 200. E.g. {"success":true,"code":500}
  // fails, while {"code":"1"} passes because the code is not a number.
  if (status < 200 || status > 299) return false;
  std::string_view b = text::trim(body);
  if (b.empty() || b.front() != '{') return true;
  auto v = nlohmann::json::parse(b, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return true;
  if (auto s = v.find("success"); s != v.end()) {
    if (!s->is_boolean() && !s->is_null()) return true;  // does not decode as the answer shape
    if (s->is_boolean() && !s->get<bool>()) return false;
  }
  auto c = v.find("code");
  if (c == v.end() || !c->is_number()) return true;
  double code = c->get<double>();
  return code == 0 || code == 200;
}

bool isRejection(int status, std::string_view body) {
  // Only 4xx answers other than 408 and 429, and 2xx answers that respOK refuses, judge the record
  // itself; 3xx, 5xx and everything else count as an outage.
  if (status >= 400 && status <= 499) return status != 408 && status != 429;
  if (status >= 200 && status <= 299) return !respOK(status, body);
  return false;
}

// A transport error's text takes precedence; otherwise the status plus at most the first 200 bytes
// of the trimmed body.
std::string failMsg(int status, std::string_view body, std::string_view err) {
  if (!err.empty()) return std::string(err);
  std::string_view b = text::trim(body);
  if (b.empty()) return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {}: {}", status, b.substr(0, 200));
}

// Names with any non-token character are returned unchanged; otherwise the first letter and each
// letter after '-' are upper-cased and the rest lower-cased, e.g. "x-BOX-sign" gives "X-Box-Sign".
std::string canonicalHeaderName(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(),
                                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
    return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Headers with empty values are dropped and the first value of each canonical name wins. Listed
// names are always shown, others are masked only when isSecretName matches, e.g. "X-Token".
std::map<std::string, std::string> maskHeaders(const HeaderList& headers) {
  static const char* kShown[] = {"Content-Type", "Medinscode", "X-Box-Timestamp", "X-Box-Nonce",
                                 "X-Box-Sign"};
  std::map<std::string, std::string> out;
  for (const auto& [rawName, value] : headers) {
    if (value.empty()) continue;
    std::string name = canonicalHeaderName(rawName);
    if (out.contains(name)) continue;  // the first value stands
    bool shown = std::any_of(std::begin(kShown), std::end(kShown),
                             [&](const char* s) { return name == s; });
    out[name] = shown || !isSecretName(name) ? value : config::maskCredential(value);
  }
  return out;
}

std::string clipForLog(std::string_view s) {
  // Texts up to kLogClip bytes pass unchanged; longer ones are cut by text::clipUtf8 and followed
  // by a note giving the full byte count.
  if (s.size() <= kLogClip) return std::string(s);
  std::string out(text::clipUtf8(s, kLogClip));
  out += fmt::format("…(共 {} 字节,已截断)", s.size());
  return out;
}

// 32-bit FNV-1a (standard offset basis and prime); equal inputs always give equal hashes, which
// keeps a device on one lane.
uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

ForwarderSettings ForwarderSettings::fromConfig(const config::HospitalCfg& h) {
  ForwarderSettings s;
  // Non-positive batch size and timeout fall back to 100 records and 10 s; concurrency and the
  // backlog gate pass through raw and are interpreted by laneCount().
  s.batchMax = h.batch_max > 0 ? h.batch_max : 100;
  s.concurrency = h.concurrency;
  s.concBacklogGate = h.conc_backlog_gate;
  s.timeout = std::chrono::seconds(h.timeout_sec > 0 ? h.timeout_sec : 10);
  s.headers = h.headers;
  s.token = h.token;
  return s;
}

// ---- The task ----

struct Forwarder::PassResult {
  // kSent: everything committed; kTooLarge: retry with a smaller batch; kFailed: see the fields
  // below; kCancelled: the run stops.
  enum Code { kSent = 0, kTooLarge = 1, kFailed = 2, kCancelled = 3 };
  Code code = kSent;
  std::string text;
  bool blamed = false;      // one record can be blamed: its end and line below
  queue::LineEnd pos;
  std::string line;
  bool answered = false;    // the platform answered (no transport error, no early stop)
  bool rejected = false;    // the answer rejects the blamed record itself
  uint64_t committed = 0;   // records of this batch committed before the failure
};

Forwarder::Forwarder(ForwarderSettings settings, ForwarderDeps deps)
    : settings_(std::move(settings)), deps_(std::move(deps)) {
  // Filling the defaults here lets every later use dereference observer and clock and call signer
  // without checks.
  if (deps_.observer == nullptr) deps_.observer = &noop_;
  if (deps_.clock == nullptr) deps_.clock = &platform::SystemClock::instance();
  if (!deps_.signer) {
    deps_.signer = [](const std::string& key, const std::string& secret, const std::string& path,
                      std::string_view body, platform::Clock::TimePoint now) {
      return box::boxSignHeaders(key, secret, path, body, now);
    };
  }
  // Guarded again because settings may be built without fromConfig.
  if (settings_.batchMax <= 0) settings_.batchMax = 100;
}

// Returns false when the wait was cut short; every caller in run() then returns.
bool Forwarder::sleep(const RunContext& ctx, std::chrono::nanoseconds d) {
  if (deps_.sleep) return deps_.sleep(ctx, d);
  return ctx.sleepFor(d);
}

int Forwarder::laneCount() {
  // One lane unless concurrency exceeds 1. A gate of 0 means 2000, and a negative gate disables
  // the check. E.g. concurrency 4 and gate 0: 1500 pending gives 1 lane, 2500 gives 4.
  if (settings_.concurrency <= 1) return 1;
  int lanes = settings_.concurrency == 0 ? 4 : settings_.concurrency;
  int64_t gate = settings_.concBacklogGate == 0 ? 2000 : settings_.concBacklogGate;
  if (gate >= 0 && deps_.queue->pending() < static_cast<uint64_t>(gate)) return 1;
  return lanes;
}

void Forwarder::commit(const queue::LineEnd& end, uint64_t count) {
  deps_.queue->commit(end.seg, end.off, count);
}

void Forwarder::countOK(int64_t readings) {
  deps_.observer->onForwardOK(readings);
  if (deps_.metrics != nullptr) {
    // Negative reading counts are clamped to zero for metrics only.
    deps_.metrics->onForwarded(adapter_, static_cast<uint64_t>(std::max<int64_t>(0, readings)));
  }
}

void Forwarder::countFail(const std::string& text) {
  deps_.observer->onForwardFail(text);
  if (deps_.metrics != nullptr) deps_.metrics->onFailed(adapter_);
}

void Forwarder::countPoison() {
  deps_.observer->onPoisonSkip();
  if (deps_.metrics != nullptr) deps_.metrics->onPoisonSkipped(adapter_);
}

void Forwarder::run(const RunContext& ctx) {
  ForwardObserver& obs = *deps_.observer;
  size_t batchSize = static_cast<size_t>(settings_.batchMax);
  std::chrono::nanoseconds delay{0};
  // Poison tracker: the last rejected record and how many times in a row it was rejected.
  bool tracked = false;
  queue::LineEnd trackedPos;
  int rejections = 0;

  // Grows the delay before sleeping, so consecutive failures wait 1 s, 2 s, 4 s and so on; false
  // means the run must stop.
  auto backOff = [&](const std::string& text) {
    delay = nextDelay(delay);
    log::logf("转发失败({}),{:.0f}s 后重试,待发 {} 条", text,
              std::chrono::duration<double>(delay).count(), deps_.queue->pending());
    return sleep(ctx, delay);
  };

  while (!ctx.cancelled()) {
    deps_.source->maybeReload();
    queue::PeekResult batch = deps_.queue->peek(batchSize);
    // An empty queue is polled again after kIdlePoll.
    if (batch.lines.empty()) {
      if (!sleep(ctx, kIdlePoll)) return;
      continue;
    }
    // One snapshot for the whole batch: every request of this cycle goes to the same address
    // with the credentials that belong to it.
    const UpstreamTarget target = deps_.source->upstream();
    // Without a URL nothing is committed; the batch stays at the head until an address appears.
    if (text::trim(target.url).empty()) {
      obs.setForwardErr("未配置 hospital.url,暂不转发");
      if (!sleep(ctx, kNoAddressWait)) return;
      continue;
    }

    // Distinct device ids in first-seen order, passed once per batch.
    std::vector<std::string> devs;
    std::unordered_set<std::string> seen;
    for (const auto& line : batch.lines) {
      std::string dev = devOf(line);
      if (!dev.empty() && seen.insert(dev).second) devs.push_back(std::move(dev));
    }
    deps_.source->noteMiss(devs);

    // Set per batch before any send, so failure and forward metrics carry the adapter current for
    // this batch.
    adapter_ = deps_.adapterName ? deps_.adapterName() : std::string();
    auto reqs = deps_.source->transform(batch.lines);
    // Valid shapes are one combined request or exactly one request per line.
    if (reqs && reqs->size() != 1 && reqs->size() != batch.lines.size()) {
      // Lines without a request of their own would be committed unsent: refuse the batch.
      reqs = fail("{} 条记录得到 {} 个请求", batch.lines.size(), reqs->size());
    }
    // A transform failure grows the delay like backOff but logs only through countFail.
    if (!reqs) {
      countFail("适配器转换失败: " + reqs.error().message);
      delay = nextDelay(delay);
      if (!sleep(ctx, delay)) return;
      continue;
    }

    PassResult res = sendPass(ctx, *reqs, batch, laneCount(), batchSize, target);
    switch (res.code) {
      case PassResult::kSent:
        if (delay > std::chrono::nanoseconds::zero()) {
          log::logf("转发恢复:本批 {} 条已送达医院,剩余待发 {} 条", reqs->size(),
                    deps_.queue->pending());
        }
        // A clean pass restores the configured batch size, undoing earlier 413 halvings.
        batchSize = static_cast<size_t>(settings_.batchMax);
        delay = std::chrono::nanoseconds::zero();
        break;

      case PassResult::kTooLarge:
        // Halving repeats per 413 (100, 50, 25 … 1) with no sleep; at size 1 sendPass reports 413
        // as an ordinary failure instead.
        batchSize = std::max<size_t>(batchSize / 2, 1);
        obs.setForwardErr(fmt::format("413 体过大,batch 降为 {} 重试", batchSize));
        break;

      case PassResult::kFailed: {
        // Only the platform's own verdict on this record counts towards skipping it; an outage
        // (no answer, 5xx, 408, 429, a redirect) says nothing about the record.
        if (res.blamed && res.answered && res.rejected) {
          // Rejections are counted per queue position, so a different record restarting the run
          // resets the count to 1.
          if (tracked && trackedPos.seg == res.pos.seg && trackedPos.off == res.pos.off) {
            ++rejections;
          } else {
            tracked = true;
            trackedPos = res.pos;
            rejections = 1;
          }
          if (rejections >= kPoisonThreshold) {
            // The record is committed only after the dead-letter append reports it flushed; any
            // failure leaves it at the head.
            Status kept = deps_.deadLetter != nullptr
                              ? deps_.deadLetter->append(res.line, res.text, res.pos.seg,
                                                         res.pos.off, deps_.clock->now())
                              : fail("没有死信文件");
            if (kept) {
              // Everything before the blamed record was already committed, so it is the head now
              // and committing one record skips exactly it.
              commit(res.pos, 1);
              countPoison();
              log::logf("毒记录:同一条被医院连续拒绝 {} 次({}),跳过该条继续转发", rejections,
                        res.text);
              tracked = false;
              rejections = 0;
              delay = std::chrono::nanoseconds::zero();
              continue;
            }
            // Never drop a record we could not keep: it stays at the head and is retried.
            log::logf("毒记录:写入死信文件失败({}),暂不跳过该条", kept.error().message);
          }
        } else {
          // Any failure that is not a platform rejection of a blamed record breaks the streak, so
          // an outage between rejections restarts the count.
          tracked = false;
          rejections = 0;
        }
        countFail(res.text);
        // The head moved, so the new head is retried at once without back-off.
        if (res.committed > 0) {
          log::logf("转发遇拒({}),本轮已送达 {} 条,立即重试队头,待发 {} 条", res.text,
                    res.committed, deps_.queue->pending());
          delay = std::chrono::nanoseconds::zero();
          continue;
        }
        if (!backOff(res.text)) return;
        break;
      }

      case PassResult::kCancelled:
        return;
    }
  }
}

Forwarder::PassResult Forwarder::sendPass(const RunContext& ctx,
                                          const std::vector<OutReq>& reqs,
                                          const queue::PeekResult& batch, int lanes,
                                          size_t batchSize, const UpstreamTarget& to) {
  ForwardObserver& obs = *deps_.observer;
  const auto& lines = batch.lines;
  const auto& ends = batch.ends;
  PassResult res;

  // A single request for several lines covers the whole batch. An empty body commits all lines
  // unposted, and a failure blames no record, so poison tracking never applies to this shape.
  if (reqs.size() == 1 && lines.size() > 1) {
    const OutReq& r = reqs.front();
    if (r.body.empty()) {
      commit(ends.back(), lines.size());
      return res;
    }
    PostResult p = doPost(r, to);
    if (p.cancelled) return PassResult{.code = PassResult::kCancelled};
    if (p.err.empty() && respOK(p.status, p.body)) {
      commit(ends.back(), lines.size());
      countOK(static_cast<int64_t>(lines.size()));
      return res;
    }
    // 413 becomes kTooLarge only while the batch can still shrink.
    if (p.err.empty() && p.status == 413 && batchSize > 1) {
      return PassResult{.code = PassResult::kTooLarge};
    }
    res.code = PassResult::kFailed;
    res.text = failMsg(p.status, p.body, p.err);
    res.answered = p.err.empty();
    return res;
  }

  // run() guarantees one request per line here, so n equals the line count.
  const size_t n = std::min(reqs.size(), lines.size());
  if (lanes > 1 && n > 1) return sendParallel(ctx, reqs, batch, n, lanes, to);

  int64_t sent = 0;
  // Commits records 0..j-1 together but counts only posted ones: at j=3 with one empty body
  // skipped, three records are committed and countOK gets 2.
  auto commitBefore = [&](size_t j) {
    if (j == 0) return;
    commit(ends[j - 1], j);
    countOK(sent);
  };
  for (size_t j = 0; j < n; ++j) {
    if (ctx.cancelled()) {
      commitBefore(j);
      return PassResult{.code = PassResult::kCancelled};
    }
    // Empty-body requests are not posted; the line is committed with its neighbours.
    if (reqs[j].body.empty()) {
      obs.onForwardSkip();
      continue;
    }
    PostResult p = doPost(reqs[j], to);
    if (p.cancelled) {
      commitBefore(j);
      return PassResult{.code = PassResult::kCancelled};
    }
    // The first failure commits the records before it and blames this one; later lines stay
    // queued.
    if (!p.err.empty() || !respOK(p.status, p.body)) {
      commitBefore(j);
      res.code = PassResult::kFailed;
      res.text = failMsg(p.status, p.body, p.err);
      res.blamed = true;
      res.pos = ends[j];
      res.line = lines[j];
      res.answered = p.err.empty();
      res.rejected = p.err.empty() && isRejection(p.status, p.body);
      res.committed = j;
      return res;
    }
    ++sent;
  }
  commit(ends.back(), lines.size());
  countOK(sent);
  return res;
}

Forwarder::PassResult Forwarder::sendParallel(const RunContext& ctx,
                                              const std::vector<OutReq>& reqs,
                                              const queue::PeekResult& batch, size_t n,
                                              int lanes, const UpstreamTarget& to) {
  ForwardObserver& obs = *deps_.observer;
  struct ConcOut {
    bool skip = false;
    bool done = false;
    bool ok = false;
    std::string msg;
    bool fail = false;      // the platform answered
    bool rejected = false;  // and its answer rejects this record
  };
  // Each record's outcome lives at its own index; entries a lane never reached keep done false.
  std::vector<ConcOut> out(n);
  std::vector<std::vector<size_t>> byLane(static_cast<size_t>(lanes));
  for (size_t i = 0; i < n; ++i) {
    if (reqs[i].body.empty()) {
      out[i].skip = true;
      continue;
    }
    // Requests of one device always land on the same lane and stay in order; requests without a
    // device go to lane 0.
    size_t lane = reqs[i].dev.empty() ? 0 : fnv1a32(reqs[i].dev) % static_cast<uint32_t>(lanes);
    byLane[lane].push_back(i);
  }

  // Lanes share only the abort flag; each writes only the entries of its own requests.
  std::atomic<bool> abort{false};
  auto runLane = [&](const std::vector<size_t>& idx) {
    for (size_t i : idx) {
      // A failure or cancellation in any lane stops all lanes before their next post.
      if (abort.load() || ctx.cancelled()) {
        abort.store(true);
        return;
      }
      PostResult p = doPost(reqs[i], to);
      if (p.cancelled) {
        abort.store(true);
        return;
      }
      out[i].done = true;
      if (!p.err.empty() || !respOK(p.status, p.body)) {
        out[i].msg = failMsg(p.status, p.body, p.err);
        out[i].fail = p.err.empty();
        out[i].rejected = p.err.empty() && isRejection(p.status, p.body);
        abort.store(true);
        return;
      }
      out[i].ok = true;
    }
  };
  {
    // The jthreads join when this block ends, so every entry of out is final after it.
    std::vector<std::jthread> workers;
    for (const auto& idx : byLane) {
      if (!idx.empty()) workers.emplace_back(runLane, std::cref(idx));
    }
  }

  // Only the leading run of skipped or delivered records can be committed, since commits are
  // positional. E.g. ok, skip, fail, ok gives a prefix of 2 with one delivery and one wasted send.
  size_t prefix = 0;
  int64_t okInPrefix = 0;
  while (prefix < n && (out[prefix].skip || (out[prefix].done && out[prefix].ok))) {
    if (out[prefix].ok) ++okInPrefix;
    ++prefix;
  }
  const auto& ends = batch.ends;
  if (ctx.cancelled()) {
    if (prefix > 0) {
      commit(ends[prefix - 1], prefix);
      countOK(okInPrefix);
    }
    return PassResult{.code = PassResult::kCancelled};
  }
  // Skips beyond the prefix are not reported now; those lines are peeked and processed again.
  for (size_t i = 0; i < prefix; ++i) {
    if (out[i].skip) obs.onForwardSkip();
  }
  if (prefix == n) {
    commit(ends.back(), batch.lines.size());
    countOK(okInPrefix);
    return PassResult{};
  }
  if (prefix > 0) {
    commit(ends[prefix - 1], prefix);
    countOK(okInPrefix);
  }
  // Deliveries after the gap are not committed and will be posted again when the queue reaches
  // them.
  int64_t wasted = 0;
  for (size_t i = prefix; i < n; ++i) {
    if (out[i].ok) ++wasted;
  }
  if (wasted > 0) obs.onForwardWasted(wasted);

  PassResult res;
  res.code = PassResult::kFailed;
  res.committed = prefix;
  const ConcOut& first = out[prefix];
  // Not reached because another lane stopped first: no verdict on this record, so run() resets the
  // poison streak.
  if (!first.done) {
    res.text = kEarlyStop;
    return res;
  }
  res.text = first.msg;
  res.blamed = true;
  res.pos = ends[prefix];
  res.line = batch.lines[prefix];
  res.answered = first.fail;
  res.rejected = first.rejected;
  return res;
}

PostResult Forwarder::doPost(const OutReq& r, const UpstreamTarget& to) {
  ForwardObserver& obs = *deps_.observer;
  // An empty path posts to the target URL itself; otherwise the URL's trailing slash is trimmed
  // and the path appended.
  std::string url = r.path.empty() ? to.url : text::trimSlash(to.url) + r.path;

  HeaderList headers;
  // Later sources override earlier ones by canonical name: content type, request headers,
  // signature, configured headers, then the token.
  if (!r.contentType.empty()) setHeader(headers, "Content-Type", r.contentType);
  for (const auto& [k, v] : r.headers) setHeader(headers, k, v);
  if (!r.signPath.empty()) {
    // The signature is added only when both key and secret are set; otherwise the request goes
    // unsigned.
    if (!to.accessKey.empty() && !to.secret.empty()) {
      for (auto& [k, v] : deps_.signer(to.accessKey, to.secret, r.signPath, r.body, deps_.clock->now()))
        setHeader(headers, k, std::move(v));
    }
  }
  for (const auto& [k, v] : settings_.headers) setHeader(headers, k, v);
  if (!settings_.token.empty()) setHeader(headers, "X-Token", settings_.token);

  FwdEvent ev;
  ev.hdrs = maskHeaders(headers);
  ev.url = url;
  ev.kind = kindOf(r.path);
  ev.dev = r.dev;
  ev.req = clipForLog(r.body);

  // A limiter refusal returns cancelled without sending or reporting an event.
  if (deps_.limiter != nullptr && !deps_.limiter->wait()) return PostResult{.cancelled = true};

  platform::HttpRequest hr;
  hr.method = "POST";
  hr.url = url;
  hr.headers = std::move(headers);
  hr.body = r.body;
  hr.timeout = settings_.timeout;
  hr.maxBody = kKeptResponseBytes;
  // Latency uses the steady clock; the event's timestamp comes from the injected clock.
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = deps_.http->send(hr);
  const auto t1 = std::chrono::steady_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
  ev.at = timeutil::unixSeconds(deps_.clock->now());
  ev.ms = ms;

  PostResult p;
  // Transport errors report an event but feed neither the limiter nor latency metrics.
  if (!answer) {
    p.err = answer.error().message;
    ev.err = p.err;
    obs.onForwardEvent(ev);
    return p;
  }
  p.status = answer->status;
  p.body = std::move(answer->body);
  // The limiter sees every answered status, including failures.
  if (deps_.limiter != nullptr) deps_.limiter->observe(p.status);
  obs.onForwardLatency(ms);
  if (deps_.metrics != nullptr) deps_.metrics->observeLatency(t1 - t0);
  ev.ok = respOK(p.status, p.body);
  ev.http = p.status;
  ev.resp = clipForLog(text::trim(p.body));
  obs.onForwardEvent(ev);
  return p;
}

}  // namespace nerin::forward
