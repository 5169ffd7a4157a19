/*
 * Keeps what the gateway observes in memory and copies it out for the console's views. Recording
 * methods that stamp a time read the clock before taking mu_ and then update counters, the latency
 * ring, the two forward-event rings or a per-box entry. Per-box changes go through touchLocked,
 * which finds or creates the entry and moves its key to the front of the LRU list, and then
 * settleLocked, which recounts the entry's bytes and forgets least recently touched keys while the
 * tables are over budget. Readers copy under the lock and sort after releasing it. devReportOf
 * combines these tables with the registry's view of device ids that share a MAC.
 */
#include "console/stats.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"

namespace nerin::console {

namespace {

// Sources that onHeartbeat and noteSrc store; any other value leaves the stored source as it was.
bool validSrc(std::string_view s) {
  return s == "real" || s == "sim" || s == "net" || s == "netcli" || s == "netsim";
}

// Kinds that forwardHistoryFor puts in its data list; isStatusKind picks its status list.
bool isDataKind(std::string_view k) {
  return k == "treat" || k == "pressure" || k == "box-treat" || k == "box-pressure";
}
bool isStatusKind(std::string_view k) { return k == "status" || k == "box-status"; }

// Sort order, newest first: a later at wins, and within the same second the larger seq, so for at
// 100 seq 7 precedes seq 5.
bool newerEvent(const forward::FwdEvent& a, const forward::FwdEvent& b) {
  if (a.at != b.at) return a.at > b.at;
  return a.seq > b.seq;
}

// Heap bytes a text holds beyond its object (none while it fits the small-string buffer).
size_t heapOf(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// A text from a box, kept within max bytes (cut on a character boundary).
std::string bounded(std::string s, size_t max) {
  if (s.size() <= max) return s;
  return std::string(text::clipUtf8(s, max));
}

// Cuts a batch's raw records, one per line, to kRawBytesPerBatch on a character boundary; a
// record cut in the middle ends with "…". Returns whether anything was cut.
bool clipRaw(std::string& raw) {
  // kRawBytesPerBatch is 8192 and the mark is 3 bytes in UTF-8, so at most 8189 bytes of records
  // are kept to leave room for it.
  if (raw.size() <= kRawBytesPerBatch) return false;
  constexpr std::string_view kMark = "…";
  std::string out;
  out.reserve(kRawBytesPerBatch);
  out.append(text::clipUtf8(raw, kRawBytesPerBatch - kMark.size()));
  // The cut ended just after a newline, so the last kept record is whole: drop the newline and add
  // no mark.
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  } else if (raw[out.size()] != '\n') {
    out.append(kMark);
  }
  raw = std::move(out);
  return true;
}

// The same sums settleLocked counts, so a box's bytes cover its events' objects plus the heap
// their texts hold.
size_t costOf(const RepEvent& e) {
  return sizeof(RepEvent) + heapOf(e.ts) + heapOf(e.types) + heapOf(e.raw);
}
size_t costOf(const HbEvent& e) {
  return sizeof(HbEvent) + heapOf(e.ip) + heapOf(e.ver) + heapOf(e.run) + heapOf(e.up);
}

// Bookkeeping of one entry beyond its own object: the hash node, the key's copy in the LRU
// list and that list's node.
constexpr size_t kEntryOverhead = 64 + sizeof(std::string);

// Appends, then drops from the front, so the ring keeps the newest cap items: with cap 20 the 21st
// push drops the first.
template <class T>
void pushBounded(std::deque<T>& ring, T v, size_t cap) {
  ring.push_back(std::move(v));
  while (ring.size() > cap) ring.pop_front();
}

}  // namespace

void writeRepEvent(json::Writer& w, const RepEvent& e) {
  w.beginObject();
  w.field("at", static_cast<long long>(e.at));
  w.field("n", static_cast<long long>(e.n));
  w.field("dup", static_cast<long long>(e.dup));
  w.field("ts", e.ts);
  w.field("types", e.types);
  if (!e.raw.empty()) {
    w.key("raw").beginArray();
    // The ingest endpoint hands over records it decoded; anything else is shown as text
    // rather than breaking the whole answer.
    for (std::string_view rest = e.raw; !rest.empty();) {
      // With no newline left, find gives npos and min turns it into the rest's size, so the last
      // record is taken whole.
      const size_t eol = std::min(rest.find('\n'), rest.size());
      const std::string_view r = rest.substr(0, eol);
      // min keeps remove_prefix within the view when the last record has no trailing newline.
      rest.remove_prefix(std::min(eol + 1, rest.size()));
      // A record that parses as JSON goes in as is; anything else, an empty line included, is
      // written as a quoted string.
      if (nlohmann::json::accept(r)) {
        w.raw(r);
      } else {
        w.value(r);
      }
    }
    w.endArray();
    if (e.clipped) w.field("raw_clipped", true);
  }
  w.endObject();
}

void writeHbEvent(json::Writer& w, const HbEvent& e) {
  w.beginObject();
  w.field("at", static_cast<long long>(e.at));
  w.field("ip", e.ip);
  w.field("ver", e.ver);
  w.field("run", e.run);
  w.field("up", e.up);
  w.endObject();
}

void writeLatencyView(json::Writer& w, const LatencyView& v) {
  w.beginObject();
  w.field("n", static_cast<long long>(v.n));
  w.field("p50_ms", static_cast<long long>(v.p50));
  w.field("p95_ms", static_cast<long long>(v.p95));
  w.field("max_ms", static_cast<long long>(v.max));
  w.endObject();
}

// The boot time the views show is the clock's time when this object is built.
Stats::Stats(const platform::Clock& clock, size_t boxTablesBudget)
    : clock_(clock), bootAt_(timeutil::unixSeconds(clock.now())), boxBudget_(boxTablesBudget) {}

int64_t Stats::nowSec() const { return timeutil::unixSeconds(clock_.now()); }

Stats::Box& Stats::touchLocked(const std::string& key) {
  auto it = boxes_.find(key);
  if (it != boxes_.end()) {
    // splice moves the existing list node to the front without invalidating the iterator stored in
    // the Box.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second;
  }
  // Forgets before inserting, so the table never holds more than kMaxBoxKeys; the message is
  // logged once per object.
  if (boxes_.size() >= kMaxBoxKeys) {
    forgetOldestLocked();
    if (!evictLogged_) {
      evictLogged_ = true;
      log::logf("统计: 记住的设备超过 {} 个,忘掉最久没有动静的设备", kMaxBoxKeys);
    }
  }
  // The key is put at the front and its iterator stored in the Box, which splice and
  // forgetOldestLocked rely on.
  lru_.push_front(key);
  Box& b = boxes_[key];
  b.lru = lru_.begin();
  return b;
}

void Stats::settleLocked(const std::string& key, Box& b) {
  // Counted from scratch each time; the key is counted twice because both the map and the LRU list
  // hold a copy.
  size_t n = kEntryOverhead + sizeof(std::pair<const std::string, Box>) + 2 * heapOf(key) +
             heapOf(b.ts) + heapOf(b.bts);
  if (b.hw) n += heapOf(b.hw->raw);
  for (const RepEvent& e : b.reps) n += costOf(e);
  for (const HbEvent& e : b.hbs) n += costOf(e);
  // Swaps the entry's old count for the new one: a total of 5000 with an entry going from 1000 to
  // 1200 becomes 5200.
  boxBytes_ = boxBytes_ - b.bytes + n;
  b.bytes = n;
  if (boxBytes_ <= boxBudget_) return;
  while (boxBytes_ > boxBudget_ && lru_.size() > 1 && lru_.back() != key) forgetOldestLocked();
  if (!budgetLogged_) {
    budgetLogged_ = true;
    log::logf("统计: 按设备保存的记录超过 {} MiB,忘掉最久没有动静的设备", boxBudget_ >> 20);
  }
}

// Requires a non-empty LRU list whose last key is in boxes_; both callers ensure at least one key
// exists.
void Stats::forgetOldestLocked() {
  auto it = boxes_.find(lru_.back());
  boxBytes_ -= it->second.bytes;
  boxes_.erase(it);
  lru_.pop_back();
}

// Only looks up: it neither creates an entry nor changes the LRU order, so reading keeps no box
// from being forgotten.
const Stats::Box* Stats::findLocked(const std::string& key) const {
  auto it = boxes_.find(key);
  return it == boxes_.end() ? nullptr : &it->second;
}

// ---- Recording ----

void Stats::onIngest(ingest::IngestReport r) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  // Negative counts add nothing.
  received_ += static_cast<uint64_t>(std::max(0, r.records));
  dedup_ += static_cast<uint64_t>(std::max(0, r.duplicates));
  Box& b = touchLocked(r.dev);
  b.seen = now;
  // lastTs is copied here and moved at the event below, so this line must come first; an empty
  // time leaves the last known one in place.
  if (!r.lastTs.empty()) b.ts = bounded(r.lastTs, kBoxFieldBytes);
  if (!r.lastBts.empty()) b.bts = bounded(std::move(r.lastBts), kBoxFieldBytes);
  RepEvent e;
  e.at = now;
  // New readings: 10 records with 3 duplicates give n 7.
  e.n = r.records - r.duplicates;
  e.dup = r.duplicates;
  e.ts = bounded(std::move(r.lastTs), kBoxFieldBytes);
  e.types = bounded(std::move(r.types), kBoxFieldBytes);
  e.raw = std::move(r.samples);
  e.clipped = clipRaw(e.raw);
  // order_ is shared with heartbeats and breaks ties between events of the same second when lists
  // are merged.
  e.order = ++order_;
  pushBounded(b.reps, std::move(e), kPerBoxRing);
  // Settles after the push so the new event is counted against the budget.
  settleLocked(r.dev, b);
}

