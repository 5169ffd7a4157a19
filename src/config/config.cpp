/*
 * Loads the gateway's JSON configuration. The raw bytes lose a leading byte order mark, and
 * invalid UTF-8 is replaced before nlohmann parses them. Table-driven decoders then copy the known
 * members into a Config, `applyDefaults` fills blank values, and `validate` refuses bad ones; URL
 * problems are only logged. Config accessors resolve each effective address in a fixed order:
 * runtime overrides, then the endpoint picker, then file values and build defaults. The admin
 * password is kept as an scrypt hash string, and `saveAdminPass` rewrites the file with keys
 * sorted and every other member's raw text kept.
 */
#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"

namespace nerin::config {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view stripBom(std::string_view s) {
  if (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());
  return s;
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, so that a file saved in a
// legacy code page still loads (the odd character in an institution name is then visible as
// a replacement character instead of refusing the whole file).
std::string sanitizeUtf8(std::string_view s) {
  // Input that is already valid is returned unchanged, without the byte-by-byte scan.
  if (text::validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    }
    bool good = len > 0 && i + len <= s.size();
    for (size_t k = 1; good && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Range checks after decoding refuse overlong three- and four-byte forms, surrogates and
    // values above U+10FFFF.
    if (good) {
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        good = false;
    }
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the operator does not
// need the library's tag.
std::string libraryMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

Result<ojson> parseJson(std::string_view data) {
  try {
    // Parse errors and any other exceptions from parsing become a failed Result, carrying the
    // library's message without its bracketed tag.
    return ojson::parse(sanitizeUtf8(data));
  } catch (const std::exception& e) {
    return fail(libraryMessage(e));
  }
}

const char* typeName(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::object: return "对象";
    case ojson::value_t::array: return "数组";
    case ojson::value_t::string: return "字符串";
    case ojson::value_t::boolean: return "布尔值";
    case ojson::value_t::number_float: return "小数";
    // The remaining value types, including both signed and unsigned integers, fall to the default
    // label.
    default: return "整数";
  }
}

std::string typeError(const std::string& key, const char* want, const ojson& v) {
  return "字段 " + key + " 应为" + want + ",实际为" + typeName(v);
}

// Decoders for one value. null leaves the target unchanged, like an absent key. Each returns
// an error text, empty on success.
using Decoder = std::function<std::string(const ojson&, const std::string& key)>;

// Each decoder factory returns a lambda that holds a reference to its target. The Config must
// therefore outlive the decoder, which `decodeConfig` ensures by using the decoders right away.
Decoder str(std::string& out) {
  return [&out](const ojson& v, const std::string& key) -> std::string {
    if (v.is_null()) return "";
    if (!v.is_string()) return typeError(key, "字符串", v);
    out = v.get<std::string>();
    return "";
  };
}

Decoder boolean(bool& out) {
  return [&out](const ojson& v, const std::string& key) -> std::string {
    if (v.is_null()) return "";
    if (!v.is_boolean()) return typeError(key, "布尔值", v);
    out = v.get<bool>();
    return "";
  };
}

template <class Int>
Decoder integer(Int& out) {
  return [&out](const ojson& v, const std::string& key) -> std::string {
    if (v.is_null()) return "";
    // nlohmann gives non-negative integers the unsigned type, so they are range-checked here
    // first. Only negative values reach the signed branch. A float such as 1.5 fails both checks
    // and is reported with the float label.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
        return "字段 " + key + " 数值超出范围:" + v.dump();
      out = static_cast<Int>(u);
      return "";
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<Int>::max()))
        return "字段 " + key + " 数值超出范围:" + v.dump();
      out = static_cast<Int>(i);
      return "";
    }
    return typeError(key, "整数", v);
  };
}

Decoder number(double& out) {
  return [&out](const ojson& v, const std::string& key) -> std::string {
    if (v.is_null()) return "";
    if (!v.is_number()) return typeError(key, "数值", v);
    out = v.get<double>();
    return "";
  };
}

