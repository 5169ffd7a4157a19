/*
 * Keeps a size-capped file of undeliverable records, one JSON object per line, and lets an
 * operator page through it and requeue chosen entries. DeadLetter serialises append and read under
 * one mutex: it appends in place with fdatasync, or rewrites the file atomically without its
 * oldest lines when the cap would be passed. parseDeadLetters returns entries newest first,
 * deduplicated by an id built from segment, offset and record bytes. DeadLetterRecovery pages
 * through those entries, requeues marked records through a callback, and keeps requeue times in a
 * separate state file reloaded at construction.
 */
#include "forward/dead_letter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_scan.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/time_util.h"
#include "forward/replay.h"

namespace nerin::forward {

std::string deadLetterLine(std::string_view record, std::string_view failText, uint64_t seg,
                           int64_t off, platform::Clock::TimePoint at) {
  json::Writer w;
  w.beginObject();
  w.field("at", static_cast<long long>(timeutil::unixSeconds(at)));
  w.field("time", timeutil::cstDateTime(at));
  w.field("seg", static_cast<unsigned long long>(seg));
  w.field("off", static_cast<long long>(off));
  w.field("err", failText);
  w.key("record");
  // A queue line holds no line feed, so valid JSON can go in as it is.
  if (record.find('\n') == std::string_view::npos && nlohmann::json::accept(record)) {
    w.raw(record);
  } else {
    // Anything else, invalid JSON included, is stored as a JSON string; parseDeadLetterLine later
    // returns that string's contents.
    w.value(record);
  }
  w.endObject();
  return w.take();
}

std::string deadLetterId(uint64_t seg, int64_t off, std::string_view record) {
  // A 32-bit xor-then-multiply hash over the record bytes, so the same record at the same position
  // always gets the same id. For example, seg 3 and off 120 give "3-120-" followed by eight hex
  // digits.
  uint32_t h = 2166136261u;
  for (unsigned char c : record) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{}-{}-{:08x}", seg, off, h);
}

std::optional<DeadLetterEntry> parseDeadLetterLine(std::string_view line) {
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto at = doc.find("at");
  auto seg = doc.find("seg");
  auto off = doc.find("off");
  auto err = doc.find("err");
  auto rec = doc.find("record");
  // at, seg, off, err and record must be present with these types, or the line counts as bad; seg
  // must be an unsigned integer. time is optional.
  if (at == doc.end() || !at->is_number_integer() || seg == doc.end() ||
      !seg->is_number_unsigned() || off == doc.end() || !off->is_number_integer() ||
      err == doc.end() || !err->is_string() || rec == doc.end()) {
    return std::nullopt;
  }
  DeadLetterEntry e;
  e.at = at->get<int64_t>();
  if (auto t = doc.find("time"); t != doc.end() && t->is_string()) e.time = t->get<std::string>();
  e.err = err->get<std::string>();
  if (rec->is_string()) {
    e.record = rec->get<std::string>();
  } else {
    // The record went in as the queue line's own bytes: give those back, not a re-encoding.
    auto raw = json::scanMember(line, "record");
    if (!raw || raw->empty()) return std::nullopt;
    e.record = std::string(*raw);
    if (rec->is_object()) {
      if (auto d = rec->find("dev"); d != rec->end() && d->is_string()) e.dev = d->get<std::string>();
    }
  }
  // The id is recomputed from stored fields, so the same record appended twice at the same
  // position collapses to one entry.
  e.id = deadLetterId(seg->get<uint64_t>(), off->get<int64_t>(), e.record);
  return e;
}

DeadLetterContents parseDeadLetters(std::string_view text) {
  DeadLetterContents out;
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  std::unordered_set<std::string> seen;
  // Walking backwards puts the newest entries first; when an id repeats, the newest copy is kept
  // and the older ones are dropped.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto e = parseDeadLetterLine(*it);
    if (!e) {
      ++out.badLines;
      continue;
    }
    if (!seen.insert(e->id).second) continue;
    out.entries.push_back(std::move(*e));
  }
  return out;
}

