/*
 * Tests the JSON writer and scanner. Writer tests cover number and string formatting, 64-bit
 * integers, key order for nlohmann values versus call order for the builder, raw pass-through,
 * indentation and very deep trees. Scanner tests cover scanArray, which splits a top-level array
 * into each element's raw text, scanMember, which returns one member's raw value, and compact,
 * using hand-picked, malformed and truncated input plus a randomized comparison with nlohmann's
 * parser.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_scan.h"
#include "common/json_writer.h"

namespace nerin::json {
namespace {

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  // Shortest round-trip digits, plain notation from 1e-6 up to 1e20 and exponent form outside that
  // range, negative zero kept, and non-finite values written as null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2500.0, "2500"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendNumber(out, c.in);
    EXPECT_EQ(out, c.want) << "for " << c.in;
  }
}

TEST(JsonWriter, Integers) {
  Writer w;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact output shows integers
  // are not converted through double.
  w.beginArray()
      .value(0)
      .value(-9223372036854775807LL - 1)
      .value(18446744073709551615ULL)
      .value(9007199254740993LL)
      .endArray();
  EXPECT_EQ(w.str(), "[0,-9223372036854775808,18446744073709551615,9007199254740993]");

  nlohmann::json j = nlohmann::json::array();
  j.push_back(nlohmann::json(18446744073709551615ULL));  // number_unsigned
  j.push_back(nlohmann::json(-42));                      // number_integer
  j.push_back(nlohmann::json(2500.0));                   // number_float
  j.push_back(nlohmann::json::binary({1, 2, 3}));
  // nlohmann's unsigned, signed and float kinds print as the Writer does, while a binary value has
  // no JSON form and becomes null.
  EXPECT_EQ(encode(j), "[18446744073709551615,-42,2500,null]");
}

TEST(JsonWriter, Strings) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"中文 é 😀", "\"中文 é 😀\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                          // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                 // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},       // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, MapKeysInByteOrderRecordsInDeclaredOrder) {
  // nlohmann objects come out with keys sorted by raw UTF-8 bytes, so "Z" precedes "a" and
  // multibyte keys come last.
  nlohmann::json j = {{"é", 1}, {"z", 2}, {"Z", 3}, {"a", 4}, {"中", 5}, {"aa", 6}};
  EXPECT_EQ(encode(j), R"({"Z":3,"a":4,"aa":6,"z":2,"é":1,"中":5})");

  Writer w;
  w.beginObject().field("z", 1).field("a", "x").field("m", true).endObject();
  EXPECT_EQ(w.str(), R"({"z":1,"a":"x","m":true})");
}

TEST(JsonWriter, RawElementsPassThrough) {
  Writer w;
  w.beginObject().key("records").beginArray();
  // raw text is copied unchanged, spacing and number format included, while the writer still
  // places the commas between elements.
  w.raw(R"({"b":1, "a":[1.0,2]})").raw("7");
  w.endArray().key("n").value(2).key("nested").beginObject().key("r").raw("[ ]").endObject();
  w.endObject();
  EXPECT_EQ(w.str(), R"({"records":[{"b":1, "a":[1.0,2]},7],"n":2,"nested":{"r":[ ]}})");
}

TEST(JsonWriter, Indented) {
  nlohmann::json j = {{"b", {1, nlohmann::json::object()}}, {"a", 1},
                      {"c", nlohmann::json::array()}, {"d", {{"x", "y"}}}};
  EXPECT_EQ(encodeIndent(j),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"x\": \"y\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(encodeIndent(nlohmann::json::object()), "{}");
  EXPECT_EQ(encodeIndent(nlohmann::json::array()), "[]");
  EXPECT_EQ(encodeIndent(nlohmann::json(1.5)), "1.5");

  // Writer(true) indents two spaces per level, but raw text inside is not reformatted.
  Writer w(true);
  w.beginArray().raw("{\"a\":1}").value("s").endArray();
  EXPECT_EQ(w.str(), "[\n  {\"a\":1},\n  \"s\"\n]");
}

TEST(JsonWriter, DeepTreeDoesNotRecurse) {
  nlohmann::json j = nlohmann::json::array();
  nlohmann::json* cur = &j;
  const int depth = 100000;
  for (int i = 0; i < depth; ++i) {
    cur->push_back(nlohmann::json::array());
    cur = &(*cur)[0];
  }
  std::string out = encode(j);
  // One opening bracket per level plus the outer array, then as many closing brackets.
  EXPECT_EQ(out, std::string(depth + 1, '[') + std::string(depth + 1, ']'));
  // nlohmann's destructor is iterative for deep trees; nothing else to clean up.
}

TEST(JsonScan, ArrayElementsAsRawBytes) {
  // Brackets, braces, commas and escaped quotes inside strings must not split elements, and
  // escapes come back undecoded.
  const std::string text =
      " [ {\"a\" : \"]}[{,\\\"\"} ,\n\t-1.5e+3 , \"x\\u005d\\\\\" , [ [] , {} ] ,true,false,null, 0 ] ";
  auto r = scanArray(text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::vector<std::string_view> want = {
      "{\"a\" : \"]}[{,\\\"\"}", "-1.5e+3", "\"x\\u005d\\\\\"", "[ [] , {} ]",
      "true", "false", "null", "0"};
  EXPECT_EQ(*r, want);

  auto empty = scanArray("[ ]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(JsonScan, MalformedInputRefused) {
  // Leading zeros, incomplete numbers, misspelled literals, bad escapes, raw tabs in strings,
  // unquoted keys, trailing commas, mismatched brackets and trailing data.
  const char* bad[] = {
      "",
      "   ",
      "{}",
      "[",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1]]",
      "[1] x",
      "[01]",
      "[1.]",
      "[.5]",
      "[1e]",
      "[-]",
      "[+1]",
      "[tru]",
      "[nul]",
      "[True]",
      "[\"abc]",
      "[\"a\\x\"]",
      "[\"\\u12G4\"]",
      "[\"\\u12\"]",
      "[\"tab\there\"]",
      "[{\"a\" 1}]",
      "[{\"a\":}]",
      "[{a:1}]",
      "[{\"a\":1,}]",
      "[{\"a\":1]",
      "[[1}]",
      "[\"a\\",
  };
  for (const char* b : bad) {
    EXPECT_FALSE(scanArray(b).has_value()) << b;
  }
  // Truncated at every length: never accepted, never read past the end.
  const std::string good = R"([{"k":"v\"\u00e9","n":[1,-2.5e3,true,null]},"s"])";
  ASSERT_TRUE(scanArray(good).has_value());
  // Every proper prefix of the valid document, the empty one included, must be refused.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(scanArray(good.substr(0, n)).has_value()) << n;
  }
}

TEST(JsonScan, NestingIsCapped) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 512 levels are accepted and 513 refused.
  EXPECT_TRUE(scanArray(nested(512)).has_value());
  EXPECT_FALSE(scanArray(nested(513)).has_value());
  // Hostile depth fails fast instead of exhausting the stack.
  EXPECT_FALSE(scanArray(std::string(1 << 20, '[')).has_value());
  EXPECT_FALSE(scanMember("{\"a\":" + std::string(100000, '{'), "a").has_value());
}

TEST(JsonScan, Member) {
  const std::string obj =
      R"( { "x" : [1, {"y":2}] , "\u0079" : "first", "y": "second", "e\"q": {} } )";
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"x", "[1, {\"y\":2}]"},
      {"y", "\"first\""},  // first occurrence, matched after unescaping
      {"e\"q", "{}"},
      {"missing", ""},
      {"Y", ""},
  };
  for (const auto& c : cases) {
    auto r = scanMember(obj, c.key);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.want) << c.key;
  }
  // Surrogate pairs in keys decode to UTF-8.
  auto emoji = scanMember(R"({"\ud83d\ude00":1})", "😀");
  ASSERT_TRUE(emoji.has_value());
  EXPECT_EQ(*emoji, "1");

  // Anything other than exactly one well-formed object fails: a non-object, trailing data, a
  // trailing comma or a non-string key.
  for (const char* bad : {"[]", "{", "{\"a\":1,}", "{\"a\":1} {}", "{\"a\" 1}", "{1:2}", "\"a\""}) {
    EXPECT_FALSE(scanMember(bad, "a").has_value()) << bad;
  }
  // A bad value after the wanted member still fails: the whole object is validated.
  EXPECT_FALSE(scanMember(R"({"a":1,"b":[1,}})", "a").has_value());
}

TEST(JsonCompact, RemovesWhiteSpaceOutsideStrings) {
  EXPECT_EQ(compact(" {\n\t\"a b\" : \"x \\\" } \\\\\" ,\r\n \"c\" : [ 1 , 2 ] } "),
            "{\"a b\":\"x \\\" } \\\\\",\"c\":[1,2]}");
  EXPECT_EQ(compact("[ \"\\\\\" , \" \" ]"), "[\"\\\\\",\" \"]");
  EXPECT_EQ(compact(""), "");
}

}  // namespace
}  // namespace nerin::json

namespace nerin::json {
namespace {

// Random edits of valid documents must be judged exactly as a reference parser judges them,
// and accepted arrays must split into elements that are themselves valid JSON.
TEST(JsonScan, AgreesWithReferenceParserOnMutatedInput) {
  const std::string seeds[] = {
      R"([{"id":"a1","v":[1,2.5,-3e-2],"ok":true,"s":"x\"]\\u00e9"},null,false,"",0])",
      R"([ [ [] , {} ], {"a":{"b":{"c":[1,{"d":"}"}]}}}, -0.0e+0 ])",
      R"([1])",
  };
  // Edits draw only on JSON's structural, numeric and literal characters, so mutated documents
  // often stay close to valid.
  const std::string alphabet = "[]{}\",:\\ 0123456789.-+eEtrufalsn\tu";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {  // xorshift64: deterministic, no global state
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int accepted = 0, refused = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::string doc = seeds[next() % std::size(seeds)];
    // One to three edits per iteration, each replacing, inserting or deleting a single character.
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t pos = next() % doc.size();
      char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0: doc[pos] = c; break;
        case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        default: doc.erase(pos, 1); break;
      }
    }
    // scanArray accepts only arrays, so the reference verdict also requires the parsed top value
    // to be an array.
    const bool want = nlohmann::json::accept(doc) && !doc.empty() &&
                      nlohmann::json::parse(doc).is_array();
    auto got = scanArray(doc);
    ASSERT_EQ(got.has_value(), want) << doc;
    if (!want) {
      ++refused;
      continue;
    }
    ++accepted;
    nlohmann::json ref = nlohmann::json::parse(doc);
    ASSERT_EQ(got->size(), ref.size()) << doc;
    for (size_t i = 0; i < got->size(); ++i) {
      // Each raw element must parse to the value the reference holds at that index, and compacting
      // the document must not change its parsed value.
      ASSERT_EQ(nlohmann::json::parse((*got)[i]), ref[i]) << doc;
    }
    EXPECT_EQ(nlohmann::json::parse(compact(doc)), ref) << doc;
  }
  // Both outcomes must actually have been exercised for the comparison to mean anything.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace nerin::json
