/*
 * UTF-8 decoding and small string helpers. decodeRune is the core: trim, clipUtf8, validUtf8 and
 * quote walk strings with it, and decodeLastRune reuses it to read backwards from the end.
 * Decoders report invalid input as U+FFFD with length 1, and each caller decides whether to stop,
 * skip or escape that byte. The remaining helpers work byte by byte, and toLower and iequals fold
 * only A-Z.
 */
#include "common/text.h"

#include <cstdint>

namespace nerin::text {

namespace {

inline unsigned char byteAt(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the UTF-8 character that ends at s.end(), decoded the way Go's DecodeLastRune
// does: the last start byte within four bytes, and only if it decodes to exactly the tail.
Rune decodeLastRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  unsigned char last = byteAt(s, s.size() - 1);
  if (last < 0x80) return {last, 1};
  // At most three continuation bytes are stepped over. A lone 0x80 after 'a' steps back to 'a',
  // which decodes with length 1 and does not reach the end, giving {U+FFFD, 1}; for E2 80 A8 at
  // the end it reaches E2 and returns U+2028 with length 3.
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  size_t start = s.size() - 1;
  while (start > lim && (byteAt(s, start) & 0xC0) == 0x80) --start;
  Rune r = decodeRune(s.substr(start));
  if (start + r.len != s.size()) return {0xFFFD, 1};
  return r;
}

// Most significant digit first with a fixed width, so v = 0x7F with 2 digits gives "7f".
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Printable in the sense of Go's unicode.IsPrint: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Without the full Unicode tables we single out the characters
// that are not: controls, spaces other than U+0020, format characters, surrogates, private
// use and non-characters. Unassigned code points count as printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  if (isUnicodeSpace(r)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;            // U+xFFFE, U+xFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;        // non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;        // private use
  if (r >= 0xF0000) return false;                      // planes 15-16: private use
  switch (r) {
    case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x8E2: case 0x180E: case 0xFEFF:
    case 0x110BD: case 0x110CD:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0x13430 && r <= 0x1343F) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  return true;
}

}  // namespace

// Returns {U+FFFD, 0} only for empty input and {U+FFFD, 1} for a bad lead byte, a short sequence
// or a bad continuation. A real U+FFFD (EF BF BD) comes back with length 3, so callers tell errors
// apart by length. Lead bytes C0, C1 and F5-FF are rejected outright.
Rune decodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  unsigned char c0 = byteAt(s, 0);
  if (c0 < 0x80) return {c0, 1};
  constexpr Rune kBad{0xFFFD, 1};
  size_t need;
  char32_t cp;
  // Narrowing the second byte rejects what the lead byte alone cannot: E0 80 80 fails since 0x80 <
  // 0xA0, and ED A0 80, a surrogate, fails since 0xA0 > 0x9F.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kBad;
  }
  if (s.size() < need) return kBad;
  unsigned char c1 = byteAt(s, 1);
  if (c1 < lo || c1 > hi) return kBad;
  cp = (cp << 6) | (c1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    unsigned char c = byteAt(s, i);
    if ((c & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need};
}

// Surrogates and values above U+10FFFF are written as U+FFFD so the output stays well-formed
// UTF-8.
void appendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strips ASCII and Unicode white space from both ends without copying. An invalid byte stops
// trimming on its side, so "\xC2\xA0x " gives "x" while "\xFF x" keeps its leading bytes.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    unsigned char c = byteAt(s, 0);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    Rune r = decodeRune(s);
    if (r.len == 1 || !isUnicodeSpace(r.cp)) break;  // invalid bytes are not space
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    unsigned char c = byteAt(s, s.size() - 1);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    Rune r = decodeLastRune(s);
    // decodeLastRune gives U+FFFD for an invalid tail; a genuine U+FFFD is not space either, so
    // testing cp covers both.
    if (r.cp == 0xFFFD || !isUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::string trimCopy(std::string_view s) { return std::string(trim(s)); }

// Trims white space first, then every trailing slash: " a// " gives "a" and "/" gives "".
std::string trimSlash(std::string_view s) {
  std::string_view t = trim(s);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string_view clipUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  // s[cut] is the first byte left out. When it continues a sequence, the sequence would be
  // cut: step back to its start (a valid sequence has at most three continuation bytes).
  size_t back = cut;
  for (int i = 0; i < 3 && back > 0 && (byteAt(s, back) & 0xC0) == 0x80; ++i) --back;
  // The cut moves back only when a valid character starts at back and runs past cut. For "é" (C3
  // A9) with maxBytes 1, back is 0 and the decoded length 2 passes cut 1, so the result is empty.
  // Invalid bytes are clipped where they fall.
  if (back != cut && (byteAt(s, back) & 0xC0) != 0x80) {
    Rune r = decodeRune(s.substr(back));
    if (r.len > 1 && back + r.len > cut) cut = back;
  }
  return s.substr(0, cut);
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (byteAt(s, i) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (r.len == 1) return false;
    i += r.len;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    // Only invalid bytes come back with length 1 and U+FFFD; such a byte is written as \x and two
    // hex digits, e.g. FF as \xff.
    if (r.len == 1 && r.cp == 0xFFFD) {
      out += "\\x";
      appendHex(out, byteAt(s, i), 2);
      ++i;
      continue;
    }
    std::string_view raw = s.substr(i, r.len);
    i += r.len;
    if (r.cp == '"' || r.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.cp));
      continue;
    }
    if (isPrint(r.cp)) {
      out += raw;
      continue;
    }
    switch (r.cp) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r.cp < ' ' || r.cp == 0x7F) {
      out += "\\x";
      appendHex(out, r.cp, 2);
    } else if (r.cp < 0x10000) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out += "\\U";
      appendHex(out, r.cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Always returns at least one part: "" gives {""}, "a,,b" gives {"a", "", "b"}, and a trailing
// separator adds an empty last part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Unequal lengths return at once. Otherwise every byte pair is folded into diff with no early
// exit, so the time does not depend on where the first difference lies; volatile makes each update
// a real store.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace nerin::text
