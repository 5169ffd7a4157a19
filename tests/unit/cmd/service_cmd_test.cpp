/*
 * Tests the service-command helpers against configuration files written into a fresh temporary
 * directory with an etc subfolder: listenPortOf extracts the port from the listen address,
 * watchdogStateDir resolves queue_dir against the configuration's own folder, and
 * runServiceCommand handles options for its subcommands. Each test writes gateway.json through the
 * fixture before calling the helper.
 */
#include "cmd/service_cmd.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace nerin::cmd {
namespace {

namespace stdfs = std::filesystem;

class ServiceCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nerin-svccmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stdfs::create_directories(dir_ + "/etc");
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  // Always overwrites the same etc/gateway.json, so a path returned earlier sees the latest
  // content; the state-dir test relies on this when it reuses cfg after each rewrite.
  std::string writeConfig(const std::string& json) {
    const std::string path = dir_ + "/etc/gateway.json";
    std::ofstream(path) << json;
    return path;
  }
  std::string dir_;
};

TEST_F(ServiceCmdTest, ListenPortIsTheNumberAfterTheLastColon) {
  struct Case {
    const char* listen;
    int port;
  };
  // Surrounding spaces and a bracketed IPv6 host are accepted; no colon, a non-number, an empty
  // port, 0, a negative value or one above 65535 each give 0.
  const Case cases[] = {
      {":9090", 9090},         {"127.0.0.1:8080", 8080}, {"  [::1]:7070 ", 7070},
      {"0.0.0.0:65535", 65535}, {"localhost", 0},        {":abc", 0},
      {":99999", 0},            {":0", 0},               {":-5", 0},
      {"host:", 0},
  };
  for (const auto& c : cases) {
    const std::string path =
        writeConfig(std::string("{\"listen\": \"") + c.listen + "\", \"queue_dir\": \"q\"}");
    EXPECT_EQ(listenPortOf(path), c.port) << c.listen;
  }
  // The default listen address applies when the key is absent; a file that does not load
  // gives 0, so the port check is skipped.
  EXPECT_EQ(listenPortOf(writeConfig("{\"queue_dir\": \"q\"}")), 9090);
  EXPECT_EQ(listenPortOf(writeConfig("{\"listen\": \":1\"}")), 0);  // no queue_dir: invalid
  EXPECT_EQ(listenPortOf(dir_ + "/missing.json"), 0);
}

TEST_F(ServiceCmdTest, StateDirFollowsTheConfigurationFolderWhateverTheCurrentOne) {
  const std::string cfg = writeConfig("{\"queue_dir\": \"data/q\"}");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  // With the working directory at "/", the relative queue_dir is still anchored at the
  // configuration file's folder, not the current one.
  EXPECT_EQ(watchdogStateDir(cfg), dir_ + "/etc/data/q");
  ASSERT_EQ(::chdir((dir_ + "/etc").c_str()), 0);
  EXPECT_EQ(watchdogStateDir("gateway.json"), dir_ + "/etc/data/q");  // a relative -c too
  ASSERT_EQ(::chdir(old), 0);

  writeConfig("{\"queue_dir\": \"" + dir_ + "/abs/queue\"}");
  EXPECT_EQ(watchdogStateDir(cfg), dir_ + "/abs/queue");
  // A configuration that does not load, or a file that does not exist, falls back to data/queue
  // beside the configuration file.
  writeConfig("{\"queue_dir\": \"\"}");  // does not load: blank queue_dir
  EXPECT_EQ(watchdogStateDir(cfg), dir_ + "/etc/data/queue");
  EXPECT_EQ(watchdogStateDir(dir_ + "/etc/none.json"), dir_ + "/etc/data/queue");
}

TEST(ServiceCommand, BadOptionPrintsUsageWithExitTwoAndHelpZero) {
  std::ostringstream out, err;
  // An unknown option gives exit 2 with the usage text on the error stream and nothing on output;
  // -h gives exit 0 but also writes its usage to the error stream.
  EXPECT_EQ(runServiceCommand("install", {"-x"}, out, err), 2);
  EXPECT_NE(err.str().find(kServiceConfigHelp), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
  std::ostringstream out2, err2;
  EXPECT_EQ(runServiceCommand("stop", {"-h"}, out2, err2), 0);
  EXPECT_NE(err2.str().find("Usage of stop:"), std::string::npos) << err2.str();
  EXPECT_TRUE(isServiceCommand("remove"));
  EXPECT_FALSE(isServiceCommand("restart"));
}

}  // namespace
}  // namespace nerin::cmd
