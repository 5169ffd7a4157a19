// Shared pieces of the four adapters (not part of the forwarder's interface).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "forward/adapter.h"

namespace nerin::forward::detail {

std::shared_ptr<const Adapter> makePassthrough();
std::shared_ptr<const Adapter> makeMock(AdapterEnv env);
std::shared_ptr<const Adapter> makeHospital(int version, AdapterEnv env);

// The row for `dev`, or an empty one.
const ledger::DevMeta& metaFor(const ledger::DevMetaTable& meta, const std::string& dev);

// Parses one queue line; a discarded value when it is not valid JSON.
nlohmann::json parseLine(std::string_view line);

// Reads a string member: absent and null give "", another type fails.
bool stringMember(const nlohmann::json& obj, const char* key, std::string& out);

}  // namespace nerin::forward::detail
