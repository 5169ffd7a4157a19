/*
 * Finds a device's treatment and blood-pressure records of a time range in the queue segments that
 * have already been forwarded, and appends them to the queue again marked "rp":1. scanSegment
 * reads each segment in blocks and passes whole lines to Scanner::region. Scanner::region picks
 * candidate lines by a cheap substring search, and Scanner::line decodes and filters them, adding
 * to one ScanHits for the whole scan. Replayer::exec checks the request, resolves the device set,
 * scans and appends the hits in slices. ReplayJobs runs cloud jobs on their own threads, keeps the
 * most recent results and saves them to its file after each one.
 */
#include "forward/replay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"
#include "ledger/registry.h"

namespace nerin::forward {

namespace {

// Bytes asked for per read. Large enough that reading costs little against searching.
constexpr size_t kReadBlock = 1u << 20;

// Accepts 1 to 64 ASCII letters, digits, '.', '_' or '-': "box-01.a" passes, while "box 01" fails
// on the space and an empty id fails at once.
bool validDevid(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

// A string member of a decoded record: absent and null read as empty; another type fails.
bool stringMember(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Scan state shared by the segments of one scan.
struct Scanner {
  // Held by reference, so the vector must outlive the Scanner.
  const std::vector<std::string>& devices;
  // Inclusive bounds in Unix seconds.
  int64_t fromSec, toSec;
  // When false, only counts are kept and no lines are stored.
  bool collect;
  ScanHits hits;
  // Candidate lines of the current region: [start, end) without the line feed.
  std::vector<std::pair<size_t, size_t>> cands;

  // Lines that are not JSON objects, or whose dev, type, ts or bts member is not a string, are
  // dropped without being counted.
  void line(std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) return;
    nlohmann::json doc = nlohmann::json::parse(l, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    std::string dev, type, ts, bts;
    if (!stringMember(doc, "dev", dev) || !stringMember(doc, "type", type) ||
        !stringMember(doc, "ts", ts) || !stringMember(doc, "bts", bts)) {
      return;
    }
    // A record already carrying rp 1 is a replayed copy and is not counted again; an rp of any
    // type other than an integer drops the line.
    if (auto rp = doc.find("rp"); rp != doc.end() && !rp->is_null()) {
      if (!rp->is_number_integer() && !rp->is_number_unsigned()) return;
      if (rp->get<int64_t>() == 1) return;
    }
    // The substring search only narrows the lines down; here dev must equal an id exactly, so a
    // line of "A12" found by the needle "A1" stops here.
    if (std::find(devices.begin(), devices.end(), dev) == devices.end()) return;
    const bool isTreat = type == "treat";
    if (!isTreat && type != "bp") return;
    // ts is used first; bts is used only when ts is empty.
    const std::string& t = ts.empty() ? bts : ts;
    auto parsed = timeutil::parseRfc3339(t);
    if (!parsed) {
      // skipped counts only treat and bp records of the devices whose time text does not parse.
      ++hits.skipped;
      return;
    }
    // Floors to whole seconds, so 08:30:05.9 counts as 08:30:05 and is compared as the second
    // 08:30:05.
    const int64_t sec =
        std::chrono::floor<std::chrono::seconds>(parsed->time.time_since_epoch()).count();
    if (sec < fromSec || sec > toSec) return;
    ++hits.matched;
    ++(isTreat ? hits.treat : hits.bp);
    if (hits.firstTs.empty() || t < hits.firstTs) hits.firstTs = t;
    if (hits.lastTs.empty() || t > hits.lastTs) hits.lastTs = t;
    // matched keeps counting past the cap, so exec can see that a range is too large; lines are
    // kept only up to kReplayMaxMatches.
    if (collect && hits.matched <= kReplayMaxMatches) {
      doc["rp"] = 1;
      hits.lines.push_back(json::encode(doc));
    }
  }

  // Adds the lines of region (whole lines, each ending in a line feed) that contain needle.
  void findLines(std::string_view region, std::string_view needle) {
    const char* base = region.data();
    size_t pos = 0;
    // Stops once fewer bytes remain than the needle holds.
    while (pos + needle.size() <= region.size()) {
      const void* hit = ::memmem(base + pos, region.size() - pos, needle.data(), needle.size());
      if (hit == nullptr) return;
      const size_t at = static_cast<const char*>(hit) - base;
      const void* before = at == 0 ? nullptr : ::memrchr(base, '\n', at);
      const size_t start = before == nullptr ? 0 : static_cast<const char*>(before) - base + 1;
      const void* after = std::memchr(base + at, '\n', region.size() - at);
      const size_t end = after == nullptr ? region.size() : static_cast<const char*>(after) - base;
      cands.emplace_back(start, end);
      pos = end + 1;
    }
  }

  // Decodes the lines of region that could be a record of the devices.
  void region(std::string_view region) {
    cands.clear();
    for (const std::string& d : devices) findLines(region, d);
    // An escaped character could spell a device id without containing it. Backslashes are
    // rare in readings: look for one first, which costs far less than a search for "\\u".
    if (const void* bs = std::memchr(region.data(), '\\', region.size()); bs != nullptr) {
      const size_t at = static_cast<const char*>(bs) - region.data();
      const void* nl = at == 0 ? nullptr : ::memrchr(region.data(), '\n', at);
      const size_t from = nl == nullptr ? 0 : static_cast<const char*>(nl) - region.data() + 1;
      const size_t before = cands.size();
      findLines(region.substr(from), "\\u");
      // findLines gave offsets within the substring; shifting them by from puts them back in
      // region coordinates.
      for (size_t i = before; i < cands.size(); ++i) {
        cands[i].first += from;
        cands[i].second += from;
      }
    }
    // Sorting by start offset keeps the lines in queue order, so hits.lines is in queue order too.
    // unique then drops a line found by several needles, since a line found twice yields the same
    // pair each time.
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
    for (const auto& [s, e] : cands) line(region.substr(s, e - s));
  }
};

// Scans one segment up to limit bytes (the whole file when limit is negative).
Status scanSegment(platform::FileSystem& fs, const std::string& path, int64_t limit,
                   Scanner& sc, const std::function<bool()>& stop) {
  // A missing segment counts as empty, while any other open failure ends the scan.
  auto file = fs.openReadable(path);
  if (!file) {
    if (file.error().code == ENOENT) return ok();  // committed past and removed meanwhile
    return fail("打开 {} 失败: {}", fs::baseName(path), file.error().message);
  }
  std::string buf(kReadBlock, '\0');
  size_t have = 0;        // bytes in buf: the unfinished line carried over, then new data
  bool skipping = false;  // inside a line longer than kReplayMaxLineBytes
  // The file offset of the next read.
  uint64_t off = 0;
  for (;;) {
    // Asked before every read; a stop fails the whole scan.
    if (stop && stop()) return fail("网关正在停止");
    size_t want = buf.size() - have;
    if (limit >= 0) {
      // The bytes left before the limit. For example, with limit 1000 and off 1000 nothing is
      // left.
      const uint64_t left = off >= static_cast<uint64_t>(limit) ? 0 : static_cast<uint64_t>(limit) - off;
      want = static_cast<size_t>(std::min<uint64_t>(want, left));
    }
    // With the limit reached and room in the buffer, the scan stops and any partial line before
    // the cursor is dropped. A full buffer without a line feed goes on with n = 0, so the
    // grow-or-skip step below still runs.
    if (want == 0 && have < buf.size()) break;  // at the cursor
    size_t n = 0;
    if (want > 0) {
      auto r = (*file)->readAt(off, buf.data() + have, want);
      if (!r) return fail("读 {} 失败: {}", fs::baseName(path), r.error().message);
      n = *r;
      // A line with no line feed at the end of the file is never decoded, and its bytes remain in
      // have.
      if (n == 0) break;  // the end: a last line without a line feed is not used
    }
    off += n;
    const size_t total = have + n;
    std::string_view data(buf.data(), total);
    // Everything up to lastNl is whole lines.
    const size_t lastNl = data.rfind('\n');
    if (lastNl == std::string_view::npos) {
      // One line fills the buffer: grow it, or pass the line over when it is too long.
      if (total < buf.size()) {
        have = total;
        continue;
      }
      // The buffer is full with no line feed in it. At the cap (or while already skipping) the
      // bytes are dropped until the line's end arrives; otherwise the buffer doubles, 1 MiB, 2 MiB
      // and so on up to the 64 MiB cap.
      if (skipping || buf.size() >= kReplayMaxLineBytes) {
        skipping = true;
        have = 0;
        continue;
      }
      buf.resize(std::min(buf.size() * 2, kReplayMaxLineBytes));
      have = total;
      continue;
    }
    size_t from = 0;
    if (skipping) {
      // The first line feed ends the over-long line. If it is also lastNl, from passes lastNl and
      // nothing is decoded.
      from = data.find('\n') + 1;  // the rest of the over-long line
      skipping = false;
    }
    if (from <= lastNl) sc.region(data.substr(from, lastNl + 1 - from));
    // The unfinished tail moves to the front and is completed by the next read.
    have = total - (lastNl + 1);
    std::memmove(buf.data(), buf.data() + lastNl + 1, have);
    // Goes back to the normal size once the tail fits, so one long line does not keep the big
    // buffer for the rest of the segment.
    if (buf.size() > kReadBlock && have < kReadBlock) {  // a long line is behind us
      buf.resize(kReadBlock);
      buf.shrink_to_fit();
    }
  }
  return ok();
}

}  // namespace

// One Scanner spans every segment, so counts and first/last times add up across them. The first
// failing segment discards everything found so far.
Result<ScanHits> replayScan(platform::FileSystem& fs, const queue::ConsumedSegments& segs,
                            const std::vector<std::string>& devices, int64_t fromSec,
                            int64_t toSec, bool collect, const std::function<bool()>& stop) {
  Scanner sc{devices, fromSec, toSec, collect, {}, {}};
  for (size_t i = 0; i < segs.paths.size(); ++i) {
    // In the cursor's segment only what lies before the cursor has been forwarded.
    const int64_t limit = segs.segs[i] == segs.curSeg ? std::max<int64_t>(segs.curOff, 0) : -1;
    if (Status st = scanSegment(fs, segs.paths[i], limit, sc, stop); !st) {
      return std::unexpected(st.error());
    }
  }
  return std::move(sc.hits);
}

std::optional<std::string> markReplay(std::string_view line) {
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  doc["rp"] = 1;
  return json::encode(doc);
}

// Example: "2026-12-16T08:30" parses with sec 0. ymd.ok() rejects impossible dates such as
// 2025-02-29 and accepts 2024-02-29. tm_isdst = -1 lets mktime decide daylight saving for the
// local time.
std::optional<int64_t> parseLocalDT(std::string_view text) {
  const std::string_view s = text::trim(text);
  // YYYY-MM-DDTHH:MM[:SS], two digits each but the year.
  if (s.size() != 16 && s.size() != 19) return std::nullopt;
  // The length check above keeps every index within s.
  auto digits = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec = 0;
  if (!digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi)) {
    return std::nullopt;
  }
  if (s.size() == 19 && (s[16] != ':' || !digits(17, 2, sec))) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// Each lambda holds a raw pointer to the queue or the registry.
ReplayDeps replayDepsFor(queue::DiskQueue& queue, const ledger::SeenRegistry& registry,
                         const RunContext* ctx) {
  ReplayDeps d;
  queue::DiskQueue* q = &queue;
  const ledger::SeenRegistry* reg = &registry;
  d.consumed = [q] { return q->ConsumedSnapshot(); };
  d.append = [q](std::span<const std::string> lines) { return q->Append(lines); };
  d.backlog = [q] { return q->Pending(); };
  // Example: for "D1" enrolled with MAC "aa:bb", while "D2" was seen with MAC "aa:bb", the set is
  // {"D1", "aa:bb", "D2"}. The find check keeps "D1", or an id equal to the MAC, from being added
  // twice.
  d.deviceSet = [reg](const std::string& devid) -> std::optional<std::vector<std::string>> {
    auto entry = reg->deviceEntry(devid);
    if (!entry) return std::nullopt;
    std::vector<std::string> set{devid};
    // A box may report under its MAC, or under another id with the same MAC.
    if (!entry->mac.empty()) {
      set.push_back(entry->mac);
      for (const auto& [id, seen] : reg->seenSnapshot().seen) {
        if (seen.mac == entry->mac && std::find(set.begin(), set.end(), id) == set.end()) {
          set.push_back(id);
        }
      }
    }
    return set;
  };
  // Without ctx, stopping stays empty and the scan is never asked to stop.
  if (ctx != nullptr) d.stopping = [ctx] { return ctx->cancelled(); };
  return d;
}

Replayer::Replayer(ReplayDeps deps) : deps_(std::move(deps)) {}

// The request is checked before the guard is taken, so a refused request never blocks other runs.
// Counting (run false) skips the guard and may run alongside a real run.
ReplayResult Replayer::exec(std::string_view devidIn, std::string_view from, std::string_view to,
                            bool run) {
  ReplayResult r;
  const std::string devid(text::trim(devidIn));
  if (!validDevid(devid)) {
    r.msg = "devid 非法";
    return r;
  }
  auto devices = deps_.deviceSet(devid);
  if (!devices) {
    r.msg = "设备不在台账(仅已激活设备可重推)";
    return r;
  }
  const auto fromSec = parseLocalDT(from);
  const auto toSec = parseLocalDT(to);
  // from must be strictly earlier; an equal start and end are refused.
  if (!fromSec || !toSec || *fromSec >= *toSec) {
    r.msg = "时间范围无效(起始须早于结束)";
    return r;
  }

  bool guarded = false;
  if (run) {
    bool expected = false;
    // Only one caller can change the flag from false to true; any other real run gets the busy
    // message.
    if (!running_.compare_exchange_strong(expected, true)) {
      r.msg = std::string(kReplayBusyMsg);
      return r;
    }
    guarded = true;
  }
  // Clears the flag on every return once the guard is held, including the error returns below.
  struct Release {
    std::atomic<bool>* flag;
    ~Release() {
      if (flag) flag->store(false);
    }
  } release{guarded ? &running_ : nullptr};

  platform::FileSystem& fs = deps_.fs ? *deps_.fs : platform::posixFileSystem();
  // Lines are collected only for a real run.
  auto hits = replayScan(fs, deps_.consumed(), *devices, *fromSec, *toSec, run, deps_.stopping);
  if (!hits) {
    r.msg = "扫描失败: " + hits.error().message;
    return r;
  }
  r.matched = hits->matched;
  r.treat = hits->treat;
  r.bp = hits->bp;
  r.skipped = hits->skipped;
  r.firstTs = std::move(hits->firstTs);
  r.lastTs = std::move(hits->lastTs);
  // Over the cap the counts are still returned, but nothing is appended.
  if (r.matched > kReplayMaxMatches) {
    r.msg = "命中超过上限(10万条),请缩小时间范围分次重推";
    return r;
  }
  if (!run) {
    r.ok = true;
    return r;
  }
  const std::vector<std::string>& lines = hits->lines;
  // Example: 1200 lines go in slices of 500, 500 and 200. A failing slice stops the loop; earlier
  // slices stay in the queue, and enqueued tells how many lines went in.
  for (size_t i = 0; i < lines.size(); i += kReplaySliceLines) {
    const size_t n = std::min(kReplaySliceLines, lines.size() - i);
    if (Status st = deps_.append(std::span<const std::string>(lines.data() + i, n)); !st) {
      r.msg = fmt::format("入队中断(已入 {} 条): {}", r.enqueued, st.error().message);
      return r;
    }
    r.enqueued += static_cast<int64_t>(n);
  }
  r.backlog = deps_.backlog();
  r.ok = true;
  return r;
}

// ---- Cloud jobs ----

namespace {

// A missing or non-string member reads as an empty string.
std::string strOf(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intOf(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  // A float is cut toward zero (3.9 becomes 3); a missing or non-number member reads as 0.
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

}  // namespace

ReplayMsg ReplayMsg::fromJSON(const nlohmann::json& doc) {
  ReplayMsg m;
  // A non-object yields all-empty members; raw keeps the whole message for the runners of other
  // kinds.
  if (!doc.is_object()) return m;
  m.id = strOf(doc, "id");
  m.devid = strOf(doc, "devid");
  m.from = strOf(doc, "from");
  m.to = strOf(doc, "to");
  m.kind = strOf(doc, "kind");
  m.raw = doc;
  return m;
}

// id, ok, the four counts and at are always written; nerincert already holds encoded JSON, so it
// is written raw instead of as a string.
void writeJobResult(json::Writer& w, const JobResult& r) {
  w.beginObject();
  w.field("id", r.id).field("ok", r.ok);
  if (!r.msg.empty()) w.field("msg", r.msg);
  w.field("matched", r.matched).field("treat", r.treat).field("bp", r.bp).field("enqueued", r.enqueued);
  if (r.skipped != 0) w.field("skipped", r.skipped);
  if (!r.firstTs.empty()) w.field("first_ts", r.firstTs);
  if (!r.lastTs.empty()) w.field("last_ts", r.lastTs);
  w.field("at", r.at);
  if (r.published != 0) w.field("published", r.published);
  if (r.installed != 0) w.field("installed", r.installed);
  if (!r.nerincert.empty()) w.key("nerincert").raw(r.nerincert);
  if (!r.level.empty()) w.field("level", r.level);
  if (!r.verdict.empty()) w.field("verdict", r.verdict);
  if (!r.advice.empty()) w.field("advice", r.advice);
  if (!r.report.empty()) w.field("report", r.report);
  w.endObject();
}

JobResult jobResultFromJSON(const nlohmann::json& doc) {
  JobResult r;
  if (!doc.is_object()) return r;
  r.id = strOf(doc, "id");
  // An absent or non-boolean ok stays false.
  if (auto it = doc.find("ok"); it != doc.end() && it->is_boolean()) r.ok = it->get<bool>();
  r.msg = strOf(doc, "msg");
  r.matched = intOf(doc, "matched");
  r.treat = intOf(doc, "treat");
  r.bp = intOf(doc, "bp");
  r.enqueued = intOf(doc, "enqueued");
  r.skipped = intOf(doc, "skipped");
  r.firstTs = strOf(doc, "first_ts");
  r.lastTs = strOf(doc, "last_ts");
  r.at = intOf(doc, "at");
  r.published = intOf(doc, "published");
  r.installed = intOf(doc, "installed");
  if (auto it = doc.find("nerincert"); it != doc.end() && !it->is_null()) r.nerincert = json::encode(*it);
  r.level = strOf(doc, "level");
  r.verdict = strOf(doc, "verdict");
  r.advice = strOf(doc, "advice");
  r.report = strOf(doc, "report");
  return r;
}

// An empty writeFile is replaced by the atomic file write.
ReplayJobs::ReplayJobs(std::string path, std::shared_ptr<Replayer> replayer,
                       const platform::Clock& clock, WriteFileFn writeFile)
    : path_(std::move(path)),
      replayer_(std::move(replayer)),
      clock_(clock),
      writeFile_(writeFile ? std::move(writeFile) : WriteFileFn([](const std::string& p, std::string_view d) {
        return fs::writeFileAtomic(p, d);
      })) {}

ReplayJobs::~ReplayJobs() { close(); }

// A results object that is missing or empty leaves the register as it was. Each result takes its
// id from its key, whatever id it stores. The order keeps listed ids that have a result, each
// once; the rest follow in ascending id order. Example: order ["b","x","b"] with results {a,b}
// gives ["b","a"].
void ReplayJobs::load() {
  auto text = fs::readFile(path_);
  if (!text) return;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto res = doc.find("results");
  if (res == doc.end() || !res->is_object() || res->empty()) return;
  std::lock_guard lock(mu_);
  results_.clear();
  order_.clear();
  for (const auto& [id, v] : res->items()) {
    JobResult r = jobResultFromJSON(v);
    r.id = id;
    results_[id] = std::move(r);
  }
  std::set<std::string> listed;
  if (auto ord = doc.find("order"); ord != doc.end() && ord->is_array()) {
    for (const auto& v : *ord) {
      if (!v.is_string()) continue;
      const std::string id = v.get<std::string>();
      if (results_.count(id) && listed.insert(id).second) order_.push_back(id);
    }
  }
  for (const auto& [id, r] : results_) {
    if (!listed.count(id)) order_.push_back(id);
  }
}

// Replaces any earlier runner of the same kind.
void ReplayJobs::setRunner(const std::string& kind, JobRunner runner) {
  std::lock_guard lock(mu_);
  runners_[kind] = std::move(runner);
}

// Locks taskMu_ and then mu_, as the lock order requires. The id goes into running_ before the
// thread exists, so a second start of the same id is refused at once. closed_ is checked under
// taskMu_, so no task is added after close() has taken the list.
bool ReplayJobs::start(const ReplayMsg& msgIn) {
  ReplayMsg msg = msgIn;
  msg.id = text::trimCopy(msg.id);
  if (msg.id.empty()) return false;
  std::lock_guard tlock(taskMu_);
  if (closed_) return false;
  {
    std::lock_guard lock(mu_);
    if (results_.count(msg.id) || running_.count(msg.id)) return false;
    running_.insert(msg.id);
  }
  reapLocked();
  // The thread sets done only after finish has returned, and reapLocked joins only tasks that have
  // set it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([this, msg = std::move(msg), done] {
                          finish(runJob(msg));
                          done->store(true);
                        }),
                        done});
  return true;
}

JobResult ReplayJobs::runJob(const ReplayMsg& msg) {
  // These three kinds go to their registered runner. It is copied under mu_ and called outside it,
  // so a long job does not block results() or finish().
  if (msg.kind == "snpub" || msg.kind == "nerincert" || msg.kind == "selfcheck") {
    JobRunner runner;
    {
      std::lock_guard lock(mu_);
      if (auto it = runners_.find(msg.kind); it != runners_.end()) runner = it->second;
    }
    JobResult r;
    if (runner) {
      r = runner(msg);
    } else {
      r.msg = "网关暂不支持此类任务: " + msg.kind;
      log::logf("云端任务 {} 未执行:{}", msg.id, r.msg);
      r.at = timeutil::unixSeconds(clock_.now());
    }
    // The result is filed under the message's id, whatever the runner returned.
    r.id = msg.id;
    return r;
  }
  // Any other kind, the empty one included, runs as a real replay and shares the Replayer's guard,
  // so a busy replayer gives a failed result with kReplayBusyMsg.
  log::logf("云端下发重推任务 {}:devid={} 范围 {} ~ {},开始执行", msg.id, msg.devid, msg.from, msg.to);
  const ReplayResult rr = replayer_->exec(msg.devid, msg.from, msg.to, true);
  JobResult r;
  r.id = msg.id;
  r.ok = rr.ok;
  r.msg = rr.msg;
  r.matched = rr.matched;
  r.treat = rr.treat;
  r.bp = rr.bp;
  r.enqueued = rr.enqueued;
  r.skipped = rr.skipped;
  r.firstTs = rr.firstTs;
  r.lastTs = rr.lastTs;
  r.at = timeutil::unixSeconds(clock_.now());
  if (rr.ok) {
    log::logf("云端重推任务 {} 完成:入队 {} 条(命中 {}:treat {} / bp {})", msg.id, rr.enqueued,
              rr.matched, rr.treat, rr.bp);
  } else {
    log::logf("云端重推任务 {} 未执行:{}", msg.id, rr.msg);
  }
  return r;
}

// A known id keeps its place in the order and only its result is replaced.
void ReplayJobs::finish(JobResult result) {
  std::lock_guard lock(mu_);
  const std::string id = result.id;
  running_.erase(id);
  if (!results_.count(id)) order_.push_back(id);
  results_[id] = std::move(result);
  // Trims the oldest results: with 20 kept, the 21st distinct id drops order_[0].
  while (order_.size() > kReplayJobsKept) {
    results_.erase(order_.front());
    order_.erase(order_.begin());
  }
  // With an empty path nothing is saved. The write runs under mu_, so the file matches the tables.
  if (path_.empty()) return;
  Status st = writeFile_(path_, encodeLocked());
  if (!st) {
    if (!saveFailing_) log::logf("重推任务:保存 {} 失败: {}", path_, st.error().message);
    saveFailing_ = true;
  } else {
    saveFailing_ = false;
  }
}

// Reads the tables without locking, so it is called with mu_ held, as finish does.
std::string ReplayJobs::encodeLocked() const {
  json::Writer w;
  w.beginObject().key("order").beginArray();
  for (const auto& id : order_) w.value(id);
  w.endArray().key("results").beginObject();
  for (const auto& [id, r] : results_) {
    w.key(id);
    writeJobResult(w, r);
  }
  w.endObject().endObject();
  return w.take();
}

std::vector<JobResult> ReplayJobs::results() const {
  std::lock_guard lock(mu_);
  std::vector<JobResult> out;
  out.reserve(order_.size());
  // order_ and results_ hold the same ids, so at() finds each one.
  for (const auto& id : order_) out.push_back(results_.at(id));
  return out;
}

bool ReplayJobs::running(const std::string& id) const {
  std::lock_guard lock(mu_);
  return running_.count(id) > 0;
}

// Only tasks whose done flag is set are joined, so a start never waits for a job that is still
// running.
void ReplayJobs::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// The threads are joined outside taskMu_, so a start arriving meanwhile is refused by closed_
// without waiting. A later call, such as the destructor's, finds no tasks left.
void ReplayJobs::close() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(taskMu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

std::unique_ptr<ReplayJobs> newReplayJobs(const std::string& path, std::shared_ptr<Replayer> replayer,
                                          const platform::Clock& clock) {
  auto jobs = std::make_unique<ReplayJobs>(path, std::move(replayer), clock);
  jobs->load();
  return jobs;
}

}  // namespace nerin::forward
