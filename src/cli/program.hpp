#pragma once
// What names the program and the service it talks to unless told otherwise: one home for
// the command line, the MCP server and the tools that describe them.

#include <string>
#include <string_view>

namespace tablora {

inline constexpr std::string_view kVersion = TABLORA_VERSION;
inline constexpr std::string_view kDefaultAPIURL = "https://api.tablora.com";

// TABLORA_API_URL when it is set and not empty, otherwise the default, as written.
std::string originFromEnvironment();

}  // namespace tablora
