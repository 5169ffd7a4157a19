// The spill directory's rules that do not need the queue itself: the threshold range, the size
// text of the notes, and the check of a directory an operator proposes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/disk_space.h"
#include "platform/file_system.h"

namespace nerin::config {
struct Config;
class OrgInfo;
}  // namespace nerin::config

namespace nerin::queue {

inline constexpr int64_t kSpillMinLow = 67108864;        // 64 MiB
inline constexpr int64_t kSpillMinHigh = 107374182400;   // 100 GiB
inline constexpr int64_t kSpillMinDefault = 524288000;   // 500 MiB
inline constexpr int64_t kMiB = 1048576;

// A threshold outside [64 MiB, 100 GiB] becomes 500 MiB.
int64_t clampSpillMin(int64_t bytes);
// free_mb as bytes, clamped; the MiB value is checked before it is multiplied, so no operator
// value can overflow.
int64_t spillMinFromMb(int64_t mb);

// The effective spill setting: the overrides store's pair when it holds one, else the
// configured queue_spill_dir and queue_spill_free_mb; the directory trimmed and cleaned, the
// threshold in bytes, clamped.
std::pair<std::string, int64_t> spillSettings(const config::Config& cfg, const config::OrgInfo* org);

// "1.5GB", "500.0MB", "12KB".
std::string fmtSize(uint64_t bytes);

// Error::code of a SetSpill refusal that the operator may override by confirming (force).
inline constexpr int kSpillNeedConfirm = 0x5c11;
inline constexpr const char kSpillConfirmMarker[] = "需要确认";

// What is wrong with dir as a new spill directory for the queue in queueDir; nullopt when
// nothing. Creates dir (with parents) and writes a probe file into it. reenable: dir is the
// configured directory that was refused at start; its segment files are the data to adopt,
// not a reason to refuse.
std::optional<std::string> spillDirProblem(platform::FileSystem& fs, platform::DiskInfo& disk,
                                           const std::string& dir, const std::string& queueDir,
                                           bool reenable = false);

}  // namespace nerin::queue
