/*
 * Tests for the nerin::text helpers: white-space trimming, byte-limited UTF-8 clipping, UTF-8
 * validation, decoding and encoding, quoting, and small string utilities. Most tests are tables of
 * input and expected output checked in a loop, and the streamed input or limit names the row that
 * failed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"

namespace nerin::text {
namespace {

TEST(Text, Trim) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Trimming removes Unicode white space such as U+3000, U+00A0, U+2028, U+200A and U+0085 as well
  // as ASCII. It stops at the first character that is not white space, so invalid bytes and a
  // truncated multi-byte sequence stay in the result.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \n", "a b"},
      {"\u3000\u00a0x\u2028\u200a\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},      // invalid bytes stop trimming
      {" \xe2\x80", "\xe2\x80"},           // truncated U+2000 is not white space
      {"中 ", "中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.want) << c.in;
  }
  // trimSlash trims white space first and then every trailing slash, so "/" alone becomes empty.
  EXPECT_EQ(trimSlash("  http://h:1/api// \n"), "http://h:1/api");
  EXPECT_EQ(trimSlash("/"), "");
}

TEST(Text, ClipUtf8KeepsWholeCharacters) {
  const std::string s = "a中😀b";  // 1 + 3 + 4 + 1 bytes
  struct Case {
    size_t max;
    const char* want;
  };
  // Limits are in bytes and never split a character. Max 4 fits "a中" (1 + 3), while max 7 is still
  // one byte short of the 4-byte emoji, which needs 8.
  const Case cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "a中"}, {7, "a中"}, {8, "a中😀"}, {9, "a中😀b"}, {100, "a中😀b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clipUtf8(s, c.max), c.want) << c.max;
  }
  // Invalid bytes are cut anywhere rather than taking valid text with them.
  EXPECT_EQ(clipUtf8("ab\x80\x80\x80\x80", 4), "ab\x80\x80");
}

TEST(Text, Utf8Decoding) {
  EXPECT_TRUE(validUtf8("plain 中文 😀"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "a\x80"}) {
    EXPECT_FALSE(validUtf8(bad)) << bad;
  }
  Rune r = decodeRune("😀x");
  EXPECT_EQ(r.cp, U'\U0001F600');
  EXPECT_EQ(r.len, 4u);
  // A truncated 3-byte sequence decodes as U+FFFD with length 1, so a caller moves on one byte at
  // a time.
  r = decodeRune("\xe4\xb8");
  EXPECT_EQ(r.cp, 0xFFFDu);
  EXPECT_EQ(r.len, 1u);
  std::string out;
  appendUtf8(out, U'中');
  // A lone surrogate cannot be encoded and is written as U+FFFD instead.
  appendUtf8(out, 0xD800);
  EXPECT_EQ(out, "中\uFFFD");
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"http://a b", R"("http://a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"中\xe4\xb8", R"("中\xe4\xb8")"},
      {"\u00a0\u0085\u2028\u00ad\ufeff", R"("\u00a0\u0085\u2028\u00ad\ufeff")"},
      {"é😀", "\"é😀\""},
      {"\U000F0001", R"("\U000f0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Text, Helpers) {
  // Only ASCII letters are lowered; the two-byte É is left as it is.
  EXPECT_EQ(toLower("AbC-ÉZ"), "abc-Éz");
  EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals("abc", "abd"));
  EXPECT_FALSE(iequals("abc", "ab"));
  // Empty fields are kept, including a trailing one, and an empty input yields a single empty
  // field.
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_TRUE(isDigits("0123"));
  EXPECT_FALSE(isDigits(""));
  EXPECT_FALSE(isDigits("12a"));
  EXPECT_FALSE(isDigits("-1"));
  // Inputs of different lengths compare unequal, and two empty inputs compare equal.
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("secret", "secrets"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

}  // namespace
}  // namespace nerin::text
