/*
 * Tests `readEnvelope` by holding it against `referenceRead`, a second reading that uses
 * `json::scanMember`/`json::scanArray` for each element's raw bytes and an nlohmann DOM for the
 * typed members. Table cases go through `runCases`, which compares `render` of both readings with
 * one expected string, so any case the library passes but the reference fails is also reported.
 * Separate tests check the library's `Envelope` directly: that `raw` points at the scanner's
 * bytes, that plain strings view the body while decoded ones are owned, and that a reused
 * `Envelope` keeps nothing stale. The last test mutates seed bodies many thousands of times and
 * requires both readings to render identically, including raw text and `firstBad`.
 */
#include "ingest/envelope.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_scan.h"

namespace nerin::ingest {
namespace {

// ---- The reading the handler did before: the raw-byte scanner for the elements, a DOM for
// the typed members, and `batch` required exactly once. ----

struct RefRecord {
  // `raw` is filled from the scanner's slice of the element; the other fields stay empty when
  // their member is absent or null.
  std::string raw, id, ts, bts, type, port, dev, state;
  // Set when the element is neither null nor an object, or when a read member has a non-string
  // value.
  bool malformed = false;
};
struct RefEnvelope {
  // Defaults to kNotEnvelope, so `return {}` in `referenceRead` means no envelope, with empty
  // `ver`, `dev` and `records`.
  EnvelopeStatus status = EnvelopeStatus::kNotEnvelope;
  std::string ver, dev;
  std::vector<RefRecord> records;
};

// Absent and null both leave `out` untouched and count as success; only a present value of another
// type fails. For duplicate keys the table's cases expect the last occurrence to be the one
// judged.
bool refString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A null element is an empty record rather than a malformed one. Any other non-object fails. The
// check stops at the first wrong-typed member, so earlier fields may already be filled, but
// `showRecord` prints only BAD for a malformed record.
bool refRecord(const nlohmann::json& doc, RefRecord& r) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  if (!refString(doc, "id", r.id) || !refString(doc, "ts", r.ts) ||
      !refString(doc, "bts", r.bts) || !refString(doc, "type", r.type) ||
      !refString(doc, "port", r.port) || !refString(doc, "dev", r.dev)) {
    return false;
  }
  // Only `data.state` is read. A `state` nested deeper, or any other key inside `data`, is never
  // looked at, which is what the "state deeper in data" case expects.
  auto data = doc.find("data");
  if (data != doc.end() && !data->is_null()) {
    if (!data->is_object()) return false;
    if (!refString(*data, "state", r.state)) return false;
  }
  return true;
}

// Steps run in order: the scanner must find a non-empty `batch` array, then the whole body must
// parse as a DOM object with string-or-null `ver`/`dev` and exactly one `batch`. Only then are
// records judged, so a bad record in an otherwise invalid body still yields not-envelope.
RefEnvelope referenceRead(std::string_view body) {
  RefEnvelope out;
  auto batchText = json::scanMember(body, "batch");
  // An absent `batch` gives no value; an empty slice is rejected too.
  if (!batchText || batchText->empty()) return out;
  auto elems = json::scanArray(*batchText);
  // `scanArray` gives no value for a non-array such as an object, string or null. An empty array
  // is refused as well, so `{"batch":[]}` is not an envelope.
  if (!elems || elems->empty()) return out;
  int batchKeys = 0;
  nlohmann::json::parser_callback_t countBatch = [&](int depth, nlohmann::json::parse_event_t ev,
                                                     nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "batch") ++batchKeys;
    return true;
  };
  // With exceptions off, any syntax error yields a discarded value instead of throwing. The
  // callback always returns true, so no value is dropped from the DOM.
  const auto env = nlohmann::json::parse(body, countBatch, false);
  if (env.is_discarded() || !env.is_object() || !refString(env, "ver", out.ver) ||
      !refString(env, "dev", out.dev) || batchKeys != 1) {
    // Returns a fresh default instead of `out`, so a `ver` already copied before a later check
    // failed is not kept.
    return {};
  }
  const auto& batch = env.at("batch");
  // Equal sizes let each scanned raw slice pair with the DOM element at the same index.
  if (!batch.is_array() || batch.size() != elems->size()) return {};
  // The status starts as ok and only a malformed record moves it to kBadRecord. Every record is
  // kept either way, so the rendering still lists them all.
  out.status = EnvelopeStatus::kOk;
  for (size_t i = 0; i < elems->size(); ++i) {
    RefRecord& r = out.records.emplace_back();
    r.raw = std::string((*elems)[i]);
    if (!refRecord(batch[i], r)) {
      r.malformed = true;
      out.status = EnvelopeStatus::kBadRecord;
    }
  }
  return out;
}

// ---- One printable form for both readings, so a mismatch shows as a readable diff. ----

