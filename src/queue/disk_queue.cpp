#include "queue/disk_queue.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "queue/spill.h"

namespace nerin::queue {
namespace {

constexpr const char* kCursorFile = "cursor.json";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr size_t kPeekChunk = 64 << 10;    // Peek reads this much at a time
constexpr size_t kCountChunk = 4 << 20;    // line counting reads this much at a time
constexpr size_t kWriteChunk = 1 << 20;    // a group's buffer is written out at this size
constexpr const char* kClosedMsg = "写队列失败: 队列已关闭";
constexpr auto kSpaceCheckEvery = std::chrono::seconds(3);
constexpr auto kAliveCheckEvery = std::chrono::seconds(30);

using fs::cleanPath;

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

size_t countLf(const char* p, size_t n) {
  size_t c = 0;
  const char* end = p + n;
  while (p < end) {
    const void* q = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (q == nullptr) break;
    ++c;
    p = static_cast<const char*>(q) + 1;
  }
  return c;
}

bool cursorBefore(uint64_t seg, int64_t off, const QueueCursor& c) {
  return seg < c.seg || (seg == c.seg && off < c.offset);
}

// Decodes {"seg":N,"offset":M}; false when it does not decode.
bool decodeCursor(const std::string& text, QueueCursor* out) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto s = j.find("seg");
  auto o = j.find("offset");
  if (s == j.end() || o == j.end()) return false;
  if (!s->is_number_unsigned() && !(s->is_number_integer() && s->get<int64_t>() >= 0)) {
    return false;
  }
  if (!o->is_number_integer()) return false;
  out->seg = s->get<uint64_t>();
  out->offset = o->get<int64_t>();
  return true;
}

}  // namespace

std::string segmentName(uint64_t n) { return fmt::format("seg-{:06d}.ndjson", n); }

bool parseSegmentName(std::string_view name, uint64_t* n) {
  constexpr std::string_view kPre = "seg-", kSuf = ".ndjson";
  if (name.size() <= kPre.size() + kSuf.size()) return false;
  if (!name.starts_with(kPre) || !name.ends_with(kSuf)) return false;
  std::string_view num = name.substr(kPre.size(), name.size() - kPre.size() - kSuf.size());
  if (!std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) return false;
  *n = v;
  return true;
}

// One Append or AppendViewsAsync call waiting in line. Its fields are guarded by the queue's
// mu_ (lines are fixed before it enters writers_).
struct DiskQueue::Writer {
  std::vector<std::string_view> lines;
  size_t bytes = 0;
  Status status;
  bool done = false;
  std::condition_variable cv;  // a sync writer waits here to lead or to be done
  bool async = false;
  AppendDone callback;
};

DiskQueue::DiskQueue(std::string dir, int64_t maxBytes, QueueOptions opt)
    : fs_(opt.fs != nullptr ? *opt.fs : platform::posixFileSystem()),
      disk_(opt.disk != nullptr ? *opt.disk : platform::systemDiskInfo()),
      clock_(opt.clock != nullptr ? *opt.clock : platform::SystemClock::instance()),
      dir_(std::move(dir)),
      maxBytes_(maxBytes),
      opt_(opt) {}

DiskQueue::~DiskQueue() { (void)Close(); }

Result<std::unique_ptr<DiskQueue>> openQueueWithSpill(const std::string& dir,
                                                      const std::string& spillDir,
                                                      int64_t spillMin, int64_t maxBytes,
                                                      QueueOptions opt) {
  platform::FileSystem& fs = opt.fs != nullptr ? *opt.fs : platform::posixFileSystem();
  if (auto st = fs.makeDirs(dir, kDirMode); !st) {
    return fail("建队列目录失败: {}", st.error());
  }
  std::unique_ptr<DiskQueue> q(new DiskQueue(cleanPath(dir), maxBytes, opt));
  q->spillMin_ = clampSpillMin(spillMin);
  const std::string spill = text::trimCopy(spillDir);
  if (!spill.empty()) {
    q->spillCfgDir_ = cleanPath(spill);
    // The directory must be there already: when its disk is missing, its mount point still
    // is, and a directory made there would put the spill data on the system disk, to vanish
    // under the mount once the disk is back. A new directory is made by saving it in the
    // console, which checks the disk first.
    if (auto listed = fs.listDir(q->spillCfgDir_); !listed) {
      const std::string err = listed.error().code == ENOENT
                                  ? "目录不存在(它所在的盘没挂上?新目录请在控制台保存一次)"
                                  : listed.error().message;
      log::logf("🔴 备用队列目录不可用,本次退回单目录运行({}):{}", q->spillCfgDir_, err);
      q->spillErr_ = err;
      q->spillNote_ = "备用目录不可用,已退回只用主目录:" + err;
    } else {
      q->spillDir_ = q->spillCfgDir_;
    }
  }
  if (auto st = q->open(); !st) return std::unexpected(st.error());
  return q;
}

std::vector<std::string> DiskQueue::dirsLocked() const {
  std::vector<std::string> d{dir_};
  if (!spillDir_.empty()) d.push_back(spillDir_);
  return d;
}

