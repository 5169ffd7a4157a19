/*
 * Works out which spill directory and free-space threshold the queue uses, and checks a directory
 * that an operator proposes. spillSettings takes the overrides store's pair when it holds one, and
 * the configuration otherwise. Both paths clamp the threshold, so it ends up either in
 * [kSpillMinLow, kSpillMinHigh] or at the default. spillDirProblem runs its checks in order of
 * cost: the text of the path, then creating the directory and a write-and-sync probe, then the
 * volume and free space, and last any leftover segment files.
 */
#include "queue/spill.h"

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "queue/disk_queue.h"

namespace nerin::queue {
namespace {

constexpr const char kProbeFile[] = ".nerin-gateway-write-probe";

}  // namespace

// Both bounds are inclusive: 64 MiB itself is kept, while 63 MiB or 0 becomes 500 MiB.
int64_t clampSpillMin(int64_t bytes) {
  return (bytes < kSpillMinLow || bytes > kSpillMinHigh) ? kSpillMinDefault : bytes;
}

int64_t spillMinFromMb(int64_t mb) {
  // The check is done in MiB before multiplying. For example, mb = 200 gives 209715200, and mb =
  // 50 is below the 64 MiB bound, so it gives the default.
  if (mb < kSpillMinLow / kMiB || mb > kSpillMinHigh / kMiB) return kSpillMinDefault;
  return mb * kMiB;
}

std::pair<std::string, int64_t> spillSettings(const config::Config& cfg, const config::OrgInfo* org) {
  std::string dir;
  int64_t threshold = 0;
  if (org != nullptr && org->spillOverridden()) {
    // The overrides' threshold is already in bytes, so it goes through clampSpillMin. A fallback
    // of 0 comes out as the 500 MiB default.
    std::tie(dir, threshold) = org->spillOr(cfg.queue_spill_dir, 0);
    threshold = clampSpillMin(threshold);
  } else {
    dir = cfg.queue_spill_dir;
    threshold = spillMinFromMb(cfg.queue_spill_free_mb);
  }
  dir = text::trimCopy(dir);
  // An unset directory stays the empty string, because cleanPath is not called on it.
  if (!dir.empty()) dir = fs::cleanPath(dir);
  return {dir, threshold};
}

std::string fmtSize(uint64_t bytes) {
  // 1610612736 bytes prints as 1.5GB, and 500 MiB prints as 500.0MB. Below 1 MiB the KB count is
  // truncated, so 1500 bytes prints as 1KB.
  if (bytes >= 1073741824ULL) return fmt::format("{:.1f}GB", static_cast<double>(bytes) / 1073741824.0);
  if (bytes < 1048576ULL) return fmt::format("{}KB", bytes / 1024);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1048576.0);
}

std::optional<std::string> spillDirProblem(platform::FileSystem& fs, platform::DiskInfo& disk,
                                           const std::string& dirIn, const std::string& queueDir,
                                           bool reenable) {
  const std::string dir = std::string(text::trim(dirIn));
  if (dir.empty()) return "目录不能为空";
  // UNC and double-slash prefixes are refused from the text alone, before disk.isNetwork is asked.
  if (dir.starts_with("\\\\") || dir.starts_with("//") || disk.isNetwork(dir)) {
    return "不支持网络路径(\\\\服务器\\共享):队列每批都要 fsync,网络盘一断就是整院上报失败";
  }
  if (dir.front() != '/') return "请填绝对路径,如 /mnt/disk2/nerin-gateway-queue";
  if (auto st = fs.makeDirs(dir, 0755); !st) return fmt::format("目录建不了:{}", st.error());

  // The probe file is removed whatever happened. The first failing step's error is the one
  // reported, and a close error counts only when every step before it succeeded.
  const std::string probe = dir + "/" + kProbeFile;
  {
    auto f = fs.openWritable(probe, 0644);
    if (!f) return fmt::format("目录写不进去:{}", f.error());
    Status st = (*f)->truncate(0);
    if (st) st = (*f)->writeAt(0, "probe");
    if (st) st = (*f)->sync();
    auto closed = (*f)->close();
    if (st && !closed) st = closed;
    (void)fs.removeFile(probe);
    if (!st) return fmt::format("目录写不进去:{}", st.error());
  }

  // If either volume cannot be found, this check is skipped rather than refused.
  auto a = disk.volumeOf(dir);
  auto b = disk.volumeOf(queueDir);
  if (a && b && *a == *b) {
    return "这个目录和队列目录在同一块盘上,主盘满的时候它也满,起不到备用作用——请选另一块盘";
  }
  // A failed space() call refuses nothing here; only a known figure below 64 MiB is refused.
  if (auto sp = disk.space(dir); sp && sp->freeBytes < static_cast<uint64_t>(kSpillMinLow)) {
    return fmt::format("这块盘只剩 {},装不下多少数据,请换一块", fmtSize(sp->freeBytes));
  }
  if (!reenable) {
    // Any name that parseSegmentName accepts counts as queue data. If listDir fails, this check is
    // skipped.
    if (auto names = fs.listDir(dir)) {
      for (const auto& n : *names) {
        uint64_t num = 0;
        if (parseSegmentName(n, &num)) {
          return "目录里已经有队列数据文件(seg-*.ndjson),换一个空目录,或先确认那些文件可以清理";
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace nerin::queue