Decoder stringList(std::vector<std::string>& out) {
  return [&out](const ojson& v, const std::string& key) -> std::string {
    if (v.is_null()) return "";
    if (!v.is_array()) return typeError(key, "字符串数组", v);
    std::vector<std::string> list;
    for (const auto& e : v) {
      // A null array element becomes an empty string, so the list keeps its length. The target is
      // replaced only after every element has decoded.
      if (e.is_null()) {
        list.emplace_back();
      } else if (!e.is_string()) {
        return typeError(key + "[]", "字符串", e);
      } else {
        list.push_back(e.get<std::string>());
      }
    }
    out = std::move(list);
    return "";
  };
}

Decoder stringMap(std::map<std::string, std::string>& out) {
  return [&out](const ojson& v, const std::string& key) -> std::string {
    if (v.is_null()) return "";
    if (!v.is_object()) return typeError(key, "对象", v);
    // Entries are merged into the existing map instead of replacing it. A null value creates the
    // key with an empty string and leaves an existing value unchanged.
    for (const auto& [k, e] : v.items()) {
      if (e.is_null()) {
        out[k];
      } else if (!e.is_string()) {
        return typeError(key + "." + k, "字符串", e);
      } else {
        out[k] = e.get<std::string>();
      }
    }
    return "";
  };
}

struct Field {
  const char* key;
  Decoder decode;
};

// Decodes the members of obj into fields: members in document order, each matched to a field
// by exact name first, then without regard to letter case; unknown members are ignored.
std::string decodeObject(const ojson& obj, const std::vector<Field>& fields,
                         const std::string& prefix) {
  if (obj.is_null()) return "";
  if (!obj.is_object()) return typeError(prefix.empty() ? "(顶层)" : prefix, "对象", obj);
  // Members are visited in file order. When a key appears twice, both are decoded and the later
  // one wins for scalar fields. The first error stops decoding, and fields decoded before it keep
  // their new values.
  for (const auto& [k, v] : obj.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (k == f.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (text::iequals(k, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // Error keys are dotted paths such as "hospital.timeout_sec", built from the field's declared
    // spelling and not the spelling in the file.
    std::string err = match->decode(v, prefix.empty() ? match->key : prefix + "." + match->key);
    if (!err.empty()) return err;
  }
  return "";
}

Decoder hospitalDecoder(HospitalCfg& h) {
  return [&h](const ojson& v, const std::string& key) -> std::string {
    // The field table is rebuilt on each call, and each decoder in it is bound to this particular
    // `HospitalCfg`.
    std::vector<Field> f = {
        {"adapter", str(h.adapter)},
        {"url", str(h.url)},
        {"token", str(h.token)},
        {"access_key", str(h.access_key)},
        {"secret", str(h.secret)},
        {"headers", stringMap(h.headers)},
        {"timeout_sec", integer(h.timeout_sec)},
        {"batch_max", integer(h.batch_max)},
        {"inst_id", str(h.inst_id)},
        {"inst_name", str(h.inst_name)},
        {"status_report_secs", integer(h.status_report_secs)},
        {"rate_limit_max", number(h.rate_limit_max)},
        {"concurrency", integer(h.concurrency)},
        {"conc_backlog_gate", integer(h.conc_backlog_gate)},
    };
    return decodeObject(v, f, key);
  };
}

Decoder selfUpdateDecoder(SelfUpdateCfg& s) {
  return [&s](const ojson& v, const std::string& key) -> std::string {
    std::vector<Field> f = {
        {"enabled", boolean(s.enabled)},
        {"manifest_url", str(s.manifest_url)},
        {"check_every_sec", integer(s.check_every_sec)},
        {"allow_downgrade", boolean(s.allow_downgrade)},
        {"confirm_sec", integer(s.confirm_sec)},
        {"window", str(s.window)},
        {"quiet_sec", integer(s.quiet_sec)},
    };
    return decodeObject(v, f, key);
  };
}

std::string decodeConfig(const ojson& doc, Config& c) {
  std::vector<Field> f = {
      {"listen", str(c.listen)},
      {"token", str(c.token)},
      {"queue_dir", str(c.queue_dir)},
      {"queue_max_bytes", integer(c.queue_max_bytes)},
      {"queue_spill_dir", str(c.queue_spill_dir)},
      {"queue_spill_free_mb", integer(c.queue_spill_free_mb)},
      {"max_body_bytes", integer(c.max_body_bytes)},
      {"hospital", hospitalDecoder(c.hospital)},
      {"ota_upstream", str(c.ota_upstream)},
      {"vendor_server", str(c.vendor_server)},
      {"vendor_token", str(c.vendor_token)},
      {"vendor_pubkey", str(c.vendor_pubkey)},
      {"ops_state_file", str(c.ops_state_file)},
      {"cloud_server", str(c.cloud_server)},
      {"advertise_addr", str(c.advertise_addr)},
      {"gateway_id", str(c.gateway_id)},
      {"mapping_file", str(c.mapping_file)},
      {"fwdl_whitelist", stringList(c.fwdl_whitelist)},
      {"discover_port", integer(c.discover_port)},
      {"box_url_fix_off", boolean(c.box_url_fix_off)},
      {"cert_platform_url", str(c.cert_platform_url)},
      {"cert_relay_off", boolean(c.cert_relay_off)},
      {"nerincert_source", str(c.nerincert_source)},
      {"admin_pass", str(c.admin_pass)},
      {"box_ssh_user", str(c.box_ssh_user)},
      {"box_ssh_pass", str(c.box_ssh_pass)},
      {"self_update", selfUpdateDecoder(c.self_update)},
  };
  return decodeObject(doc, f, "");
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// ---- Address check -------------------------------------------------------------------------
// A URL reader with the acceptance rules of the common URL parsers used by our peers' tools:
// it accepts relative references and odd forms, and refuses only control characters, broken
// %-escapes, a bad port syntax, bad characters in the host and a scheme-less first segment
// with a colon. It returns the raw authority host (with its port) for the later checks.

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // host[:port] as written (after unescaping)
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Validates %-escapes (and, for a host, its characters); returns the unescaped text.
Result<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return fail("invalid URL escape {}", text::quote(s.substr(i, 3)));
      // In a host, escapes of ASCII bytes other than "%25" are refused. For example, "%41" fails
      // while "%C3" passes.
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return fail("invalid URL escape {}", text::quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) &&
        std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos)
      return fail("invalid character {} in host name", text::quote(s.substr(i, 1)));
    out.push_back(c);
  }
  return out;
}

// Either empty, or a colon followed by zero or more digits. ":" alone is accepted here; `checkUrl`
// later leaves an empty port unchecked.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  // For a bracketed host, only the text after the last ']' may hold a port, so colons inside the
  // brackets are not taken as a port separator.
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return fail("invalid port {} after host", text::quote(colonPort));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return fail("invalid port {} after host", text::quote(colonPort));
  }
  return unescape(host, true);
}

