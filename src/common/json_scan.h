// Raw-byte JSON helpers: records are queued exactly as the box sent them, so we need the
// bytes of each array element, not a re-encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nerin::json {

// The raw text of every element of the JSON array `text` (leading/trailing white space of each
// element excluded), in order. Validates the structure of the array and of each element
// (strings, escapes, numbers, literals, nesting); fails on anything that is not one array.
Result<std::vector<std::string_view>> scanArray(std::string_view text);

// The raw text of the value of member `key` of the JSON object `text` (first occurrence, exact
// key match after unescaping), or an empty view when absent. Fails when `text` is not a valid
// object.
Result<std::string_view> scanMember(std::string_view text, std::string_view key);

// Removes all white space outside strings. Input is assumed to be valid JSON.
std::string compact(std::string_view text);

}  // namespace nerin::json
