#pragma once
// The check of a tool's arguments against its inputSchema, before any child runs: the
// JSON Schema keywords the tools' schemas use.

#include "json/value.hpp"

#include <optional>
#include <string>

namespace tablora::mcp {

// The first place where the value breaks the schema, as "/party_size: must be at most 20";
// nothing when it conforms.
std::optional<std::string> firstViolation(const json::Value& schema, const json::Value& value);

}  // namespace tablora::mcp