void Stats::onIngestOK() {
  std::lock_guard lock(mu_);
  ++ingestOK_;
}

void Stats::onIngestFail(int code, const std::string& text, const std::string& err) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  ++ingestFail_;
  ++ingestByCode_[code];
  // Code 413, text "Payload Too Large" and an empty err give "413 Payload Too Large".
  lastIngestErr_ = err.empty() ? fmt::format("{} {}", code, text)
                               : fmt::format("{} {}: {}", code, text, err);
  lastIngestAt_ = now;
}

void Stats::onHeartbeat(const std::string& id, const std::string& ip, const std::string& ver,
                        const std::string& run, const std::string& up, const std::string& src) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  Box& b = touchLocked(id);
  pushBounded(b.hbs,
              HbEvent{now, bounded(ip, kBoxFieldBytes), bounded(ver, kBoxFieldBytes),
                      bounded(run, kBoxFieldBytes), bounded(up, kBoxFieldBytes), ++order_},
              kPerBoxRing);
  // Only "1" and "0" change the run state; other values show only in the heartbeat event.
  if (run == "1" || run == "0") b.run = RunObs{run == "1" ? 1 : 0, now};
  if (validSrc(src)) b.src = SrcObs{src, now};
  settleLocked(id, b);
}

void Stats::noteRun(const std::string& key, int run) {
  // Returns before reading the clock or locking, so a rejected call creates no entry.
  if (key.empty() || (run != 0 && run != 1)) return;
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  Box& b = touchLocked(key);
  b.run = RunObs{run, now};
  settleLocked(key, b);
}

