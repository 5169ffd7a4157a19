// Byte-exact JSON output.
//
// Rules: strings escape only '"', '\\' and control characters ("\n", "\r", "\t", "\b", "\f",
// others as \u00XX with lower-case hex) plus U+2028/U+2029 (\u2028, \u2029); '<', '>' and '&'
// are written as they are; invalid UTF-8 is written as \ufffd. Integral numbers have no ".0";
// other doubles use the shortest text that reads back to the same value (exponent form, e.g.
// "1e-7", "1e+21", below 1e-6 and from 1e21 on, like Go's encoding/json). NaN and infinities
// are written as null.
//
// Objects built from key-value tables (nlohmann::json objects, std::map) come out with keys in
// ascending byte order; records are written field by field in their declared order with the
// builder below. Indented output uses two spaces and ": " after keys; empty containers are
// written "{}" and "[]".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nerin::json {

class Writer {
 public:
  // indent = false: compact; true: two-space indentation, one element per line.
  explicit Writer(bool indent = false);

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(int v) { return value(static_cast<long long>(v)); }
  Writer& value(long v) { return value(static_cast<long long>(v)); }
  Writer& value(long long v);
  Writer& value(unsigned v) { return value(static_cast<unsigned long long>(v)); }
  Writer& value(unsigned long v) { return value(static_cast<unsigned long long>(v)); }
  Writer& value(unsigned long long v);
  Writer& value(double d);
  Writer& value(const nlohmann::json& v);  // any tree; object keys in ascending byte order
  Writer& null();
  // Inserts already-encoded JSON as it is (a queued record, say). In indented output the raw
  // text is inserted unchanged.
  Writer& raw(std::string_view encoded);

  // Convenience for records: key(k).value(v).
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  std::string out_;
  bool indent_;
  // One entry per open container: number of elements written so far.
  std::vector<size_t> counts_;
  bool afterKey_ = false;
};

// An object written with its keys in ascending byte order (answers, key-value tables). Values
// are encoded when set, so records inside keep their declared field order.
class SortedObject {
 public:
  template <class T>
  SortedObject& set(const std::string& k, const T& v) {
    Writer w;
    w.value(v);
    vals_[k] = w.take();
    return *this;
  }
  SortedObject& setRaw(const std::string& k, std::string encoded) {
    vals_[k] = std::move(encoded);
    return *this;
  }
  std::string encode() const {
    Writer w;
    w.beginObject();
    for (const auto& [k, v] : vals_) w.key(k).raw(v);
    w.endObject();
    return w.take();
  }

 private:
  std::map<std::string, std::string> vals_;
};

// Encodes a whole value compactly / indented (two spaces). Keys in ascending byte order.
std::string encode(const nlohmann::json& v);
std::string encodeIndent(const nlohmann::json& v);

// Appends one JSON string literal (with quotes) to out, by the rules above.
void appendString(std::string& out, std::string_view s);
// Appends one number by the rules above.
void appendNumber(std::string& out, double d);

}  // namespace nerin::json
