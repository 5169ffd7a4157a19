/*
 * Exercises the file helpers in a fresh temporary directory per test: writeFileAtomic's
 * replacement, exact permissions and cleanup on failure, readFile and makeDirs errors, and the
 * pure path functions. The tests treat path + ".tmp" as writeFileAtomic's staging name, checking
 * that it is gone afterwards and planting leftovers and symlinks there.
 */
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fs.h"

namespace nerin::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nerin-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Keeps only the permission, setuid, setgid and sticky bits so the file-type bits do not spoil
  // comparisons with values such as 0644.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FsTest, AtomicWriteReplacesContent) {
  const std::string path = dir_ + "/state.json";
  ASSERT_TRUE(writeFileAtomic(path, "first").has_value());
  // The embedded zero byte checks that content is written by length, not as a C string.
  ASSERT_TRUE(writeFileAtomic(path, std::string("sec\0ond", 7)).has_value());
  auto got = readFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string("sec\0ond", 7));
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(modeOf(path), 0644u);

  // Empty content with flushing turned off still replaces the file.
  ASSERT_TRUE(writeFileAtomic(path, "", {.mode = 0644, .flush = false}).has_value());
  EXPECT_EQ(readFile(path).value(), "");
}

TEST_F(FsTest, ModeIsExactWhateverTheUmaskOrLeftovers) {
  const std::string path = dir_ + "/secret";
  // A leftover temporary file from a crash, readable by everyone.
  ASSERT_TRUE(writeFileAtomic(path + ".tmp.seed", "x").has_value());
  // The seed is written under another name and renamed, so a stale file already occupies the
  // staging name and is then made readable and writable by everyone.
  ASSERT_EQ(::rename((path + ".tmp.seed").c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  // Under umask 0 nothing would clear extra bits, so an exact 0600 shows the leftover's 0666 is
  // not carried over.
  mode_t old = ::umask(0);
  auto st = writeFileAtomic(path, "key", {.mode = 0600});
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path).value(), "key");

  // Conversely a strict umask of 0077 must not strip the requested 0644.
  old = ::umask(0077);
  st = writeFileAtomic(dir_ + "/public", "x", {.mode = 0644});
  ::umask(old);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(modeOf(dir_ + "/public"), 0644u);
}

TEST_F(FsTest, FailureLeavesTargetAndNoTemporary) {
  // Directory missing: nothing is created.
  const std::string missing = dir_ + "/nope/state.json";
  auto st = writeFileAtomic(missing, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().code, 0);
  // The missing parent directory is not created as a side effect.
  EXPECT_FALSE(exists(dir_ + "/nope"));

  // The rename fails (target is a non-empty directory): the temporary file goes away and the
  // target is untouched.
  const std::string target = dir_ + "/busy";
  ASSERT_TRUE(makeDirs(target + "/inner").has_value());
  st = writeFileAtomic(target, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(exists(target + ".tmp"));
  EXPECT_TRUE(exists(target + "/inner"));

  // A symlink planted at the temporary name is not followed.
  const std::string path = dir_ + "/state";
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(writeFileAtomic(victim, "keep").has_value());
  ASSERT_TRUE(writeFileAtomic(path, "old").has_value());
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_FALSE(writeFileAtomic(path, "new").has_value());
  EXPECT_EQ(readFile(victim).value(), "keep");
  EXPECT_EQ(readFile(path).value(), "old");
}

TEST_F(FsTest, ReadFileAndMakeDirs) {
  auto missing = readFile(dir_ + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);

  // Doubled and trailing slashes are tolerated.
  const std::string deep = dir_ + "/a/b//c/";
  ASSERT_TRUE(makeDirs(deep).has_value());
  EXPECT_TRUE(exists(dir_ + "/a/b/c"));
  EXPECT_TRUE(makeDirs(deep).has_value());  // already there
  ASSERT_TRUE(writeFileAtomic(dir_ + "/file", "x").has_value());
  // A regular file in the way fails whether it is the target itself or one of its parents.
  EXPECT_FALSE(makeDirs(dir_ + "/file").has_value());
  EXPECT_FALSE(makeDirs(dir_ + "/file/sub").has_value());
  EXPECT_TRUE(syncDir(dir_).has_value());
  EXPECT_FALSE(syncDir(dir_ + "/absent").has_value());
}

TEST(FsPath, Helpers) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  };
  // A trailing slash is dropped before splitting, a bare name has directory ".", and the empty
  // string maps to "." for both parts.
  const Case cases[] = {
      {"/var/lib/nerin/gateway.json", "/var/lib/nerin", "gateway.json"},
      {"gateway.json", ".", "gateway.json"},
      {"/gateway.json", "/", "gateway.json"},
      {"a/b/", "a/b", "b"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"./x", ".", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(joinPath("/var/lib/", "queue"), "/var/lib/queue");
  // The joined path is normalised, so ".." cancels the component before it; an empty side leaves
  // the other unchanged.
  EXPECT_EQ(joinPath("logs", "../state"), "state");
  EXPECT_EQ(joinPath("", "a"), "a");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(absolutePath("/x/./y/../z//").value(), "/x/z");
  EXPECT_EQ(absolutePath("/../..").value(), "/");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path resolves against the current directory; the check handles a working directory
  // of "/", where plain joining would give "//f".
  EXPECT_EQ(absolutePath("sub/../f").value(), std::string(cwd) == "/" ? "/f" : std::string(cwd) + "/f");
}

}  // namespace
}  // namespace nerin::fs