Result<ParsedUrl> parseUrlText(std::string_view raw) {
  auto wrap = [raw](const Error& e) {
    return fail("parse {}: {}", text::quote(raw), e.message);
  };
  // Control bytes anywhere, including after '#', are refused before any splitting.
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return wrap(Error{"net/url: invalid control character in URL"});
  }
  std::string_view rest = raw;
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  ParsedUrl out;
  // Scheme: letters first, then letters, digits, '+', '-', '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return wrap(Error{"missing protocol scheme"});
      out.scheme = text::toLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // Text after a scheme with no leading '/' has no authority. For example, "localhost:8080" parses
  // with scheme "localhost" and no host, and `checkUrl` then reports the scheme.
  if (!text::startsWith(rest, "/")) {
    if (out.scheme.empty()) {
      auto colon = rest.find(':');
      auto slash = rest.find('/');
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
        return wrap(Error{"first path segment in URL cannot contain colon"});
    } else {
      // Opaque form ("http:host"): no authority, so no host.
      if (auto f = unescape(fragment, false); !f) return wrap(f.error());
      return out;
    }
  }
  if (text::startsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    // The last '@' separates user information from the host, so an '@' inside the user part is
    // allowed. That user text is checked but not returned.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!isAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos)
          return wrap(Error{"net/url: invalid userinfo"});
      }
      if (auto u = unescape(user, false); !u) return wrap(u.error());
      hostPart = authority.substr(at + 1);
    }
    auto h = parseHost(hostPart);
    if (!h) return wrap(h.error());
    out.host = *h;
    rest = path;
  }
  // The path and fragment are only checked for valid escapes; their unescaped text is not kept.
  if (auto p = unescape(rest, false); !p) return wrap(p.error());
  if (auto f = unescape(fragment, false); !f) return wrap(f.error());
  return out;
}