void Stats::noteSrc(const std::string& key, const std::string& src) {
  if (key.empty() || !validSrc(src)) return;
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  Box& b = touchLocked(key);
  b.src = SrcObs{src, now};
  settleLocked(key, b);
}

void Stats::noteHW(const std::string& key, std::string raw) {
  if (key.empty()) return;
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  Box& b = touchLocked(key);
  b.hw = HwSnap{std::move(raw), now};
  settleLocked(key, b);
}

void Stats::onForwardOK(int64_t n) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  // forwardedOK_ sums delivered records and forwardBt_ counts calls; a success clears the last
  // error but keeps lastForwardAt_, which only failures and setForwardErr stamp.
  forwardedOK_ += static_cast<uint64_t>(std::max<int64_t>(0, n));
  ++forwardBt_;
  lastSuccessAt_ = now;
  lastForwardErr_.clear();
}

void Stats::onForwardFail(const std::string& err) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  ++forwardFail_;
  lastForwardErr_ = err;
  lastForwardAt_ = now;
}

// Sets the error shown without counting a failure.
void Stats::setForwardErr(const std::string& err) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  lastForwardErr_ = err;
  lastForwardAt_ = now;
}

void Stats::onForwardSkip() {
  std::lock_guard lock(mu_);
  ++skipped_;
}

void Stats::onPoisonSkip() {
  std::lock_guard lock(mu_);
  ++poisonSkip_;
}