std::vector<DiskQueue::SegRef> DiskQueue::listSegments(const std::vector<std::string>& dirs) const {
  std::vector<SegRef> out;
  for (const auto& d : dirs) {
    auto names = fs_.listDir(d);
    if (!names) continue;  // an unreadable directory contributes nothing
    for (const auto& name : *names) {
      uint64_t n = 0;
      if (parseSegmentName(name, &n)) out.push_back(SegRef{n, d});
    }
  }
  // Stable, so that for a number held by both directories the earlier (main) one stays first.
  std::stable_sort(out.begin(), out.end(),
                   [](const SegRef& a, const SegRef& b) { return a.num < b.num; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const SegRef& a, const SegRef& b) { return a.num == b.num; }),
            out.end());
  return out;
}

std::string DiskQueue::segPath(const std::vector<std::string>& dirs, uint64_t n) const {
  const std::string name = segmentName(n);
  for (size_t i = 1; i < dirs.size(); ++i) {
    if (fs_.fileSize(join(dirs[0], name))) break;
    std::string p = join(dirs[i], name);
    if (fs_.fileSize(p)) return p;
  }
  return join(dirs[0], name);
}

Result<uint64_t> DiskQueue::countLines(const std::string& path, int64_t from) const {
  auto f = fs_.openReadable(path);
  if (!f) return std::unexpected(f.error());
  uint64_t off = from > 0 ? static_cast<uint64_t>(from) : 0;
  auto size = (*f)->size();
  if (!size) return std::unexpected(size.error());
  if (*size <= off) return uint64_t{0};
  // Sized to the file (segments are often small) and left uninitialised: it is read into.
  const size_t cap = static_cast<size_t>(std::min<uint64_t>(kCountChunk, *size - off + 1));
  std::unique_ptr<char[]> buf(new char[cap]);
  uint64_t count = 0;
  for (;;) {
    auto n = (*f)->readAt(off, buf.get(), cap);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    count += countLf(buf.get(), *n);
    off += *n;
  }
  return count;
}

Status DiskQueue::open() {
  std::lock_guard lock(mu_);
  const auto dirs = dirsLocked();
  const auto segs = listSegments(dirs);
  if (!segs.empty()) {
    const SegRef& last = segs.back();
    const std::string path = join(last.dir, segmentName(last.num));
    auto f = fs_.openWritable(path, kFileMode);
    if (!f) return fail("打开队列段失败: {}", f.error());
    auto size = (*f)->size();
    if (!size) return fail("打开队列段失败: {}", size.error());
    wFile_ = std::move(*f);
    wSeg_ = last.num;
    wSize_ = *size;
    wDirL_ = last.dir;
    cutTornTail();
    cur_ = QueueCursor{segs.front().num, 0};
    QueueCursor stored;
    if (readCursor(&stored) && stored.offset >= 0) {
      auto it = std::find_if(segs.begin(), segs.end(),
                             [&](const SegRef& s) { return s.num == stored.seg; });
      if (it != segs.end()) {
        cur_ = stored;
        // A cursor beyond the end of its segment would make reading start inside a line
        // once more data is appended; it means "all of this segment is read".
        uint64_t segSize = stored.seg == wSeg_ ? wSize_ : 0;
        if (stored.seg != wSeg_) {
          auto s = fs_.fileSize(join(it->dir, segmentName(it->num)));
          segSize = s ? *s : 0;
        }
        if (static_cast<uint64_t>(cur_.offset) > segSize) {
          cur_.offset = static_cast<int64_t>(segSize);
        }
      }
    }
  } else {
    const std::string path = join(dir_, segmentName(1));
    auto f = fs_.openWritable(path, kFileMode);
    if (!f) return fail("创建队列段失败: {}", f.error());
    if (auto st = fs_.syncDir(dir_); !st) return fail("创建队列段失败: {}", st.error());
    wFile_ = std::move(*f);
    wSeg_ = 1;
    wSize_ = 0;
    wDirL_ = dir_;
    cur_ = QueueCursor{1, 0};
  }
  curSeg_ = wSeg_;
  durable_ = wSize_;
  wDir_ = wDirL_;

  // The backlog survives restarts: count the line feeds from the cursor on.
  written_ = 0;
  for (const auto& s : segs) {
    if (s.num < cur_.seg || s.num > curSeg_) continue;
    auto n = countLines(join(s.dir, segmentName(s.num)), s.num == cur_.seg ? cur_.offset : 0);
    if (n) written_ += *n;
  }
  return ok();
}

bool DiskQueue::readCursor(QueueCursor* out) {
  QueueCursor mainCur, spillCur;
  auto text = fs_.readWholeFile(join(dir_, kCursorFile));
  const bool mainOk = text && decodeCursor(*text, &mainCur);
  bool spillOk = false;
  if (!spillDir_.empty()) {
    auto t = fs_.readWholeFile(join(spillDir_, kCursorFile));
    spillOk = t && decodeCursor(*t, &spillCur);
  }
  if (spillOk && (!mainOk || cursorBefore(mainCur.seg, mainCur.offset, spillCur))) {
    *out = spillCur;
    return true;
  }
  if (mainOk) *out = mainCur;
  return mainOk;
}