// The port of host[:port], or empty when none is written.
std::string_view portOf(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (!validOptionalPort(host.substr(colon))) return {};
  // A colon that comes before the closing bracket belongs to an IPv6 literal and is not a port.
  if (host[0] == '[' && host.find(']') > colon) return {};  // a colon inside the brackets
  return host.substr(colon + 1);
}

std::string stateFile(const Config& c, const char* name) { return fs::joinPath(c.stateDir(), name); }

// ---- Admin password hash -------------------------------------------------------------------

constexpr std::string_view kHashPrefix = "$scrypt$";
// Parameters used for new hashes. `parseHash` accepts other values within its own bounds, so older
// stored hashes keep working.
constexpr int kHashLogN = 15;  // N = 32768: about 0.1 s and 32 MiB per check
constexpr int kHashR = 8;
constexpr int kHashP = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;

struct HashParts {
  int logN = 0, r = 0, p = 0;
  std::string salt, key;
};

bool parseSmallInt(std::string_view s, int& out) {
  // At most three digits, so `from_chars` into an int cannot overflow.
  if (!text::isDigits(s) || s.size() > 3) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc();
}

std::optional<HashParts> parseHash(std::string_view stored) {
  if (!text::startsWith(stored, kHashPrefix)) return std::nullopt;
  auto parts = text::split(stored.substr(kHashPrefix.size()), '$');
  if (parts.size() != 3) return std::nullopt;
  auto params = text::split(parts[0], ',');
  if (params.size() != 3) return std::nullopt;
  HashParts h;
  if (!text::startsWith(params[0], "ln=") || !parseSmallInt(params[0].substr(3), h.logN) ||
      !text::startsWith(params[1], "r=") || !parseSmallInt(params[1].substr(2), h.r) ||
      !text::startsWith(params[2], "p=") || !parseSmallInt(params[2].substr(2), h.p))
    return std::nullopt;
  // Bounds keep a hand-edited file from asking for gigabytes of memory or minutes of work at
  // login: at most 128 MiB (128 * r * N) and a small p.
  if (h.logN < 1 || h.logN > 20 || h.r < 1 || h.r > 32 || h.p < 1 || h.p > 16) return std::nullopt;
  // Memory is 128 * r * N bytes. For the defaults this is 128*8*32768, or 32 MiB, which passes.
  // With logN 20 and r 8 it is 1 GiB, which is refused.
  if ((uint64_t{128} * static_cast<uint64_t>(h.r) << h.logN) > (uint64_t{128} << 20)) return std::nullopt;
  auto salt = crypto::base64Decode(parts[1], false);
  auto key = crypto::base64Decode(parts[2], false);
  // An empty salt, or a key shorter than 16 bytes, makes the stored text count as unparsable.
  if (!salt || !key || salt->empty() || key->size() < 16) return std::nullopt;
  h.salt = std::move(*salt);
  h.key = std::move(*key);
  return h;
}

// ---- Raw rewrite of the top-level object --------------------------------------------------

// End of the JSON value that starts at text[i] (text is known to be valid JSON).
size_t valueEnd(std::string_view text, size_t i) {
  // A scanner that only tracks depth and string state. It relies on the input being valid JSON, so
  // it does no other validation.
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        // A string at depth 0, such as an object key, ends right after its closing quote.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{': case '[': ++depth; break;
      case '}': case ']':
        --depth;
        if (depth == 0) return i + 1;
        if (depth < 0) return i;  // end of a scalar directly before the parent's close
        break;
      case ',': case ' ': case '\t': case '\n': case '\r':
        // A scalar at depth 0 ends at the first comma or white space after it.
        if (depth == 0) return i;
        break;
      default: break;
    }
  }
  return i;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Re-indents one valid JSON value with two spaces per level, starting at nesting level
