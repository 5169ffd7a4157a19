// The console's settings operations: institution identity, default time source, hospital
// address, adapter, signing credentials, vendor token, ingest body limit, outbound upstream
// addresses, the queue's spill directory and the two service switches.
//
// Every change goes to the overrides store (orginfo.json), never to gateway.json, and takes
// effect at the next use by whoever reads it (the forwarder every cycle, ingest every request,
// the beacons and the status reporter every time), so nothing needs a restart; the store's
// file carries it over one. A refusal decided here is HTTP 200 {"ok": false, "msg": ...}; a
// failed save leaves the change in force until the next restart and says so ("保存失败:...").
// Every change is logged with the operator's address. Credential values never appear in an
// answer or a log line beyond config::maskCredential.
//
// How to wire (assembly):
//   - After the overrides store, the adapter selector and the configuration's overrides link:
//       SettingsDeps d;
//       d.cfg = &gw.cfg;                       // with attachOverrides(gw.org) done
//       d.org = gw.org;
//       d.adapterName = [g] { return std::string(g->adapter->current()->name()); };
//       d.serviceMu = &gw.serviceMu;           // the gateway's service lock
//       d.transferActive = ...;                // once computer transfer exists
//       gw.settings = std::make_unique<console::Settings>(std::move(d));
//   - Routes (guards from the route table; the JSON body limit):
//       /api/org               kWrite    handleOrg
//       /api/time-default      kWrite    handleTimeDefault
//       /api/hospital-url      kWrite    handleHospitalURL
//       /api/adapter           kWrite    handleAdapter
//       /api/box-creds         kWrite    handleBoxCreds
//       /api/vendor-token      kWrite    handleVendorToken
//       /api/max-body          kWrite    handleMaxBody
//       /api/upstreams         kWrite    handleUpstreams
//       /api/queue-spill       kWrite    handleQueueSpill
//       /api/service-switches  kGetOpen  handleServiceSwitches
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/fair_shared_mutex.h"
#include "http/http.h"
#include "platform/disk_space.h"
#include "platform/file_system.h"

namespace nerin::config {
struct Config;
class OrgInfo;
}  // namespace nerin::config

namespace nerin::queue {
class DiskQueue;
}  // namespace nerin::queue

namespace nerin::console {

// Answers of the settings operations.
inline constexpr const char kMsgBadHospitalURL[] = "地址格式不对:需以 http:// 或 https:// 开头的完整地址";
inline constexpr const char kMsgUnknownAdapter[] = "未知适配器:";
inline constexpr const char kMsgCredsPair[] = "accessKey 与 secret 必须成对填写(或都留空=清空)";
inline constexpr const char kMsgSaveFailed[] = "保存失败:";
inline constexpr const char kMsgNoSwitch[] = "请选择需要更改的开关";
inline constexpr const char kMsgTransferKeepsOff[] =
    "旧机已进入换机迁移，请保持自动发现和设备状态上报关闭；全部迁移后停止旧机服务，再在新机开启";
inline constexpr const char kMsgStoreNotReady[] = "设置存储尚未就绪";
inline constexpr const char kMsgSwitchSaveFailed[] = "保存失败，请检查配置目录是否可写";

// The range an ingest body limit override must lie in.
inline constexpr int64_t kMinBodyOverride = 512;
inline constexpr int64_t kMaxBodyOverride = 8388608;

struct SettingsDeps {
  // The configuration, with the overrides store attached (its accessors give the effective
  // upstream addresses). Required; must outlive the Settings.
  const config::Config* cfg = nullptr;
  // The overrides store. Null: every change is answered 500 "设置存储尚未就绪".
  std::shared_ptr<config::OrgInfo> org;
  // Name of the adapter in use now. Required.
  std::function<std::string()> adapterName;
  // The gateway's service lock (shared with relocation and computer transfer), taken for
  // writing while the switches change. Null: none.
  FairSharedMutex* serviceMu = nullptr;
  // Whether a computer transfer guard is active. Empty: never.
  std::function<bool()> transferActive;
  // The disk queue whose spill directory the console changes. Null: answered 500.
  queue::DiskQueue* queue = nullptr;
  // Where a proposed spill directory is checked (tests feign disks).
  platform::FileSystem* fs = &platform::posixFileSystem();
  platform::DiskInfo* disk = &platform::systemDiskInfo();
};

class Settings {
 public:
  explicit Settings(SettingsDeps deps);

  // JSON POST {"inst_id", "inst_name"}: both trimmed, empty allowed.
  void handleOrg(const http::Request& req, http::Response& res);
  // JSON POST {"source"}: exactly "box" stores box, anything else device.
  void handleTimeDefault(const http::Request& req, http::Response& res);
  // JSON POST {"url"}: trimmed; empty overrides with "no forwarding"; else a full http(s)
  // address.
  void handleHospitalURL(const http::Request& req, http::Response& res);
  // JSON POST {"adapter"}: one of the four adapter names.
  void handleAdapter(const http::Request& req, http::Response& res);
  // JSON POST {"access_key", "secret"}: both or neither (neither clears the pair, even over a
  // configured one).
  void handleBoxCreds(const http::Request& req, http::Response& res);
  // JSON POST {"token"}: trimmed; empty overrides with an empty token.
  void handleVendorToken(const http::Request& req, http::Response& res);
  // JSON POST {"bytes"}: 512..8388608 sets the override; 0 or less removes it.
  void handleMaxBody(const http::Request& req, http::Response& res);
  // JSON POST with any of "vendor_server", "cert_platform_url", "ota_upstream",
  // "nerincert_source" (absent: unchanged; empty: back to the configuration).
  void handleUpstreams(const http::Request& req, http::Response& res);
  // JSON POST {"dir", "free_mb", "force"}: the queue's spill directory (empty: off) and its
  // free-space threshold in MiB.
  void handleQueueSpill(const http::Request& req, http::Response& res);
  // GET: the effective switches. JSON POST {"discover_enabled", "status_report_enabled"},
  // each an optional boolean.
  void handleServiceSwitches(const http::Request& req, http::Response& res);

 private:
  // The store, or nullptr after answering 500 "设置存储尚未就绪".
  config::OrgInfo* storeOrRefuse(http::Response& res) const;

  SettingsDeps deps_;
};

// Whether url parses as an http or https address with a host (and, when it names a port, a
// port from 1 to 65535). Blanks and control characters make it unusable.
bool isFullWebAddress(std::string_view url);

// The url as a log line may show it: a password in its user information replaced by "***".
std::string redactURLPassword(std::string_view url);

}  // namespace nerin::console