void DiskQueue::cutTornTail() {
  if (wSize_ == 0) return;
  // Find the last line feed, reading backwards in chunks.
  auto f = fs_.openReadable(join(wDirL_, segmentName(wSeg_)));
  if (!f) {
    needRoll_ = true;  // cannot tell where the last whole line ends: do not append here
    return;
  }
  std::vector<char> buf(kPeekChunk);
  uint64_t end = wSize_;
  uint64_t keep = 0;
  bool found = false;
  while (end > 0 && !found) {
    uint64_t start = end > buf.size() ? end - buf.size() : 0;
    size_t len = static_cast<size_t>(end - start);
    size_t got = 0;
    while (got < len) {
      auto n = (*f)->readAt(start + got, buf.data() + got, len - got);
      if (!n || *n == 0) {
        needRoll_ = true;
        return;
      }
      got += *n;
    }
    for (size_t i = len; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        keep = start + i;
        found = true;
        break;
      }
    }
    end = start;
  }
  if (keep == wSize_) return;
  log::logf("队列: 段 {} 末尾有 {} 字节不完整的行,已截掉", wSeg_, wSize_ - keep);
  auto st = wFile_->truncate(keep);
  if (st) st = wFile_->sync();
  if (!st) {
    log::logf("队列: 截掉段 {} 的残行失败,改写新段: {}", wSeg_, st.error());
    needRoll_ = true;
    return;
  }
  wSize_ = keep;
}

Status DiskQueue::Append(std::span<const std::string> lines) {
  Writer w;
  w.lines.assign(lines.begin(), lines.end());
  for (const auto& l : lines) w.bytes += l.size() + 1;

  std::unique_lock lk(mu_);
  if (closed_) return fail(kClosedMsg);
  if (lines.empty()) return ok();
  writers_.push_back(&w);
  while (!w.done && writers_.front() != &w) w.cv.wait(lk);
  if (w.done) return w.status;
  // This call leads a group: itself and the batches waiting behind it, in entry order.
  runCallbacks(lk, leadGroupLocked(lk));
  return w.status;
}

void DiskQueue::AppendAsync(std::vector<std::string> lines, AppendDone done) {
  // The callback owns the lines, so they live until it has run.
  auto owned = std::make_shared<const std::vector<std::string>>(std::move(lines));
  std::vector<std::string_view> views(owned->begin(), owned->end());
  AppendViewsAsync(std::move(views), [owned, done = std::move(done)](Status st) {
    if (done) done(std::move(st));
  });
}

void DiskQueue::AppendViewsAsync(std::vector<std::string_view> lines, AppendDone done) {
  auto w = std::make_unique<Writer>();
  w->lines = std::move(lines);
  w->async = true;
  for (const auto& l : w->lines) w->bytes += l.size() + 1;
  w->callback = std::move(done);

  Status early = ok();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      early = fail(kClosedMsg);
    } else if (!w->lines.empty()) {
      if (!committer_.joinable()) {
        try {
          committer_ = std::thread([this] { commitLoop(); });
        } catch (const std::system_error& e) {
          early = fail("写队列失败: 启动提交线程失败: {}", e.what());
        }
      }
      if (early) {
        writers_.push_back(w.release());
        // With batches ahead of it, the leader of their group hands over when it is done.
        if (writers_.size() == 1) committerCv_.notify_one();
        return;
      }
    }
  }
  if (w->callback) w->callback(std::move(early));
}