DeadLetter::DeadLetter(std::string path, size_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {}

Status DeadLetter::append(std::string_view record, std::string_view failText, uint64_t seg,
                          int64_t off, platform::Clock::TimePoint at) {
  std::string line = deadLetterLine(record, failText, seg, off, at);
  line += '\n';
  std::lock_guard lock(mu_);

  // The whole file is read on every append, to learn its size and whether its last line is torn.
  std::string old;
  const bool existed = fs::exists(path_);
  if (existed) {
    auto cur = fs::readFile(path_);
    if (!cur) return fail("读死信文件失败: {}", cur.error());
    old = std::move(*cur);
  }
  if (old.size() + line.size() > maxBytes_) {
    // Drop whole lines from the front until the new one fits (a torn last line, if any, goes
    // with them only when everything before it has gone).
    size_t cut = 0;
    // Example: with maxBytes_ 100, old lines of 40, 40 and 15 bytes, and a 30-byte new line, 95 +
    // 30 = 125 is too much. Cutting the first line gives 55 + 30 = 85, which fits.
    while (cut < old.size() && old.size() - cut + line.size() > maxBytes_) {
      size_t nl = old.find('\n', cut);
      cut = nl == std::string::npos ? old.size() : nl + 1;
    }
    // A new line larger than maxBytes_ on its own cuts everything old and becomes the file's only
    // line.
    std::string kept = old.substr(cut);
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    kept += line;
    if (auto st = fs::writeFileAtomic(path_, kept); !st) return fail("写死信文件失败: {}", st.error());
    return ok();
  }

  // A torn tail from a crash is closed off first so the new line stays whole.
  if (!old.empty() && old.back() != '\n') line.insert(0, "\n");
  // O_APPEND places each write at the current end; the mutex keeps appends through this object
  // from interleaving.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failErrno("写死信文件失败", errno);
  std::string_view rest = line;
  // Loops over short writes and retries on EINTR until the whole line is written.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failErrno("写死信文件失败", err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // fdatasync makes the line durable before success is reported.
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return failErrno("写死信文件失败", err);
  }
  ::close(fd);
  // A newly created file also needs its directory synced, so the entry naming it survives a crash.
  if (!existed) {
    if (auto st = fs::syncDir(fs::dirName(path_)); !st) return fail("写死信文件失败: {}", st.error());
  }
  return ok();
}

Result<std::string> DeadLetter::read() {
  std::lock_guard lock(mu_);
  // A missing file reads as empty, not as an error.
  if (!fs::exists(path_)) return std::string();
  auto cur = fs::readFile(path_);
  if (!cur) return fail("读死信文件失败: {}", cur.error());
  return std::move(*cur);
}

DeadLetterRecovery::DeadLetterRecovery(DeadLetter& file, std::string statePath, AppendFn append,
                                       BacklogFn backlog, const platform::Clock& clock,
                                       WriteFileFn writeFile)
    : file_(file),
      statePath_(std::move(statePath)),
      append_(std::move(append)),
      backlog_(std::move(backlog)),
      clock_(clock),
      writeFile_(writeFile ? std::move(writeFile)
                           : WriteFileFn([](const std::string& p, std::string_view d) {
                               return fs::writeFileAtomic(p, d);
                             })) {
  // A missing, unreadable or malformed state file leaves requeued_ empty and is only logged, so
  // construction does not fail. Individual values that are not integers are skipped.
  if (!fs::exists(statePath_)) return;
  auto text = fs::readFile(statePath_);
  if (!text) {
    log::logf("死信:读取重新入队记录失败({}),按未入队处理", text.error().message);
    return;
  }
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  auto ids = doc.is_object() ? doc.find("requeued") : doc.end();
  if (doc.is_discarded() || !doc.is_object() || ids == doc.end() || !ids->is_object()) {
    log::logf("死信:重新入队记录 {} 无法解读,按未入队处理", statePath_);
    return;
  }
  for (auto it = ids->begin(); it != ids->end(); ++it) {
    if (it.value().is_number_integer()) requeued_[it.key()] = it.value().get<int64_t>();
  }
}

Result<DeadLetterPage> DeadLetterRecovery::list(size_t offset, size_t limit) {
  // The file is reread on each call, so offset indexes the current newest-first, deduplicated
  // entries. total counts all of them, not just the page.
  auto text = file_.read();
  if (!text) return std::unexpected(text.error());
  DeadLetterContents c = parseDeadLetters(*text);
  DeadLetterPage page;
  page.total = static_cast<int64_t>(c.entries.size());
  page.badLines = c.badLines;
  // limit is capped at kDeadLetterPageMax; an offset past the end gives an empty page.
  limit = std::min(limit, kDeadLetterPageMax);
  std::lock_guard lock(mu_);
  for (size_t i = offset; i < c.entries.size() && page.items.size() < limit; ++i) {
    DeadLetterItem item;
    item.entry = std::move(c.entries[i]);
    if (auto it = requeued_.find(item.entry.id); it != requeued_.end()) item.requeuedAt = it->second;
    page.items.push_back(std::move(item));
  }
  return page;
}

