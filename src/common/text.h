// Text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nerin::text {

// Removes leading and trailing white space (ASCII white space and the Unicode space
// characters U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s);
std::string trimCopy(std::string_view s);
// trim, then remove every trailing '/'.
std::string trimSlash(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not cut a UTF-8 sequence.
std::string_view clipUtf8(std::string_view s, size_t maxBytes);

// Whether s is valid UTF-8.
bool validUtf8(std::string_view s);

// One UTF-8 character decoded from the front of s. Invalid or truncated sequences (overlong
// forms, surrogates, values above U+10FFFF) decode as U+FFFD with length 1, so a caller can
// step over bad bytes one at a time; an empty s gives U+FFFD with length 0.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune decodeRune(std::string_view s);
// Appends the UTF-8 encoding of cp (U+FFFD for surrogates and values above U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// Double-quoted, backslash-escaped text (Go's %q / strconv.Quote): printable Unicode stays as
// it is; \a \b \f \n \r \t \v \\ \" are escaped by name; other control characters as \xNN
// (below 0x80) or \uNNNN / \UNNNNNNNN; bytes of invalid UTF-8 as \xNN.
std::string quote(std::string_view s);

std::string toLower(std::string_view s);  // ASCII only
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Whether every character of s is an ASCII decimal digit (and s is non-empty).
bool isDigits(std::string_view s);

// Constant-time comparison of two byte strings (length differences are not hidden).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace nerin::text