std::vector<std::unique_ptr<DiskQueue::Writer>> DiskQueue::leadGroupLocked(
    std::unique_lock<std::mutex>& lk) {
  if (closed_) return failQueuedLocked(Error{kClosedMsg});
  std::vector<Writer*> group;
  size_t groupBytes = 0;
  uint64_t groupLines = 0;
  for (Writer* x : writers_) {
    if (!group.empty() && groupBytes + x->bytes > opt_.maxGroupBytes) break;
    group.push_back(x);
    groupBytes += x->bytes;
    groupLines += x->lines.size();
  }
  const SpillMove move = checkSpillLocked();
  leaderActive_ = true;
  lk.unlock();

  Status moved = ok();
  if (!move.dir.empty()) moved = switchLeader(move.dir);
  Status st = writeGroup(group, groupBytes);
  if (!st) {
    // The other directory may still take the group: a failed disk must not fail the boxes
    // while a second one works.
    std::string from, alt;
    {
      std::lock_guard lock(mu_);
      from = wDirL_.empty() ? dir_ : wDirL_;
      if (!spillDir_.empty()) alt = from == spillDir_ ? dir_ : spillDir_;
      if (!alt.empty() && alt != from) {
        log::logf("队列写入失败({}),改写到 {} 重试", st.error(), alt);
        spillNote_ = fmt::format("写 {} 失败即改写 {}:{}", from, alt, st.error());
      } else {
        alt.clear();
      }
    }
    if (!alt.empty()) {
      if (auto r = switchLeader(alt); r) st = writeGroup(group, groupBytes);
    }
  }

  lk.lock();
  leaderActive_ = false;
  publishWriterLocked();
  if (!move.dir.empty()) {
    const uint64_t threshold = static_cast<uint64_t>(spillMin_);
    if (move.toSpill) {
      if (moved) {
        spillNote_ = fmt::format("主盘可用 {} 低于水位 {},已切备用目录", fmtSize(move.mainFree),
                                 fmtSize(threshold));
        log::logf("主盘可用 {} 低于水位 {},新数据改写到备用目录 {}(段 {})", fmtSize(move.mainFree),
                  fmtSize(threshold), move.dir, curSeg_);
      } else {
        spillNote_ = "切备用目录失败:" + moved.error().message;
        log::logf("切备用目录失败:{}", moved.error());
      }
    } else if (moved) {
      spillNote_ = fmt::format("主盘已回到 {},新数据切回主目录", fmtSize(move.mainFree));
      log::logf("主盘可用回到 {}(≥2×水位),新数据切回主目录(段 {})", fmtSize(move.mainFree), curSeg_);
    } else {
      spillNote_ = "切回主盘失败:" + moved.error().message;
      log::logf("切回主盘失败:{}", moved.error());
    }
  }
  if (st) {
    written_ += groupLines;
    applyCapacityLocked(groupBytes);
  } else {
    log::logf("队列: 写段 {} 失败,本组 {} 批未写入,下一批改写新段: {}", wSeg_, group.size(),
              st.error());
  }
  std::vector<std::unique_ptr<Writer>> finished;
  for (Writer* x : group) {
    writers_.pop_front();
    x->status = st;
    x->done = true;
    if (x->async) {
      finished.emplace_back(x);
    } else {
      x->cv.notify_one();
    }
  }
  wakeLeaderLocked();
  idleCv_.notify_all();
  return finished;
}

void DiskQueue::runCallbacks(std::unique_lock<std::mutex>& lk,
                             std::vector<std::unique_ptr<Writer>> done) {
  if (done.empty()) return;
  // Counted so that Close can wait until no callback is running.
  ++callbacksRunning_;
  lk.unlock();
  for (auto& w : done) {
    if (w->callback) w->callback(std::move(w->status));
    w.reset();  // frees the lines before the lock is taken again
  }
  lk.lock();
  if (--callbacksRunning_ == 0) idleCv_.notify_all();
}

void DiskQueue::commitLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    committerCv_.wait(lk, [&] {
      return stopCommitter_ || (!leaderActive_ && !writers_.empty() && writers_.front()->async);
    });
    if (stopCommitter_) return;
    runCallbacks(lk, leadGroupLocked(lk));
  }
}

void DiskQueue::wakeLeaderLocked() {
  if (writers_.empty()) return;
  if (writers_.front()->async) {
    committerCv_.notify_one();
  } else {
    writers_.front()->cv.notify_one();
  }
}

std::vector<std::unique_ptr<DiskQueue::Writer>> DiskQueue::failQueuedLocked(const Error& err) {
  std::vector<std::unique_ptr<Writer>> failed;
  while (!writers_.empty()) {
    Writer* x = writers_.front();
    writers_.pop_front();
    x->status = std::unexpected(err);
    x->done = true;
    if (x->async) {
      failed.emplace_back(x);
    } else {
      x->cv.notify_one();
    }
  }
  return failed;
}

Status DiskQueue::rollLeader(Retired& retired, const std::string& dir) {
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    dirs = dirsLocked();
  }
  return rollWith(dirs, dir, retired);
}

Status DiskQueue::rollWith(const std::vector<std::string>& dirs, const std::string& dirIn,
                           Retired& retired) {
  // Plain rolling stays in the directory being written.
  const std::string dir = !dirIn.empty() ? dirIn : (wDirL_.empty() ? dir_ : wDirL_);
  const auto segs = listSegments(dirs);
  uint64_t next = wSeg_ + 1;
  if (!segs.empty() && segs.back().num >= wSeg_ + 1) next = segs.back().num + 1;
  auto f = fs_.openWritable(join(dir, segmentName(next)), kFileMode);
  if (!f) return fail("新建队列段失败: {}", f.error());
  // The new name must survive a power cut as surely as the lines about to be written into it.
  if (auto st = fs_.syncDir(dir); !st) {
    (void)(*f)->close();
    (void)fs_.removeFile(join(dir, segmentName(next)));
    return fail("新建队列段失败: {}", st.error());
  }
  if (wFile_) retired.emplace_back(std::move(wFile_), 0);
  wFile_ = std::move(*f);
  wSeg_ = next;
  wSize_ = 0;
  wDirL_ = dir;
  needRoll_ = false;
  return ok();
}

Status DiskQueue::switchLeader(const std::string& dir) {
  Retired old;
  auto st = rollLeader(old, dir);
  for (auto& [f, size] : old) (void)f->close();
  return st;
}