std::string show(std::string_view s) {
  std::string out;
  // Control bytes, bytes at or above 0x7F and the backslash itself print as `\xNN`. A NUL, a tab
  // or a multi-byte character therefore shows visibly, and a backslash prints as `\x5c` so it
  // cannot be confused with an escape.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Works on both `RefRecord` and the library's record type, since only shared field names are used.
// Empty fields are skipped, so null and absent render alike. A record with nothing set renders as
// `-`.
template <class Rec>
std::string showRecord(const Rec& r, bool withRaw) {
  std::string out;
  auto add = [&](std::string_view name, std::string_view v) {
    if (v.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}={}", name, show(v));
  };
  if (withRaw) add("raw", r.raw);
  // Hides whatever fields a malformed record got filled, so the two readings need not agree on how
  // far they read before failing.
  if (r.malformed) return out.empty() ? "BAD" : out + " BAD";
  add("id", r.id);
  add("ts", r.ts);
  add("bts", r.bts);
  add("type", r.type);
  add("port", r.port);
  add("dev", r.dev);
  add("state", r.state);
  return out.empty() ? "-" : out;
}

// A kNotEnvelope result renders as the bare word, dropping `ver`, `dev` and records. Any other
// non-ok status prints "bad". For example, `batchOf(R"({"id":"a"})")` renders as `ok ver=kb/44
// dev=HD-1 | id=a`.
template <class Env>
std::string render(const Env& e, bool withRaw = false) {
  if (e.status == EnvelopeStatus::kNotEnvelope) return "not-envelope";
  std::string out = fmt::format("{} ver={} dev={}", e.status == EnvelopeStatus::kOk ? "ok" : "bad",
                                show(e.ver), show(e.dev));
  for (const auto& r : e.records) out += " | " + showRecord(r, withRaw);
  return out;
}

std::string batchOf(std::string_view records) {
  // Doubled braces are `fmt` escapes for literal braces; `records` is inserted unchanged between
  // the batch brackets.
  return fmt::format(R"({{"ver":"kb/44","dev":"HD-1","batch":[{}]}})", records);
}

// `nest(2)` is `[[]]`. As the value of an envelope member its outer array sits at level 2, so the
// innermost array is at level n+1.
std::string nest(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// 510 alternating arrays and objects with `inner` at the bottom: placed as a member of the
// envelope, `inner` starts at level 512.
std::string mixedNest(std::string_view inner) {
  // Each of the 255 rounds adds one array and one object, 510 levels in all. Under the envelope at
  // level 1 these fill levels 2 to 511, so `"[]"` lands at 512 and `"[[]]"` reaches 513.
  std::string s;
  for (int i = 0; i < 255; ++i) s += R"([{"k":)";
  s += inner;
  for (int i = 0; i < 255; ++i) s += "}]";
  return s;
}

struct Case {
  std::string name;
  std::string body;
  // Compared against the rendering of both readings.
  std::string want;  // render() of the result
};

// Every case is also read by the reference, so the table documents the old path too.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Only the first 200 bytes are traced, so deep-nesting bodies stay short in failure output;
    // `show` keeps raw NULs and high bytes printable.
    SCOPED_TRACE(c.name + ": " + show(c.body.substr(0, 200)));
    // The one-argument form returns a fresh `Envelope`.
    const Envelope env = readEnvelope(c.body);
    EXPECT_EQ(render(env), c.want);
    EXPECT_EQ(render(referenceRead(c.body)), c.want) << "the reference disagrees with the table";
  }
}

