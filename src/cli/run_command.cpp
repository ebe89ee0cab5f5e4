#include "cli/run_command.hpp"

namespace tablora {
namespace {

// The session before anything of the command is looked at, where the group asks: a
// signed-out user hears about that first.
Result<void> sessionFirst(const GroupSpec& group, CommandContext& context) {
  if (!group.sessionFirst) return {};
  auto token = context.session().accessToken(context.client);
  if (!token) return std::unexpected(token.error());
  context.token = std::move(*token);
  return {};
}

}  // namespace

Outcome runWords(const GroupSpec& group, CommandContext& context, const std::vector<std::string>& words, Writer& messages) {
  if (words.empty() || (group.verbAlone && words.size() != 1)) return failWith(invalidArguments(groupUsage(group)));
  if (auto session = sessionFirst(group, context); !session) return std::unexpected(session.error());
  const CommandSpec* command = findCommand(group.word, words.front());
  if (command == nullptr) return failWith(invalidArguments(unknownCommandMessage(group)));
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command->flags.empty()) return command->fromWords(context, nullptr, rest, *command);
  CommandFlags flags = commandFlags(*command, messages);
  if (auto parsed = flags.set.parse(interspersedFlags(rest, flags.moved)); !parsed)
    return failWith(invalidArguments(parsed.error().text()));
  return command->fromWords(context, &flags.set, flags.set.args(), *command);
}

Outcome runCommand(const CommandSpec& command, CommandContext& context, const json::Object& arguments) {
  const GroupSpec* group = findGroup(command.group);
  if (group != nullptr)
    if (auto session = sessionFirst(*group, context); !session) return std::unexpected(session.error());
  return command.fromArguments(context, arguments, command);
}

}  // namespace tablora