Status DiskQueue::writeGroup(const std::vector<Writer*>& group, size_t groupBytes) {
  // Segments finished inside this group, with their size before it, so that a failure can cut
  // them back: no line of a failed group may stay behind to be sent.
  std::vector<std::pair<std::unique_ptr<platform::WritableFile>, uint64_t>> retired;
  uint64_t startSize = wSize_;
  if (needRoll_ || !wFile_) {
    if (auto st = switchLeader({}); !st) return st;
    startSize = 0;
  }

  std::string buf;
  buf.reserve(std::min(groupBytes, kWriteChunk * 2));
  uint64_t bufAt = wSize_;  // file offset of buf's first byte

  auto writeOut = [&]() -> Status {
    if (buf.empty()) return ok();
    auto st = wFile_->writeAt(bufAt, buf);
    if (!st) return st;
    wSize_ = bufAt + buf.size();
    bufAt = wSize_;
    buf.clear();
    return ok();
  };

  Status st;
  for (Writer* x : group) {
    for (const auto& line : x->lines) {
      if (bufAt + buf.size() >= opt_.segmentBytes) {
        st = writeOut();
        if (st) st = wFile_->sync();
        if (st) {
          const uint64_t before = startSize;
          st = rollLeader(retired);
          if (st) {
            retired.back().second = before;
            startSize = 0;
            bufAt = wSize_;
          }
        }
        if (!st) break;
      }
      buf.append(line);
      buf.push_back('\n');
      if (buf.size() >= kWriteChunk) {
        st = writeOut();
        if (!st) break;
      }
    }
    if (!st) break;
  }
  if (st) st = writeOut();
  if (st) st = wFile_->sync();

  if (!st) {
    // Cut every touched segment back to its size before the group; never append to the
    // current file again (its failed flush may have lost pages a later flush would not report).
    if (auto t = wFile_->truncate(startSize); !t) {
      log::logf("队列: 截回段 {} 失败: {}", wSeg_, t.error());
    }
    wSize_ = startSize;
    needRoll_ = true;
    for (auto& [f, size] : retired) {
      auto t = f->truncate(size);
      if (t) t = f->sync();
      if (!t) log::logf("队列: 截回上一段失败: {}", t.error());
    }
  }
  for (auto& [f, size] : retired) (void)f->close();
  if (!st) return fail("写队列失败: {}", st.error());
  return st;
}

void DiskQueue::applyCapacityLocked(uint64_t addedBytes) {
  if (maxBytes_ <= 0) return;
  // Between two listings the segments only grow by what groups write (sent segments are only
  // ever removed), so the room left at the last listing, less what was written since, bounds
  // the real room: the directory is listed again only once the limit could have been passed,
  // not on every flush (and the listing runs under mu_, in the way of appenders).
  headroom_ -= static_cast<int64_t>(std::min<uint64_t>(addedBytes, INT64_MAX));
  if (headroom_ >= 0) return;
  const auto dirs = dirsLocked();
  for (;;) {
    const auto segs = listSegments(dirs);
    int64_t total = 0;
    for (const auto& s : segs) {
      auto n = fs_.fileSize(join(s.dir, segmentName(s.num)));
      if (n) total += static_cast<int64_t>(*n);
    }
    if (total <= maxBytes_ || segs.size() < 2) {
      headroom_ = maxBytes_ - total;
      return;
    }
    const SegRef& oldest = segs.front();
    const std::string path = join(oldest.dir, segmentName(oldest.num));
    // Lines before the cursor were sent already; only the unread ones count as dropped.
    uint64_t unread = 0;
    if (oldest.num >= cur_.seg) {
      int64_t from = 0;
      if (oldest.num == cur_.seg && cur_.offset > 0) {
        auto size = fs_.fileSize(path);
        if (size && static_cast<uint64_t>(cur_.offset) <= *size) from = cur_.offset;
      }
      auto n = countLines(path, from);
      if (n) unread = *n;
    }
    if (!fs_.removeFile(path)) return;  // tried again after the next append
    dropped_ += unread;
    log::logf("队列超容量上限,丢弃最老段 {}(未发 {} 条,累计丢弃 {})", oldest.num, unread,
              dropped_);
    if (oldest.num < cur_.seg) continue;
    if (segs.size() > 1) {
      cur_ = QueueCursor{segs[1].num, 0};
    } else {
      cur_ = QueueCursor{curSeg_, static_cast<int64_t>(durable_)};
    }
    persistCursorLocked();
  }
}

void DiskQueue::persistCursorLocked() {
  const std::string text = fmt::format("{{\"seg\":{},\"offset\":{}}}", cur_.seg, cur_.offset);
  std::vector<std::string> targets{dir_};
  if (!spillDir_.empty()) targets.push_back(spillDir_);
  Error last;
  for (const auto& d : targets) {
    const std::string tmp = join(d, std::string(kCursorFile) + ".tmp");
    auto st = fs_.writeWholeFile(tmp, text, kFileMode);
    if (st) st = fs_.renameFile(tmp, join(d, kCursorFile));
    if (st) return;
    last = st.error();
  }
  log::logf("队列: 保存游标失败: {}", last);
}