void Stats::onForwardWasted(int64_t n) {
  std::lock_guard lock(mu_);
  fwdWasted_ += static_cast<uint64_t>(std::max<int64_t>(0, n));
}

void Stats::onForwardLatency(int64_t ms) {
  if (ms < 0) return;
  // Clamped to kLatencyCeiling so every sample fits int32_t.
  const auto v = static_cast<int32_t>(std::min(ms, kLatencyCeiling));
  std::lock_guard lock(mu_);
  if (fwdMs_.size() < kLatencyRing) {
    fwdMs_.push_back(v);
    return;
  }
  // Once 200 samples are held, fwdMsPos_ points at the oldest: the 201st overwrites index 0 and
  // moves the position to 1.
  fwdMs_[fwdMsPos_] = v;
  fwdMsPos_ = (fwdMsPos_ + 1) % kLatencyRing;
}

int64_t Stats::recordForwardEvent(forward::FwdEvent ev) {
  std::lock_guard lock(mu_);
  // Numbered under the lock, so seq rises across both rings; it is read before ev is moved.
  ev.seq = ++fwdSeq_;
  const int64_t seq = ev.seq;
  pushBounded(ev.ok ? fwdOK_ : fwdFail_, std::move(ev), static_cast<size_t>(forward::kFwdRingCap));
  return seq;
}

bool Stats::onStatusReport(uint64_t ok, uint64_t fail, int dup, const std::string& err) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  statusOK_ += ok;
  statusFail_ += fail;
  // The error is replaced on every call, so an empty err clears the previous one.
  lastStatusErr_ = err;
  lastStatusAt_ = now;
  // statusDup_ starts at 0, so a first report with dup 0 returns false.
  const bool changed = dup != statusDup_;
  statusDup_ = dup;
  return changed;
}

void Stats::setCloud(const std::string& status) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  cloudStatus_ = status;
  cloudAt_ = now;
}

void Stats::setHeartbeat(const std::string& status) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  hbStatus_ = status;
  hbAt_ = now;
  // Only a status starting "HTTP 2" counts as a success for heartbeatOKSince.
  if (text::startsWith(status, "HTTP 2")) hbOKAt_ = hbAt_;
}

void Stats::setOpsReport(const std::string& status) {
  const int64_t now = nowSec();
  std::lock_guard lock(mu_);
  opsStatus_ = status;
  opsAt_ = now;
}

// ---- Reading ----

Stats::HwFound Stats::hwOf(const std::vector<std::string>& keys) const {
  HwFound out;
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    if (k.empty()) continue;
    const Box* b = findLocked(k);
    if (b == nullptr || !b->hw) continue;
    // A strictly later time replaces the result, so of two equal times the earlier key in keys
    // wins.
    if (!out.found || b->hw->at > out.at) out = HwFound{b->hw->raw, b->hw->at, true};
  }
  return out;
}

DevReport Stats::devReport(const std::string& devid) const {
  std::lock_guard lock(mu_);
  const Box* b = findLocked(devid);
  if (b == nullptr) return {};
  return {b->seen, b->ts, b->bts};
}

int Stats::runOf(const std::string& devid, const std::string& mac) const {
  std::lock_guard lock(mu_);
  const Box* d = findLocked(devid);
  std::optional<RunObs> r = d != nullptr ? d->run : std::nullopt;
  // mac is consulted only when given and different from devid, and wins only when strictly newer:
  // devid at 100 and mac at 120 give mac's run state.
  if (!mac.empty() && mac != devid) {
    const Box* m = findLocked(mac);
    if (m != nullptr && m->run && (!r || m->run->at > r->at)) r = m->run;
  }
  return r ? r->run : -1;
}

std::string Stats::srcOf(const std::string& devid, const std::string& mac) const {
  std::lock_guard lock(mu_);
  const Box* d = findLocked(devid);
  std::optional<SrcObs> s = d != nullptr ? d->src : std::nullopt;
  if (!mac.empty() && mac != devid) {
    const Box* m = findLocked(mac);
    if (m != nullptr && m->src && (!s || m->src->at > s->at)) s = m->src;
  }
  return s ? s->src : std::string();
}

