/*
 * FlagSet keeps a name-sorted map from each option name to the caller's variable. stringFlag and
 * boolFlag record that variable's current value as the default shown by usage, so they must run
 * before parse. parse writes each value straight into its target and keeps the arguments after the
 * options for rest(). usage renders the same map.
 */
#include "cmd/flags.h"

#include "common/text.h"

namespace nerin::cmd {
namespace {

// Accepted spellings of a boolean value.
bool parseBool(const std::string& s, bool& out) {
  // Any other spelling, such as "yes" or "TrUe", is rejected, and parse reports it as an invalid
  // boolean value.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return out = true, true;
  for (const char* f : kFalse)
    if (s == f) return out = false, true;
  return false;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

void FlagSet::stringFlag(std::string* target, const std::string& name, const std::string& help) {
  Flag f;
  f.help = help;
  f.str = target;
  // An empty default gets no defaultText, so usage prints no "(default ...)" for it.
  if (!target->empty()) f.defaultText = text::quote(*target);
  flags_[name] = std::move(f);
}

void FlagSet::boolFlag(bool* target, const std::string& name, const std::string& help) {
  Flag f;
  f.help = help;
  f.boolean = target;
  if (*target) f.defaultText = "true";
  flags_[name] = std::move(f);
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  auto error = [](std::string msg) { return ParseResult{Outcome::kError, std::move(msg)}; };
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' ends the options; it and everything after it go
    // to rest().
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--": end of options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects remainders such as "---x" (name starts with '-') and "-=v" (empty name).
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + s);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are recognised only when they are not registered, so a registered -h is parsed
      // as an ordinary option.
      if (name == "help" || name == "h") return {Outcome::kHelp, {}};
      return error("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.boolean != nullptr) {
      if (!hasValue) {
        *f.boolean = true;
      } else if (!parseBool(value, *f.boolean)) {
        return error("invalid boolean value " + text::quote(value) + " for -" + name +
                     ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
      // A string option without '=' takes the next argument whatever it looks like: {"-c", "-x"}
      // sets the option to "-x".
      value = args[++i];
    }
    *f.str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.str != nullptr) line += " string";
    // A one-letter boolean keeps its help on the same line; others start a new one.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(f.help, "\n", "\n    \t");
    if (!f.defaultText.empty()) line += " (default " + f.defaultText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace nerin::cmd