// `level`; token text is kept byte for byte, only white space changes.
void appendIndented(std::string& out, std::string_view v, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<size_t>(lvl) * 2, ' ');
  };
  // Level starts at the caller's value, so nested lines line up under a member that is already
  // indented.
  bool inString = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (inString) {
      out.push_back(c);
      // The byte after a backslash is copied as is, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < v.size()) {
        out.push_back(v[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        out.push_back(c);
        size_t j = i + 1;
        while (j < v.size() && isSpace(v[j])) ++j;
        if (j < v.size() && (v[j] == '}' || v[j] == ']')) {
          out.push_back(v[j]);  // empty container stays "{}" / "[]"
          i = j;
        } else {
          // Pre-incrementing here and pre-decrementing at the close keeps the closing bracket one
          // level out from its contents.
          newline(++level);
        }
        break;
      }
      case '}':
      case ']':
        newline(--level);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(level);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Splits a valid JSON object into its members (decoded key, raw value). A later duplicate key
// replaces the earlier one.
std::map<std::string, std::string> rawMembers(std::string_view text) {
  std::map<std::string, std::string> members;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  skip();
  // Skips the opening brace. The input has already parsed as an object, so the character is known
  // to be there.
  ++i;  // '{'
  for (;;) {
    skip();
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    size_t keyEnd = valueEnd(text, i);
    // The key's raw JSON text is decoded, so escaped spellings of the same name map to one entry.
    std::string key = nlohmann::json::parse(sanitizeUtf8(text.substr(i, keyEnd - i))).get<std::string>();
    i = keyEnd;
    skip();
    ++i;  // ':'
    skip();
    size_t end = valueEnd(text, i);
    // Only the raw value text is stored. Unknown members and values the decoders would not
    // understand are written back unchanged.
    members[std::move(key)] = std::string(text.substr(i, end - i));
    i = end;
  }
  return members;
}

}  // namespace

// ---- Config --------------------------------------------------------------------------------

void Config::applyDefaults() {
  // Only blank or non-positive values are replaced, so anything explicitly configured is kept.
  if (blank(listen)) listen = kDefaultListen;
  if (queue_max_bytes <= 0) queue_max_bytes = kDefaultQueueMaxBytes;
  if (max_body_bytes <= 0) max_body_bytes = kDefaultMaxBodyBytes;
  if (hospital.timeout_sec <= 0) hospital.timeout_sec = 10;
  if (hospital.batch_max <= 0) hospital.batch_max = 100;
  if (blank(hospital.adapter)) hospital.adapter = "passthrough";
  cloud_server = text::trimSlash(cloud_server);
  ota_upstream = text::trimSlash(ota_upstream);
  vendor_server = text::trimSlash(vendor_server);
  advertise_addr = text::trimSlash(advertise_addr);
  // The configured vendor endpoints; the endpoint picker is built from them at assembly.
  endpoints_.clear();
  // `vendor_server` takes precedence over `cloud_server` as the single file-configured endpoint.
  // When both are blank, the list stays empty.
  std::string base = text::trimSlash(vendor_server.empty() ? cloud_server : vendor_server);
  if (!base.empty()) endpoints_.push_back(base);
  if (blank(admin_pass)) admin_pass = build::kDefaultAdminPass;
  self_update.manifest_url = text::trimCopy(self_update.manifest_url);
  // enabled: true unless the file says otherwise (the field starts out true).
  if (self_update.check_every_sec <= 0) self_update.check_every_sec = 300;
  // Interval values from 1 to 29 are raised to 30, and 0 or negative values first become 300.
  if (self_update.check_every_sec < 30) self_update.check_every_sec = 30;
  if (self_update.confirm_sec <= 0) self_update.confirm_sec = 600;
  self_update.window = text::trimCopy(self_update.window);
  if (self_update.window.empty()) self_update.window = kDefaultWindow;
  // A zero `quiet_sec` is stored as -1. A file value of 0 therefore reads the same as an absent
  // one.
  if (self_update.quiet_sec == 0) self_update.quiet_sec = -1;
}

Status Config::validate() const {
  if (blank(queue_dir)) return fail("queue_dir 不能为空");
  // A non-empty key must be exactly 64 hex digits after trimming. Surrounding spaces are allowed
  // here, and `vendorPubkey` trims them again on read.
  if (std::string_view key = text::trim(vendor_pubkey); !key.empty()) {
    bool hex = key.size() == 64;
    for (char ch : key) hex = hex && std::isxdigit(static_cast<unsigned char>(ch));
    if (!hex) {
      return fail("vendor_pubkey 应为 64 位十六进制字符(厂商 Ed25519 公钥),当前值 {} 不是",
                  text::quote(key));
    }
  }
  // The adapter name must match a `kAdapters` entry exactly; case is not ignored.
  for (const char* a : kAdapters)
    if (hospital.adapter == a) return ok();
  return fail("未知适配器 {}(内置:passthrough / mock / hospital_v1 / hospital_v2)",
              text::quote(hospital.adapter));
}

std::vector<std::string> Config::urlProblems() const {
  const std::pair<const char*, const std::string*> checks[] = {
      {"vendor_server(运维服务器)", &vendor_server},
      {"ota_upstream(盒子固件上游)", &ota_upstream},
      {"cloud_server(旧版上游)", &cloud_server},
      {"advertise_addr(网关对盒子可达地址)", &advertise_addr},
      {"self_update.manifest_url(自更新清单)", &self_update.manifest_url},
  };
  std::vector<std::string> out;
  for (const auto& [label, value] : checks) {
    // Every field is checked; one bad address does not hide the others.
    std::string msg = checkUrl(label, *value);
    if (!msg.empty()) out.push_back(std::move(msg));
  }
  return out;
}

std::vector<std::string> Config::vendorEndpoints() const { return endpoints_; }

// Priority order: a runtime override, then the picker's current choice, then the first configured
// endpoint. An empty string at any step falls through to the next.
std::string Config::vendorServer() const {
  if (overrides_) {
    std::string o = overrides_->vendorServerOr("");
    if (!o.empty()) return o;
  }
  if (picker_) {
    std::string cur = picker_->current();
    if (!cur.empty()) return cur;
  }
  return endpoints_.empty() ? std::string() : endpoints_.front();
}

std::vector<std::string> Config::vendorAllEndpoints() const {
  if (overrides_) {
    std::string o = overrides_->vendorServerOr("");
    if (!o.empty()) return {o};
  }
  if (picker_) {
    auto all = picker_->all();
    if (!all.empty()) return all;
  }
  return endpoints_;
}

std::string Config::otaUpstream() const {
  if (overrides_) {
    std::string o = overrides_->otaUpstreamOr("");
    if (!o.empty()) return o;
  }
  if (!ota_upstream.empty()) return ota_upstream;
  // When both `vendor_server` and `cloud_server` are set, `vendor_server` became the vendor
  // endpoint, so `cloud_server` is used as the firmware upstream. Otherwise this falls back to the
  // vendor server.
  if (!cloud_server.empty() && !vendor_server.empty()) return cloud_server;
  return vendorServer();
}

std::string Config::certPlatform() const {
  if (overrides_) {
    std::string o = overrides_->certPlatformOr("");
    if (!o.empty()) return o;
  }
  std::string v = text::trimSlash(cert_platform_url);
  return v.empty() ? text::trimSlash(build::kCertPlatformUrl) : v;
}

std::string Config::nerincertSource() const {
  if (overrides_) {
    std::string o = overrides_->nerincertSourceOr("");
    if (!o.empty()) return o;
  }
  std::string v = text::trimSlash(nerincert_source);
  return v.empty() ? text::trimSlash(build::kNerincertSource) : v;
}

std::string Config::selfUpdateManifest() const {
  if (!self_update.manifest_url.empty()) return self_update.manifest_url;
  std::string vs = vendorServer();
  return vs.empty() ? std::string() : vs + "/gwupdate/manifest.json";
}

std::string Config::vendorPubkey() const {
  std::string key = text::trimCopy(vendor_pubkey);
  return key.empty() ? text::trimCopy(build::kVendorPubkey) : key;
}

std::string Config::boxSshUser() const {
  std::string u = text::trimCopy(box_ssh_user);
  return u.empty() ? "root" : u;
}

std::string Config::boxSshPass() const {
  return box_ssh_pass.empty() ? std::string(build::kDefaultBoxSshPass) : box_ssh_pass;
}

std::string Config::stateDir() const {
  std::string m = text::trimCopy(mapping_file);
  // State files sit next to the mapping file when one is set, and otherwise in the queue
  // directory.
  return m.empty() ? queue_dir : fs::dirName(m);
}

std::string Config::orgInfoPath() const { return stateFile(*this, "orginfo.json"); }
std::string Config::replayJobsPath() const { return stateFile(*this, "replayjobs.json"); }
std::string Config::ledgerRestorePath() const { return stateFile(*this, "ledgerrestore.json"); }
std::string Config::computerTransferPath() const {
  return stateFile(*this, "computer-transfer.json");
}

std::string Config::activationsPath() const {
  std::string m = text::trimCopy(mapping_file);
  return m.empty() ? std::string() : fs::joinPath(fs::dirName(m), "activations.json");
}

std::string Config::opsStatePath() const {
  return ops_state_file.empty() ? fs::joinPath(queue_dir, "opsstate.json") : ops_state_file;
}

// ---- Loading -------------------------------------------------------------------------------

Result<Config> loadConfig(const std::string& path) {
  auto data = fs::readFile(path);
  if (!data) return fail("读配置 {} 失败: {}", path, data.error().message);
  auto doc = parseJson(stripBom(*data));
  if (!doc) return fail("配置 {} 不是合法 JSON: {}", path, doc.error().message);
  Config cfg;
  // Decode errors such as a wrong type are reported with the same "not valid JSON" wording as
  // syntax errors.
  if (std::string err = decodeConfig(*doc, cfg); !err.empty())
    return fail("配置 {} 不是合法 JSON: {}", path, err);
  cfg.applyDefaults();
  // Defaults run before validation, so a blank adapter has already become "passthrough" and
  // passes.
  if (auto st = cfg.validate(); !st) return std::unexpected(st.error());
  // URL problems are only logged and do not fail loading.
  logUrlProblems(cfg);
  return cfg;
}

void logUrlProblems(const Config& cfg) {
  for (const auto& p : cfg.urlProblems())
    log::logf("⚠️ 配置有误:{} —— 该项相关功能(对时/自更新/心跳)会失败,请修正后重启服务", p);
}

std::string checkUrl(const std::string& label, const std::string& value) {
  if (blank(value)) return "";
  // Checks run in order, and only the first problem is reported.
  std::string q = text::quote(value);
  if (value.find(' ') != std::string::npos || value.find('\t') != std::string::npos)
    return fmt::format("{} 含空格:{}", label, q);
  auto u = parseUrlText(value);
  if (!u) return fmt::format("{} 不是合法地址({}):{}", label, u.error().message, q);
  if (u->scheme != "http" && u->scheme != "https")
    return fmt::format("{} 必须以 http:// 或 https:// 开头:{}", label, q);
  if (u->host.empty()) return fmt::format("{} 缺少主机名:{}", label, q);
  if (text::toLower(u->host).find("http") != std::string::npos)
    return fmt::format("{} 像是把地址粘贴了两遍(主机名里含 http):{}", label, q);
  // Any host text with more than one colon is refused here, bracketed or not.
  if (std::count(u->host.begin(), u->host.end(), ':') > 1)
    return fmt::format("{} 主机名里有多个冒号:{}", label, q);
  std::string_view port = portOf(u->host);
  if (!port.empty()) {
    long long n = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), n);
    // `from_chars` must consume the whole port, and the value must be 1 to 65535. For example,
    // ":0" and ":70000" are both refused.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || n < 1 || n > 65535)
      return fmt::format("{} 端口不合法:{}", label, q);
  }
  return "";
}