std::vector<RepEvent> Stats::repsMerged(const std::vector<std::string>& keys) const {
  // Duplicate keys are removed first so a key listed twice does not duplicate its reports.
  std::vector<std::string> distinct;
  for (const auto& k : keys) {
    if (!k.empty() && std::find(distinct.begin(), distinct.end(), k) == distinct.end())
      distinct.push_back(k);
  }
  std::vector<RepEvent> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& k : distinct) {
      if (const Box* b = findLocked(k)) out.insert(out.end(), b->reps.begin(), b->reps.end());
    }
  }
  std::sort(out.begin(), out.end(), [](const RepEvent& a, const RepEvent& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.order > b.order;
  });
  if (out.size() > kPerBoxRing) out.resize(kPerBoxRing);
  return out;
}

std::pair<std::vector<RepEvent>, std::vector<HbEvent>> Stats::devHistory(
    const std::string& devid, const std::string& mac) const {
  std::vector<RepEvent> reps;
  std::vector<HbEvent> hbs;
  {
    std::lock_guard lock(mu_);
    if (const Box* b = findLocked(devid)) {
      // The ring holds oldest first, so reverse iteration gives newest first; at most 20 reports
      // since the ring holds no more.
      reps.assign(b->reps.rbegin(), b->reps.rend());
      hbs.assign(b->hbs.begin(), b->hbs.end());
    }
    if (!mac.empty() && mac != devid) {
      if (const Box* m = findLocked(mac)) hbs.insert(hbs.end(), m->hbs.begin(), m->hbs.end());
    }
  }
  std::sort(hbs.begin(), hbs.end(), [](const HbEvent& a, const HbEvent& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.order > b.order;
  });
  if (hbs.size() > kPerBoxRing) hbs.resize(kPerBoxRing);
  return {std::move(reps), std::move(hbs)};
}

std::pair<std::vector<forward::FwdEvent>, std::vector<forward::FwdEvent>> Stats::forwardHistory()
    const {
  std::lock_guard lock(mu_);
  return {std::vector<forward::FwdEvent>(fwdOK_.rbegin(), fwdOK_.rend()),
          std::vector<forward::FwdEvent>(fwdFail_.rbegin(), fwdFail_.rend())};
}

// A device id that is empty never matches; every list is capped at n, and an event may appear in
// all and in one of data or status.
ForwardHistoryFor Stats::forwardHistoryFor(const std::vector<std::string>& keys, size_t n) const {
  auto wanted = [&](const std::string& dev) {
    return !dev.empty() && std::find(keys.begin(), keys.end(), dev) != keys.end();
  };
  std::vector<forward::FwdEvent> evs;
  {
    std::lock_guard lock(mu_);
    for (const auto* ring : {&fwdOK_, &fwdFail_}) {
      for (const auto& ev : *ring) {
        if (wanted(ev.dev)) evs.push_back(ev);
      }
    }
  }
  std::sort(evs.begin(), evs.end(), newerEvent);
  ForwardHistoryFor out;
  for (const auto& ev : evs) {
    if (out.all.size() < n) out.all.push_back(ev);
    if (out.data.size() < n && isDataKind(ev.kind)) out.data.push_back(ev);
    if (out.status.size() < n && isStatusKind(ev.kind)) out.status.push_back(ev);
  }
  return out;
}

std::vector<forward::FwdEvent> Stats::forwardLogsAll() const {
  std::vector<forward::FwdEvent> evs;
  {
    std::lock_guard lock(mu_);
    evs.reserve(fwdOK_.size() + fwdFail_.size());
    evs.insert(evs.end(), fwdOK_.begin(), fwdOK_.end());
    evs.insert(evs.end(), fwdFail_.begin(), fwdFail_.end());
  }
  std::sort(evs.begin(), evs.end(), newerEvent);
  return evs;
}

// Linear search over both rings; an event pushed out of its ring is no longer found.
std::optional<forward::FwdEvent> Stats::forwardLogBySeq(int64_t seq) const {
  std::lock_guard lock(mu_);
  for (const auto* ring : {&fwdOK_, &fwdFail_}) {
    for (const auto& ev : *ring) {
      if (ev.seq == seq) return ev;
    }
  }
  return std::nullopt;
}

