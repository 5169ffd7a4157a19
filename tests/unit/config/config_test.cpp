/*
 * Tests for gateway configuration. They cover loading a JSON file into Config with defaults and
 * validation, checking URLs, and the effective endpoints that combine file values, a vendor
 * endpoint picker and runtime overrides. They also cover state-file paths, rewriting admin_pass as
 * a salted scrypt hash while keeping the rest of the file, and random password generation.
 * File-based tests use the ConfigFileTest fixture, whose load writes the given text to a fresh
 * gateway.json and calls loadConfig. Effective-value tests build Config in memory with made.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"

namespace nerin::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own mkdtemp directory, removed with rm -rf in TearDown, so no file carries
// over between tests.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call tmpl holds the real directory name.
    char tmpl[] = "/tmp/nerin-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/gateway.json";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void write(const std::string& content) {
    // Truncation replaces earlier content, so repeated writes in one test leave only the latest
    // body.
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::string read() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Every call rewrites the same path, so a second load in one test replaces the file the first
  // one read.
  Result<Config> load(const std::string& content) {
    write(content);
    return loadConfig(path_);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ConfigFileTest, DefaultsFillBlankAndNonPositiveValues) {
  // White-space-only strings count as unset: listen and adapter take their defaults just as absent
  // keys would. queue_dir is the only key given a real value, because loading refuses it blank.
  auto cfg = load(R"({"queue_dir": "q", "listen": "  ", "hospital": {"adapter": " "}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->listen, ":9090");
  EXPECT_EQ(cfg->queue_max_bytes, 4294967296LL);
  EXPECT_EQ(cfg->max_body_bytes, 2097152);
  EXPECT_EQ(cfg->hospital.adapter, "passthrough");
  EXPECT_EQ(cfg->hospital.timeout_sec, 10);
  EXPECT_EQ(cfg->hospital.batch_max, 100);
  EXPECT_TRUE(cfg->self_update.enabled);
  EXPECT_EQ(cfg->self_update.check_every_sec, 300);
  EXPECT_EQ(cfg->self_update.confirm_sec, 600);
  EXPECT_EQ(cfg->self_update.window, "07:00-08:30");
  EXPECT_EQ(cfg->self_update.quiet_sec, -1);
  EXPECT_EQ(cfg->admin_pass, build::kDefaultAdminPass);
  // Values whose written sign matters are kept; their readers apply the defaults.
  EXPECT_EQ(cfg->discover_port, 0);
  // discover_port keeps the 0 as written, and the discoverPort() reader maps it to 9099. The next
  // test shows -1 handled the same way.
  EXPECT_EQ(cfg->discoverPort(), 9099);
  EXPECT_EQ(cfg->boxSshUser(), "root");
  EXPECT_EQ(cfg->hospital.statusReportSecs(), 60);
  EXPECT_EQ(cfg->hospital.rateLimitMax(), 100);
  EXPECT_EQ(cfg->hospital.concurrencyLanes(), 4);
  EXPECT_EQ(cfg->hospital.concBacklogGate(), 2000);
}

TEST_F(ConfigFileTest, WrittenValuesSurviveDefaults) {
  // Negative max_body_bytes and batch_max are replaced by defaults on load. Negative
  // rate_limit_max, conc_backlog_gate and discover_port are kept for their readers to interpret,
  // and a negative concurrency reads back as one lane.
  auto cfg = load(R"({
    "queue_dir": "q", "listen": "127.0.0.1:8080", "queue_max_bytes": 1024, "max_body_bytes": -5,
    "discover_port": -1, "vendor_server": " http://v.example:8090/// ", "admin_pass": "secret",
    "fwdl_whitelist": ["a.example", null], "box_url_fix_off": true,
    "hospital": {"adapter": "hospital_v2", "timeout_sec": 3, "batch_max": -1, "headers": {"X-A": "1"},
                 "rate_limit_max": -1, "concurrency": -3, "conc_backlog_gate": -1, "status_report_secs": 30},
    "self_update": {"enabled": false, "check_every_sec": 5, "quiet_sec": 120, "window": " 01:00-02:00 ",
                    "manifest_url": "  http://m.example/x.json "}
  })");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg->queue_max_bytes, 1024);
  EXPECT_EQ(cfg->max_body_bytes, 2097152);
  EXPECT_EQ(cfg->discover_port, -1);
  EXPECT_EQ(cfg->discoverPort(), 9099);
  // vendor_server loses its surrounding spaces and every trailing slash.
  EXPECT_EQ(cfg->vendor_server, "http://v.example:8090");
  EXPECT_EQ(cfg->admin_pass, "secret");
  // A null array element becomes an empty string, so the whitelist keeps one entry per written
  // position.
  EXPECT_EQ(cfg->fwdl_whitelist, (std::vector<std::string>{"a.example", ""}));
  EXPECT_TRUE(cfg->box_url_fix_off);
  EXPECT_EQ(cfg->hospital.adapter, "hospital_v2");
  EXPECT_EQ(cfg->hospital.timeout_sec, 3);
  EXPECT_EQ(cfg->hospital.batch_max, 100);
  EXPECT_EQ(cfg->hospital.headers.at("X-A"), "1");
  EXPECT_EQ(cfg->hospital.rateLimitMax(), -1);
  EXPECT_EQ(cfg->hospital.concurrencyLanes(), 1);
  EXPECT_EQ(cfg->hospital.concBacklogGate(), -1);
  EXPECT_EQ(cfg->hospital.statusReportSecs(), 30);
  EXPECT_FALSE(cfg->self_update.enabled);
  // The written check_every_sec of 5 comes back as 30 after loading, while quiet_sec 120 is kept
  // as written.
  EXPECT_EQ(cfg->self_update.check_every_sec, 30);
  EXPECT_EQ(cfg->self_update.quiet_sec, 120);
  EXPECT_EQ(cfg->self_update.window, "01:00-02:00");
  EXPECT_EQ(cfg->self_update.manifest_url, "http://m.example/x.json");
}

TEST_F(ConfigFileTest, ByteOrderMarkIsSkipped) {
  const std::string body = R"({"queue_dir": "q", "gateway_id": "gw-1"})";
  auto plain = load(body);
  // Both loads must give the same fields, so the UTF-8 byte order mark is dropped before parsing.
  auto bom = load("\xEF\xBB\xBF" + body);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(bom) << bom.error().message;
  EXPECT_EQ(bom->gateway_id, "gw-1");
  EXPECT_EQ(bom->queue_dir, plain->queue_dir);
}

TEST_F(ConfigFileTest, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  // Keys match without regard to case at every nesting level, and unknown keys are skipped
  // whatever their value's shape, nested arrays and objects included.
  auto cfg = load(R"({"QUEUE_DIR": "q", "Hospital": {"URL": "http://h"}, "no_such_key": [1, {}],
                      "Self_Update": {"ENABLED": false}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->queue_dir, "q");
  EXPECT_EQ(cfg->hospital.url, "http://h");
  EXPECT_FALSE(cfg->self_update.enabled);
}

TEST_F(ConfigFileTest, InvalidUtf8InAStringIsReplacedNotRefused) {
  // Each of the two invalid bytes becomes its own U+FFFD, and loading succeeds instead of
  // rejecting the file.
  auto cfg = load("{\"queue_dir\": \"q\", \"hospital\": {\"inst_name\": \"A\xB0\xA1\"}}");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->hospital.inst_name, "A\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ConfigFileTest, LoadErrors) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string prefix;
  };
  // Syntax errors, trailing text, a non-object root and every type mismatch share this prefix
  // naming the file. The mismatches include a string for a number, a fraction for an integer, an
  // integer too big, a non-string header value and a string for a bool. The specific cause follows
  // the colon.
  const std::string notJson = "配置 " + path_ + " 不是合法 JSON: ";
  // The missing-file row comes first. queue_dir blank or absent is refused. Adapter names must
  // match a built-in name exactly, with no case folding or trimming. vendor_pubkey must be exactly
  // 64 hex digits, and a non-string key counts as invalid JSON.
  const Case cases[] = {
      {nullptr, "读配置 " + path_ + " 失败: "},
      {"", notJson},
      {"{\"queue_dir\": \"q\",}", notJson},
      {"{\"queue_dir\": \"q\"} x", notJson},
      {"[1]", notJson},
      {R"({"queue_dir": 5})", notJson},
      {R"({"queue_dir": "q", "queue_max_bytes": "big"})", notJson},
      {R"({"queue_dir": "q", "hospital": {"timeout_sec": 1.5}})", notJson},
      {R"({"queue_dir": "q", "discover_port": 99999999999})", notJson},
      {R"({"queue_dir": "q", "hospital": {"headers": {"a": 1}}})", notJson},
      {R"({"queue_dir": "q", "self_update": {"enabled": "yes"}})", notJson},
      {R"({"queue_dir": "  "})", "queue_dir 不能为空"},
      {R"({})", "queue_dir 不能为空"},
      {R"({"queue_dir": "q", "hospital": {"adapter": "Mock"}})",
       "未知适配器 \"Mock\"(内置:passthrough / mock / hospital_v1 / hospital_v2)"},
      {R"({"queue_dir": "q", "hospital": {"adapter": " mock"}})", "未知适配器 \" mock\""},
      // The vendor key: 64 hexadecimal characters, no fewer, no more, nothing else.
      {R"({"queue_dir": "q", "vendor_pubkey": "abc"})",
       "vendor_pubkey 应为 64 位十六进制字符(厂商 Ed25519 公钥),当前值 \"abc\" 不是"},
      {R"({"queue_dir": "q", "vendor_pubkey": "0000000000000000000000000000000000000000000000000000000000000000ab"})",
       "vendor_pubkey 应为 64 位十六进制字符"},
      {R"({"queue_dir": "q", "vendor_pubkey": "000000000000000000000000000000000000000000000000000000000000000g"})",
       "vendor_pubkey 应为 64 位十六进制字符"},
      {R"({"queue_dir": "q", "vendor_pubkey": 5})", notJson},
  };
  for (const auto& c : cases) {
    // The unlink result is ignored, since the file may not exist yet.
    if (c.content == nullptr) {
      ::unlink(path_.c_str());
    } else {
      write(c.content);
    }
    auto cfg = loadConfig(path_);
    ASSERT_FALSE(cfg) << (c.content ? c.content : "(missing)");
    EXPECT_THAT(cfg.error().message, StartsWith(c.prefix)) << (c.content ? c.content : "(missing)");
    // Prefixes ending in ": " wrap an underlying cause, so the message must carry more text than
    // the prefix.
    if (c.prefix.ends_with(": "))  // the cause follows the context
      EXPECT_GT(cfg.error().message.size(), c.prefix.size()) << cfg.error().message;
  }
}

// checkUrl returns an empty string when a value passes, blank values included. Otherwise it
// returns one message: the label, the problem, then the value in quotes with characters such as
// tab and 0x7f escaped. Parse failures carry the parser's own text in parentheses.
TEST(CheckUrl, MessagesInOrder) {
  const std::string L = "vendor_server(运维服务器)";
  struct Case {
    std::string value;
    std::string want;  // empty: passes
  };
  // An empty port after the colon passes. Port 0, 65536 and a port too long for any integer fail
  // the range check, and a bracketed IPv6 host is refused for having several colons.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"http://v.example:8090", ""},
      {"https://v.example/base/path?x=1#f", ""},
      {"HTTP://v.example", ""},
      {"http://user:pw@v.example:1", ""},
      {"http://10.0.0.1:65535", ""},
      {"http://v.example:", ""},  // an empty port is no port
      {"http://v.example /x", L + " 含空格:\"http://v.example /x\""},
      {"http://v\t.example", L + " 含空格:\"http://v\\t.example\""},
      {"http://v.example:abc", L + " 不是合法地址(parse \"http://v.example:abc\": invalid port \":abc\" after host):\"http://v.example:abc\""},
      {"http://v.example/%zz", L + " 不是合法地址(parse \"http://v.example/%zz\": invalid URL escape \"%zz\"):\"http://v.example/%zz\""},
      {"http://v{x}.example", L + " 不是合法地址(parse \"http://v{x}.example\": invalid character \"{\" in host name):\"http://v{x}.example\""},
      {":v.example", L + " 不是合法地址(parse \":v.example\": missing protocol scheme):\":v.example\""},
      {"http://v.example\x7f", L + " 不是合法地址(parse \"http://v.example\\x7f\": net/url: invalid control character in URL):\"http://v.example\\x7f\""},
      {"ftp://v.example", L + " 必须以 http:// 或 https:// 开头:\"ftp://v.example\""},
      {"v.example:8090", L + " 必须以 http:// 或 https:// 开头:\"v.example:8090\""},
      {"v.example", L + " 必须以 http:// 或 https:// 开头:\"v.example\""},
      {"http://", L + " 缺少主机名:\"http://\""},
      {"http:///path", L + " 缺少主机名:\"http:///path\""},
      {"http:v.example", L + " 缺少主机名:\"http:v.example\""},
      {"http://http://v.example", L + " 像是把地址粘贴了两遍(主机名里含 http):\"http://http://v.example\""},
      {"https://HTTPS.v.example", L + " 像是把地址粘贴了两遍(主机名里含 http):\"https://HTTPS.v.example\""},
      {"http://a:1:2", L + " 主机名里有多个冒号:\"http://a:1:2\""},
      {"http://[::1]:80", L + " 主机名里有多个冒号:\"http://[::1]:80\""},
      {"http://v.example:0", L + " 端口不合法:\"http://v.example:0\""},
      {"http://v.example:65536", L + " 端口不合法:\"http://v.example:65536\""},
      {"http://v.example:99999999999999999999", L + " 端口不合法:\"http://v.example:99999999999999999999\""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkUrl(L, c.value), c.want) << c.value;
}

TEST_F(ConfigFileTest, UrlProblemsAreReportedInOrderAndDoNotStopLoading) {
  // Bad URLs do not fail loadConfig. urlProblems lists one labelled message per bad key in the
  // order shown, and the valid advertise_addr adds nothing.
  auto cfg = load(R"({"queue_dir": "q", "vendor_server": "http://v.example:0",
                      "ota_upstream": "http://http://o.example", "cloud_server": "ftp://c.example",
                      "advertise_addr": "http://192.168.1.2:9090",
                      "self_update": {"manifest_url": "http://m .example"}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->urlProblems(),
            (std::vector<std::string>{
                "vendor_server(运维服务器) 端口不合法:\"http://v.example:0\"",
                "ota_upstream(盒子固件上游) 像是把地址粘贴了两遍(主机名里含 http):\"http://http://o.example\"",
                "cloud_server(旧版上游) 必须以 http:// 或 https:// 开头:\"ftp://c.example\"",
                "self_update.manifest_url(自更新清单) 含空格:\"http://m .example\"",
            }));
}

// Each override returns its own value when set and otherwise passes the configured value through,
// so an empty member means no override.
class FakeOverrides : public OverridesSource {
 public:
  std::string vendor, cert, ota, nerincert;
  std::string vendorServerOr(const std::string& cfg) const override { return vendor.empty() ? cfg : vendor; }
  std::string certPlatformOr(const std::string& cfg) const override { return cert.empty() ? cfg : cert; }
  std::string otaUpstreamOr(const std::string& cfg) const override { return ota.empty() ? cfg : ota; }
  std::string nerincertSourceOr(const std::string& cfg) const override {
    return nerincert.empty() ? cfg : nerincert;
  }
};

// current() returns the endpoint at idx; at() throws std::out_of_range if idx is past the end.
class FakePicker : public VendorEndpointSource {
 public:
  std::vector<std::string> eps;
  size_t idx = 0;
  std::string current() const override { return eps.at(idx); }
  std::vector<std::string> all() const override { return eps; }
};

// Builds a Config with only the three upstream fields and queue_dir set, then runs applyDefaults,
// for tests that need no file on disk.
Config made(std::string vendor, std::string cloud, std::string ota) {
  Config c;
  c.queue_dir = "q";
  c.vendor_server = std::move(vendor);
  c.cloud_server = std::move(cloud);
  c.ota_upstream = std::move(ota);
  c.applyDefaults();
  return c;
}

TEST(EffectiveValues, VendorAndOtaUpstreamFromTheFile) {
  struct Case {
    const char *vendor, *cloud, *ota;
    const char *wantVendor, *wantOta;
  };
  // vendorServer is vendor_server, else cloud_server. otaUpstream is ota_upstream, else
  // cloud_server, else vendor_server. Each result loses trailing slashes.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"http://v/", "", "", "http://v", "http://v"},
      {"", "http://c//", "", "http://c", "http://c"},  // cloud_server stands in for the vendor
      {"http://v", "http://c", "", "http://v", "http://c"},
      {"http://v", "http://c", "http://o/", "http://v", "http://o"},
  };
  for (const auto& c : cases) {
    Config cfg = made(c.vendor, c.cloud, c.ota);
    EXPECT_EQ(cfg.vendorServer(), c.wantVendor) << c.vendor << "|" << c.cloud << "|" << c.ota;
    EXPECT_EQ(cfg.otaUpstream(), c.wantOta) << c.vendor << "|" << c.cloud << "|" << c.ota;
  }
  Config none = made("", "", "");
  EXPECT_TRUE(none.vendorEndpoints().empty());
  EXPECT_EQ(none.selfUpdateManifest(), "");
  Config v = made("http://v/", "", "");
  EXPECT_EQ(v.vendorEndpoints(), std::vector<std::string>{"http://v"});
  // Without manifest_url, the manifest is /gwupdate/manifest.json under the effective vendor
  // server; a set manifest_url replaces that path outright.
  EXPECT_EQ(v.selfUpdateManifest(), "http://v/gwupdate/manifest.json");
  v.self_update.manifest_url = "http://m/x.json";
  EXPECT_EQ(v.selfUpdateManifest(), "http://m/x.json");
}

TEST(EffectiveValues, OverridesWinOverPickerAndFile) {
  Config cfg = made("http://v", "http://c", "");
  cfg.cert_platform_url = " http://cert.example/ ";
  cfg.nerincert_source = "http://pkg.example/api/dlp/publish/nerincert/";
  auto picker = std::make_shared<FakePicker>();
  picker->eps = {"http://v", "http://fallback:8090"};
  picker->idx = 1;
  // The picker's current endpoint replaces the file's vendor_server, and the manifest URL follows
  // it.
  cfg.attachVendorPicker(picker);
  EXPECT_EQ(cfg.vendorServer(), "http://fallback:8090");
  EXPECT_EQ(cfg.vendorAllEndpoints(), picker->eps);
  EXPECT_EQ(cfg.selfUpdateManifest(), "http://fallback:8090/gwupdate/manifest.json");
  // certPlatform and nerincertSource are trimmed and lose their trailing slashes.
  EXPECT_EQ(cfg.certPlatform(), "http://cert.example");
  EXPECT_EQ(cfg.nerincertSource(), "http://pkg.example/api/dlp/publish/nerincert");

  auto ov = std::make_shared<FakeOverrides>();
  cfg.attachOverrides(ov);
  EXPECT_EQ(cfg.vendorServer(), "http://fallback:8090");  // empty overrides change nothing
  ov->vendor = "http://override";
  ov->ota = "http://ota-override";
  ov->cert = "http://cert-override";
  ov->nerincert = "http://pkg-override";
  EXPECT_EQ(cfg.vendorServer(), "http://override");
  // A vendor override also shrinks the endpoint list to just that override, hiding the picker's
  // alternatives.
  EXPECT_EQ(cfg.vendorAllEndpoints(), std::vector<std::string>{"http://override"});
  EXPECT_EQ(cfg.otaUpstream(), "http://ota-override");
  EXPECT_EQ(cfg.certPlatform(), "http://cert-override");
  EXPECT_EQ(cfg.nerincertSource(), "http://pkg-override");
  EXPECT_EQ(cfg.selfUpdateManifest(), "http://override/gwupdate/manifest.json");
  ov->ota.clear();
  EXPECT_EQ(cfg.otaUpstream(), "http://c");  // cloud_server with both set
}

TEST_F(ConfigFileTest, VendorPubkeyFromTheFileElseTheBuiltInKey) {
  const std::string key = "3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C";
  // The key is written with spaces around it and read back trimmed; a blank value falls back to
  // the built-in key.
  auto cfg = load(R"({"queue_dir": "q", "vendor_pubkey": " )" + key + R"( "})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->vendorPubkey(), key);
  cfg = load(R"({"queue_dir": "q", "vendor_pubkey": "  "})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->vendorPubkey(), std::string(build::kVendorPubkey));
}

TEST(EffectiveValues, BuiltInEndpointsWhenNotConfigured) {
  Config cfg = made("", "", "");
  EXPECT_EQ(cfg.certPlatform(), std::string(build::kCertPlatformUrl));
  EXPECT_EQ(cfg.nerincertSource(), std::string(build::kNerincertSource));
  // An unset SSH password reads as the built-in default until a value is assigned.
  EXPECT_EQ(cfg.boxSshPass(), std::string(build::kDefaultBoxSshPass));
  cfg.box_ssh_pass = "x";
  EXPECT_EQ(cfg.boxSshPass(), "x");
}

TEST(StateFiles, BesideTheLedgerFileElseInTheQueueDir) {
  Config cfg;
  cfg.queue_dir = "/data/q";
  // Without mapping_file, the state files live in queue_dir and activationsPath is empty. Once
  // mapping_file is set (it is trimmed), the orginfo, replayjobs and activations files move to its
  // directory, and ops_state_file overrides only the ops state path.
  EXPECT_EQ(cfg.stateDir(), "/data/q");
  EXPECT_EQ(cfg.orgInfoPath(), "/data/q/orginfo.json");
  EXPECT_EQ(cfg.ledgerRestorePath(), "/data/q/ledgerrestore.json");
  EXPECT_EQ(cfg.computerTransferPath(), "/data/q/computer-transfer.json");
  EXPECT_EQ(cfg.replayJobsPath(), "/data/q/replayjobs.json");
  EXPECT_EQ(cfg.activationsPath(), "");
  EXPECT_EQ(cfg.opsStatePath(), "/data/q/opsstate.json");
  cfg.mapping_file = " /data/ledger/mapping.json ";
  cfg.ops_state_file = "/x/ops.json";
  EXPECT_EQ(cfg.orgInfoPath(), "/data/ledger/orginfo.json");
  EXPECT_EQ(cfg.replayJobsPath(), "/data/ledger/replayjobs.json");
  EXPECT_EQ(cfg.activationsPath(), "/data/ledger/activations.json");
  EXPECT_EQ(cfg.opsStatePath(), "/x/ops.json");
}

TEST_F(ConfigFileTest, SaveAdminPassKeepsEveryOtherKeyAsWritten) {
  write("\xEF\xBB\xBF{\"zeta\": {\"b\": 1.50, \"a\": [ ]},\n \"admin_pass\": \"old\", \"queue_dir\": \"q\","
        " \"Unknown\": \"<&>\\u00e9\", \"big\": 123456789012345678901234567890, \"e\": {}}");
  ASSERT_TRUE(saveAdminPass(path_, "n3w-pass"));
  std::string out = read();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out[out.size() - 2], '\n');  // exactly one final line feed

  // Keys sorted byte-wise, values kept token for token, nested order kept, two-space indent.
  auto start = out.find("\"admin_pass\": \"");
  ASSERT_NE(start, std::string::npos);
  auto hashStart = start + std::string("\"admin_pass\": \"").size();
  // The hash is salted, so it cannot be known ahead; it is cut out of the output and spliced into
  // the expected text.
  std::string hash = out.substr(hashStart, out.find('"', hashStart) - hashStart);
  // Top-level keys are sorted byte-wise, so Unknown comes before admin_pass, while nested keys
  // keep file order (b before a). The byte order mark is not written back.
  std::string want = "{\n  \"Unknown\": \"<&>\\u00e9\",\n  \"admin_pass\": \"" + hash +
                     "\",\n  \"big\": 123456789012345678901234567890,\n  \"e\": {},\n"
                     "  \"queue_dir\": \"q\",\n  \"zeta\": {\n    \"b\": 1.50,\n    \"a\": []\n  }\n}\n";
  EXPECT_EQ(out, want);

  EXPECT_TRUE(isAdminPassHash(hash));
  EXPECT_THAT(hash, StartsWith("$scrypt$ln=15,r=8,p=1$"));
  EXPECT_TRUE(verifyAdminPass(hash, "n3w-pass"));
  EXPECT_FALSE(verifyAdminPass(hash, "n3w-pasS"));
  EXPECT_FALSE(verifyAdminPass(hash, ""));

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The rewritten file is owner-only, and no .tmp file is left beside it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::ifstream(path_ + ".tmp").good());

  // The rewritten file still loads, with the hash as the password.
  auto cfg = loadConfig(path_);
  ASSERT_TRUE(cfg) << cfg.error().message;
  // admin_pass now holds the hash text, which verifyAdminPass accepts as a stored hash.
  EXPECT_EQ(cfg->admin_pass, hash);
}

TEST_F(ConfigFileTest, SaveAdminPassKeepsBytesItCannotDecode) {
  // A legacy code page in a value the gateway does not know is written back byte for byte.
  write("{\"queue_dir\": \"q\", \"note\": \"\xB0\xA1\"}");
  ASSERT_TRUE(saveAdminPass(path_, "x"));
  EXPECT_NE(read().find("\"note\": \"\xB0\xA1\""), std::string::npos) << read();
}

TEST_F(ConfigFileTest, SaveAdminPassLeavesTheFileOnFailure) {
  // With no file at all, the read error comes back before any JSON is parsed.
  EXPECT_THAT(saveAdminPass(path_, "x").error().message, StartsWith("读配置 " + path_ + " 失败: "));
  for (const char* bad : {"{\"a\": ", "[1, 2]", "null"}) {
    write(bad);
    auto st = saveAdminPass(path_, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().message, StartsWith("配置 " + path_ + " 不是合法 JSON: ")) << bad;
    // Each failed rewrite leaves the file byte for byte as it was.
    EXPECT_EQ(read(), bad);
  }
  write("{}");
  ASSERT_TRUE(saveAdminPass(path_, "x"));
  // An empty object gains admin_pass as its only key.
  EXPECT_THAT(read(), StartsWith("{\n  \"admin_pass\": \"$scrypt$"));
}

TEST(AdminPass, PlainAndMalformedStoredValues) {
  // A stored value that is not a hash is compared as plain text, exactly, with no trimming.
  EXPECT_TRUE(verifyAdminPass("plain-pass", "plain-pass"));
  EXPECT_FALSE(verifyAdminPass("plain-pass", "plain-pas"));
  EXPECT_FALSE(verifyAdminPass("plain-pass", "plain-pass "));
  EXPECT_FALSE(verifyAdminPass("", ""));  // no password: read-only console, nobody logs in
  auto h = hashAdminPass("pw");
  ASSERT_TRUE(h) << h.error().message;
  auto h2 = hashAdminPass("pw");
  ASSERT_TRUE(h2);
  EXPECT_NE(*h, *h2);  // salted
  // A hash that does not parse never matches, not even its own text.
  const std::string key = h->substr(h->rfind('$') + 1);
  // The bad cases are a missing p, an empty body, cost settings ln=40 and ln=20, and a salt
  // containing '='. Checking each one against its own text shows that a malformed hash is never
  // treated as plain text.
  for (std::string bad : {std::string("$scrypt$ln=15,r=8$AAAA$BBBB"), std::string("$scrypt$"),
                          "$scrypt$ln=40,r=8,p=1$AAAAAAAAAAAAAAAAAAAAAA$" + key,
                          "$scrypt$ln=20,r=8,p=1$AAAAAAAAAAAAAAAAAAAAAA$" + key,  // 1 GiB
                          "$scrypt$ln=15,r=8,p=1$AAAA=$" + key}) {
    EXPECT_FALSE(verifyAdminPass(bad, bad)) << bad;
    EXPECT_FALSE(verifyAdminPass(bad, "pw")) << bad;
  }
}

TEST(GenPass, LengthAndAlphabet) {
  const std::string alphabet = kPassAlphabet;
  // The alphabet holds 55 characters and leaves out every one of I, L, O, l, o, 0 and 1.
  ASSERT_EQ(alphabet.size(), 55u);
  for (char c : std::string("ILOlo01")) EXPECT_EQ(alphabet.find(c), std::string::npos);
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string p = genPass(12);
    ASSERT_EQ(p.size(), 12u);
    for (char c : p) ASSERT_NE(alphabet.find(c), std::string::npos) << p;
    all += p;
  }
  // 2400 draws over 55 characters: every character shows up (a stuck or narrow mapping fails).
  for (char c : alphabet) EXPECT_NE(all.find(c), std::string::npos) << c;
  // A length of 0 gives an empty string.
  EXPECT_EQ(genPass(0), "");
}

}  // namespace
}  // namespace nerin::config
