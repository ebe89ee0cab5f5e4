#pragma once
// The data of the shell completion scripts, written from the command table so that they
// never fall behind the commands they complete; each shell's program is a file of that
// shell (completion/), which the build puts after its data.
//
// The three programs read the command line the same way: global options anywhere, the
// command and its subcommand, flags as -name, --name, --name=value or --name value, and
// "--" before positional words. They offer commands, subcommands, the schema ids, and the
// flags not yet given; where a flag's value is due, only the values it is known to take
// (--output's modes, the half-hour times of --start and --end) and, after "=", true or
// false for a boolean flag.

#include <string>

namespace tablora {

std::string bashCompletionData();
std::string zshCompletionData();
std::string fishCompletionData();

}  // namespace tablora
