#pragma once
// The global options, declared once beside the command table: the parser, the usage line,
// the shell completion and the MCP server's command lines are derived from this table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tablora {

// How results and failures are written: indented JSON and a line on standard error for a
// person, compact JSON on standard output for a program.
enum class OutputMode { human, json };

inline constexpr OutputMode kOutputModes[] = {OutputMode::human, OutputMode::json};
std::string_view nameOf(OutputMode mode);
std::optional<OutputMode> outputModeNamed(std::string_view name);

enum class GlobalId { json, noInput, noBrowser, output, apiURL };

struct GlobalOption {
  GlobalId id;
  std::string_view name;        // typed after two dashes: "api-url"
  bool takesValue;              // "--name VALUE" or "--name=VALUE"; otherwise a switch alone
  std::string_view usageValue;  // shown in the usage line as "[--name VALUE]"; empty: not shown
};

const std::vector<GlobalOption>& globalOptions();
const GlobalOption& globalOption(GlobalId id);
// "--json"
std::string flagOf(GlobalId id);
// "[--output json] [--api-url URL]"
std::string globalUsage();

}  // namespace tablora
