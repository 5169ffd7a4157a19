#include "ingest/envelope.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace nerin::ingest {
namespace {

// Deepest nesting of arrays and objects accepted from a box; the envelope is level 1.
constexpr size_t kMaxDepth = 512;

// Records a fresh Envelope makes room for at once.
constexpr size_t kUsualBatch = 16;

// A double's integer part never exceeds 309 digits; up to 308 it cannot overflow.
constexpr size_t kSafeIntegerDigits = 308;

// What a byte means inside a string.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

constexpr std::array<uint8_t, 256> makeStringClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<uint8_t, 256> kStringClass = makeStringClasses();

inline unsigned char byte(char c) { return static_cast<unsigned char>(c); }
inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) that starts with the non-ASCII byte at p; 0 when there is none.
size_t utf8Length(const char* p, const char* end) {
  const unsigned char c = byte(p[0]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (byte(p[1]) < lo || byte(p[1]) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(p[i]) < 0x80 || byte(p[i]) > 0xBF) return 0;
  }
  return n;
}

char* putUtf8(char* w, uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// Decimal exponent of the leading non-zero digit of a number already checked for grammar
// (0.05 gives -2, 123e4 gives 6); only its sign matters, so the exponent is clamped.
int64_t decimalMagnitude(const char* p, const char* end) {
  if (*p == '-') ++p;
  int64_t mag = 0;
  bool found = false;
  int64_t intDigits = 0;
  const char* q = p;
  while (q < end && isDigit(*q)) {
    if (!found && *q != '0') {
      found = true;
      mag = -intDigits;  // completed below once the digit count is known
    }
    ++intDigits;
    ++q;
  }
  if (found) mag += intDigits - 1;
  if (q < end && *q == '.') {
    ++q;
    int64_t place = -1;
    while (q < end && isDigit(*q)) {
      if (!found && *q != '0') {
        found = true;
        mag = place;
      }
      --place;
      ++q;
    }
  }
  int64_t exp = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = *q++ == '-';
    while (q < end && isDigit(*q)) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*q - '0');
      ++q;
    }
    if (neg) exp = -exp;
  }
  return found ? mag + exp : 0;
}

// Whether the number [first, last) (grammar already checked) is too large for a double. Too
// small is fine: it reads as zero.
bool overflowsDouble(const char* first, const char* last) {
  double v;
  auto res = std::from_chars(first, last, v);
  if (res.ec != std::errc::result_out_of_range) return false;
  return decimalMagnitude(first, last) > 0;
}

}  // namespace

// The reader proper: a cursor over one body, writing into one Envelope. Containers the
// envelope does not care about are walked with an explicit stack, so hostile nesting cannot
// exhaust the call stack.
class EnvelopeReader {
 public:
  EnvelopeReader(std::string_view body, Envelope& out)
      : p_(body.data()), end_(body.data() + body.size()), size_(body.size()), out_(out) {}

  EnvelopeStatus read();

 private:
  // An optional string member: its last value, and whether that value had another type.
  struct Field {
    std::string_view text;
    bool bad = false;
  };

  bool batch();
  bool record(EnvelopeRecord& r);
  bool recordObject(EnvelopeRecord& r);
  bool data(Field& state, bool& dataBad);
  bool optString(Field& f, size_t level);

  bool skipValue(size_t level);
  bool scalar();
  bool key(std::string_view* name);
  bool string(std::string_view* out);
  bool escapedString(const char* start, std::string_view* out);
  bool escape(char*& w);
  bool number();
  int hex4();

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  void skipWs() {
    while (p_ < end_ && isWs(*p_)) ++p_;
  }
  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }

  // Where the next decoded string goes. The store holds at least the body's size from the
  // first decoding on, so it is never reallocated while views into it exist.
  char* storeCursor() {
    if (out_.storeCap_ < size_) {
      out_.store_ = std::make_unique_for_overwrite<char[]>(size_);
      out_.storeCap_ = size_;
      out_.storeUsed_ = 0;
    }
    return out_.store_.get() + out_.storeUsed_;
  }

  const char* p_;
  const char* const end_;
  const size_t size_;
  Envelope& out_;
};

