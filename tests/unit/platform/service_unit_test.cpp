/*
 * Tests the helpers that write systemd units: building ExecStart lines with systemd's escaping and
 * splitting them back, quoting path values, refusing line feeds in rendered units, the drop-in
 * that records the service's command line, resolving the queue directory, and the root-only
 * permission check along a path. Fixture tests point NERIN_SYSTEMD_UNIT_DIR at a fresh temporary
 * folder, so nothing touches the real unit directory.
 */
#include "platform/service_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nerin::platform {
namespace {

namespace stdfs = std::filesystem;

// mkdtemp rewrites the XXXXXX in place, so tmpl itself becomes the new folder's path; on failure
// the EXPECT records it and the unchanged template is returned.
std::string makeTempDir() {
  char tmpl[] = "/tmp/nerin-svcunit-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  return tmpl;
}

TEST(ExecLine, EscapesWhatSystemdWouldReadOtherwiseAndReadsBack) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const Case cases[] = {
      {{"/opt/nerin/nerin-gateway", "-c", "/var/lib/nerin-gateway/gateway.json"},
       "/opt/nerin/nerin-gateway -c /var/lib/nerin-gateway/gateway.json"},
      // The executable's path: quoted for a space, '%' doubled, '$' taken literally.
      {{"/opt/my apps/gw", "-c", "/x"}, "\"/opt/my apps/gw\" -c /x"},
      {{"/opt/100%/gw$1", "-c", "/x"}, "/opt/100%%/gw$1 -c /x"},
      // Arguments: '%' and '$' doubled, quotes and backslashes escaped inside double quotes.
      {{"/gw", "-c", "/cfg 50%/$HOME/a\"b'c\\d.json"},
       "/gw -c \"/cfg 50%%/$$HOME/a\\\"b'c\\\\d.json\""},
      {{"/gw", "-c", "/a%b$c"}, "/gw -c /a%%b$$c"},
      {{"/gw", "", ";"}, "/gw \"\" \";\""},
      {{"/gw", "-c", "/中文/配置.json"}, "/gw -c /中文/配置.json"},
  };
  // Each case runs both ways: the exact text is checked, and splitting it must give back the same
  // argv, so escaping and parsing are checked against each other.
  for (const auto& c : cases) {
    auto line = execLine(c.argv);
    ASSERT_TRUE(line) << c.line << ": " << line.error().message;
    EXPECT_EQ(*line, c.line);
    auto back = splitExecLine(*line);
    ASSERT_TRUE(back) << *line;
    EXPECT_EQ(*back, c.argv) << *line;
  }
}

TEST(ExecLine, RefusesWhatAUnitFileCannotHold) {
  const std::vector<std::vector<std::string>> refused = {
      {"/gw", "-c", "/a\nb"},  {"/a\nb/gw", "-c", "/x"}, {"/gw", "-c", "/a\rb"},
      {"gw", "-c", "/x"},      {"/a\"b/gw"},             {"/a'b/gw"},
      {"/a\\b/gw"},            {"/a\tb\x01/gw"},         {},
  };
  // Refused are a relative executable, CR or LF anywhere, quotes, backslashes or control bytes in
  // the executable's path, and an empty argv.
  for (const auto& argv : refused) EXPECT_FALSE(execLine(argv)) << (argv.empty() ? "" : argv[0]);
  auto lf = execLine({"/gw", "-c", "/a\nb"});
  ASSERT_FALSE(lf);
  // The line-feed refusal must name its cause, checked by substring.
  EXPECT_NE(lf.error().message.find("换行"), std::string::npos) << lf.error().message;
  EXPECT_FALSE(splitExecLine("/gw \"unbalanced"));
}

TEST(UnitPathValue, DoublesPercentAndRefusesWhatSystemdWouldCut) {
  EXPECT_EQ(unitPathValue("/var/lib/nerin-gateway").value(), "/var/lib/nerin-gateway");
  EXPECT_EQ(unitPathValue("/srv/50% $x \"q\"").value(), "/srv/50%% $x \"q\"");
  // Relative, "..", a trailing space, a doubled slash and empty are all refused.
  for (const char* bad : {"/a\nb", "relative", "/a/../b", "/a/b ", "/a//b", ""})
    EXPECT_FALSE(unitPathValue(bad)) << bad;
}

