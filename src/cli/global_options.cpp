#include "cli/global_options.hpp"

#include <cstdlib>

namespace tablora {

std::string_view nameOf(OutputMode mode) { return mode == OutputMode::json ? "json" : "human"; }

std::optional<OutputMode> outputModeNamed(std::string_view name) {
  for (OutputMode m : kOutputModes)
    if (nameOf(m) == name) return m;
  return std::nullopt;
}

const std::vector<GlobalOption>& globalOptions() {
  static const std::vector<GlobalOption> options{
      {GlobalId::json, "json", false, ""},
      // Accepted for scripts that pass it everywhere; the program never prompts.
      {GlobalId::noInput, "no-input", false, ""},
      {GlobalId::noBrowser, "no-browser", false, ""},
      {GlobalId::output, "output", true, "json"},
      {GlobalId::apiURL, "api-url", true, "URL"},
  };
  return options;
}

const GlobalOption& globalOption(GlobalId id) {
  for (const GlobalOption& o : globalOptions())
    if (o.id == id) return o;
  std::abort();  // every id has its row
}

std::string flagOf(GlobalId id) { return "--" + std::string(globalOption(id).name); }

std::string globalUsage() {
  std::string usage;
  for (const GlobalOption& o : globalOptions())
    if (!o.usageValue.empty()) usage += (usage.empty() ? "[--" : " [--") + std::string(o.name) + " " + std::string(o.usageValue) + "]";
  return usage;
}

}  // namespace tablora