EnvelopeStatus EnvelopeReader::read() {
  out_.records.clear();
  out_.ver = {};
  out_.dev = {};
  out_.firstBad = Envelope::kNone;
  out_.storeUsed_ = 0;

  Field ver, dev;
  bool sawBatch = false;
  skipWs();
  if (!consume('{')) return EnvelopeStatus::kNotEnvelope;
  skipWs();
  if (!consume('}')) {
    for (;;) {
      std::string_view name;
      if (!key(&name)) return EnvelopeStatus::kNotEnvelope;
      bool ok;
      if (name == "batch") {
        // A second batch could only be read one way or the other: refuse it.
        ok = !sawBatch && batch();
        sawBatch = true;
      } else if (name == "ver") {
        ok = optString(ver, 2);
      } else if (name == "dev") {
        ok = optString(dev, 2);
      } else {
        ok = skipValue(2);
      }
      if (!ok) return EnvelopeStatus::kNotEnvelope;
      skipWs();
      if (consume(',')) {
        skipWs();
        continue;
      }
      if (consume('}')) break;
      return EnvelopeStatus::kNotEnvelope;
    }
  }
  skipWs();
  if (p_ != end_ || !sawBatch || out_.records.empty() || ver.bad || dev.bad) {
    return EnvelopeStatus::kNotEnvelope;
  }
  out_.ver = ver.text;
  out_.dev = dev.text;
  return out_.firstBad == Envelope::kNone ? EnvelopeStatus::kOk : EnvelopeStatus::kBadRecord;
}

// At the value of `batch` (level 2). False when it is not an array or not valid.
bool EnvelopeReader::batch() {
  if (!consume('[')) return false;
  skipWs();
  if (consume(']')) return true;
  // Boxes send batches of a few to a few dozen records: room for the usual batch in one
  // allocation instead of a doubling series on a fresh Envelope.
  if (out_.records.capacity() < kUsualBatch) out_.records.reserve(kUsualBatch);
  for (;;) {
    const char* start = p_;
    EnvelopeRecord& r = out_.records.emplace_back();
    if (!record(r)) return false;
    r.raw = std::string_view(start, static_cast<size_t>(p_ - start));
    if (r.malformed && out_.firstBad == Envelope::kNone) out_.firstBad = out_.records.size() - 1;
    skipWs();
    if (consume(',')) {
      skipWs();
      continue;
    }
    return consume(']');
  }
}

// One element of the batch (level 3). A null element is an empty record; anything else but an
// object is malformed, but must still be valid JSON.
bool EnvelopeReader::record(EnvelopeRecord& r) {
  if (at('{')) return recordObject(r);
  if (at('n')) return literal("null");
  r.malformed = true;
  return skipValue(3);
}

bool EnvelopeReader::recordObject(EnvelopeRecord& r) {
  ++p_;
  Field id, ts, bts, type, port, dev, state;
  bool dataBad = false;
  skipWs();
  if (!consume('}')) {
    for (;;) {
      std::string_view name;
      if (!key(&name)) return false;
      Field* f = nullptr;
      bool isData = false;
      switch (name.size()) {
        case 2:
          if (name == "id") f = &id;
          else if (name == "ts") f = &ts;
          break;
        case 3:
          if (name == "bts") f = &bts;
          else if (name == "dev") f = &dev;
          break;
        case 4:
          if (name == "type") f = &type;
          else if (name == "port") f = &port;
          else if (name == "data") isData = true;
          break;
        default:
          break;
      }
      bool ok;
      if (f) {
        ok = optString(*f, 4);
      } else if (isData) {
        ok = data(state, dataBad);
      } else {
        ok = skipValue(4);
      }
      if (!ok) return false;
      skipWs();
      if (consume(',')) {
        skipWs();
        continue;
      }
      if (consume('}')) break;
      return false;
    }
  }
  r.id = id.text;
  r.ts = ts.text;
  r.bts = bts.text;
  r.type = type.text;
  r.port = port.text;
  r.dev = dev.text;
  r.state = state.text;
  r.malformed = id.bad || ts.bad || bts.bad || type.bad || port.bad || dev.bad || dataBad ||
                state.bad;
  return true;
}

// At the value of a record's `data` (level 4). Each occurrence replaces the previous one,
// state included.
bool EnvelopeReader::data(Field& state, bool& dataBad) {
  state = Field{};
  dataBad = false;
  if (at('n')) return literal("null");
  if (!at('{')) {
    dataBad = true;
    return skipValue(4);
  }
  ++p_;
  skipWs();
  if (consume('}')) return true;
  for (;;) {
    std::string_view name;
    if (!key(&name)) return false;
    if (!(name == "state" ? optString(state, 5) : skipValue(5))) return false;
    skipWs();
    if (consume(',')) {
      skipWs();
      continue;
    }
    return consume('}');
  }
}

// At the value of a string member; level is where the value would sit if it were a container.
bool EnvelopeReader::optString(Field& f, size_t level) {
  f = Field{};
  if (at('"')) return string(&f.text);
  if (at('n')) return literal("null");
  f.bad = true;
  return skipValue(level);
}

