// The raw JSON scanner on arbitrary bytes: no crash, no undefined behaviour, and on valid UTF-8
// it agrees with an independent parser: an array one accepts the other accepts too, with the
// same elements; a member is found exactly when the parser sees it; compacting valid JSON
// keeps its value. (The scanner reads queue lines, which the ingest envelope reader has
// already checked for UTF-8, lone surrogates and numbers beyond a double, so it checks none
// of them again.)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_scan.h"
#include "common/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// kBeyond: text the grammar allows but the parser refuses: a number beyond a double, a lone
// UTF-16 surrogate escape. The ingest envelope reader keeps both out of the queue.
enum class Verdict { kOk, kSyntax, kBeyond };

Verdict judge(std::string_view s, nlohmann::json& out) {
  try {
    out = nlohmann::json::parse(s);
    return Verdict::kOk;
  } catch (const nlohmann::json::out_of_range&) {
    return Verdict::kBeyond;
  } catch (const nlohmann::json::exception& e) {
    return std::string_view(e.what()).find("surrogate") != std::string_view::npos ? Verdict::kBeyond
                                                                                 : Verdict::kSyntax;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto elems = nerin::json::scanArray(text);
  auto member = nerin::json::scanMember(text, "dev");
  if (!nerin::text::validUtf8(text)) return 0;
  // nlohmann takes a NUL byte for the end of its input; such texts cannot be compared.
  if (text.find('\0') != std::string_view::npos) return 0;

  nlohmann::json doc;
  Verdict v = judge(text, doc);
  // The scanner stops at 512 levels of nesting; the parser has no such limit.
  bool shallow = std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{') < 500;

  if (elems) check(v != Verdict::kSyntax);
  if (v == Verdict::kOk && doc.is_array() && shallow) check(elems.has_value());
  if (elems && v == Verdict::kOk) {
    check(doc.is_array() && doc.size() == elems->size());
    for (size_t i = 0; i < elems->size(); ++i) {
      nlohmann::json e;
      check(judge((*elems)[i], e) == Verdict::kOk && e == doc[i]);
    }
  }

  if (member) check(v != Verdict::kSyntax);
  if (v == Verdict::kOk && doc.is_object() && shallow) check(member.has_value());
  if (member && v == Verdict::kOk) {
    check(doc.is_object());
    // With repeated keys the parser keeps another occurrence than the scanner, so only
    // presence is compared.
    check(member->empty() == !doc.contains("dev"));
  }

  if (v == Verdict::kOk) {
    nlohmann::json compacted;
    check(judge(nerin::json::compact(text), compacted) == Verdict::kOk && compacted == doc);
  }
  return 0;
}
