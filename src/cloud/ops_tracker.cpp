/*
 * Tracks treatment readings per box and turns them into per-day session counts and minutes, plus
 * the report and status views built from them. Readings enter through observe, which updates the
 * box's last-seen fields and, for parsed non-standby readings inside the date window, the day
 * table. buildReport and lastObs read the same tables under mu_. flush prunes out-of-window days
 * and writes the JSON produced by encodeLocked, which load reads back at construction. Construct
 * first, then call observe and flush freely from any thread.
 */
#include "cloud/ops_tracker.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/time_util.h"

namespace nerin::cloud {

using namespace std::chrono;

namespace {

// Out-of-window readings are logged at most once per this many seconds; the counter still counts
// every one.
constexpr int64_t kBadLogEverySecs = 60;

// Missing or non-numeric fields read as 0, so an older file without a field loads with that
// field's default; doubles are truncated toward zero.
int64_t intOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// Missing or non-string fields read as "".
std::string strOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string cstDate(platform::Clock::TimePoint t) {
  // The offset is added before flooring to whole days, so the day boundary falls at CST midnight
  // rather than UTC midnight.
  const year_month_day ymd{floor<days>(t + seconds(timeutil::kCstOffset))};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

OpsTracker::OpsTracker(std::string path, WriteFileFn writeFile)
    : path_(std::move(path)),
      writeFile_(writeFile ? std::move(writeFile)
                           : WriteFileFn([](const std::string& p, std::string_view data) {
                               return fs::writeFileAtomic(p, data);
                             })) {
  load();
}

void OpsTracker::load() {
  if (path_.empty()) return;
  auto text = fs::readFile(path_);
  if (!text) return;
  // Parsing without exceptions: bad JSON yields a discarded value, so a corrupt file starts an
  // empty tracker instead of throwing from the constructor.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  // Built in locals and swapped in under mu_ at the end, so a partly valid file never leaves
  // half-filled tables visible.
  std::map<std::string, OpsDev> devs;
  OpsDays days;
  if (auto it = doc.find("devs"); it != doc.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_object()) continue;
      OpsDev d;
      d.lastTreatAt = intOf(v, "last_treat_at");
      d.lastActiveAt = intOf(v, "last_active_at");
      d.lastTreatTs = strOf(v, "last_treat_ts");
      d.lastActiveTs = strOf(v, "last_active_ts");
      d.cur = intOf(v, "cur");
      devs[k] = std::move(d);
    }
  }
  if (auto it = doc.find("days"); it != doc.end() && it->is_object()) {
    for (const auto& [date, boxes] : it->items()) {
      if (!boxes.is_object()) continue;
      for (const auto& [k, v] : boxes.items()) {
        if (!v.is_object()) continue;
        OpsDevDay d;
        d.sessions = static_cast<int>(intOf(v, "sessions"));
        if (auto m = v.find("minutes"); m != v.end() && m->is_number()) d.minutes = m->get<double>();
        days[date][k] = d;
      }
    }
  }
  std::lock_guard lock(mu_);
  devs_ = std::move(devs);
  days_ = std::move(days);
}

void OpsTracker::observe(const std::string& dev, std::string_view ts, std::string_view state,
                         platform::Clock::TimePoint now) {
  if (dev.empty()) return;
  const int64_t nowUnix = timeutil::unixSeconds(now);
  const bool standby = state == "standby";
  std::optional<timeutil::Parsed> parsed;
  // Standby readings are never parsed, so they refresh only the last-treat fields and never add
  // sessions or minutes; a timestamp that fails to parse behaves the same way.
  if (!standby) parsed = timeutil::parseRfc3339(ts);
  std::string day, winStart, winEnd;
  if (parsed) {
    day = cstDate(parsed->time);
    // The window runs from kWindowDaysBack days before now to kWindowDaysAhead days after, by the
    // server's clock, not the reading's.
    winStart = cstDate(now - days(kWindowDaysBack));
    winEnd = cstDate(now + days(kWindowDaysAhead));
  }

  std::lock_guard lock(mu_);
  OpsDev& d = devs_[dev];
  d.lastTreatAt = nowUnix;
  if (!standby) {
    d.lastActiveAt = nowUnix;
    d.lastActiveTs = std::string(ts);
  }
  // Every reading, parsed or not, updates last_treat and marks the state unsaved.
  d.lastTreatTs = std::string(ts);
  dirty_ = true;
  if (!parsed) return;

  // Plain string comparison orders the dates correctly because cstDate zero-pads them:
  // "2024-03-09" < "2024-03-18".
  if (day < winStart || day > winEnd) {
    ++badDays_;
    // badLogAt_ starts at 0, so the first bad reading is logged at once.
    if (nowUnix - badLogAt_ >= kBadLogEverySecs) {
      badLogAt_ = nowUnix;
      log::logf("治疗聚合:dev={} 记录时间 {} 落在窗口 [{},{}] 外,疑机器/盒子时钟跑偏,跳过聚合(累计 {} 帧)",
                dev, ts, winStart, winEnd, badDays_);
    }
    return;
  }
  const int64_t tsUnix = timeutil::unixSeconds(parsed->time);
  OpsDevDay& today = days_[day][dev];
  // Continues the box's session when the reading is at most kSessionGapSecs after cur. Example:
  // cur=1000, ts=1600 adds 10 minutes; ts=2801 (gap 1801) starts a new session instead.
  if (d.cur != 0 && tsUnix - d.cur <= kSessionGapSecs) {
    // A reading at or before cur (duplicate or out of order) also passes the gap test but changes
    // nothing.
    if (tsUnix > d.cur) {
      today.minutes += static_cast<double>(tsUnix - d.cur) / 60.0;
      // When the previous reading fell on another CST day, the continuing session is counted once
      // on this day as well, so a session spanning midnight shows on both days.
      if (cstDate(timeutil::fromUnix(d.cur)) != day) ++today.sessions;
      d.cur = tsUnix;
    }
    return;
  }
  ++today.sessions;
  d.cur = tsUnix;
}

forward::TreatObs OpsTracker::lastObs(const std::string& dev) const {
  std::lock_guard lock(mu_);
  auto it = devs_.find(dev);
  // Unknown boxes give a default TreatObs.
  if (it == devs_.end()) return {};
  return {it->second.lastTreatAt, it->second.lastActiveAt};
}

bool OpsTracker::activeWithin(seconds d, platform::Clock::TimePoint now) const {
  const int64_t from = timeutil::unixSeconds(now) - d.count();
  std::lock_guard lock(mu_);
  for (const auto& [k, dev] : devs_)
    if (dev.lastActiveAt > 0 && dev.lastActiveAt >= from) return true;
  return false;
}

OpsBuilt OpsTracker::buildReport(platform::Clock::TimePoint now,
                                 const std::map<std::string, std::string>& fold) const {
  // Returns a reference either into fold or to k itself; both outlive each loop iteration that
  // uses it.
  auto folded = [&](const std::string& k) -> const std::string& {
    auto it = fold.find(k);
    return it == fold.end() ? k : it->second;
  };
  const int64_t nowUnix = timeutil::unixSeconds(now);
  const std::string today = cstDate(now), yesterday = cstDate(now - days(1));
  OpsBuilt out;
  std::map<std::string, const OpsDev*> latest;
  std::lock_guard lock(mu_);
  for (const auto& [k, dev] : devs_) {
    if (dev.lastActiveAt <= 0) continue;
    // Several boxes folding to one key are represented by the one with the newest active reading.
    const OpsDev*& held = latest[folded(k)];
    if (held == nullptr || dev.lastActiveAt > held->lastActiveAt) held = &dev;
  }
  for (const auto& [key, dev] : latest) {
    out.boxes.push_back(
        {key, std::max<int64_t>(0, nowUnix - dev->lastActiveAt), dev->lastActiveTs});
  }
  for (const std::string& date : {today, yesterday}) {
    // Both dates get an entry in out.days even when no box has data for them.
    auto& sum = out.days[date];
    auto it = days_.find(date);
    if (it == days_.end()) continue;
    for (const auto& [k, d] : it->second) {
      OpsDevDay& s = sum[folded(k)];
      s.sessions += d.sessions;
      s.minutes += d.minutes;
    }
  }
  return out;
}

// Optional fields are left out at their defaults, which intOf and strOf restore on load; std::map
// iteration keeps the key order stable.
std::string OpsTracker::encodeLocked() const {
  json::Writer w;
  w.beginObject();
  w.key("devs").beginObject();
  for (const auto& [k, d] : devs_) {
    w.key(k).beginObject();
    w.field("last_treat_at", static_cast<long long>(d.lastTreatAt));
    if (d.lastActiveAt != 0) w.field("last_active_at", static_cast<long long>(d.lastActiveAt));
    w.field("last_treat_ts", d.lastTreatTs);
    if (!d.lastActiveTs.empty()) w.field("last_active_ts", d.lastActiveTs);
    w.field("cur", static_cast<long long>(d.cur));
    w.endObject();
  }
  w.endObject();
  w.key("days").beginObject();
  for (const auto& [date, boxes] : days_) {
    w.key(date).beginObject();
    for (const auto& [k, d] : boxes) {
      w.key(k).beginObject().field("sessions", d.sessions).field("minutes", d.minutes).endObject();
    }
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

std::string OpsTracker::encodeState() const {
  std::lock_guard lock(mu_);
  return encodeLocked();
}

Status OpsTracker::flush(platform::Clock::TimePoint now) {
  // saveMu_ is taken before mu_, the order the header requires whenever both are held.
  std::lock_guard save(saveMu_);
  std::string data;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return ok();
    const std::string from = cstDate(now - days(kWindowDaysBack));
    const std::string to = cstDate(now + days(kWindowDaysAhead));
    // Days outside the window are dropped only here, so memory holds at most the window's days
    // plus those added since the last flush.
    for (auto it = days_.begin(); it != days_.end();) {
      it = (it->first < from || it->first > to) ? days_.erase(it) : std::next(it);
    }
    data = encodeLocked();
    // Cleared before the write so a reading observed during the write sets dirty_ again and is
    // saved by the next flush.
    dirty_ = false;
  }
  if (path_.empty()) return ok();
  Status st = writeFile_(path_, data);
  if (!st) {
    {
      std::lock_guard lock(mu_);
      dirty_ = true;  // written again at the next flush
    }
    // Repeated identical failures are logged once; a recovery is logged once below.
    if (st.error().message != lastSaveErr_) {
      log::logf("治疗聚合:保存状态文件 {} 失败(稍后重试): {}", path_, st.error().message);
      lastSaveErr_ = st.error().message;
    }
    return st;
  }
  if (!lastSaveErr_.empty()) {
    log::logf("治疗聚合:状态文件 {} 已重新保存", path_);
    lastSaveErr_.clear();
  }
  return ok();
}

int64_t OpsTracker::badDays() const {
  std::lock_guard lock(mu_);
  return badDays_;
}

bool OpsTracker::dirty() const {
  std::lock_guard lock(mu_);
  return dirty_;
}

}  // namespace nerin::cloud
