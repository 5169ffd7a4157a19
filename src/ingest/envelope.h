// One-pass reader of the ingest batch envelope {"ver":..,"dev":..,"batch":[records]}.
//
// The ingest handler needs only a handful of string members of the envelope and of each
// record, plus each record's own bytes (records are queued exactly as the box sent them).
// Building a DOM of every body costs far more than that, so this reader walks the body once,
// validates all of it, and keeps views: into the body for strings without escapes, into
// storage owned by the Envelope for the few that need decoding.
//
// What it accepts is exactly what the DOM path accepted:
//   - strict RFC 8259 grammar; white space is space, tab, CR and LF; nothing may follow the
//     envelope but white space;
//   - strings: no raw control characters, escapes decoded (\uXXXX with surrogate pairs to
//     UTF-8; a lone or reversed surrogate is refused), raw bytes must be valid UTF-8;
//   - numbers: the grammar, and no value that overflows a double (1e400): the forwarder reads
//     queued records with a parser that refuses those, so they must not enter the queue;
//   - arrays and objects nested at most 512 deep, the envelope counting as one;
//   - a member given twice: the last one counts, except `batch`, which must occur once.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace nerin::ingest {

enum class EnvelopeStatus {
  kOk,           // a valid envelope, every record well-formed
  kNotEnvelope,  // not one valid JSON object, or no usable `batch` (absent, repeated, not an
                 // array, empty), or `ver`/`dev` neither string nor null
  kBadRecord,    // a valid envelope with at least one malformed record
};

// One element of `batch`. Absent or null members read as "".
struct EnvelopeRecord {
  std::string_view raw;  // the element's own bytes, surrounding white space excluded
  std::string_view id, ts, bts, type, port, dev;
  std::string_view state;  // data.state
  // Neither an object nor null, or one of the members above (or `data`, or `data.state`) of
  // another type than string/null (object/null for `data`). The other fields of a malformed
  // record are unspecified.
  bool malformed = false;
};

// The result of readEnvelope. Views point into the body given to readEnvelope (which must
// outlive them) or into this object's own storage, which survives a move but not a copy, so
// the type is move-only.
class Envelope {
 public:
  Envelope() = default;
  Envelope(Envelope&&) noexcept = default;
  Envelope& operator=(Envelope&&) noexcept = default;
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  EnvelopeStatus status = EnvelopeStatus::kNotEnvelope;
  // Filled unless status is kNotEnvelope.
  std::string_view ver, dev;
  std::vector<EnvelopeRecord> records;
  size_t firstBad = kNone;  // index of the first malformed record, kNone when there is none

  static constexpr size_t kNone = static_cast<size_t>(-1);

 private:
  friend class EnvelopeReader;
  // Decoded strings. Sized to the body when first needed: decoding never makes text longer,
  // so one body's strings always fit and earlier views never move.
  std::unique_ptr<char[]> store_;
  size_t storeCap_ = 0;
  size_t storeUsed_ = 0;
};

// Reads body into out, reusing out's storage (a handler that keeps one Envelope per worker
// allocates nothing for bodies no larger than earlier ones). Earlier views into out are
// invalidated.
void readEnvelope(std::string_view body, Envelope& out);
Envelope readEnvelope(std::string_view body);

}  // namespace nerin::ingest