// ---- Administrator password ----------------------------------------------------------------

Result<std::string> hashAdminPass(const std::string& password) {
  std::string salt = crypto::randomBytes(kSaltLen);
  // A fresh random salt per call means the same password gives a different string each time.
  auto key = crypto::scrypt(password, salt, uint64_t{1} << kHashLogN, kHashR, kHashP, kKeyLen);
  if (!key) return fail("计算密码哈希失败: {}", key.error().message);
  // The stored form is the prefix, the cost parameters, then the salt and key encoded by
  // `base64Encode` with the same flag `parseHash` decodes with, all separated by '$'.
  return fmt::format("{}ln={},r={},p={}${}${}", kHashPrefix, kHashLogN, kHashR, kHashP,
                     crypto::base64Encode(salt, false), crypto::base64Encode(*key, false));
}

bool isAdminPassHash(const std::string& stored) { return text::startsWith(stored, kHashPrefix); }

bool verifyAdminPass(const std::string& stored, const std::string& entered) {
  // An empty stored value never matches, even for empty input.
  if (stored.empty()) return false;
  if (!isAdminPassHash(stored)) {
    // Comparing digests hides the length of the stored password as well as its content.
    return text::constantTimeEqual(crypto::sha256(stored), crypto::sha256(entered));
  }
  auto h = parseHash(stored);
  // Stored text that starts with the hash prefix but does not parse never matches.
  if (!h) return false;
  // The derived key length follows the stored key, so hashes with other key lengths still verify.
  auto key = crypto::scrypt(entered, h->salt, uint64_t{1} << h->logN, static_cast<uint64_t>(h->r),
                            static_cast<uint64_t>(h->p), h->key.size());
  return key && text::constantTimeEqual(*key, h->key);
}

