/*
 * Builds JSON text into one string while tracking nesting: counts_ holds one element count per
 * open container, beforeValue uses it to place commas and indentation, and key sets afterKey_ so
 * the value that follows goes on the same line without a comma. Scalars go through the free
 * helpers appendString and appendNumber. value(nlohmann::json) drives the same begin/key/value/end
 * calls from an explicit stack instead of recursion. Callers pair every begin with its end and put
 * a key before each object member; take() moves the finished text out.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <variant>

#include "common/text.h"

namespace nerin::json {

namespace {

const char kHex[] = "0123456789abcdef";

// 32 bytes hold any 64-bit integer in decimal (at most 20 digits plus a sign), so the conversion
// cannot run out of room.
template <class T>
void appendInt(std::string& out, T v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Plain bytes stay in a pending run from start to i and are copied in one append only when an
// escape or the end is reached; for a"b the run a is copied, then \" is written, then b at the
// end.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        default:
          out += "u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    text::Rune r = text::decodeRune(s.substr(i));
    if (r.len == 1) {  // invalid byte
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Valid JSON, but not valid inside JavaScript string literals.
      out.append(s.data() + start, i - start);
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.len;
      start = i;
      continue;
    }
    i += r.len;
  }
  out.append(s.data() + start, i - start);
  out.push_back('"');
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  char buf[64];
  // Zero and magnitudes in [1e-6, 1e21) use fixed notation; to_chars without a precision gives the
  // shortest text that reads back exactly, so 0.1 gives "0.1", 100.0 gives "100" and -0.0 gives
  // "-0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view t(buf, res.ptr - buf);
    // Two-digit negative exponents lose their leading zero: "1e-07" -> "1e-7".
    size_t n = t.size();
    // to_chars pads the exponent to two digits; only the single-digit negative case "e-0X" is
    // shortened, so "1e-07" becomes "1e-7" while "1e+21" and "1e-100" pass unchanged.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out.push_back(t[n - 1]);
    } else {
      out.append(t);
    }
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

Writer::Writer(bool indent) : indent_(indent) {}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(2 * counts_.size(), ' ');
}

// Keys also pass through here, so an object's count grows once per member, and the post-increment
// puts a comma before every element except the first.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) newline();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::endObject() {
  // Popping before newline puts the closing brace at the parent's indentation, since newline
  // indents two spaces per open container; an empty object has n == 0 and stays "{}" on one line.
  size_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::endArray() {
  size_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  beforeValue();
  appendString(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(long long v) {
  beforeValue();
  appendInt(out_, v);
  return *this;
}

Writer& Writer::value(unsigned long long v) {
  beforeValue();
  appendInt(out_, v);
  return *this;
}

Writer& Writer::value(double d) {
  beforeValue();
  appendNumber(out_, d);
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  return *this;
}

Writer& Writer::value(const nlohmann::json& root) {
  using Json = nlohmann::json;
  // Iterative walk: trees parsed from outside input may be deeper than the stack allows.
  struct Frame {
    const Json* node;
    std::variant<Json::array_t::const_iterator, Json::object_t::const_iterator> it;
  };
  std::vector<Frame> stack;

  // Writes a scalar, or opens a container and pushes it.
  auto visit = [&](const Json& j) {
    // visit never recurses: a container is only opened and pushed, and the loop below writes its
    // members and closes it when its iterator reaches the end. Binary and discarded values come
    // out as null.
    switch (j.type()) {
      case Json::value_t::object: {
        beginObject();
        const auto& obj = j.get_ref<const Json::object_t&>();
        stack.push_back({&j, obj.begin()});
        break;
      }
      case Json::value_t::array: {
        beginArray();
        const auto& arr = j.get_ref<const Json::array_t&>();
        stack.push_back({&j, arr.begin()});
        break;
      }
      case Json::value_t::string:
        value(std::string_view(j.get_ref<const Json::string_t&>()));
        break;
      case Json::value_t::boolean:
        value(j.get<bool>());
        break;
      case Json::value_t::number_integer:
        value(static_cast<long long>(j.get<Json::number_integer_t>()));
        break;
      case Json::value_t::number_unsigned:
        value(static_cast<unsigned long long>(j.get<Json::number_unsigned_t>()));
        break;
      case Json::value_t::number_float:
        value(static_cast<double>(j.get<Json::number_float_t>()));
        break;
      case Json::value_t::null:
      case Json::value_t::binary:
      case Json::value_t::discarded:
      default:
        null();
        break;
    }
  };

  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.node->is_object()) {
      // std::map with std::less<std::string> iterates keys in ascending byte order.
      auto& it = std::get<Json::object_t::const_iterator>(f.it);
      const auto& obj = f.node->get_ref<const Json::object_t&>();
      if (it == obj.end()) {
        stack.pop_back();
        endObject();
        continue;
      }
      const auto& member = *it;
      // The iterator is advanced before visit because visit may push onto stack and reallocate it,
      // leaving f and it dangling; member refers into the tree, not the stack, so it stays valid.
      ++it;
      key(member.first);
      visit(member.second);  // may invalidate f
    } else {
      auto& it = std::get<Json::array_t::const_iterator>(f.it);
      const auto& arr = f.node->get_ref<const Json::array_t&>();
      if (it == arr.end()) {
        stack.pop_back();
        endArray();
        continue;
      }
      const Json& elem = *it;
      ++it;
      visit(elem);
    }
  }
  return *this;
}

std::string encode(const nlohmann::json& v) {
  Writer w(false);
  w.value(v);
  return w.take();
}

std::string encodeIndent(const nlohmann::json& v) {
  Writer w(true);
  w.value(v);
  return w.take();
}

}  // namespace nerin::json
