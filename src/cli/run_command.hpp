#pragma once
// The one way a command runs, beside the command table: the session first where the
// command's group asks for it, then the command's handler with its arguments typed, filled
// from the command line's words or from a tool's JSON arguments. The command line and the
// MCP server both come in here.

#include "cli/command_context.hpp"
#include "cli/command_table.hpp"

#include <string>
#include <vector>

namespace tablora {

// The command line's words after a group's word: the subcommand, its flags and its
// positional words, checked and reported with the command line's messages; the flag
// parser's own lines go to `messages`.
Outcome runWords(const GroupSpec& group, CommandContext& context, const std::vector<std::string>& words, Writer& messages);

// A command with a tool's arguments, named as its schemas name them and already checked
// against them.
Outcome runCommand(const CommandSpec& command, CommandContext& context, const json::Object& arguments);

}  // namespace tablora