TEST(ServiceUnit, RefusesALineFeedAnywhereItWouldLand) {
  EXPECT_FALSE(renderServiceUnit("/cfg\ndir"));
  // An embedded LF would begin a directive of its own, such as the ExecStartPre here, so every
  // renderer must refuse it.
  EXPECT_FALSE(renderExecDropIn("/gw -c /x\nExecStartPre=/bin/evil"));
  EXPECT_FALSE(renderWatchdogService("/opt/x\n/nerin-gateway-watchdog.sh"));
  auto unit = renderServiceUnit("/srv/100% data");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("\nWorkingDirectory=/srv/100%% data\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("\nType=notify\n"), std::string::npos);
}

class UnitDirTest : public ::testing::Test {
 protected:
  // The overwrite flag 1 replaces any value left in the environment, so each test gets its own
  // folder.
  void SetUp() override {
    dir_ = makeTempDir();
    ::setenv("NERIN_SYSTEMD_UNIT_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NERIN_SYSTEMD_UNIT_DIR");
    stdfs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(UnitDirTest, BinPathIsTheDropInsCommandLine) {
  EXPECT_EQ(execDropInPath(), dir_ + "/nerin-gateway.service.d/exec.conf");
  auto missing = serviceBinPath();
  ASSERT_FALSE(missing);
  // Before any drop-in exists, reading the command line fails with the operating system's
  // not-found text.
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;

  const std::string line = "\"/opt/a b/nerin-gateway-v1.2.3\" -c /var/lib/nerin-gateway/gateway.json";
  ASSERT_TRUE(setServiceBinPath(line));
  EXPECT_EQ(serviceBinPath().value(), line);
  EXPECT_EQ(splitExecLine(*serviceBinPath()).value().front(), "/opt/a b/nerin-gateway-v1.2.3");
  // A refused line must leave the earlier drop-in untouched, as the next check confirms.
  EXPECT_FALSE(setServiceBinPath("/gw\nExecStartPre=/bin/sh"));
  EXPECT_EQ(serviceBinPath().value(), line);  // a refused line leaves the old one
}

TEST(ResolveStateDir, RelativeQueueDirIsTheConfigurationFoldersNotTheCurrentOne) {
  struct Case {
    const char* cfg;
    const char* queueDir;
    const char* want;
  };
  // "./data/../q/" becomes "q" with the trailing slash dropped; blank or whitespace falls back to
  // data/queue beside the configuration file.
  const Case cases[] = {
      {"/var/lib/nerin-gateway/gateway.json", "queue", "/var/lib/nerin-gateway/queue"},
      {"/var/lib/nerin-gateway/gateway.json", "./data/../q/", "/var/lib/nerin-gateway/q"},
      {"/var/lib/nerin-gateway/gateway.json", "/srv/queue/", "/srv/queue"},
      {"/var/lib/nerin-gateway/gateway.json", "  ", "/var/lib/nerin-gateway/data/queue"},
      {"/etc/nerin/gateway.json", "", "/etc/nerin/data/queue"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveStateDir(c.cfg, c.queueDir), c.want) << c.queueDir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A bare file name has the current directory as its folder, so "q" lands under cwd.
  EXPECT_EQ(resolveStateDir("gateway.json", "q"), std::string(cwd) + "/q");
}

TEST(CheckRootOnly, NamesTheFirstPathOthersCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const std::string top = makeTempDir();  // 0700, root's; /tmp above it is sticky
  const std::string sub = top + "/bin";
  const std::string file = sub + "/nerin-gateway";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  std::ofstream(file) << "x";
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  EXPECT_TRUE(checkRootOnly(file));
  EXPECT_TRUE(checkRootOnly(sub));

  struct Case {
    std::string path;  // what is spoiled
    int mode;          // -1: chown to uid 4321 instead
    std::string named; // the path the error must name
  };
  const Case cases[] = {
      {file, 0775, file}, {file, 0757, file}, {file, -1, file},
      {sub, 0775, sub},   {sub, -1, sub},     {top, 01777, top},  // sticky, but the path itself
  };
  // Each case records the mode, spoils one path, checks, then restores the mode and root ownership
  // so the next case starts clean.
  for (const auto& c : cases) {
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    if (c.mode >= 0) ASSERT_EQ(::chmod(c.path.c_str(), static_cast<mode_t>(c.mode)), 0);
    else ASSERT_EQ(::chown(c.path.c_str(), 4321, 0), 0);
    // For file and sub the check starts at the file, so the error must name the first spoiled
    // ancestor rather than the path checked.
    auto st = checkRootOnly(c.path == top ? top : file);
    ASSERT_FALSE(st) << c.path << " " << c.mode;
    // rfind at position 0 tests that the message begins with the named path and a space.
    EXPECT_EQ(st.error().message.rfind(c.named + " ", 0), 0u) << st.error().message;
    ::chmod(c.path.c_str(), before.st_mode & 07777);
    ::chown(c.path.c_str(), 0, 0);
  }
  // A sticky world-writable folder above is fine: only root renames what root owns in it.
  ASSERT_EQ(::chmod(top.c_str(), 01777), 0);
  EXPECT_TRUE(checkRootOnly(file));
  EXPECT_FALSE(checkRootOnly(top + "/missing"));
  stdfs::remove_all(top);
}

}  // namespace
}  // namespace nerin::platform
