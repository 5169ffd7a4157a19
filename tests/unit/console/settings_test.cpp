#include "console/settings.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/log.h"
#include "config/config.h"
#include "config/orginfo.h"
#include "forward/adapter.h"
#include "http/http.h"
#include "unit/log_capture.h"

namespace nerin::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

using Handler = void (Settings::*)(const http::Request&, http::Response&);

http::Request post(std::string body, std::string method = "POST") {
  http::Request req;
  req.method = std::move(method);
  req.path = req.target = "/api/x";
  req.body = std::move(body);
  req.remoteAddr = "192.168.1.20:50000";
  return req;
}

// A gateway's configuration with every setting configured, its overrides store in a
// temporary directory (credentials sealed with the machine key beside it) and the adapter
// selector the forwarder would use.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("settings_" + crypto::hexLower(crypto::randomBytes(6)));
    stdfs::create_directories(dir_);
    cfg_.queue_dir = dir_.string();
    cfg_.hospital.url = "http://cfg.test/api";
    cfg_.hospital.access_key = "cfg-ak";
    cfg_.hospital.secret = "cfg-sk";
    cfg_.hospital.adapter = "passthrough";
    cfg_.vendor_server = "http://vendor.cfg";
    cfg_.cert_platform_url = "https://cert.cfg";
    cfg_.nerincert_source = "https://nc.cfg/api/dlp/publish/nerincert";
    cfg_.discover_port = 9099;
    cfg_.hospital.status_report_secs = 60;
    cfg_.applyDefaults();
    open(path());
    logs_ = std::make_unique<nerin::testing::ScopedLog>();
  }
  void TearDown() override {
    logs_.reset();
    stdfs::remove_all(dir_);
  }

  std::string path() const { return (dir_ / "orginfo.json").string(); }

  // (Re)opens the store at p, as a start of the gateway would, and builds the operations on it.
  void open(const std::string& p) {
    org_ = config::newOrgInfo(p, "H1", "一院");
    cfg_.attachOverrides(org_);
    std::shared_ptr<config::OrgInfo> org = org_;
    std::string cfgAdapter = cfg_.hospital.adapter;
    selector_ = std::make_unique<forward::AdapterSelector>(
        [org, cfgAdapter] { return org->adapterOr(cfgAdapter); }, forward::AdapterEnv{});
    SettingsDeps d;
    d.cfg = &cfg_;
    d.org = org_;
    d.adapterName = [this] { return std::string(selector_->current()->name()); };
    d.serviceMu = &serviceMu_;
    d.transferActive = [this] { return transfer_; };
    settings_ = std::make_unique<Settings>(std::move(d));
  }

  http::Response call(Handler h, const std::string& body, const std::string& method = "POST") {
    http::Response res;
    ((*settings_).*h)(post(body, method), res);
    return res;
  }
  // The decoded answer, after checking its status.
  json ok(Handler h, const std::string& body, const std::string& method = "POST") {
    http::Response res = call(h, body, method);
    EXPECT_EQ(res.status, 200) << body;
    json doc = json::parse(res.body);
    EXPECT_EQ(doc["ok"], true) << body << " -> " << res.body;
    return doc;
  }
  std::string fileText() {
    auto d = fs::readFile(path());
    return d ? *d : std::string();
  }

  stdfs::path dir_;
  config::Config cfg_;
  std::shared_ptr<config::OrgInfo> org_;
  std::unique_ptr<forward::AdapterSelector> selector_;
  FairSharedMutex serviceMu_;
  bool transfer_ = false;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<nerin::testing::ScopedLog> logs_;  // the log from the set-up on
};

