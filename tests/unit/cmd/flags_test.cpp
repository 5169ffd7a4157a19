/*
 * Tests the command-line FlagSet. A string option -c, a boolean -V and a string -reset-pass are
 * bound to plain variables, and parse fills them, returning an outcome and an error text.
 * Arguments left after parsing stops come back from rest(). The cases cover the accepted
 * spellings, help and error messages, the usage text, and the sentinel that marks -reset-pass as
 * not given.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include "cmd/cli.h"

namespace nerin::cmd {
namespace {

// The defaults equal the values bound before parsing, so each field shows whether its flag was
// seen. kResetPassUnset keeps "not given" apart from an explicit empty password.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string c = "/default.json";
  bool v = false;
  std::string reset = kResetPassUnset;
  std::vector<std::string> rest;
};

// Each flag writes through a pointer into p during parse. A new FlagSet per call keeps cases
// independent.
Parsed parseArgs(const std::vector<std::string>& args) {
  Parsed p{};
  FlagSet fs("nerin-gateway");
  fs.stringFlag(&p.c, "c", "配置文件路径");
  fs.boolFlag(&p.v, "V", "打印版本后退出");
  fs.stringFlag(&p.reset, "reset-pass", "重置");
  auto r = fs.parse(args);
  p.outcome = r.outcome;
  p.error = r.error;
  p.rest = fs.rest();
  return p;
}

// Flags take one or two dashes. A value comes after '=' (split at the first '=' only) or from the
// next argument, even one that starts with a dash. Booleans accept only =true/=false and never
// take the next argument. Parsing stops at the first non-option or lone "-", both kept in rest().
// A "--" is consumed.
TEST(FlagSet, AcceptedSpellings) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string c;
    bool v;
    std::string reset;
    std::vector<std::string> rest;
  };
  const std::string unset = kResetPassUnset;
  const Case cases[] = {
      {{}, "/default.json", false, unset, {}},
      {{"-c", "/a.json"}, "/a.json", false, unset, {}},
      {{"--c", "/a.json"}, "/a.json", false, unset, {}},
      {{"-c=/a.json"}, "/a.json", false, unset, {}},
      {{"--c=/a=b.json"}, "/a=b.json", false, unset, {}},
      {{"-c", "-V"}, "-V", false, unset, {}},  // a value may start with a dash
      {{"-V"}, "/default.json", true, unset, {}},
      {{"--V=true"}, "/default.json", true, unset, {}},
      {{"-V=false"}, "/default.json", false, unset, {}},
      {{"-V", "/x"}, "/default.json", true, unset, {"/x"}},  // booleans take no next argument
      {{"-reset-pass="}, "/default.json", false, "", {}},
      {{"-reset-pass", ""}, "/default.json", false, "", {}},
      {{"--reset-pass", " pw "}, "/default.json", false, " pw ", {}},
      {{"-c", "/a", "run", "-V"}, "/a", false, unset, {"run", "-V"}},  // stops at a non-option
      {{"--", "-V"}, "/default.json", false, unset, {"-V"}},
      {{"-"}, "/default.json", false, unset, {"-"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    auto p = parseArgs(c.args);
    ASSERT_EQ(p.outcome, O::kOk) << label << " " << p.error;
    EXPECT_EQ(p.c, c.c) << label;
    EXPECT_EQ(p.v, c.v) << label;
    EXPECT_EQ(p.reset, c.reset) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

// -h and --help yield kHelp with no error. Three dashes or an empty name are syntax errors, and
// names are case-sensitive.
TEST(FlagSet, HelpAndErrors) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string error;
  };
  const Case cases[] = {
      {{"-h"}, O::kHelp, ""},
      {{"--help"}, O::kHelp, ""},
      {{"-x"}, O::kError, "flag provided but not defined: -x"},
      {{"-c"}, O::kError, "flag needs an argument: -c"},
      {{"-V=maybe"}, O::kError, "invalid boolean value \"maybe\" for -V: parse error"},
      {{"---c"}, O::kError, "bad flag syntax: ---c"},
      {{"-=x"}, O::kError, "bad flag syntax: -=x"},
      {{"-C", "/a"}, O::kError, "flag provided but not defined: -C"},  // names are exact
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error) << c.args[0];
  }
}

// Options are listed in byte order of their names rather than registration order, so V comes
// before c. A false boolean shows no type or default. String flags put their help on a second line
// after "    \t" and quote the default, printing the NUL byte as \x00.
TEST(FlagSet, UsageListsEveryOptionWithHelpAndDefault) {
  std::string c = "/var/lib/nerin-gateway/gateway.json";
  bool v = false;
  std::string reset = kResetPassUnset;
  FlagSet fs("nerin-gateway");
  fs.stringFlag(&c, "c", "配置文件路径");
  fs.boolFlag(&v, "V", "打印版本后退出");
  fs.stringFlag(&reset, "reset-pass", "重置密码");
  EXPECT_EQ(fs.usage(),
            "Usage of nerin-gateway:\n"
            "  -V\t打印版本后退出\n"
            "  -c string\n"
            "    \t配置文件路径 (default \"/var/lib/nerin-gateway/gateway.json\")\n"
            "  -reset-pass string\n"
            "    \t重置密码 (default \"\\x00__unset__\")\n");
}

// The sentinel is a NUL byte followed by the nine characters "__unset__".
TEST(ResetPassSentinel, IsTenBytesStartingWithNul) {
  ASSERT_EQ(kResetPassUnset.size(), 10u);
  EXPECT_EQ(kResetPassUnset[0], '\0');
  EXPECT_EQ(kResetPassUnset.substr(1), "__unset__");
}

}  // namespace
}  // namespace nerin::cmd
