// The words that stand alone: commands, schema, version and help.
#include "cli/command_context.hpp"
#include "cli/command_table.hpp"
#include "cli/program.hpp"

namespace tablora {

Outcome describeCommands(CommandContext&, const std::vector<std::string>&) { return commandCatalog(); }

Outcome describeCommand(CommandContext&, const std::vector<std::string>& words) {
  if (words.size() != 2) return failWith(invalidArguments("usage: tablora schema <command>"));
  std::optional<json::Value> schema = commandSchema(words[1]);
  if (!schema) return failWith(Error{.Code = "not_found", .Message = "unknown command schema"});
  return std::move(*schema);
}

Outcome showVersion(CommandContext&, const std::vector<std::string>&) {
  return json::Object{{"version", std::string(kVersion)}};
}

Outcome showUsage(CommandContext& c, const std::vector<std::string>&) {
  (void)c.err.write(usageText());
  return std::nullopt;
}

}  // namespace tablora
