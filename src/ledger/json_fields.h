// Typed reads of optional members of a JSON object, shared by the documents the ledger decodes
// (the cloud's device metadata and ledger-restore lists). A member that is absent or null
// leaves out untouched; one of another type is an error naming the member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace nerin::ledger {

Status readString(const nlohmann::json& obj, const char* key, std::string& out);
Status readBool(const nlohmann::json& obj, const char* key, bool& out);
// An integer in the signed 64-bit range.
Status readInt(const nlohmann::json& obj, const char* key, int64_t& out);
Status readStrings(const nlohmann::json& obj, const char* key, std::vector<std::string>& out);

}  // namespace nerin::ledger