PeekResult DiskQueue::Peek(size_t max) {
  PeekResult out;
  if (max == 0) return out;
  QueueCursor from;
  uint64_t writeSeg = 0;
  uint64_t writeDurable = 0;
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    from = cur_;
    writeSeg = curSeg_;
    writeDurable = durable_;
    dirs = dirsLocked();
  }
  // Segments are append-only and only the flushed part of the one being written is read, so
  // the reads below need no lock.
  std::vector<SegRef> segs;
  bool listed = false;
  uint64_t seg = from.seg;
  uint64_t off = from.offset > 0 ? static_cast<uint64_t>(from.offset) : 0;
  std::vector<char> buf(kPeekChunk);
  std::string carry;
  for (;;) {
    auto f = fs_.openReadable(segPath(dirs, seg));
    if (f) {
      uint64_t limit = UINT64_MAX;
      if (seg == writeSeg) limit = writeDurable;
      if (seg > writeSeg) limit = 0;
      if (off > limit) off = limit;
      carry.clear();
      uint64_t pos = off;  // file offset of the next byte to read
      while (pos < limit && out.lines.size() < max) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - pos));
        auto n = (*f)->readAt(pos, buf.data(), want);
        if (!n || *n == 0) break;
        const char* p = buf.data();
        const char* end = p + *n;
        while (p < end && out.lines.size() < max) {
          const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
          if (lf == nullptr) {
            carry.append(p, end);
            break;
          }
          const uint64_t lineEnd = pos + static_cast<uint64_t>(lf - buf.data()) + 1;
          if (carry.empty()) {
            if (lf != p) out.lines.emplace_back(p, lf);
          } else {
            carry.append(p, lf);
            out.lines.push_back(std::move(carry));
            carry.clear();
          }
          if (out.ends.size() < out.lines.size()) {
            out.ends.push_back(LineEnd{seg, static_cast<int64_t>(lineEnd)});
          }
          p = lf + 1;
        }
        pos += *n;
      }
    }
    if (out.lines.size() >= max || seg >= writeSeg) break;
    if (!listed) {
      segs = listSegments(dirs);
      listed = true;
    }
    auto it = std::upper_bound(segs.begin(), segs.end(), seg,
                               [](uint64_t v, const SegRef& s) { return v < s.num; });
    if (it == segs.end()) break;
    seg = it->num;
    off = 0;
  }
  return out;
}

void DiskQueue::Commit(uint64_t seg, int64_t off, uint64_t count) {
  std::lock_guard lock(mu_);
  if (!cursorBefore(cur_.seg, cur_.offset, QueueCursor{seg, off})) return;
  cur_ = QueueCursor{seg, off};
  consumed_ += count;
  persistCursorLocked();
  for (const auto& s : listSegments(dirsLocked())) {
    if (s.num >= cur_.seg) break;
    if (s.num == curSeg_) continue;
    (void)fs_.removeFile(join(s.dir, segmentName(s.num)));
  }
}

uint64_t DiskQueue::Pending() {
  std::lock_guard lock(mu_);
  uint64_t gone = consumed_ + dropped_;
  return written_ > gone ? written_ - gone : 0;
}

QueueStats DiskQueue::Stats() {
  std::lock_guard lock(mu_);
  QueueStats s;
  uint64_t gone = consumed_ + dropped_;
  s.backlog = written_ > gone ? written_ - gone : 0;
  s.written = written_;
  s.consumed = consumed_;
  s.dropped = dropped_;
  s.cursor = cur_;
  const auto segs = listSegments(dirsLocked());
  s.segments = static_cast<int64_t>(segs.size());
  int64_t bytes = 0;
  for (const auto& g : segs) {
    if (g.num < cur_.seg) continue;
    if (g.num == curSeg_) {
      bytes += static_cast<int64_t>(durable_);
    } else if (auto n = fs_.fileSize(join(g.dir, segmentName(g.num)))) {
      bytes += static_cast<int64_t>(*n);
    }
  }
  bytes -= cur_.offset;
  s.bytes = bytes > 0 ? bytes : 0;
  s.spillDir = spillDir_;
  s.spillCfgDir = spillCfgDir_;
  s.spillErr = spillErr_;
  s.spillActive = !spillDir_.empty() && wDir_ == spillDir_;
  s.spillNote = spillNote_;
  return s;
}

ConsumedSegments DiskQueue::ConsumedSnapshot() {
  std::lock_guard lock(mu_);
  ConsumedSegments c;
  c.curSeg = cur_.seg;
  c.curOff = cur_.offset;
  for (const auto& s : listSegments(dirsLocked())) {
    if (s.num > cur_.seg) break;
    c.paths.push_back(join(s.dir, segmentName(s.num)));
    c.segs.push_back(s.num);
  }
  return c;
}

std::string DiskQueue::SpillDir() {
  std::lock_guard lock(mu_);
  return spillDir_;
}

void DiskQueue::publishWriterLocked() {
  curSeg_ = wSeg_;
  durable_ = wSize_;
  wDir_ = wDirL_;
}

