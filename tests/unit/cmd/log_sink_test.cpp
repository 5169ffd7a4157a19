#include "cmd/log_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/time_util.h"

namespace nerin::cmd {
namespace {

class DailyFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/nerin-logsink-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/logs";
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  static platform::Clock::TimePoint at(int64_t unix) { return timeutil::fromUnix(unix); }
  std::string read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) const { return ::access((dir_ + "/" + name).c_str(), F_OK) == 0; }
  void touch(const std::string& name) const { std::ofstream(dir_ + "/" + name) << "old\n"; }

  std::string root_;
  std::string dir_;
};

constexpr int64_t k20261216 = 1797379200;  // 2026-12-16 00:00:00 UTC

TEST_F(DailyFileSinkTest, OneFilePerDayAppendedAcrossMidnight) {
  platform::FakeClock clock(at(k20261216 - 2));
  DailyFileSink sink(dir_, clock);
  sink.write("a\n");
  clock.advance(std::chrono::seconds(1));
  sink.write("b\n");
  clock.advance(std::chrono::seconds(1));  // midnight
  sink.write("c\n");
  EXPECT_EQ(read("gateway-20261215.log"), "a\nb\n");
  EXPECT_EQ(read("gateway-20261216.log"), "c\n");

  // A new sink (restart) appends to the day's file instead of truncating it.
  sink.close();
  DailyFileSink again(dir_, clock);
  again.write("d\n");
  EXPECT_EQ(read("gateway-20261216.log"), "c\nd\n");

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/gateway-20261216.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST_F(DailyFileSinkTest, NewDayPrunesFilesOlderThan180Days) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  const char* doomed[] = {"gateway-20260618.log", "gateway-20250101.log", "gateway-00000000.log"};
  const char* kept[] = {"gateway-20260619.log",      // exactly 180 days back
                        "gateway-20261215.log",      // yesterday
                        "gateway-2026010.log",       // seven characters
                        "gateway-202601011.log",     // nine characters
                        "gateway-20260101.log.bak",  // does not end in .log after eight
                        "gateway-20260101.txt", "other-20200101.log", "gateway-9999999x.log"};
  for (const char* n : doomed) touch(n);
  for (const char* n : kept) touch(n);

  platform::FakeClock clock(at(k20261216 - 10));
  DailyFileSink sink(dir_, clock);
  sink.write("x\n");  // opens 20261215: its cutoff is 20260618, which is not before itself
  EXPECT_TRUE(exists("gateway-20260618.log"));
  EXPECT_FALSE(exists("gateway-20250101.log"));

  clock.advance(std::chrono::seconds(20));
  sink.write("y\n");  // first line of 20261216 prunes with cutoff 20260619
  for (const char* n : doomed) EXPECT_FALSE(exists(n)) << n;
  for (const char* n : kept) EXPECT_TRUE(exists(n)) << n;
  EXPECT_EQ(read("gateway-20261216.log"), "y\n");
}

TEST_F(DailyFileSinkTest, DirectoryThatCannotBeCreatedDropsFileLinesOnly) {
  // A regular file where the log directory should be.
  std::ofstream(dir_) << "not a directory";
  platform::FakeClock clock(at(k20261216));
  DailyFileSink sink(dir_, clock);
  sink.write("lost\n");  // must not crash or throw
  // Once the obstacle is gone the next line opens the file.
  ASSERT_EQ(::unlink(dir_.c_str()), 0);
  sink.write("kept\n");
  EXPECT_EQ(read("gateway-20261216.log"), "kept\n");
}

TEST(LogDir, IsLogsBesideTheAbsoluteConfigPath) {
  EXPECT_EQ(logDirFor("/var/lib/nerin-gateway/gateway.json"), "/var/lib/nerin-gateway/logs");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(logDirFor("conf/gateway.json"), std::string(cwd) + "/conf/logs");
}

}  // namespace
}  // namespace nerin::cmd