std::string DeadLetterRecovery::encodeStateLocked() const {
  json::Writer w(true);
  w.beginObject();
  w.key("requeued").beginObject();
  // Each id is written as a key with its requeue time in unix seconds, the layout the constructor
  // reads back.
  for (const auto& [id, at] : requeued_) w.field(id, static_cast<long long>(at));
  w.endObject();
  w.endObject();
  return w.take() + "\n";
}

RequeueResult DeadLetterRecovery::requeue(std::span<const std::string> ids) {
  RequeueResult r;
  // The lock covers the read, the appends and the state save, so two concurrent calls cannot both
  // pass the requeued_ check for the same id.
  std::lock_guard lock(mu_);
  auto text = file_.read();
  if (!text) {
    r.msg = text.error().message;
    return r;
  }
  DeadLetterContents c = parseDeadLetters(*text);
  // byId points into c.entries, which is not changed afterwards, so its pointers and string_view
  // keys stay valid for the rest of the call.
  std::map<std::string_view, const DeadLetterEntry*> byId;
  for (const auto& e : c.entries) byId.emplace(e.id, &e);

  std::vector<std::string> pickedIds, lines;
  std::set<std::string_view> asked;
  // Each distinct asked id lands in exactly one of unknown, already, invalid or picked; repeats
  // within one request are ignored.
  for (const std::string& id : ids) {
    if (!asked.insert(id).second) continue;
    auto it = byId.find(id);
    if (it == byId.end()) {
      r.unknown.push_back(id);
      continue;
    }
    if (requeued_.contains(id)) {
      r.already.push_back(id);
      continue;
    }
    std::optional<std::string> marked = markReplay(it->second->record);
    if (!marked) {
      r.invalid.push_back(id);
      continue;
    }
    pickedIds.push_back(id);
    lines.push_back(std::move(*marked));
  }

  const int64_t now = timeutil::unixSeconds(clock_.now());
  std::string appendErr;
  // An id is marked requeued only after its slice is appended, and the first failing slice stops
  // the rest. With a slice size of 100 and 250 lines, a failure on the second slice leaves only
  // the first 100 counted.
  for (size_t from = 0; from < lines.size(); from += kReplaySliceLines) {
    const size_t n = std::min(kReplaySliceLines, lines.size() - from);
    if (Status st = append_(std::span<const std::string>(lines).subspan(from, n)); !st) {
      appendErr = st.error().message;
      break;
    }
    for (size_t i = from; i < from + n; ++i) {
      requeued_[pickedIds[i]] = now;
      r.requeued.push_back(pickedIds[i]);
    }
  }

  std::string saveErr;
  // Pruning and saving happen only when something was requeued.
  if (!r.requeued.empty()) {
    // Ids that have left the file cannot be asked for again: forget them.
    for (auto it = requeued_.begin(); it != requeued_.end();) {
      it = byId.contains(it->first) ? std::next(it) : requeued_.erase(it);
    }
    // A failed save keeps the in-memory marks, so this process still reports those ids as already
    // requeued.
    if (Status st = writeFile_(statePath_, encodeStateLocked()); !st) saveErr = st.error().message;
  }
  if (backlog_) r.backlog = backlog_();

  // ok is set only when at least one record was requeued and neither an append nor the save
  // failed. When both failed, the save error is appended to the append message.
  if (!appendErr.empty()) {
    r.msg = fmt::format("入队中断(已入 {} 条): {}", r.requeued.size(), appendErr);
  } else if (!saveErr.empty()) {
    r.msg = fmt::format("已重新入队 {} 条,但保存入队记录失败(重启后可能被再次入队): {}",
                        r.requeued.size(), saveErr);
  } else if (r.requeued.empty()) {
    r.msg = "没有可重新入队的记录";
  } else {
    r.ok = true;
  }
  if (!appendErr.empty() && !saveErr.empty()) {
    r.msg += fmt::format(";保存入队记录失败: {}", saveErr);
  }
  return r;
}

}  // namespace nerin::forward