DiskQueue::SpillMove DiskQueue::checkSpillLocked() {
  SpillMove move;
  if (spillDir_.empty()) return move;
  const auto now = clock_.monotonicNow();
  if (chkDone_ && now - lastChk_ < kSpaceCheckEvery) return move;
  chkDone_ = true;
  lastChk_ = now;

  auto mainSpace = disk_.space(dir_);
  if (!mainSpace) {
    spillNote_ = "读主盘空间失败:" + mainSpace.error().message;
    return move;
  }
  const uint64_t mainFree = mainSpace->freeBytes;
  const uint64_t threshold = static_cast<uint64_t>(spillMin_);
  if (wDir_ != spillDir_) {
    if (mainFree >= threshold) return move;
    auto spillSpace = disk_.space(spillDir_);
    if (!spillSpace) {
      spillNote_ = "主盘不足但备用目录读不到空间:" + spillSpace.error().message;
      log::logf("主盘可用 {} 已低于水位,但备用目录 {} 读不到空间:{}", fmtSize(mainFree), spillDir_,
                spillSpace.error());
      return move;
    }
    if (spillSpace->freeBytes < threshold) {
      spillNote_ = fmt::format("主盘与备用目录都低于水位(主 {} / 备 {})", fmtSize(mainFree),
                               fmtSize(spillSpace->freeBytes));
      log::logf("主盘可用 {}、备用目录可用 {} 都低于水位 {},继续写主盘", fmtSize(mainFree),
                fmtSize(spillSpace->freeBytes), fmtSize(threshold));
      return move;
    }
    return SpillMove{spillDir_, true, mainFree};
  }
  if (mainFree / 2 >= threshold) return SpillMove{dir_, false, mainFree};
  return move;
}

void DiskQueue::CheckSpillAlive() {
  std::lock_guard lock(mu_);
  if (spillCfgDir_.empty()) return;
  const auto now = clock_.monotonicNow();
  if (aliveDone_ && now - aliveChk_ < kAliveCheckEvery) return;
  aliveDone_ = true;
  aliveChk_ = now;
  auto listed = fs_.listDir(spillCfgDir_);
  if (!listed && spillErr_.empty()) {
    spillErr_ = listed.error().message;
    spillNote_ = "备用目录读不到(盘掉了?):" + listed.error().message;
    log::logf("🔴 备用队列目录读不到:{}({})——新数据仍写主目录,那边若有未转发的数据要等盘回来",
              spillCfgDir_, listed.error());
  } else if (listed && !spillErr_.empty()) {
    spillErr_.clear();
    spillNote_ = "备用目录已恢复可读";
    log::logf("备用队列目录恢复可读:{}{}", spillCfgDir_,
              spillDir_.empty() ? "(启动时没认下来,要在控制台再保存一次才重新启用)" : "");
  }
}

DiskQueue::SpillState DiskQueue::Spill() {
  std::lock_guard lock(mu_);
  SpillState st;
  st.dir = spillDir_;
  st.cfgDir = spillCfgDir_;
  st.note = spillNote_;
  st.err = spillErr_;
  st.threshold = spillMin_;
  st.active = !spillDir_.empty() && wDir_ == spillDir_;
  return st;
}

uint64_t DiskQueue::unsentInLocked(const std::string& dir) {
  auto names = fs_.listDir(dir);
  if (!names) return 0;
  std::vector<uint64_t> nums;
  for (const auto& n : *names) {
    uint64_t num = 0;
    if (parseSegmentName(n, &num) && num >= cur_.seg) nums.push_back(num);
  }
  uint64_t count = 0;
  for (uint64_t num : nums) {
    const std::string path = join(dir, segmentName(num));
    // The segment being written may hold bytes of a group still being flushed; only the
    // flushed part counts (there is no leader now, so durable_ is its whole size).
    auto n = countLines(path, num == cur_.seg ? cur_.offset : 0);
    if (n) count += *n;
  }
  return count;
}

void DiskQueue::adoptSpillSegmentsLocked(const std::string& dir) {
  auto names = fs_.listDir(dir);
  if (!names) return;
  std::vector<uint64_t> nums;
  for (const auto& n : *names) {
    uint64_t num = 0;
    if (parseSegmentName(n, &num)) nums.push_back(num);
  }
  std::sort(nums.begin(), nums.end());
  if (nums.empty()) return;
  // Segments numbered at or below the one being written would be read out of turn or hidden
  // by a main segment of the same number: they move after the current backlog. Once one
  // moves, every later one moves too, so that the old segments keep their order.
  size_t moved = 0;
  if (nums.front() <= wSeg_) {
    // The next free number, once: each renamed segment takes it and the one after is free.
    const auto segs = listSegments(dirsLocked());
    uint64_t next = wSeg_ + 1;
    if (!segs.empty() && segs.back().num >= next) next = segs.back().num + 1;
    for (uint64_t num : nums) {
      auto st = fs_.renameFile(join(dir, segmentName(num)), join(dir, segmentName(next)));
      if (!st) {
        log::logf("🔴 接管备用目录旧段 {} 失败(该段数据暂时发不出去):{}", num, st.error());
        continue;
      }
      log::logf("接管备用目录里的旧段:{} → {}({})", num, next, dir);
      ++next;
      ++moved;
    }
    // Their numbers changed: a cursor copy kept there would point into the wrong data.
    (void)fs_.removeFile(join(dir, kCursorFile));
    (void)fs_.syncDir(dir);
  }
  if (moved > 0) {
    spillNote_ = fmt::format("接管了备用目录里 {} 个旧段(重编号后排在当前积压之后发)", moved);
  }
  // Every adopted line lies after the cursor: it joins the backlog.
  if (auto after = fs_.listDir(dir)) {
    for (const auto& n : *after) {
      uint64_t num = 0;
      if (!parseSegmentName(n, &num) || num < cur_.seg) continue;
      if (auto c = countLines(join(dir, n), 0)) written_ += *c;
    }
  }
  // New data follows the adopted segments.
  const auto segs = listSegments(dirsLocked());
  if (!segs.empty() && segs.back().num >= wSeg_) {
    Retired old;
    auto st = rollWith(dirsLocked(), {}, old);
    for (auto& [f, size] : old) (void)f->close();
    if (!st) {
      log::logf("备用目录启用后滚新段失败:{}", st.error());
      needRoll_ = true;
    }
    publishWriterLocked();
  }
}

