/*
 * Validates JSON without building a tree: Scanner walks the input once and reports positions, so
 * callers receive string_view slices of the original text, which must outlive them. scanArray
 * splits a top-level array into element texts and scanMember returns the raw text of one key's
 * value; both validate the whole input and refuse trailing data. compact removes white space
 * outside strings without validating.
 */
#include "common/json_scan.h"

#include "common/text.h"

namespace nerin::json {

namespace {

// Deepest nesting of arrays and objects we accept from outside input.
constexpr size_t kMaxDepth = 512;

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A single-pass validating cursor over one input. Every step checks bounds; nesting is kept
// on an explicit stack so that hostile depth cannot exhaust the call stack.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  // Returns '\0' past the end, which begins no value, so value() fails there instead of reading
  // out of bounds.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skipWs() {
    while (pos_ < s_.size() && isWs(s_[pos_])) ++pos_;
  }
  bool consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Scans a string starting at '"'. When out is non-null, the unescaped text is stored there.
  bool string(std::string* out) {
    // Raw control characters below 0x20 are refused; bytes of 0x80 and above are copied as they
    // stand, with no UTF-8 check.
    if (!consume('"')) return false;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/':
          if (out) out->push_back(e);
          break;
        case 'b': if (out) out->push_back('\b'); break;
        case 'f': if (out) out->push_back('\f'); break;
        case 'n': if (out) out->push_back('\n'); break;
        case 'r': if (out) out->push_back('\r'); break;
        case 't': if (out) out->push_back('\t'); break;
        case 'u': {
          int cp = hex4();
          if (cp < 0) return false;
          char32_t r = static_cast<char32_t>(cp);
          if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            int lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) +
                  (static_cast<char32_t>(lo) - 0xDC00);
            } else {
              // Restoring save also undoes the four digits hex4 consumed when they were not a low
              // surrogate.
              pos_ = save;  // not a pair: the second escape is read on its own
            }
          }
          if (out) text::appendUtf8(*out, r);  // lone surrogates become U+FFFD
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Follows the JSON number grammar: optional '-', then 0 or a digit run starting 1-9, an optional
  // fraction and exponent each needing a digit. "01" stops after "0", so the caller fails on "1";
  // "1." and "-" fail here.
  bool number() {
    consume('-');
    if (consume('0')) {
      // no further integer digits after a leading zero
    } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (consume('.')) {
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    // substr clamps at the end, so a truncated literal such as "tru" mismatches instead of reading
    // past the input.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Scans one complete value at the cursor (no leading white space), validating everything
  // inside it. The cursor ends just after the value.
  bool value(size_t depth = 0) {
    // Iterative: the stack holds one bracket per open container and depth counts the levels
    // already open outside, so with depth 1 at most 511 more containers open before the 512-level
    // limit refuses the next.
    std::vector<char> stack;  // '[' or '{' per open container
    for (;;) {
      // Expecting a value.
      char c = peek();
      bool opened = false;
      switch (c) {
        case '{': case '[':
          if (depth + stack.size() >= kMaxDepth) return false;
          ++pos_;
          stack.push_back(c);
          skipWs();
          // An empty container closes at once and counts as a completed value.
          if (consume(c == '{' ? '}' : ']')) {
            stack.pop_back();
          } else {
            opened = true;
          }
          break;
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (c != '-' && !isDigit(c)) return false;
          if (!number()) return false;
      }
      if (opened) {
        // A freshly opened object must continue with a key.
        if (stack.back() == '{' && !memberKey()) return false;
        continue;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return true;
        skipWs();
        char open = stack.back();
        if (consume(',')) {
          skipWs();
          if (open == '{' && !memberKey()) return false;
          break;
        }
        if (!consume(open == '{' ? '}' : ']')) return false;
        stack.pop_back();
      }
    }
  }

  // At a member's key: scans `"key" :` and the white space before the value.
  bool memberKey(std::string* key = nullptr) {
    if (!string(key)) return false;
    skipWs();
    if (!consume(':')) return false;
    skipWs();
    return true;
  }

 private:
  // Consumes the four digits only on success, so a failed read leaves the cursor in place.
  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexVal(s_[pos_ + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Each slice starts after skipped white space and ends right after the value: "[1, {\"a\":2}]"
// yields "1" and "{\"a\":2}". Error offsets are where scanning stopped.
Result<std::vector<std::string_view>> scanArray(std::string_view text) {
  Scanner sc(text);
  sc.skipWs();
  if (!sc.consume('[')) return fail("not a JSON array");
  std::vector<std::string_view> out;
  sc.skipWs();
  if (!sc.consume(']')) {
    for (;;) {
      sc.skipWs();
      size_t start = sc.pos();
      if (!sc.value(1)) return fail("invalid JSON at offset {}", sc.pos());
      out.push_back(text.substr(start, sc.pos() - start));
      sc.skipWs();
      if (sc.consume(',')) continue;
      if (sc.consume(']')) break;
      return fail("invalid JSON at offset {}", sc.pos());
    }
  }
  sc.skipWs();
  if (!sc.atEnd()) return fail("unexpected data after the array at offset {}", sc.pos());
  return out;
}

Result<std::string_view> scanMember(std::string_view text, std::string_view key) {
  Scanner sc(text);
  sc.skipWs();
  if (!sc.consume('{')) return fail("not a JSON object");
  std::string_view found;
  bool have = false;
  sc.skipWs();
  if (!sc.consume('}')) {
    std::string name;
    for (;;) {
      sc.skipWs();
      name.clear();
      if (!sc.memberKey(&name)) return fail("invalid JSON at offset {}", sc.pos());
      size_t start = sc.pos();
      if (!sc.value(1)) return fail("invalid JSON at offset {}", sc.pos());
      if (!have && name == key) {
        found = text.substr(start, sc.pos() - start);
        have = true;
      }
      sc.skipWs();
      if (sc.consume(',')) continue;
      if (sc.consume('}')) break;
      return fail("invalid JSON at offset {}", sc.pos());
    }
  }
  sc.skipWs();
  if (!sc.atEnd()) return fail("unexpected data after the object at offset {}", sc.pos());
  return found;
}

// Escapes are tracked inside strings so that \" does not end one: { "a b" : 1 } becomes {"a b":1}.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isWs(c)) continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace nerin::json
