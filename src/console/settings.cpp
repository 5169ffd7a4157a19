/*
 * Holds the console's settings handlers. Each one reads its body through Body and readBody,
 * validates the input, obtains the OrgInfo store through storeOrRefuse, saves, logs with the
 * client's IP and answers with what is now stored or in force. Input the operator can correct is
 * refused with status 200 and a message. A missing store or queue gets a 500. The two address
 * helpers check operator-entered URLs and hide a URL's password before it is logged.
 */
#include "console/settings.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/fair_shared_mutex.h"
#include "common/log.h"
#include "common/fs.h"
#include "common/text.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "queue/disk_queue.h"
#include "queue/spill.h"
#include "http/http_conventions.h"

namespace nerin::console {
namespace {

using Json = nlohmann::json;

// Every refusal in this file goes through here. The status is chosen per call: 200 for input the
// operator can correct, 400 or 500 otherwise.
void refuse(http::Response& res, int status, std::string_view msg) {
  http::writeRefusal(res, status, msg);
}

// The members of a request object. A member that is absent or null is "not given"; one of
// another type than asked makes the whole body unreadable (the readJSON 400).
class Body {
 public:
  // Reads the request; false after answering (405, or 400 for a body that is no object).
  bool read(const http::Request& req, http::Response& res) {
    // On failure readJSON has already written the answer, so this returns without writing
    // anything.
    if (!http::readJSON(req, res, doc_)) return false;
    // An empty or null body reads as {}, so every member counts as not given. Handlers that use
    // value_or("") then pass empty strings on.
    if (doc_.is_null()) doc_ = Json::object();
    if (!doc_.is_object()) {
      http::answerBadJSON(res);
      return false;
    }
    return true;
  }

  // Gives nullopt for a member that is absent, null or of the wrong type; only bad() shows which
  // of these happened.
  std::optional<std::string> str(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return mismatch<std::string>();
    return v->get<std::string>();
  }
  std::optional<bool> boolean(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) return mismatch<bool>();
    return v->get<bool>();
  }
  // An integer; one beyond the 64-bit range reads as the largest value (it is out of every
  // range a caller accepts anyway).
  std::optional<int64_t> integer(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    if (!v->is_number_integer()) return mismatch<int64_t>();
    return v->get<int64_t>();
  }

  // Whether a member had the wrong type; the caller then answers answerBadJSON.
  bool bad() const { return bad_; }