// Validates one value at the cursor; a container there sits at nesting level `level`.
bool EnvelopeReader::skipValue(size_t level) {
  // One bit per open container of this value, set for an object.
  std::array<uint64_t, kMaxDepth / 64 + 1> isObject;
  size_t depth = 0;
  for (;;) {
    // A value is expected at the cursor.
    if (p_ >= end_) return false;
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (level + depth > kMaxDepth) return false;
      ++p_;
      skipWs();
      if (!consume(c == '{' ? '}' : ']')) {
        const uint64_t bit = uint64_t{1} << (depth % 64);
        if (c == '{') {
          isObject[depth / 64] |= bit;
        } else {
          isObject[depth / 64] &= ~bit;
        }
        ++depth;
        if (c == '{' && !key(nullptr)) return false;
        continue;
      }
    } else if (!scalar()) {
      return false;
    }
    // After a value: close containers, or move on to the next element.
    for (;;) {
      if (depth == 0) return true;
      skipWs();
      const bool obj = (isObject[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
      if (consume(',')) {
        skipWs();
        if (obj && !key(nullptr)) return false;
        break;
      }
      if (!consume(obj ? '}' : ']')) return false;
      --depth;
    }
  }
}

bool EnvelopeReader::scalar() {
  switch (*p_) {
    case '"':
      return string(nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
  }
}

// At a member: `"name"`, the colon and the white space before the value.
bool EnvelopeReader::key(std::string_view* name) {
  if (!at('"') || !string(name)) return false;
  skipWs();
  if (!consume(':')) return false;
  skipWs();
  return true;
}

// At the opening quote of a string. When out is given it receives the decoded text: a view
// into the body unless the string has escapes.
bool EnvelopeReader::string(std::string_view* out) {
  const char* start = ++p_;
  for (;;) {
    while (p_ < end_ && kStringClass[byte(*p_)] == kPlain) ++p_;
    if (p_ >= end_) return false;
    switch (kStringClass[byte(*p_)]) {
      case kQuote:
        if (out) *out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      case kHigh: {
        const size_t n = utf8Length(p_, end_);
        if (n == 0) return false;
        p_ += n;
        break;
      }
      case kBackslash:
        return escapedString(start, out);
      default:  // a raw control character
        return false;
    }
  }
}

// The rest of a string from its first backslash; start is just after the opening quote.
bool EnvelopeReader::escapedString(const char* start, std::string_view* out) {
  char* w = nullptr;
  char* first = nullptr;
  if (out) {
    first = w = storeCursor();
    std::memcpy(w, start, static_cast<size_t>(p_ - start));
    w += p_ - start;
  }
  for (;;) {
    if (p_ >= end_) return false;
    switch (kStringClass[byte(*p_)]) {
      case kPlain:
        if (w) *w++ = *p_;
        ++p_;
        break;
      case kHigh: {
        const size_t n = utf8Length(p_, end_);
        if (n == 0) return false;
        if (w) {
          std::memcpy(w, p_, n);
          w += n;
        }
        p_ += n;
        break;
      }
      case kBackslash:
        if (!escape(w)) return false;
        break;
      case kQuote: {
        ++p_;
        if (out) {
          const auto n = static_cast<size_t>(w - first);
          *out = std::string_view(first, n);
          out_.storeUsed_ += n;
        }
        return true;
      }
      default:
        return false;
    }
  }
}

// At a backslash inside a string; writes the decoded character at w when w is set. Decoded
// text is never longer than its escape, which keeps the store within the body's size.
bool EnvelopeReader::escape(char*& w) {
  ++p_;
  if (p_ >= end_) return false;
  char c;
  switch (*p_++) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case '/': c = '/'; break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': {
      int cp = hex4();
      if (cp < 0) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate must follow a high one
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        const int low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (w) w = putUtf8(w, static_cast<uint32_t>(cp));
      return true;
    }
    default:
      return false;
  }
  if (w) *w++ = c;
  return true;
}

int EnvelopeReader::hex4() {
  if (end_ - p_ < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexVal(p_[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  p_ += 4;
  return v;
}

bool EnvelopeReader::number() {
  const char* start = p_;
  consume('-');
  const char* intStart = p_;
  if (consume('0')) {
    // no further digits after a leading zero
  } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  } else {
    return false;
  }
  const auto intDigits = static_cast<size_t>(p_ - intStart);
  if (consume('.')) {
    const char* f = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    if (p_ == f) return false;
  }
  bool exponent = false;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    exponent = true;
    ++p_;
    if (!consume('+')) consume('-');
    const char* e = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    if (p_ == e) return false;
  }
  if (!exponent && intDigits <= kSafeIntegerDigits) return true;
  return !overflowsDouble(start, p_);
}

void readEnvelope(std::string_view body, Envelope& out) {
  EnvelopeReader reader(body, out);
  out.status = reader.read();
  if (out.status == EnvelopeStatus::kNotEnvelope) {
    out.ver = {};
    out.dev = {};
    out.records.clear();
    out.firstBad = Envelope::kNone;
  }
}

Envelope readEnvelope(std::string_view body) {
  Envelope out;
  readEnvelope(body, out);
  return out;
}

}  // namespace nerin::ingest