Status saveAdminPass(const std::string& path, const std::string& password) {
  auto data = fs::readFile(path);
  if (!data) return fail("读配置 {} 失败: {}", path, data.error().message);
  // Validated on a copy with invalid UTF-8 replaced; the members are then taken from the
  // original bytes so that values the gateway does not know are written back as they were.
  std::string_view body = stripBom(*data);
  auto doc = parseJson(body);
  if (!doc) return fail("配置 {} 不是合法 JSON: {}", path, doc.error().message);
  // The rewrite below splits a top-level object, so any other top-level value is refused before
  // the file is touched.
  if (!doc->is_object()) return fail("配置 {} 不是合法 JSON: 顶层不是对象", path);

  auto hash = hashAdminPass(password);
  if (!hash) return fail("序列化配置失败: {}", hash.error().message);
  auto members = rawMembers(body);
  // The new hash is JSON-encoded so it replaces the old member, plain or hashed, as a quoted
  // string.
  members["admin_pass"] = nlohmann::json(*hash).dump();

  // Keys in ascending byte order, two-space indentation, every other value kept as written.
  std::string out = "{";
  bool first = true;
  // `std::map` iteration gives keys in ascending byte order. Duplicate keys from the file were
  // already collapsed to their last value.
  for (const auto& [k, raw] : members) {
    out.append(first ? "\n  " : ",\n  ");
    first = false;
    out.append(nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.append(": ");
    appendIndented(out, raw, 1);
  }
  out.append(first ? "}" : "\n}");
  out.push_back('\n');

  fs::WriteOptions opt;
  // Owner-only permissions, because the file holds tokens and passwords.
  opt.mode = 0600;
  opt.flush = true;
  if (auto st = fs::writeFileAtomic(path, out, opt); !st) {
    // The writer names the step that failed; only a failed rename is a failed replacement.
    if (text::startsWith(st.error().message, "rename "))
      return fail("替换配置失败: {}", st.error().message);
    return fail("写临时配置失败: {}", st.error().message);
  }
  return ok();
}

std::string genPass(size_t n) {
  constexpr std::string_view alphabet = kPassAlphabet;
  static_assert(alphabet.size() == 55);
  std::string bytes = crypto::randomBytes(n);
  std::string out(n, '\0');
  // Each random byte picks one of the 55 alphabet characters by remainder.
  for (size_t i = 0; i < n; ++i) out[i] = alphabet[static_cast<unsigned char>(bytes[i]) % 55];
  return out;
}

}  // namespace nerin::config
