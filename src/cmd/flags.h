// Command-line options in the style operators and installers already use with this program:
// "-name value", "-name=value", "--name value", "--name=value"; boolean options take no value
// but accept "-name=true" / "-name=false". Parsing stops at the first argument that is not an
// option, or after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nerin::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The referenced variables hold the defaults and receive the parsed values; they must
  // outlive the FlagSet.
  void stringFlag(std::string* target, const std::string& name, const std::string& help);
  void boolFlag(bool* target, const std::string& name, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // for kError: what was wrong, e.g. "flag provided but not defined: -x"
  };
  ParseResult parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <name>:" and one entry per option, sorted by name, each with its help text and,
  // unless it is the zero value, its default.
  std::string usage() const;

 private:
  struct Flag {
    std::string help;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string defaultText;  // for the usage
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace nerin::cmd