std::optional<LatencyView> Stats::latencyLocked() const {
  // Fewer than 5 samples give no view.
  if (fwdMs_.size() < 5) return std::nullopt;
  // Sorts a copy, since fwdMs_ must keep its ring order for the overwrite position.
  std::vector<int32_t> s = fwdMs_;
  std::sort(s.begin(), s.end());
  const size_t n = s.size();
  LatencyView v;
  v.n = static_cast<int64_t>(n);
  // Index by truncation: with 200 samples p50 is s[99] and p95 is s[189] (0.95 × 199 = 189.05).
  v.p50 = s[static_cast<size_t>(0.5 * static_cast<double>(n - 1))];
  v.p95 = s[static_cast<size_t>(0.95 * static_cast<double>(n - 1))];
  v.max = s.back();
  return v;
}

std::optional<LatencyView> Stats::latencyView() const {
  std::lock_guard lock(mu_);
  return latencyLocked();
}

IngestView Stats::ingestView() const {
  std::lock_guard lock(mu_);
  return {ingestOK_, ingestFail_, ingestByCode_, lastIngestErr_, lastIngestAt_};
}

std::tuple<std::string, int64_t, std::string> Stats::uplinkLive() const {
  std::lock_guard lock(mu_);
  return {hbStatus_, hbAt_, opsStatus_};
}

bool Stats::heartbeatOKSince(int64_t t) const {
  std::lock_guard lock(mu_);
  // hbOKAt_ stays 0 until a success, so without one even t of 0 or less gives false.
  return hbOKAt_ >= 1 && hbOKAt_ >= t;
}

StatsSnapshot Stats::snapshot() const {
  StatsSnapshot s;
  {
    std::lock_guard lock(mu_);
    s.received = received_;
    s.dedup = dedup_;
    s.forwardedOK = forwardedOK_;
    s.forwardBt = forwardBt_;
    s.forwardFail = forwardFail_;
    s.skipped = skipped_;
    s.poisonSkip = poisonSkip_;
    s.fwdWasted = fwdWasted_;
    s.lastForwardErr = lastForwardErr_;
    s.lastForwardAt = lastForwardAt_;
    s.lastSuccessAt = lastSuccessAt_;
    s.statusOK = statusOK_;
    s.statusFail = statusFail_;
    s.lastStatusErr = lastStatusErr_;
    s.lastStatusAt = lastStatusAt_;
    s.statusDup = statusDup_;
    s.cloudStatus = cloudStatus_;
    s.cloudAt = cloudAt_;
    s.hbStatus = hbStatus_;
    s.hbAt = hbAt_;
    s.opsStatus = opsStatus_;
    s.opsAt = opsAt_;
    s.latency = latencyLocked();
    s.ingest = {ingestOK_, ingestFail_, ingestByCode_, lastIngestErr_, lastIngestAt_};
    for (const auto& [key, b] : boxes_) {
      // Only keys that received a batch are listed; keys known from heartbeats or notes alone are
      // left out.
      if (b.seen != 0) s.devices.push_back({key, b.seen, b.ts});
    }
  }
  std::sort(s.devices.begin(), s.devices.end(),
            [](const auto& a, const auto& b) { return a.dev < b.dev; });
  return s;
}

size_t Stats::boxKeysForTest() const {
  std::lock_guard lock(mu_);
  return boxes_.size();
}

size_t Stats::boxBytesForTest() const {
  std::lock_guard lock(mu_);
  return boxBytes_;
}

DevReport devReportOf(const Stats& st, const std::string& devid, const std::string& mac,
                      const forward::RegistrySnapshot& seen) {
  // Each devReport call takes the lock on its own, so the reports compared may come from different
  // moments.
  DevReport best = st.devReport(devid);
  int64_t lastData = 0;
  if (auto it = seen.seen.find(devid); it != seen.seen.end()) lastData = it->second.lastDataAt;
  if (!mac.empty()) {
    for (const auto& [id, box] : seen.seen) {
      if (id == devid || box.mac != mac) continue;
      DevReport other = st.devReport(id);
      // Another device id of the same MAC replaces the report only when strictly newer.
      if (other.at > best.at) best = std::move(other);
      lastData = std::max(lastData, box.lastDataAt);
    }
  }
  // The time is raised to the latest data delivery the registry saw: own at 100 and lastDataAt 150
  // give at 150 with the same times.
  best.at = std::max(best.at, lastData);
  return best;
}

}  // namespace nerin::console