// Every refusal answers its own status and text and leaves the store and its file as they were.
TEST_F(SettingsTest, RefusalsChangeNothing) {
  ASSERT_TRUE(org_->setAdapter("mock"));  // a file to compare against
  const std::string badJSON = "请求体不是合法 JSON";
  const std::string range = "请填 512~8388608 之间的字节数(留空或 0=恢复默认)";
  struct Case {
    Handler h;
    std::string body;
    int status;
    std::string msg;
    std::string method = "POST";
  };
  const Case cases[] = {
      {&Settings::handleHospitalURL, R"({"url":"ftp://h.test/x"})", 200, kMsgBadHospitalURL},
      {&Settings::handleHospitalURL, R"({"url":"http:///only/path"})", 200, kMsgBadHospitalURL},
      {&Settings::handleHospitalURL, R"({"url":"http//h.test"})", 200, kMsgBadHospitalURL},
      {&Settings::handleHospitalURL, R"({"url":"h.test/api"})", 200, kMsgBadHospitalURL},
      {&Settings::handleHospitalURL, R"({"url":"http://h.test:99999/"})", 200, kMsgBadHospitalURL},
      {&Settings::handleHospitalURL, R"({"url":"http://h .test/"})", 200, kMsgBadHospitalURL},
      {&Settings::handleHospitalURL, R"({"url":5})", 400, badJSON},
      {&Settings::handleHospitalURL, R"([1])", 400, badJSON},
      {&Settings::handleHospitalURL, R"({"url":"http://h.test"})", 405, "只支持 POST", "GET"},
      {&Settings::handleAdapter, R"({"adapter":"Hospital_v2"})", 200, "未知适配器:Hospital_v2"},
      {&Settings::handleAdapter, R"({})", 200, "未知适配器:"},
      {&Settings::handleBoxCreds, R"({"access_key":"ak","secret":"  "})", 200, kMsgCredsPair},
      {&Settings::handleBoxCreds, R"({"secret":"sk"})", 200, kMsgCredsPair},
      {&Settings::handleMaxBody, R"({"bytes":511})", 200, range},
      {&Settings::handleMaxBody, R"({"bytes":8388609})", 200, range},
      {&Settings::handleMaxBody, R"({"bytes":18446744073709551615})", 200, range},
      {&Settings::handleMaxBody, R"({"bytes":"4096"})", 400, badJSON},
      {&Settings::handleMaxBody, R"({"bytes":4096.5})", 400, badJSON},
      {&Settings::handleUpstreams, R"({"vendor_server":"http://a b.test"})", 200,
       R"(运维服务器 含空格:"http://a b.test")"},
      {&Settings::handleUpstreams, R"({"ota_upstream":"ftp://fw.test"})", 200,
       R"(盒子固件上游 必须以 http:// 或 https:// 开头:"ftp://fw.test")"},
      // The first failing member in the fixed order answers, whatever the body's order.
      {&Settings::handleUpstreams, R"({"nerincert_source":"x://n","cert_platform_url":"http://"})",
       200, R"(证书平台 缺少主机名:"http://")"},
      {&Settings::handleUpstreams, R"({"vendor_server":true})", 400, badJSON},
      {&Settings::handleServiceSwitches, R"({})", 400, kMsgNoSwitch},
      {&Settings::handleServiceSwitches, R"({"discover_enabled":null})", 400, kMsgNoSwitch},
      {&Settings::handleServiceSwitches, R"({"discover_enabled":"on"})", 400, badJSON},
      {&Settings::handleServiceSwitches, R"({"discover_enabled":false})", 405, "只支持 POST", "PUT"},
  };
  const std::string before = fileText();
  ASSERT_NE(before, "");
  for (const auto& c : cases) {
    http::Response res = call(c.h, c.body, c.method);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(json::parse(res.body), (json{{"ok", false}, {"msg", c.msg}})) << c.body;
  }
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(*org_->encodeForSave(), before);
  EXPECT_FALSE(logs_->has("操作 IP"));
}

// Each operation's answer, its audit line and the store's effective value; all of them hold
// after the store is opened again (a restart).
TEST_F(SettingsTest, ChangesReachTheStoreAndSurviveARestart) {
  EXPECT_EQ(ok(&Settings::handleOrg, R"({"inst_id":" H9 ","inst_name":" 九院 "})"),
            (json{{"ok", true}, {"inst_id", "H9"}, {"inst_name", "九院"}}));
  EXPECT_EQ(ok(&Settings::handleTimeDefault, R"({"source":"BOX"})")["source"], "device");
  EXPECT_EQ(ok(&Settings::handleTimeDefault, R"({"source":"box"})")["source"], "box");
  // An empty address overrides the configured one: forwarding stops.
  EXPECT_EQ(ok(&Settings::handleHospitalURL, R"({"url":"  "})")["url"], "");
  EXPECT_EQ(org_->hospitalURLOr(cfg_.hospital.url), "");
  EXPECT_EQ(ok(&Settings::handleHospitalURL, R"({"url":" https://[::1]:8443/api?x=1 "})")["url"],
            "https://[::1]:8443/api?x=1");
  // The selector builds the new adapter at its next use: the answer names it.
  EXPECT_EQ(ok(&Settings::handleAdapter, R"({"adapter":" hospital_v2 "})")["adapter"], "hospital_v2");
  // Both empty clears the pair, even over the configured one.
  EXPECT_EQ(ok(&Settings::handleBoxCreds, R"({"access_key":"","secret":""})"),
            (json{{"ok", true}, {"box_ak_masked", ""}, {"box_creds_set", false}}));
  EXPECT_EQ(org_->boxCredsOr("cfg-ak", "cfg-sk"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(ok(&Settings::handleVendorToken, R"({"token":""})")["vendor_tok_set"], false);
  EXPECT_EQ(ok(&Settings::handleMaxBody, R"({"bytes":4096})"),
            (json{{"ok", true}, {"max_body_bytes", 4096}, {"max_body_ovr", true}}));
  EXPECT_EQ(ok(&Settings::handleMaxBody, R"({"bytes":0})"),
            (json{{"ok", true}, {"max_body_bytes", 2097152}, {"max_body_ovr", false}}));
  EXPECT_EQ(ok(&Settings::handleMaxBody, R"({"bytes":512})")["max_body_bytes"], 512);
  // Only the member given changes; a trailing '/' is cut.
  EXPECT_EQ(ok(&Settings::handleUpstreams, R"({"ota_upstream":"http://fw.test/ota//"})"),
            (json{{"ok", true},
                  {"vendor_server", "http://vendor.cfg"},
                  {"vendor_server_ovr", false},
                  {"cert_platform_url", "https://cert.cfg"},
                  {"cert_platform_ovr", false},
                  {"ota_upstream", "http://fw.test/ota"},
                  {"ota_upstream_ovr", true},
                  {"nerincert_source", "https://nc.cfg/api/dlp/publish/nerincert"},
                  {"nerincert_source_ovr", false}}));
  EXPECT_EQ(ok(&Settings::handleServiceSwitches, R"({"status_report_enabled":false})"),
            (json{{"ok", true},
                  {"switches", {{"discover_enabled", true}, {"status_report_enabled", false}}}}));

  for (const char* line : {
           "网关级机构已更新:inst_id=H9 inst_name=九院(操作 IP 192.168.1.20)",
           "网关级默认上报时间取值已更新:box(操作 IP 192.168.1.20)",
           R"(云中台上报地址已更新:""(操作 IP 192.168.1.20))",
           R"(云中台上报地址已更新:"https://[::1]:8443/api?x=1"(操作 IP 192.168.1.20))",
           "转发适配器已切换:hospital_v2(操作 IP 192.168.1.20)",
           "采集盒签名凭据已更新:(操作 IP 192.168.1.20)",
           "平台共享令牌已更新:(操作 IP 192.168.1.20)",
           "单次上报体上限已更新:4096 字节(控制台覆盖,操作 IP 192.168.1.20)",
           "单次上报体上限已更新:2097152 字节(回退配置文件,操作 IP 192.168.1.20)",
           "出站上游地址已更新(操作 IP 192.168.1.20):运维=http://vendor.cfg(配置文件) "
           "证书=https://cert.cfg(配置文件) 固件=http://fw.test/ota(控制台) "
           "nerincert源=https://nc.cfg/api/dlp/publish/nerincert(配置文件)",
           "前置机功能开关: discover=true status_report=false(操作 IP 192.168.1.20)",
       }) {
    EXPECT_TRUE(logs_->has(line)) << line;
  }

  open(path());  // a restart
  EXPECT_EQ(org_->get(), std::make_pair(std::string("H9"), std::string("九院")));
  EXPECT_EQ(org_->timeSource(), "box");
  EXPECT_EQ(org_->hospitalURLOr(cfg_.hospital.url), "https://[::1]:8443/api?x=1");
  EXPECT_EQ(selector_->current()->name(), "hospital_v2");
  EXPECT_EQ(org_->boxCredsOr("cfg-ak", "cfg-sk"), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(org_->vendorTokenOverridden());
  EXPECT_EQ(org_->vendorTokenOr("cfg-token"), "");
  EXPECT_EQ(org_->maxBodyOr(cfg_.max_body_bytes), 512);
  EXPECT_EQ(cfg_.otaUpstream(), "http://fw.test/ota");
  EXPECT_EQ(ok(&Settings::handleServiceSwitches, "", "GET")["switches"],
            (json{{"discover_enabled", true}, {"status_report_enabled", false}}));
}

// Credentials reach neither an answer nor a log line beyond "set" and their last 4
// characters, and they are sealed in the file.
TEST_F(SettingsTest, CredentialsAreNeverShownOrStoredInTheClear) {
  const std::string key = "AKIA0123456789XYZW";
  const std::string secret = "Zq7-wB9x-kP2m-5678";
  const std::string token = "Vt-Q8s7dk2LmZp-9876";
  json creds = ok(&Settings::handleBoxCreds,
                  json{{"access_key", " " + key + " "}, {"secret", secret}}.dump());
  EXPECT_EQ(creds, (json{{"ok", true}, {"box_ak_masked", "已配置(尾号 XYZW)"}, {"box_creds_set", true}}));
  json tok = ok(&Settings::handleVendorToken, json{{"token", token}}.dump());
  EXPECT_EQ(tok, (json{{"ok", true}, {"vendor_tok_set", true}}));
  EXPECT_TRUE(logs_->has("采集盒签名凭据已更新:已配置(尾号 XYZW)(操作 IP 192.168.1.20)"));
  EXPECT_TRUE(logs_->has("平台共享令牌已更新:已配置(尾号 9876)(操作 IP 192.168.1.20)"));

  // No piece longer than the shown tail, from anywhere in the value.
  auto leaks = [](const std::string& text, const std::string& value) {
    for (size_t i = 0; i + 5 <= value.size(); ++i) {
      if (text.find(value.substr(i, 5)) != std::string::npos) return true;
    }
    return false;
  };
  std::string shown = creds.dump() + tok.dump();
  for (const auto& l : logs_->lines()) shown += l;
  for (const auto& v : {key, secret, token}) EXPECT_FALSE(leaks(shown, v)) << v;
  const std::string file = fileText();
  for (const auto& v : {key, secret, token}) EXPECT_FALSE(leaks(file, v)) << v;
  EXPECT_EQ(org_->boxCredsOr("", ""), std::make_pair(key, secret));

  // A password inside the hospital address stays out of the log.
  ok(&Settings::handleHospitalURL, R"({"url":"http://user:pa55word@h.test/api"})");
  EXPECT_TRUE(logs_->has(R"(云中台上报地址已更新:"http://user:***@h.test/api")"));
  EXPECT_FALSE(logs_->has("pa55word"));
}

TEST(MaskCredential, ShowsAtMostTheLastFourCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "已配置"},
      {"abcdefghijkl", "已配置"},  // 12 characters
      {"abcdefghijklm", "已配置(尾号 jklm)"},
      {"令牌令牌令牌令牌令牌令牌", "已配置"},  // 12 characters, 36 bytes
      {"令牌令牌令牌令牌令牌令牌-尾巴ab", "已配置(尾号 尾巴ab)"},  // never half a character
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(config::maskCredential(value), want) << value;
}

TEST(WebAddress, FullAddressesAndPasswordsInThem) {
  for (const char* good : {"http://h", "HTTPS://h.test:443/api", "http://[::1]:80/x",
                           "http://u:p@h.test", "http://h.test:/x", "http://10.0.0.1:65535"}) {
    EXPECT_TRUE(isFullWebAddress(good)) << good;
  }
  for (const char* bad : {"", "ftp://h", "http:/h", "http://", "http://u@", "http://h:0",
                          "http://h:65536", "http://h:8a", "http://[::1", "http://[]:80",
                          "http://h\t/", "http://a:1:2/"}) {
    EXPECT_FALSE(isFullWebAddress(bad)) << bad;
  }
  EXPECT_EQ(redactURLPassword("http://u:pw@h/x?a=b@c"), "http://u:***@h/x?a=b@c");
  EXPECT_EQ(redactURLPassword("http://u@h/x"), "http://u@h/x");
  EXPECT_EQ(redactURLPassword("http://h/x?u:p@z"), "http://h/x?u:p@z");
}

// A failed save: the change is in force until a restart and the operator is told; the
// switches alone roll back.
TEST_F(SettingsTest, FailedSaves) {
  open((dir_ / "missing" / "orginfo.json").string());
  http::Response res = call(&Settings::handleMaxBody, R"({"bytes":1024})");
  EXPECT_EQ(res.status, 200);
  json doc = json::parse(res.body);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_TRUE(doc["msg"].get<std::string>().starts_with("保存失败:")) << doc;
  EXPECT_EQ(org_->maxBodyOr(cfg_.max_body_bytes), 1024);
  EXPECT_FALSE(logs_->has("单次上报体上限已更新"));
  EXPECT_TRUE(logs_->has("单次上报体上限已生效,但写入 orginfo.json 失败"));

  res = call(&Settings::handleServiceSwitches, R"({"discover_enabled":false})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body), (json{{"ok", false}, {"msg", kMsgSwitchSaveFailed}}));
  EXPECT_TRUE(logs_->has("前置机功能开关保存失败: "));
  EXPECT_EQ(ok(&Settings::handleServiceSwitches, "", "GET")["switches"]["discover_enabled"], true);
}

TEST_F(SettingsTest, SwitchesUnderTheServiceLockAndTheTransferGuard) {
  // A switch change waits for whoever holds the service lock.
  std::shared_lock held(serviceMu_);
  auto done = std::async(std::launch::async, [this] {
    return call(&Settings::handleServiceSwitches, R"({"discover_enabled":false})").status;
  });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 200);

  // While a computer transfer is under way nothing may be turned on; turning off is fine, and
  // both read as off.
  transfer_ = true;
  http::Response res = call(&Settings::handleServiceSwitches, R"({"status_report_enabled":true})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body), (json{{"ok", false}, {"msg", kMsgTransferKeepsOff}}));
  EXPECT_EQ(ok(&Settings::handleServiceSwitches, R"({"status_report_enabled":false})")["switches"],
            (json{{"discover_enabled", false}, {"status_report_enabled", false}}));
  transfer_ = false;
  EXPECT_EQ(ok(&Settings::handleServiceSwitches, "", "GET")["switches"],
            (json{{"discover_enabled", false}, {"status_report_enabled", false}}));
}

TEST_F(SettingsTest, WithoutAStoreNothingChanges) {
  SettingsDeps d;
  d.cfg = &cfg_;
  d.adapterName = [] { return std::string("passthrough"); };
  Settings bare(std::move(d));
  for (Handler h : {&Settings::handleOrg, &Settings::handleHospitalURL, &Settings::handleMaxBody,
                    &Settings::handleServiceSwitches}) {
    http::Response res;
    (bare.*h)(post(R"({"discover_enabled":true,"bytes":0})"), res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json::parse(res.body), (json{{"ok", false}, {"msg", kMsgStoreNotReady}}));
  }
  http::Response res;
  bare.handleServiceSwitches(post("", "GET"), res);
  EXPECT_EQ(json::parse(res.body)["switches"],
            (json{{"discover_enabled", true}, {"status_report_enabled", true}}));
}

}  // namespace
}  // namespace nerin::console
