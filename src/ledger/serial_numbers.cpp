// The life of a row's insurance serial number after enrolment: finalising by an operator or
// the vendor cloud, and the cloud's device-metadata messages.
#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "http/http_conventions.h"
#include "ledger/ledger_api.h"
#include "ledger/mapping_store.h"

namespace nerin::ledger {

// Must be called with changeMu_ held, as publishDevice does. It trims the id, then refuses an
// empty id, a row missing from the ledger and a row with a blank serial. It clears snDraft and
// stamps snPubAt only on a draft row whose serial is not cloud-managed. In every other case the
// row is returned as it stands, so finalising an already final row again succeeds without moving
// snPubAt.
Result<DevMeta> LedgerApi::publishLocked(const std::string& devidIn, int64_t at) {
  const std::string devid = text::trimCopy(devidIn);
  if (devid.empty()) return fail("缺 devid");
  auto row = ledger_.get(devid);
  if (!row) return fail("该设备不在台账里(尚未激活或已解绑)");
  if (text::trim(row->equipmentSn).empty()) {
    return fail("该设备还没有医保SN,先在「编辑」里把号补上");
  }
  // Example: snDraft=true, equipmentSnManaged=false → the row becomes final with snPubAt=at and is
  // saved. snDraft=false → nothing changes, and it is saved only if it is listed in unsaved_.
  if (row->snDraft && !row->equipmentSnManaged) {
    row->snDraft = false;
    row->snPubAt = at;
    if (auto st = saveRowLocked(devid, *row); !st) return fail("保存失败:{}", st.error().message);
  } else if (unsaved_.contains(devid)) {
    // An earlier finalisation changed the row in memory but never reached the disk: only a
    // save that succeeds now makes it a success.
    if (auto st = saveRowLocked(devid, *row); !st) return fail("保存失败:{}", st.error().message);
  }
  return *row;
}

// Takes the same changeMu_ that applyDevMeta takes, so a finalisation never interleaves with a
// cloud metadata message.
Result<DevMeta> LedgerApi::publishDevice(const std::string& devid, int64_t at) {
  std::lock_guard change(changeMu_);
  return publishLocked(devid, at);
}

// The body must be a JSON object. A missing or null devid passes on as "", which publishLocked
// refuses. A devid that is not a string is answered as bad JSON. Refusals go out with status 200
// and their message.
void LedgerApi::handleDevicePublish(const http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::readJSON(req, res, body)) return;
  std::string devid;
  if (body.is_object()) {
    auto it = body.find("devid");
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string()) return http::answerBadJSON(res);
      devid = it->get<std::string>();
    }
  } else {
    return http::answerBadJSON(res);
  }
  auto row = publishDevice(devid, nowUnix());
  if (!row) {
    return http::writeRefusal(res, 200, row.error().message);
  }
  // Logs the trimmed id, because publishLocked worked on the trimmed form.
  log::logf("设备医保SN 已定版:devid={} 医保SN={}(此后不可再改;操作 IP {})", text::trim(devid),
            row->equipmentSn, http::clientIP(req));
  json::Writer w;
  w.beginObject()
      .field("ok", true)
      .field("equipment_sn", row->equipmentSn)
      .field("sn_pub_at", static_cast<long long>(row->snPubAt))
      .endObject();
  http::writeJSON(res, 200, w);
}

// Finalises the job's devices in order, taking the lock separately for each one, so other changes
// may run between devices. A failure skips that device and does not stop the job.
SnPubResult LedgerApi::snPublishExec(const SnPubJob& job) {
  SnPubResult r;
  r.id = job.id;
  std::vector<std::string> reasons;
  int more = 0;
  for (const auto& devid : job.devids) {
    auto row = publishDevice(devid, nowUnix());
    if (row) {
      ++r.published;
      log::logf("云端批量定版:devid={} 医保SN={} 已定版(任务 {})", devid, row->equipmentSn, job.id);
      continue;
    }
    ++r.skipped;
    // Only the first five failure reasons are listed. Example: 8 failures → 5 "devid:reason"
    // entries joined by ";", then ";另 3 台原因略".
    if (reasons.size() < 5) {
      reasons.push_back(fmt::format("{}:{}", devid, row.error().message));
    } else {
      ++more;
    }
  }
  r.msg = text::join(reasons, ";");
  if (more > 0) r.msg += fmt::format(";另 {} 台原因略", more);
  log::logf("云端批量定版任务 {}:共 {} 台,{} 台已定版,{} 台跳过{}", job.id, job.devids.size(),
            r.published, r.skipped, r.msg.empty() ? std::string() : "(" + r.msg + ")");
  // The job is ok only when nothing was skipped. A job with no devids is therefore ok with both
  // counts at zero.
  r.ok = r.skipped == 0;
  r.at = nowUnix();
  return r;
}

// Returns {applied, missed}. Items with a blank devid count in neither. Unknown devids and failed
// saves count as missed. Known rows that neither changed nor were pending in unsaved_ also count
// in neither.
std::pair<int, int> LedgerApi::applyDevMeta(const DevMetaMsg& msg, int64_t at) {
  int applied = 0, missed = 0;
  {
    std::lock_guard change(changeMu_);
    for (const auto& item : msg.items) {
      const std::string devid = text::trimCopy(item.devid);
      if (devid.empty()) continue;
      auto row = ledger_.get(devid);
      if (!row) {
        ++missed;
        continue;
      }
      const std::string sn = text::trimCopy(item.sn);
      bool changed = false;
      if (!sn.empty()) {
        // A non-empty sn takes over the serial and marks it cloud-managed, unless both already
        // match. An empty sn only drops the managed flag and keeps the serial. Example: row "A1"
        // managed, item sn "A1" → no change.
        if (!(row->equipmentSn == sn && row->equipmentSnManaged)) {
          row->equipmentSn = sn;
          row->equipmentSnManaged = true;
          changed = true;
        }
      } else if (row->equipmentSnManaged) {
        row->equipmentSnManaged = false;
        changed = true;
      }
      // A row an earlier message changed without reaching the disk is saved again.
      if (!changed && !unsaved_.contains(devid)) continue;
      if (auto st = saveRowLocked(devid, *row); !st) {
        log::logf("云端托管 devSn 写台账失败:devid={}: {}", devid, st.error().message);
        ++missed;
        continue;
      }
      ++applied;
    }
  }
  // The revision is recorded after the lock is released, even when some items missed. A failure
  // here is only logged, and the counts are returned unchanged.
  if (src_.setDevMetaRev) {
    if (auto st = src_.setDevMetaRev(msg.rev, at); !st) {
      log::logf("云端托管 devSn 版本落盘失败(下次心跳会重发,不影响已生效的值): {}",
                st.error().message);
    }
  }
  return {applied, missed};
}

}  // namespace nerin::ledger
