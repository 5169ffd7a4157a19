// Area (department) codes and the uniqueness rules of the ledger: one two-digit code per area
// name, bed numbers unique within an area, insurance serial numbers unique among enrolled
// devices. Everything here works on a snapshot of the ledger and decides nothing by itself
// about locking: callers that check and then write serialise the two.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ledger/dev_meta.h"

namespace nerin::ledger {

// Area name -> its two-digit code.
using DeptCodeMap = std::map<std::string, std::string, std::less<>>;

// Whether a device id has an enrolment record.
using EnrolledFn = std::function<bool(const std::string& devid)>;

// The institution code as used inside generated serial numbers: trimmed, without any leading
// run of 'H', 'h' and full-width 'Ｈ'.
std::string medinsPrefix(std::string_view instId);

// The area code that an old generated serial number (prefix followed by exactly six digits)
// carries in its first two digits; "" otherwise or when the prefix is empty.
std::string deptCodeOfSN(std::string_view sn, std::string_view prefix);

// Whether s is exactly two ASCII digits.
bool isTwoDigits(std::string_view s);

// A row's effective area code: its dept_code when that is two digits, else the code inside
// its serial number, else "00".
std::string effDeptCode(const DevMeta& row, std::string_view prefix);

// Area name -> code over the rows with an area name and a code other than "00" (their
// dept_code, or the one inside their serial number when dept_code is empty). The first row
// found for an area decides.
DeptCodeMap deptCodeMap(const DevMetaTable& table, std::string_view prefix);

// The smallest of "01".."99" not used in m; "" when all are taken.
std::string nextDeptCode(const DeptCodeMap& m);

// The code a row with area dept and asked code gets (both trimmed here), or the refusal shown
// to the operator.
Result<std::string> resolveDeptCode(std::string_view dept, std::string_view code,
                                    const DeptCodeMap& m);

// "区域「A区」(01)", or "未填区域(00)" without an area name.
std::string deptLabel(std::string_view dept, std::string_view code);

// Parses a bed number as a decimal integer (optional sign, trimmed); false when it is not one.
bool parseBed(std::string_view bed, long long& out);

// The device id of a row in the same area holding the same bed number as the candidate (code,
// dept, bed, its own device id and serial number), "" when none. Beds compare as numbers, so
// 7 and 07 collide; a bed that is not a number never conflicts. The candidate's own row and
// an unenrolled row carrying its own serial number (its earlier self) are skipped.
std::string bedConflict(const DevMetaTable& table, const EnrolledFn& enrolled,
                        std::string_view prefix, std::string_view code, std::string_view dept,
                        std::string_view bed, const std::string& devid, std::string_view ownSn);

// The device id of another enrolled row holding serial number sn (trimmed), "" when none.
std::string snConflict(const DevMetaTable& table, const EnrolledFn& enrolled, std::string_view sn,
                       const std::string& devid);

}  // namespace nerin::ledger
