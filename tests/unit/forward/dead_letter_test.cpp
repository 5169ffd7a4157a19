#include "forward/dead_letter.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace nerin::forward {
namespace {

class DeadLetterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dl-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/" + kDeadLetterFile;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string contents() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
  const platform::Clock::TimePoint at_ = platform::Clock::TimePoint{} + std::chrono::seconds(1765870000);
};

TEST_F(DeadLetterTest, OneJsonObjectPerLine) {
  DeadLetter dl(path_);
  ASSERT_TRUE(dl.append(R"({"id":"r1","dev":"d"})", "HTTP 400: 字段错误", 3, 1840, at_));
  ASSERT_TRUE(dl.append("not \"json", "HTTP 400", 3, 1900, at_));
  EXPECT_EQ(contents(),
            R"({"at":1765870000,"time":"2025-12-16 15:26:40","seg":3,"off":1840,"err":"HTTP 400: 字段错误","record":{"id":"r1","dev":"d"}})"
            "\n"
            R"({"at":1765870000,"time":"2025-12-16 15:26:40","seg":3,"off":1900,"err":"HTTP 400","record":"not \"json"})"
            "\n");
}

TEST_F(DeadLetterTest, DropsTheOldestLinesToStayWithinItsBudget) {
  const size_t lineLen = deadLetterLine(R"({"id":"r0"})", "e", 1, 10, at_).size() + 1;
  DeadLetter dl(path_, 3 * lineLen);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(dl.append(R"({"id":"r)" + std::to_string(i) + R"("})", "e", 1, 10, at_));
    EXPECT_LE(std::filesystem::file_size(path_), 3 * lineLen);
  }
  std::string s = contents();
  EXPECT_EQ(s.find(R"("r1")"), std::string::npos);
  EXPECT_NE(s.find(R"("r2")"), std::string::npos);
  EXPECT_NE(s.find(R"("r4")"), std::string::npos);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
}

TEST_F(DeadLetterTest, ATornTailDoesNotSpoilTheNextLine) {
  { std::ofstream(path_) << R"({"at":1,"rec)"; }
  DeadLetter dl(path_);
  ASSERT_TRUE(dl.append(R"({"id":"r1"})", "e", 1, 10, at_));
  std::string s = contents();
  EXPECT_EQ(s.substr(s.find('\n') + 1), deadLetterLine(R"({"id":"r1"})", "e", 1, 10, at_) + "\n");
}

}  // namespace
}  // namespace nerin::forward