// Null `ver`/`dev` are allowed but other types reject the whole body. `batch` must appear once,
// even when spelled with escapes. The body must be exactly one object with only surrounding white
// space, so a byte order mark, a trailing NUL or a second value all fail.
TEST(Envelope, EnvelopeMembers) {
  runCases({
      {"minimal", R"({"batch":[{"id":"a"}]})", "ok ver= dev= | id=a"},
      {"ver and dev", batchOf(R"({"id":"a"})"), "ok ver=kb/44 dev=HD-1 | id=a"},
      {"ver and dev null", R"({"ver":null,"dev":null,"batch":[{"id":"a"}]})", "ok ver= dev= | id=a"},
      {"numeric ver", R"({"ver":44,"batch":[{"id":"a"}]})", "not-envelope"},
      {"dev array", R"({"dev":["x"],"batch":[{"id":"a"}]})", "not-envelope"},
      {"dev true", R"({"batch":[{"id":"a"}],"dev":true})", "not-envelope"},
      {"dev twice, string last", R"({"dev":1,"dev":"b","batch":[{"id":"a"}]})", "ok ver= dev=b | id=a"},
      {"dev twice, number last", R"({"dev":"b","dev":1,"batch":[{"id":"a"}]})", "not-envelope"},
      {"other members carried", R"({"x":{"batch":1},"batch":[{"id":"a"}],"y":[1,"2",null]})",
       "ok ver= dev= | id=a"},
      {"batch absent", R"({"ver":"kb/44","dev":"HD-1"})", "not-envelope"},
      {"batch null", R"({"batch":null})", "not-envelope"},
      {"batch object", R"({"batch":{"id":"a"}})", "not-envelope"},
      {"batch string", R"({"batch":"[]"})", "not-envelope"},
      {"batch empty", R"({"dev":"HD-1","batch":[]})", "not-envelope"},
      {"batch twice, same size", R"({"batch":[{"id":""}],"batch":[{"id":"b"}]})", "not-envelope"},
      {"batch twice, other size", R"({"batch":[{"id":"a"}],"batch":[]})", "not-envelope"},
      {"batch key escaped", R"({"b\u0061tch":[{"id":"a"}]})", "ok ver= dev= | id=a"},
      {"batch twice, one escaped", R"({"batch":[{"id":"a"}],"\u0062atch":[{"id":"a"}]})",
       "not-envelope"},
      {"empty object", "{}", "not-envelope"},
      {"array body", R"([{"batch":[{"id":"a"}]}])", "not-envelope"},
      {"empty body", "", "not-envelope"},
      {"white space only", " \r\n", "not-envelope"},
      {"null body", "null", "not-envelope"},
      {"surrounding white space", " \t\r\n{\"batch\":[{\"id\":\"a\"}]} \r\n\t ", "ok ver= dev= | id=a"},
      {"trailing text", R"({"batch":[{"id":"a"}]} x)", "not-envelope"},
      {"trailing brace", R"({"batch":[{"id":"a"}]}})", "not-envelope"},
      {"second object", R"({"batch":[{"id":"a"}]}{})", "not-envelope"},
      {"trailing NUL", std::string(R"({"batch":[{"id":"a"}]})") + '\0', "not-envelope"},
      {"byte order mark", "\xEF\xBB\xBF{\"batch\":[{\"id\":\"a\"}]}", "not-envelope"},
      {"unclosed", R"({"batch":[{"id":"a"}])", "not-envelope"},
      {"trailing comma in object", R"({"batch":[{"id":"a"}],})", "not-envelope"},
      {"trailing comma in batch", R"({"batch":[{"id":"a"},]})", "not-envelope"},
      {"missing comma", R"({"batch":[{"id":"a"}] "x":1})", "not-envelope"},
      {"missing colon", R"({"batch" [{"id":"a"}]})", "not-envelope"},
      {"single quotes", R"({'batch':[{"id":"a"}]})", "not-envelope"},
  });
}