Status DiskQueue::SetSpill(const std::string& dirIn, int64_t threshold, bool force) {
  std::unique_lock lk(mu_);
  // Segments are renamed, removed and rolled below: no group may be writing meanwhile.
  idleCv_.wait(lk, [&] { return !leaderActive_; });
  if (closed_) return fail(kClosedMsg);
  std::string dir = text::trimCopy(dirIn);
  if (!dir.empty()) dir = cleanPath(dir);
  threshold = clampSpillMin(threshold);

  if (!dir.empty() && dir == spillCfgDir_ && dir == spillDir_) {
    spillMin_ = threshold;
    return ok();
  }
  const std::string old = spillCfgDir_;
  if (!old.empty() && old != dir) {
    if (auto listed = fs_.listDir(old); !listed) {
      if (!force) {
        return fail(fmt::format("{}:备用目录 {} 现在读不到({}),里面若还有没转发完的数据,改了就再也发不出去。确认那块盘不会回来了,再选「仍然继续」",
                                kSpillConfirmMarker, old, listed.error()),
                    kSpillNeedConfirm);
      }
      log::logf("🔴 备用目录 {} 读不到,操作者确认后仍改配置(里面若有未发数据将无法再发)", old);
    } else if (uint64_t n = unsentInLocked(old); n > 0) {
      return fail("备用目录 {} 里还有 {} 条数据没转发完,等它发完再改(改了就没人再发它们了)", old, n);
    }
  }
  if (!dir.empty()) {
    if (auto st = fs_.makeDirs(dir, kDirMode); !st) {
      spillErr_ = st.error().message;
      spillNote_ = "备用目录不可用:" + st.error().message;
      return fail("备用目录建不了:{}", st.error());
    }
  }
  const std::string oldInUse = spillDir_;
  spillCfgDir_ = dir;
  spillDir_ = dir;
  spillMin_ = threshold;
  spillNote_.clear();
  spillErr_.clear();
  chkDone_ = false;
  aliveDone_ = false;

  if (!old.empty() && old != dir) {
    if (!oldInUse.empty() && wDirL_ == oldInUse) {
      Retired retired;
      auto dirs = dirsLocked();
      dirs.push_back(oldInUse);  // its segment numbers still count for the next free number
      auto st = rollWith(dirs, dir_, retired);
      for (auto& [f, size] : retired) (void)f->close();
      if (!st) {
        log::logf("改备用目录后切回主目录失败:{}", st.error());
        needRoll_ = true;
        wDirL_ = dir_;
      }
      publishWriterLocked();
    }
    if (auto names = fs_.listDir(old)) {
      for (const auto& n : *names) {
        uint64_t num = 0;
        if (parseSegmentName(n, &num) || n == kCursorFile) (void)fs_.removeFile(join(old, n));
      }
    }
  }
  if (!dir.empty()) adoptSpillSegmentsLocked(dir);
  return ok();
}

Status DiskQueue::Close() {
  std::unique_lock lk(mu_);
  if (closed_) {
    idleCv_.wait(lk, [&] { return closeFinished_; });
    return ok();
  }
  closed_ = true;
  idleCv_.wait(lk, [&] { return !leaderActive_; });
  // No group can start now: every leader checks closed_ first.
  auto failed = failQueuedLocked(Error{kClosedMsg});
  stopCommitter_ = true;
  committerCv_.notify_all();
  std::thread committer = std::move(committer_);

  Status st = ok();
  if (wFile_) {
    Status flushed = ok();
    if (!needRoll_) flushed = wFile_->sync();
    auto c = wFile_->close();
    wFile_.reset();
    if (!flushed) {
      st = fail("关闭队列失败: {}", flushed.error());
    } else if (!c) {
      st = fail("关闭队列失败: {}", c.error());
    }
  }

  runCallbacks(lk, std::move(failed));
  lk.unlock();
  if (committer.joinable()) committer.join();
  lk.lock();
  // Leaders of sync groups may still be running the callbacks of their group.
  idleCv_.wait(lk, [&] { return callbacksRunning_ == 0; });
  closeFinished_ = true;
  idleCv_.notify_all();
  return st;
}

}  // namespace nerin::queue