 private:
  // A null member is treated exactly like an absent one.
  const Json* find(const char* key) const {
    auto it = doc_.find(key);
    if (it == doc_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  template <class T>
  std::optional<T> mismatch() {
    // Reading continues after a mismatch, so every member is read before readBody checks bad().
    bad_ = true;
    return std::nullopt;
  }

  Json doc_;
  bool bad_ = false;
};

// Reads the body; false after answering. `members` reads what the operation needs.
template <class Fn>
bool readBody(const http::Request& req, http::Response& res, Fn&& members) {
  // The lambda may already have written into the caller's variables when a mismatch is found. The
  // caller returns on false, so those values are never used.
  Body b;
  if (!b.read(req, res)) return false;
  members(b);
  if (b.bad()) {
    http::answerBadJSON(res);
    return false;
  }
  return true;
}

// A failed save: the change is in force in memory until the next restart. The operator is
// told; the log keeps it for whoever looks into the state directory later.
void answerSaveFailed(http::Response& res, const Error& err, std::string_view what,
                      const std::string& ip) {
  // Answers 200 with kMsgSaveFailed followed by the error message, and writes a log line naming
  // the setting and the IP.
  log::logf("设置: {}已生效,但写入 orginfo.json 失败(重启后恢复原值): {}(操作 IP {})", what,
            err.message, ip);
  refuse(res, 200, std::string(kMsgSaveFailed) + err.message);
}

bool knownAdapter(std::string_view name) {
  // Exact, case-sensitive comparison; callers trim the name first.
  for (const char* a : config::kAdapters) {
    if (name == a) return true;
  }
  return false;
}

// Tells in the log whether each effective value comes from a console override or from the config
// file.
const char* origin(bool overridden) { return overridden ? "(控制台)" : "(配置文件)"; }

}  // namespace

// ---- Address helpers ----

bool isFullWebAddress(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = text::toLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // For a bracketed host such as "[::1]:80", the host is "[::1]" and the port is "80". "[]" is
  // rejected, and anything after ']' must begin with ':'. What lies inside the brackets is not
  // checked.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    host = authority.substr(0, close + 1);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return false;
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    // At most five digits, so stoi cannot overflow. 0 and values above 65535, such as 70000, are
    // rejected.
    if (!text::isDigits(port) || port.size() > 5) return false;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

std::string redactURLPassword(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const size_t start = sep + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

// ---- Operations ----

Settings::Settings(SettingsDeps deps) : deps_(std::move(deps)) {}

config::OrgInfo* Settings::storeOrRefuse(http::Response& res) const {
  // Answers 500 and returns null; the caller returns on null without writing a second answer.
  if (deps_.org == nullptr) refuse(res, 500, kMsgStoreNotReady);
  return deps_.org.get();
}

void Settings::handleOrg(const http::Request& req, http::Response& res) {
  std::string id, name;
  if (!readBody(req, res, [&](Body& b) {
        // An absent member stores an empty string.
        id = b.str("inst_id").value_or("");
        name = b.str("inst_name").value_or("");
      }))
    return;
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  const std::string ip = http::clientIP(req);
  if (Status st = org->set(id, name); !st) return answerSaveFailed(res, st.error(), "网关级机构", ip);
  // The reply and the log use what the store returns after set, not the request's values.
  auto [storedId, storedName] = org->get();
  log::logf("网关级机构已更新:inst_id={} inst_name={}(操作 IP {})", storedId, storedName, ip);
  http::writeJSON(res, 200, Json{{"ok", true}, {"inst_id", storedId}, {"inst_name", storedName}});
}

void Settings::handleTimeDefault(const http::Request& req, http::Response& res) {
  std::string source;
  if (!readBody(req, res, [&](Body& b) { source = b.str("source").value_or(""); })) return;
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  const std::string ip = http::clientIP(req);
  if (Status st = org->setTimeSource(source); !st) {
    return answerSaveFailed(res, st.error(), "默认上报时间取值", ip);
  }
  const std::string stored = org->timeSource();
  log::logf("网关级默认上报时间取值已更新:{}(操作 IP {})", stored, ip);
  // The reply echoes the source as the store now reports it.
  http::writeJSON(res, 200, Json{{"ok", true}, {"source", stored}});
}

void Settings::handleHospitalURL(const http::Request& req, http::Response& res) {
  std::string url;
  if (!readBody(req, res, [&](Body& b) { url = text::trimCopy(b.str("url").value_or("")); })) return;
  // Trimmed first. An empty URL is allowed and skips the format check.
  if (!url.empty() && !isFullWebAddress(url)) return refuse(res, 200, kMsgBadHospitalURL);
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  const std::string ip = http::clientIP(req);
  if (Status st = org->setHospitalURL(url); !st) {
    return answerSaveFailed(res, st.error(), "云中台上报地址", ip);
  }
  // The password is hidden before the URL reaches the log.
  log::logf("云中台上报地址已更新:{}(操作 IP {})", text::quote(redactURLPassword(url)), ip);
  http::writeJSON(res, 200,
                  Json{{"ok", true}, {"url", org->hospitalURLOr(deps_.cfg->hospital.url)}});
}

void Settings::handleAdapter(const http::Request& req, http::Response& res) {
  std::string name;
  if (!readBody(req, res, [&](Body& b) { name = text::trimCopy(b.str("adapter").value_or("")); }))
    return;
  // The rejected name is added to the message. An absent member is checked as the empty name.
  if (!knownAdapter(name)) return refuse(res, 200, std::string(kMsgUnknownAdapter) + name);
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  const std::string ip = http::clientIP(req);
  if (Status st = org->setAdapter(name); !st) {
    return answerSaveFailed(res, st.error(), "转发适配器", ip);
  }
  log::logf("转发适配器已切换:{}(操作 IP {})", name, ip);
  // Reports the adapter as deps_.adapterName() returns it after the change.
  http::writeJSON(res, 200, Json{{"ok", true}, {"adapter", deps_.adapterName()}});
}

void Settings::handleBoxCreds(const http::Request& req, http::Response& res) {
  std::string key, secret;
  if (!readBody(req, res, [&](Body& b) {
        key = text::trimCopy(b.str("access_key").value_or(""));
        secret = text::trimCopy(b.str("secret").value_or(""));
      }))
    return;
  // The key and the secret must both be filled or both be empty; an empty pair is passed to
  // setBoxCreds.
  if (key.empty() != secret.empty()) return refuse(res, 200, kMsgCredsPair);
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  const std::string ip = http::clientIP(req);
  if (Status st = org->setBoxCreds(key, secret); !st) {
    return answerSaveFailed(res, st.error(), "采集盒签名凭据", ip);
  }
  const std::string masked = config::maskCredential(key);
  log::logf("采集盒签名凭据已更新:{}(操作 IP {})", masked, ip);
  // The reply carries only the masked key and whether credentials are set; the secret is never
  // echoed or logged.
  http::writeJSON(res, 200,
                  Json{{"ok", true}, {"box_ak_masked", masked}, {"box_creds_set", !key.empty()}});
}

void Settings::handleVendorToken(const http::Request& req, http::Response& res) {
  std::string token;
  if (!readBody(req, res, [&](Body& b) { token = text::trimCopy(b.str("token").value_or("")); }))
    return;
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  const std::string ip = http::clientIP(req);
  if (Status st = org->setVendorToken(token); !st) {
    return answerSaveFailed(res, st.error(), "平台共享令牌", ip);
  }
  // An empty token is passed on as well; the log shows only the masked form.
  log::logf("平台共享令牌已更新:{}(操作 IP {})", config::maskCredential(token), ip);
  http::writeJSON(res, 200, Json{{"ok", true}, {"vendor_tok_set", !token.empty()}});
}

void Settings::handleMaxBody(const http::Request& req, http::Response& res) {
  int64_t bytes = 0;
  if (!readBody(req, res, [&](Body& b) { bytes = b.integer("bytes").value_or(0); })) return;
  // Zero, or an absent member, skips the range check. The refusal message tells the operator that
  // empty or 0 restores the default.
  if (bytes > 0 && (bytes < kMinBodyOverride || bytes > kMaxBodyOverride)) {
    return refuse(res, 200,
                  fmt::format("请填 {}~{} 之间的字节数(留空或 0=恢复默认)", kMinBodyOverride,
                              kMaxBodyOverride));
  }
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  const std::string ip = http::clientIP(req);
  if (Status st = org->setMaxBody(bytes); !st) {
    return answerSaveFailed(res, st.error(), "单次上报体上限", ip);
  }
  // The effective limit falls back to the config file's max_body_bytes when no override is set.
  const int64_t effective = org->maxBodyOr(deps_.cfg->max_body_bytes);
  const bool overridden = org->maxBodyOverridden();
  log::logf("单次上报体上限已更新:{} 字节({},操作 IP {})", effective,
            overridden ? "控制台覆盖" : "回退配置文件", ip);
  http::writeJSON(res, 200,
                  Json{{"ok", true}, {"max_body_bytes", effective}, {"max_body_ovr", overridden}});
}

void Settings::handleQueueSpill(const http::Request& req, http::Response& res) {
  std::string dir;
  int64_t freeMb = 0;
  bool force = false;
  if (!readBody(req, res, [&](Body& b) {
        dir = text::trimCopy(b.str("dir").value_or(""));
        freeMb = b.integer("free_mb").value_or(0);
        force = b.boolean("force").value_or(false);
      }))
    return;
  // Cleaned first so that the comparison with the active directory below compares normalised
  // paths. The free-space threshold comes from spillMinFromMb.
  if (!dir.empty()) dir = fs::cleanPath(dir);
  const int64_t threshold = queue::spillMinFromMb(freeMb);
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  // Without a queue the change cannot be applied, so it is refused with the same 500 message as a
  // missing store.
  if (deps_.queue == nullptr) return refuse(res, 500, kMsgStoreNotReady);
  queue::DiskQueue& q = *deps_.queue;

  const queue::DiskQueue::SpillState now = q.Spill();
  // The directory checks run only when switching to a new, non-empty directory; keeping the
  // current one or turning spill off skips them.
  if (!dir.empty() && dir != now.dir) {
    // The configured directory that was refused at start holds the data to adopt.
    const bool reenable = dir == now.cfgDir && now.dir.empty();
    if (auto problem = queue::spillDirProblem(*deps_.fs, *deps_.disk, dir, q.Dir(), reenable)) {
      return refuse(res, 200, *problem);
    }
  }
  // Applied to the live queue before it is persisted. need_force is true when the queue asks for
  // confirmation, so the console can send the request again with force set.
  if (Status st = q.SetSpill(dir, threshold, force); !st) {
    return http::writeJSON(res, 200,
                           Json{{"msg", st.error().message},
                                {"need_force", st.error().code == queue::kSpillNeedConfirm},
                                {"ok", false}});
  }
  // The queue already uses the new setting at this point, so a failed save leaves it in force
  // until restart.
  if (Status st = org->setSpill(dir, threshold); !st) {
    log::logf("设置: 备用队列目录已生效,但写入 orginfo.json 失败(重启后恢复原值): {}", st.error());
    return refuse(res, 200, "已生效但保存失败(重启会丢):" + st.error().message);
  }
  log::logf("备用队列目录已更新:{}(水位 {},操作 IP {})", dir.empty() ? "(已关闭)" : dir,
            queue::fmtSize(static_cast<uint64_t>(threshold)), http::clientIP(req));
  Json out{{"ok", true}, {"spill_dir", dir}, {"spill_free", threshold}};
  if (!dir.empty()) {
    // Disk figures are added only for a set directory whose space can be read.
    if (auto ds = deps_.disk->space(dir)) {
      out["spill_disk_free_bytes"] = ds->freeBytes;
      out["spill_disk_total_bytes"] = ds->totalBytes;
    }
  }
  http::writeJSON(res, 200, out);
}

void Settings::handleUpstreams(const http::Request& req, http::Response& res) {
  struct Member {
    const char* key;
    const char* label;
    std::optional<std::string> value;
  };
  // Each of the four URLs is read as optional. A member that was not given stays nullopt, is not
  // checked and reaches setUpstreams as nullopt.
  Member m[] = {{"vendor_server", "运维服务器", {}},
                {"cert_platform_url", "证书平台", {}},
                {"ota_upstream", "盒子固件上游", {}},
                {"nerincert_source", "nerincert 更新源", {}}};
  if (!readBody(req, res, [&](Body& b) {
        for (Member& x : m) x.value = b.str(x.key);
      }))
    return;
  for (const Member& x : m) {
    if (!x.value) continue;
    // checkUrl returns an empty string for a valid value. The first invalid one is refused and
    // nothing is saved.
    if (std::string msg = config::checkUrl(x.label, *x.value); !msg.empty()) {
      return refuse(res, 200, msg);
    }
  }
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  const std::string ip = http::clientIP(req);
  if (Status st = org->setUpstreams(m[0].value, m[1].value, m[2].value, m[3].value); !st) {
    return answerSaveFailed(res, st.error(), "出站上游地址", ip);
  }
  const config::Config& cfg = *deps_.cfg;
  const std::string vendor = cfg.vendorServer(), cert = cfg.certPlatform(),
                    ota = cfg.otaUpstream(), nerincert = cfg.nerincertSource();
  // The override flags come in the same order as m: vendor, cert, OTA, nerincert.
  const auto ovr = org->upstreamOverrides();
  log::logf("出站上游地址已更新(操作 IP {}):运维={}{} 证书={}{} 固件={}{} nerincert源={}{}", ip, vendor,
            origin(ovr[0]), cert, origin(ovr[1]), ota, origin(ovr[2]), nerincert, origin(ovr[3]));
  http::writeJSON(res, 200,
                  Json{{"ok", true},
                       {"vendor_server", vendor},
                       {"vendor_server_ovr", ovr[0]},
                       {"cert_platform_url", cert},
                       {"cert_platform_ovr", ovr[1]},
                       {"ota_upstream", ota},
                       {"ota_upstream_ovr", ovr[2]},
                       {"nerincert_source", nerincert},
                       {"nerincert_source_ovr", ovr[3]}});
}

void Settings::handleServiceSwitches(const http::Request& req, http::Response& res) {
  const config::Config& cfg = *deps_.cfg;
  // Recomputes the switches from the store, the config's discover port and status interval, and
  // the transfer state. It is used for GET and again after saving, so the reply shows what is in
  // force.
  auto effective = [&] {
    const bool transfer = deps_.transferActive && deps_.transferActive();
    const config::ServiceSwitches sw = config::effectiveServiceSwitches(
        deps_.org.get(), cfg.discover_port, cfg.hospital.status_report_secs, transfer);
    return Json{{"discover_enabled", sw.discover}, {"status_report_enabled", sw.status}};
  };
  // GET answers without reading a body; any other method goes through readBody.
  if (req.method == "GET") {
    http::writeJSON(res, 200, Json{{"ok", true}, {"switches", effective()}});
    return;
  }

  std::optional<bool> discover, status;
  if (!readBody(req, res, [&](Body& b) {
        discover = b.boolean("discover_enabled");
        status = b.boolean("status_report_enabled");
      }))
    return;
  // At least one of the two switches must be given.
  if (!discover && !status) return refuse(res, 400, kMsgNoSwitch);

  // Held for the rest of the operation: a relocation or computer transfer cannot start or end
  // half-way through a switch change. Lock order: the service lock, then the store's.
  std::unique_lock<FairSharedMutex> serviceLock;
  // Taken only when a service mutex is provided; the default-constructed lock owns nothing.
  if (deps_.serviceMu != nullptr) serviceLock = std::unique_lock(*deps_.serviceMu);

  // While a transfer is active, turning either switch on is refused; turning switches off is still
  // allowed.
  if (deps_.transferActive && deps_.transferActive() && (discover.value_or(false) || status.value_or(false))) {
    return refuse(res, 400, kMsgTransferKeepsOff);
  }
  config::OrgInfo* org = storeOrRefuse(res);
  if (org == nullptr) return;
  // A failure here answers 500 with its own message instead of going through answerSaveFailed.
  if (Status st = org->setServiceSwitches(discover, status); !st) {
    log::logf("前置机功能开关保存失败: {}", st.error().message);
    return refuse(res, 500, kMsgSwitchSaveFailed);
  }
  const Json now = effective();
  log::logf("前置机功能开关: discover={} status_report={}(操作 IP {})",
            now["discover_enabled"].get<bool>(), now["status_report_enabled"].get<bool>(),
            http::clientIP(req));
  http::writeJSON(res, 200, Json{{"ok", true}, {"switches", now}});
}

}  // namespace nerin::console