TEST(Envelope, Records) {
  // Wrong-typed members or elements give kBadRecord with every record listed, and the bad ones
  // print as BAD. Duplicate keys are judged by their last occurrence, including a later `data`
  // replacing an earlier one.
  runCases({
      {"all members", batchOf(R"({"id":"a","ts":"t1","bts":"t2","type":"treat","port":"/dev/ttyS1","dev":"d","data":{"state":"run","bf":250}})"),
       "ok ver=kb/44 dev=HD-1 | id=a ts=t1 bts=t2 type=treat port=/dev/ttyS1 dev=d state=run"},
      {"null members", batchOf(R"({"id":null,"ts":null,"bts":null,"type":null,"port":null,"dev":null,"data":null})"),
       "ok ver=kb/44 dev=HD-1 | -"},
      {"null element", batchOf(R"({"id":"a"},null)"), "ok ver=kb/44 dev=HD-1 | id=a | -"},
      {"data.state null", batchOf(R"({"id":"a","data":{"state":null}})"), "ok ver=kb/44 dev=HD-1 | id=a"},
      {"numeric id", batchOf(R"({"id":1})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"object ts", batchOf(R"({"id":"a","ts":{}})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"bool port", batchOf(R"({"id":"a","port":false})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"array dev", batchOf(R"({"id":"a","dev":[]})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"numeric type", batchOf(R"({"id":"a","type":-1.5e3})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"numeric bts", batchOf(R"({"id":"a","bts":0})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"data array", batchOf(R"({"id":"a","data":[]})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"data string", batchOf(R"({"id":"a","data":"x"})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"numeric data.state", batchOf(R"({"id":"a","data":{"state":3}})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"element number", batchOf(R"({"id":"a"},7)"), "bad ver=kb/44 dev=HD-1 | id=a | BAD"},
      {"element string", batchOf(R"("a")"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"element array", batchOf(R"([{"id":"a"}])"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"element true", batchOf(R"(true,{"id":"b"})"), "bad ver=kb/44 dev=HD-1 | BAD | id=b"},
      {"other keys untouched", batchOf(R"({"x":{"id":5,"data":[]},"state":"s","id":"a","y":[{"state":1}]})"),
       "ok ver=kb/44 dev=HD-1 | id=a"},
      {"state deeper in data", batchOf(R"({"id":"a","data":{"inner":{"state":"no"},"mode":"HD"}})"),
       "ok ver=kb/44 dev=HD-1 | id=a"},
      {"id twice, string last", batchOf(R"({"id":1,"id":"x"})"), "ok ver=kb/44 dev=HD-1 | id=x"},
      {"id twice, number last", batchOf(R"({"id":"x","id":1})"), "bad ver=kb/44 dev=HD-1 | BAD"},
      {"data twice, state lost", batchOf(R"({"id":"a","data":{"state":"s"},"data":{}})"),
       "ok ver=kb/44 dev=HD-1 | id=a"},
      {"data twice, bad then good", batchOf(R"({"id":"a","data":5,"data":{"state":"s"}})"),
       "ok ver=kb/44 dev=HD-1 | id=a state=s"},
      {"data twice, good then null", batchOf(R"({"id":"a","data":{"state":"s"},"data":null})"),
       "ok ver=kb/44 dev=HD-1 | id=a"},
      {"state twice", batchOf(R"({"id":"a","data":{"state":1,"state":"ok"}})"),
       "ok ver=kb/44 dev=HD-1 | id=a state=ok"},
      // The envelope is judged first: a malformed record in an invalid body is no envelope.
      {"bad record, then invalid JSON", R"({"batch":[1],"x":tru})", "not-envelope"},
      {"bad record, then bad ver", R"({"batch":[{"id":1}],"ver":2})", "not-envelope"},
      {"bad record, then batch again", R"({"batch":[{"id":1}],"batch":[{"id":"a"}]})", "not-envelope"},
  });
}

TEST(Envelope, Strings) {
  // Expected values use `show`'s `\xNN` form for decoded bytes. A bad escape, misused surrogate,
  // raw control byte or ill-formed UTF-8 anywhere in the body, even in a key or an unread member,
  // rejects the whole envelope rather than one record.
  runCases({
      {"simple escapes", batchOf(R"({"id":"a\"b\\c\/d\b\f\n\r\te"})"),
       "ok ver=kb/44 dev=HD-1 | id=a\"b\\x5cc/d\\x08\\x0c\\x0a\\x0d\\x09e"},
      {"\\u escapes", batchOf(R"({"id":"\u0041\u00e9\u4E2D","type":"\ud83d\ude00","port":"\uD83D\uDE00x"})"),
       "ok ver=kb/44 dev=HD-1 | id=A\\xc3\\xa9\\xe4\\xb8\\xad type=\\xf0\\x9f\\x98\\x80 port=\\xf0\\x9f\\x98\\x80x"},
      {"\\u0000 kept", batchOf(R"({"id":"a\u0000b"})"), "ok ver=kb/44 dev=HD-1 | id=a\\x00b"},
      {"escaped key", batchOf(R"({"\u0069d":"x","d\u0061ta":{"st\u0061te":"s"}})"),
       "ok ver=kb/44 dev=HD-1 | id=x state=s"},
      {"escaped ver and dev", R"({"ver":"kb\/44","dev":"HD\u002d1","batch":[{"id":"a"}]})",
       "ok ver=kb/44 dev=HD-1 | id=a"},
      {"raw UTF-8", batchOf("{\"id\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"}"),
       "ok ver=kb/44 dev=HD-1 | id=\\xc3\\xa9\\xe4\\xb8\\xad\\xf0\\x9f\\x98\\x80\\xf4\\x8f\\xbf\\xbf\\x7f"},
      {"lone high surrogate", batchOf(R"({"id":"\ud800"})"), "not-envelope"},
      {"high surrogate then letter", batchOf(R"({"id":"\ud800a"})"), "not-envelope"},
      {"high surrogate then non-low", batchOf(R"({"id":"\ud800\u0041"})"), "not-envelope"},
      {"two high surrogates", batchOf(R"({"id":"\ud800\ud800"})"), "not-envelope"},
      {"lone low surrogate", batchOf(R"({"id":"\udc00"})"), "not-envelope"},
      {"reversed pair", batchOf(R"({"id":"\ude00\ud83d"})"), "not-envelope"},
      {"surrogate in another member", R"({"batch":[{"id":"a"}],"x":"\udfff"})", "not-envelope"},
      {"surrogate in a key", R"({"batch":[{"id":"a"}],"\ud800":1})", "not-envelope"},
      {"short \\u", batchOf(R"({"id":"\u12"})"), "not-envelope"},
      {"bad hex", batchOf(R"({"id":"\u12G4"})"), "not-envelope"},
      {"unknown escape", batchOf(R"({"id":"\x41"})"), "not-envelope"},
      {"escape at end", "{\"batch\":[{\"id\":\"\\", "not-envelope"},
      {"raw tab", batchOf("{\"id\":\"a\tb\"}"), "not-envelope"},
      {"raw line feed", batchOf("{\"id\":\"a\nb\"}"), "not-envelope"},
      {"raw NUL", batchOf(std::string("{\"id\":\"a") + '\0' + "b\"}"), "not-envelope"},
      {"unterminated", "{\"batch\":[{\"id\":\"a", "not-envelope"},
      {"lone continuation byte", batchOf("{\"id\":\"\x80\"}"), "not-envelope"},
      {"overlong slash", batchOf("{\"id\":\"\xC0\xAF\"}"), "not-envelope"},
      {"overlong 3-byte", batchOf("{\"id\":\"\xE0\x80\xAF\"}"), "not-envelope"},
      {"encoded surrogate", batchOf("{\"id\":\"\xED\xA0\x80\"}"), "not-envelope"},
      {"above U+10FFFF", batchOf("{\"id\":\"\xF4\x90\x80\x80\"}"), "not-envelope"},
      {"F5 lead", batchOf("{\"id\":\"\xF5\x80\x80\x80\"}"), "not-envelope"},
      {"FF", batchOf("{\"id\":\"\xFF\"}"), "not-envelope"},
      {"truncated sequence", batchOf("{\"id\":\"\xE4\xB8\"}"), "not-envelope"},
      {"invalid UTF-8 in an unread member", R"({"batch":[{"id":"a","x":")" "\xC3" R"("}]})",
       "not-envelope"},
      {"invalid UTF-8 in a key", "{\"batch\":[{\"id\":\"a\"}],\"\xC3\":1}", "not-envelope"},
  });
}

TEST(Envelope, NumbersAndLiterals) {
  std::vector<Case> cases;
  // 400 nines, used with `.5` appended to form a value far beyond the double range.
  const std::string big400(400, '9');
  // Halfway between the largest double and 2^1024: rounds to infinity; one less does not.
  const std::string halfway =
      "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070"
      "9633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447"
      "5730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  std::string belowHalfway = halfway;
  // Lowering the last digit puts the value just below the halfway point, so it rounds to a finite
  // double and belongs among the good numbers.
  belowHalfway.back() = static_cast<char>(belowHalfway.back() - 1);
  // Underflow is accepted (`1e-400`, `-1e-99999`) while overflow is rejected. Zero with a huge
  // exponent is fine because its value is zero. 308 nines fit in a double and 309 do not.
  const std::vector<std::string> good = {
      "0", "-0", "1.5", "-1.5e-3", "1E+2", "0.0000", "123456789012345678901234567890",
      "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "-1.7976931348623157e308",
      "1e-400", "-1e-99999", "0e99999", "0.000e400", std::string(308, '9'),
      "0.000000000000000000000000000000000000001e330", belowHalfway, "2.4703282292062327e-324", "true", "false", "null"};
  const std::vector<std::string> bad = {
      "01", "-", "-01", "1.", ".5", "+1", "1e", "1e+", "1.e5", "0x1", "NaN", "Infinity", "-Infinity",
      "1e400", "-1e400", "1.7976931348623159e308", "1e99999999999999999999", std::string(309, '9'), halfway,
      big400 + ".5", "100000000000000000000e300", "tru", "nul", "True", "nulll", "falsey"};
  // Each good token is tried both as a record member and as an envelope member, expecting ok both
  // times.
  for (const auto& n : good) {
    cases.push_back({"good " + n.substr(0, 30), R"({"batch":[{"id":"a","x":)" + n + "}]}",
                     "ok ver= dev= | id=a"});
    cases.push_back({"good envelope member " + n.substr(0, 30), R"({"batch":[{"id":"a"}],"x":)" + n + "}",
                     "ok ver= dev= | id=a"});
  }
  // Each bad token is tried in a record member and nested in an array inside `data`. The whole
  // body must fail wherever the token sits, even though nothing reads that member.
  for (const auto& n : bad) {
    cases.push_back({"bad " + n.substr(0, 30), R"({"batch":[{"id":"a","x":)" + n + "}]}", "not-envelope"});
    cases.push_back({"bad in data " + n.substr(0, 30), R"({"batch":[{"id":"a","data":{"v":[)" + n + "]}}]}",
                     "not-envelope"});
  }
  runCases(cases);
}

// Containers nest at most 512 deep, the envelope being level 1, wherever they are.
TEST(Envelope, NestingBound) {
  // Level counts start with the envelope at 1, `batch` at 2 and each record at 3. For example,
  // `nest(509)` under a record member fills levels 4 to 512. A wrong-typed string member within
  // the bound gives BAD, but past the bound gives not-envelope.
  runCases({
      {"envelope member at 512", R"({"batch":[{"id":"a"}],"x":)" + nest(511) + "}", "ok ver= dev= | id=a"},
      {"envelope member at 513", R"({"batch":[{"id":"a"}],"x":)" + nest(512) + "}", "not-envelope"},
      {"element at 512", R"({"batch":[{"id":"a"},)" + nest(510) + "]}", "bad ver= dev= | id=a | BAD"},
      {"element at 513", R"({"batch":[{"id":"a"},)" + nest(511) + "]}", "not-envelope"},
      {"record member at 512", R"({"batch":[{"id":"a","x":)" + nest(509) + "}]}", "ok ver= dev= | id=a"},
      {"record member at 513", R"({"batch":[{"id":"a","x":)" + nest(510) + "}]}", "not-envelope"},
      {"string member given a deep value", R"({"batch":[{"id":)" + nest(509) + "}]}", "bad ver= dev= | BAD"},
      {"string member too deep", R"({"batch":[{"id":)" + nest(510) + "}]}", "not-envelope"},
      {"data member at 512", R"({"batch":[{"id":"a","data":{"x":)" + nest(508) + "}}]}", "ok ver= dev= | id=a"},
      {"data member at 513", R"({"batch":[{"id":"a","data":{"x":)" + nest(509) + "}}]}", "not-envelope"},
      {"data.state given a deep value", R"({"batch":[{"id":"a","data":{"state":)" + nest(508) + "}}]}", "bad ver= dev= | BAD"},
      {"data.state too deep", R"({"batch":[{"id":"a","data":{"state":)" + nest(509) + "}}]}", "not-envelope"},
      {"objects at 512", R"({"batch":[{"id":"a"}],"x":)" + [] {
         // 511 nested objects around `1`, which under member `x` fill levels 2 to 512.
         std::string s;
         for (int i = 0; i < 511; ++i) s += R"({"k":)";
         s += "1";
         return s + std::string(511, '}');
       }() + "}",
       "ok ver= dev= | id=a"},
      {"mixed at 512", R"({"batch":[{"id":"a"}],"x":)" + mixedNest("[]") + "}", "ok ver= dev= | id=a"},
      {"mixed at 513", R"({"batch":[{"id":"a"}],"x":)" + mixedNest("[[]]") + "}", "not-envelope"},
  });
}

// Each record keeps its own bytes: white space and line breaks inside it, none around it.
TEST(Envelope, RawTextIsTheElementsOwnBytes) {
  // White space and CRLF surround the elements and sit inside the first one. The elements are an
  // object, null, the number 7 and an array.
  const std::string body =
      "{ \"batch\" : [ \r\n  {\r\n    \"id\" : \"a\" ,\r\n    \"data\" : { \"state\" : \"s\" }\r\n  }"
      " \r\n , null\t,\n7 , [ 1 , 2 ] ] , \"dev\" : \"HD-1\" }\r\n";
  const Envelope env = readEnvelope(body);
  ASSERT_EQ(env.status, EnvelopeStatus::kBadRecord);
  // Index 1 is null, which is not malformed, so the first bad element is the number at index 2.
  EXPECT_EQ(env.firstBad, 2u);
  ASSERT_EQ(env.records.size(), 4u);
  EXPECT_EQ(env.records[0].raw,
            "{\r\n    \"id\" : \"a\" ,\r\n    \"data\" : { \"state\" : \"s\" }\r\n  }");
  EXPECT_EQ(env.records[0].id, "a");
  EXPECT_EQ(env.records[0].state, "s");
  EXPECT_EQ(env.records[1].raw, "null");
  EXPECT_EQ(env.records[2].raw, "7");
  EXPECT_EQ(env.records[3].raw, "[ 1 , 2 ]");
  EXPECT_EQ(env.dev, "HD-1");
  // The same bytes the scanner gives.
  auto batch = json::scanMember(body, "batch");
  ASSERT_TRUE(batch.has_value());
  auto elems = json::scanArray(*batch);
  ASSERT_TRUE(elems.has_value());
  ASSERT_EQ(elems->size(), env.records.size());
  for (size_t i = 0; i < elems->size(); ++i) {
    // Equal data pointers show that `raw` is a view into `body` itself at the scanner's offsets,
    // not a copy.
    EXPECT_EQ(env.records[i].raw.data(), (*elems)[i].data());
    EXPECT_EQ(env.records[i].raw.size(), (*elems)[i].size());
  }
}

// True when `inner`'s bytes lie wholly inside `outer`'s range; used to tell views into the body
// from strings stored elsewhere.
bool within(std::string_view inner, std::string_view outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

// Plain strings are views into the body; decoded ones live in the Envelope, survive its move
// and a later, larger read into the same Envelope does not disturb the new views.
TEST(Envelope, DecodedStringsAreOwnedPlainOnesAreViews) {
  // `dev`, `type`, `state` and the second `id` contain escapes and must be decoded. `ver`, the
  // first `id`, `port` and `ts` have none.
  const std::string body =
      R"({"ver":"kb/44","dev":"HD\u002d1","batch":[{"id":"plain","type":"tr\u0065at","port":"/dev/ttyS1","data":{"state":"r\"un"}},)"
      R"({"id":"\ud83d\ude00","ts":"2026-12-16T08:00:00+08:00"}]})";
  Envelope env = readEnvelope(body);
  ASSERT_EQ(env.status, EnvelopeStatus::kOk);
  EXPECT_TRUE(within(env.ver, body));
  EXPECT_TRUE(within(env.records[0].id, body));
  EXPECT_TRUE(within(env.records[0].port, body));
  EXPECT_TRUE(within(env.records[1].ts, body));
  EXPECT_FALSE(within(env.dev, body));
  EXPECT_FALSE(within(env.records[0].type, body));

  // After the move, decoded strings must still be readable through `moved`, which the render
  // comparison checks.
  Envelope moved = std::move(env);
  EXPECT_EQ(render(moved), "ok ver=kb/44 dev=HD-1 | id=plain type=treat port=/dev/ttyS1 state=r\"un"
                           " | id=\\xf0\\x9f\\x98\\x80 ts=2026-12-16T08:00:00+08:00");

  // Reuse: a larger body with many escapes, read into the same object.
  std::string records;
  // 200 records, each with escapes in three members, need far more decoded storage than the first
  // body, which exercises growth while earlier views are held.
  for (int i = 0; i < 200; ++i) {
    if (i) records += ",";
    records += fmt::format(R"({{"id":"r\u00e9-{}","type":"\t{}","data":{{"state":"\\{}"}}}})", i, i, i);
  }
  const std::string body2 = batchOf(records);
  // The two-argument form reads into an existing `Envelope`, replacing its previous contents.
  readEnvelope(body2, moved);
  ASSERT_EQ(moved.status, EnvelopeStatus::kOk);
  ASSERT_EQ(moved.records.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const auto& r = moved.records[static_cast<size_t>(i)];
    EXPECT_EQ(r.id, fmt::format("r\xC3\xA9-{}", i));
    EXPECT_EQ(r.type, fmt::format("\t{}", i));
    EXPECT_EQ(r.state, fmt::format("\\{}", i));
  }
  // And a failed read leaves nothing stale behind.
  readEnvelope(R"({"batch":[{"id":"a"}],)", moved);
  EXPECT_EQ(moved.status, EnvelopeStatus::kNotEnvelope);
  EXPECT_TRUE(moved.records.empty());
  EXPECT_TRUE(moved.dev.empty());
}

// ---- Differential test: mutated envelopes, read both ways. ----

// A treatment record like the ones the boxes send.
std::string treatRecord(int n) {
  // `n` fills the id, and `n % 60` keeps the two seconds fields in two digits; doubled braces are
  // literal braces for `fmt`.
  return fmt::format(
      R"({{"id":"HD-1-{}","dev":"HD-1","type":"treat","ts":"2026-12-16T08:00:{:02d}+08:00",)"
      R"("bts":"2026-12-16T08:00:{:02d}+08:00","port":"/dev/ttyS1","data":{{"state":"run",)"
      R"("bf":250,"uf":1.25,"vp":-120,"tmp":36.6,"bv":0.0385,"mode":"HD","alarm":""}}}})",
      n, n % 60, n % 60);
}

// Each seed must be an envelope under the reference, as asserted before mutating. Together they
// cover CRLF, escapes, raw multi-byte text, null elements and records, duplicate keys, nested
// arrays and members in unusual order.
std::vector<std::string> seedBodies() {
  return {
      batchOf(treatRecord(1) + "," + treatRecord(2) + "," + treatRecord(3)),
      "{\"ver\":\"kb\\/44\",\r\n \"dev\":\"HD-2\",\"batch\":[\r\n {\"id\":\"a\\u00e9\\ud83d\\ude00\","
      "\"type\":\"bp\",\"data\":{\"state\":\"\\\"x\\\"\",\"v\":[1,2.5e-3,-0]}} ,null,\r\n"
      "{\"id\":\"\xE4\xB8\xAD\xE6\x96\x87\",\"port\":\"/tmp/ttyHDSIM\",\"data\":null}]}",
      R"({"batch":[{"id":"1","data":null,"x":[1,[2,{"y":-0.5e-3}]],"ts":null,"data":{"state":"s"}}],)"
      R"("ver":null,"extra":{"a":[true,false,null],"b":{}},"dev":"d"})",
      R"({"dev":"a","dev":"b","batch":[{"id":"x","id":"y","data":{"state":"s","state":"t"}},{"id":"z","bts":"\/"}]})",
      R"({"batch":[{"id":"q","type":"status","data":{"state":"idle","n":{"m":[[[]]]}}},{"id":"r","dev":"\u0041"}]})",
  };
}

// Mutations: byte changes, insertions of JSON fragments, deletions, truncations, and values
// swapped for values of other types.
std::string mutate(std::string s, std::mt19937& rng) {
  // Fragments that sit on the edge of validity: malformed numbers, lone surrogate escapes,
  // ill-formed UTF-8, stray structure, and keys that change the envelope or a record.
  static const std::vector<std::string> kFragments = {
      "null", "1", "1e400", "-", "01", "1.", "\"x\"", "{}", "[]", ",", ":", "\"", "\\", "\\u",
      "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\u00e9", "\xC3\xA9", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xC0\xAF", "\x80", "\xC3", " \r\n\t", "\t", "\"id\":", "\"batch\":[{\"id\":\"z\"}],",
      "\"data\":[],", "\"ver\":5,", "\"state\":7,", "\"dev\":null,", "[", "]", "{", "}", "\x00"};
  static const std::vector<std::string> kValues = {
      "1", "true", "null", "{}", "[]", "{\"state\":1}", "{\"state\":\"\\u0041\"}", "\"\\u0041\"",
      "1e400", "\"x\"", "[null]", "\"\\ud800\""};
  // Mostly JSON-significant characters, so substitutions tend to give near-valid text rather than
  // plain garbage.
  static const std::string kAlphabet = "{}[],:\"\\/ nultrfase0123456789.-+eEu\r\n\t";
  // Between one and three edits per mutation.
  const int ops = 1 + static_cast<int>(rng() % 3);
  // Stops once the string is empty, since `rng() % s.size()` would then divide by zero.
  for (int k = 0; k < ops && !s.empty(); ++k) {
    const size_t pos = rng() % s.size();
    // Cases 5 and 6 both fall to `default`, so value replacement is twice as likely as each other
    // edit.
    switch (rng() % 7) {
      case 0:
        s[pos] = static_cast<char>(rng() % 256);
        break;
      case 1:
        s[pos] = kAlphabet[rng() % kAlphabet.size()];
        break;
      case 2: {
        const std::string& f = kFragments[rng() % kFragments.size()];
        // The `"\x00"` entry becomes an empty `std::string`, because construction from a C string
        // stops at the NUL. This branch inserts a real NUL byte in its place.
        s.insert(pos, f.empty() ? std::string(1, '\0') : f);
        break;
      }
      case 3:
        // Erases one to four bytes; `erase` clamps the count at the string's end.
        s.erase(pos, 1 + rng() % 4);
        break;
      case 4:
        // Truncates at `pos`, often leaving unclosed containers or strings.
        s.resize(pos);
        break;
      default: {
        // Replace the value after some colon by a value of another kind.
        size_t colon = s.find(':', pos);
        // Wraps around to the first colon when none follows `pos`.
        if (colon == std::string::npos) colon = s.find(':');
        if (colon == std::string::npos) break;
        size_t end = colon + 1;
        // For a string value, the loop skips to the closing quote, stepping over escapes two bytes
        // at a time. `min` clamps `end` when the string is unterminated or an escape runs past the
        // end.
        if (end < s.size() && s[end] == '"') {
          ++end;
          while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
          end = std::min(end + 1, s.size());
        } else {
          while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']') ++end;
        }
        s.replace(colon + 1, end - colon - 1, kValues[rng() % kValues.size()]);
        break;
      }
    }
  }
  return s;
}

TEST(Envelope, AgreesWithTheDomReadingOnMutatedBodies) {
  // A fixed seed makes every run mutate the same way, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  // Outcome counters, indexed by each status's integer value.
  std::array<int, 3> seen{};
  constexpr int kPerSeed = 20000;
  // Reused across all reads, so state left over from a previous body would show up as a mismatch.
  Envelope env;  // reused, as a handler would
  for (const std::string& seed : seedBodies()) {
    ASSERT_NE(referenceRead(seed).status, EnvelopeStatus::kNotEnvelope) << show(seed);
    for (int i = 0; i < kPerSeed; ++i) {
      // Iteration 0 reads each seed unmutated.
      const std::string body = i == 0 ? seed : mutate(seed, rng);
      readEnvelope(body, env);
      const RefEnvelope ref = referenceRead(body);
      // `withRaw` is true, so each record's raw bytes must match too, not only the decoded
      // members.
      ASSERT_EQ(render(env, true), render(ref, true)) << "body: " << show(body);
      if (env.status != EnvelopeStatus::kNotEnvelope) {
        // The expected index is the first malformed reference record, or `kNone` when there is
        // none.
        size_t firstBad = Envelope::kNone;
        for (size_t j = 0; j < ref.records.size() && firstBad == Envelope::kNone; ++j) {
          if (ref.records[j].malformed) firstBad = j;
        }
        ASSERT_EQ(env.firstBad, firstBad) << "body: " << show(body);
      }
      ++seen[static_cast<size_t>(env.status)];
    }
  }
  // The mutations must keep reaching every outcome, or the comparison says little.
  RecordProperty("ok", seen[0]);
  RecordProperty("not_envelope", seen[1]);
  RecordProperty("bad_record", seen[2]);
  // Minimum counts make sure the mutations still produce many ok, rejected and bad-record bodies,
  // not just one kind.
  EXPECT_GT(seen[static_cast<size_t>(EnvelopeStatus::kOk)], 1000);
  EXPECT_GT(seen[static_cast<size_t>(EnvelopeStatus::kNotEnvelope)], 1000);
  EXPECT_GT(seen[static_cast<size_t>(EnvelopeStatus::kBadRecord)], 500);
}

}  // namespace
}  // namespace nerin::ingest
