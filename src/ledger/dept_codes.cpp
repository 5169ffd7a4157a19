/*
 * Applies the area-code and uniqueness rules to a DevMetaTable snapshot. A row's area code comes
 * from its dept_code or, failing that, from the two leading digits of an old serial number made of
 * the prefix plus six digits, with "00" meaning no area. deptCodeMap collects name-to-code pairs,
 * which resolveDeptCode uses to accept, reuse or allocate a code (through nextDeptCode).
 * bedConflict and snConflict scan the table for rows that clash with a candidate.
 */
#include "ledger/dept_codes.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "common/text.h"

namespace nerin::ledger {
namespace {

// "00" stands for no area: deptCodeMap never stores it and nextDeptCode never hands it out.
constexpr std::string_view kNoAreaCode = "00";

// An empty string passes; callers check length or emptiness before relying on it.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Rows without a code are told apart by their area name.
std::string areaKey(std::string_view code, std::string_view dept) {
  // Rows without a code but with different area names get distinct keys, e.g. ("00","A") gives
  // "00|A" and ("00","B") gives "00|B", while "00" without a name keys as plain "00".
  if (code == kNoAreaCode && !dept.empty()) return fmt::format("00|{}", dept);
  return std::string(code);
}

}  // namespace

std::string medinsPrefix(std::string_view instId) {
  std::string_view s = text::trim(instId);
  for (;;) {
    // Loops so that a mixed run of ASCII and full-width H is all removed, e.g. " hＨ123 " gives
    // "123".
    if (!s.empty() && (s.front() == 'H' || s.front() == 'h')) {
      s.remove_prefix(1);
    } else if (s.starts_with("Ｈ")) {
      s.remove_prefix(std::string_view("Ｈ").size());
    } else {
      break;
    }
  }
  return std::string(s);
}

std::string deptCodeOfSN(std::string_view sn, std::string_view prefix) {
  sn = text::trim(sn);
  // The serial must be strictly longer than the prefix; with prefix "123", "123015678" yields
  // "01", while "12301567" (five digits after it) yields "".
  if (prefix.empty() || sn.size() <= prefix.size() || !sn.starts_with(prefix)) return {};
  std::string_view rest = sn.substr(prefix.size());
  if (rest.size() != 6 || !allDigits(rest)) return {};
  return std::string(rest.substr(0, 2));
}

bool isTwoDigits(std::string_view s) { return s.size() == 2 && allDigits(s); }

std::string effDeptCode(const DevMeta& row, std::string_view prefix) {
  std::string_view code = text::trim(row.deptCode);
  if (isTwoDigits(code)) return std::string(code);
  std::string fromSn = deptCodeOfSN(row.equipmentSn, prefix);
  if (!fromSn.empty()) return fromSn;
  return std::string(kNoAreaCode);
}

DeptCodeMap deptCodeMap(const DevMetaTable& table, std::string_view prefix) {
  DeptCodeMap m;
  for (const auto& [id, row] : table) {
    std::string_view dept = text::trim(row.dept);
    if (dept.empty()) continue;
    std::string code = text::trimCopy(row.deptCode);
    if (code.empty()) code = deptCodeOfSN(row.equipmentSn, prefix);
    // Rows whose code is malformed or "00" are left out; through try_emplace, the first qualifying
    // row in table order fixes an area's code.
    if (!isTwoDigits(code) || code == kNoAreaCode) continue;
    m.try_emplace(std::string(dept), std::move(code));
  }
  return m;
}

std::string nextDeptCode(const DeptCodeMap& m) {
  std::set<std::string_view> used;
  for (const auto& [dept, code] : m) used.insert(code);
  // Codes are tried in ascending order, so the lowest gap is reused first; with "01", "02" and
  // "04" used, it returns "03".
  for (int i = 1; i <= 99; ++i) {
    std::string c = fmt::format("{:02d}", i);
    if (!used.contains(c)) return c;
  }
  return {};
}

Result<std::string> resolveDeptCode(std::string_view deptIn, std::string_view codeIn,
                                    const DeptCodeMap& m) {
  std::string_view dept = text::trim(deptIn);
  std::string_view code = text::trim(codeIn);
  if (!code.empty() && !isTwoDigits(code)) {
    return fail("区域号只能是 2 位数字(如 01);没填区域时固定 {}", kNoAreaCode);
  }
  // An explicit "00" is treated the same as no code.
  const bool noCode = code.empty() || code == kNoAreaCode;
  if (dept.empty()) {
    if (noCode) return std::string(kNoAreaCode);
    return fail("没填区域时区域号固定为 {};要用 {} 请先填写区域名", kNoAreaCode, code);
  }
  // An area already in m keeps its code: asking for none or the same code returns it, asking for a
  // different one is refused.
  if (auto it = m.find(dept); it != m.end()) {
    if (!code.empty() && code != it->second) {
      return fail("区域「{}」已固定为区域号 {},不能改成 {}(同一个区域只能一个号)", dept, it->second,
                  code);
    }
    return it->second;
  }
  if (noCode) {
    std::string next = nextDeptCode(m);
    if (next.empty()) return fail("区域号已用满(01~99),没法给新区域「{}」分配", dept);
    return next;
  }
  // A new area with an explicit code may not take a code another area already holds.
  for (const auto& [otherDept, otherCode] : m) {
    if (otherCode == code) {
      return fail("区域号 {} 已被区域「{}」占用,两个区域不能同号", code, otherDept);
    }
  }
  return std::string(code);
}

std::string deptLabel(std::string_view dept, std::string_view code) {
  std::string_view d = text::trim(dept);
  if (d.empty()) return fmt::format("未填区域({})", code);
  return fmt::format("区域「{}」({})", d, code);
}

bool parseBed(std::string_view bed, long long& out) {
  std::string_view s = text::trim(bed);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !allDigits(s)) return false;
  unsigned long long v = 0;
  // The negative limit is one larger so that the minimum long long parses; the check below rejects
  // any digit that would push v past the limit, e.g. "9223372036854775808" without a sign fails on
  // its last digit.
  const unsigned long long limit =
      neg ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
          : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (char c : s) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

std::string bedConflict(const DevMetaTable& table, const EnrolledFn& enrolled,
                        std::string_view prefix, std::string_view code, std::string_view deptIn,
                        std::string_view bed, const std::string& devid, std::string_view ownSnIn) {
  long long want = 0;
  // A bed that does not parse as a number never conflicts.
  if (!parseBed(bed, want)) return {};
  std::string_view dept = text::trim(deptIn);
  std::string_view ownSn = text::trim(ownSnIn);
  const std::string key = areaKey(text::trim(code), dept);
  for (const auto& [id, row] : table) {
    if (id == devid) continue;
    // A row that is not enrolled and carries the candidate's own serial is treated as the same
    // device under an earlier id and skipped.
    if (!ownSn.empty() && text::trim(row.equipmentSn) == ownSn && !enrolled(id)) continue;
    std::string_view rowDept = text::trim(row.dept);
    // Two rows share an area when their keys match, or when both name the same non-empty area even
    // though their effective codes differ.
    bool sameArea =
        areaKey(effDeptCode(row, prefix), rowDept) == key || (!dept.empty() && dept == rowDept);
    if (!sameArea) continue;
    long long got = 0;
    if (parseBed(row.bed, got) && got == want) return id;
  }
  return {};
}

std::string snConflict(const DevMetaTable& table, const EnrolledFn& enrolled, std::string_view snIn,
                       const std::string& devid) {
  std::string_view sn = text::trim(snIn);
  if (sn.empty()) return {};
  for (const auto& [id, row] : table) {
    if (id == devid) continue;
    // Only enrolled rows count, so rows that are not enrolled may share a serial with the
    // candidate.
    if (text::trim(row.equipmentSn) == sn && enrolled(id)) return id;
  }
  return {};
}

}  // namespace nerin::ledger
