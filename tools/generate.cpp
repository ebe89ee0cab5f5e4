// Writes what the build derives from the command table: the shell completion scripts and
// the JSON Schema files of every command's arguments and output.
//   generate bash|zsh|fish      the completion script's data, on standard output
//   generate schemas DIR        DIR/ID.input.json and DIR/ID.output.json for every command
#include "cli/command_table.hpp"
#include "cli/completion.hpp"
#include "cli/command_schemas.hpp"
#include "json/writer.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::fputs("usage: generate bash|zsh|fish | generate schemas DIR\n", stderr);
  return 2;
}

bool writeFile(const std::filesystem::path& path, const tablora::json::Value& value) {
  auto text = tablora::json::toText(value, {.indent = true});
  std::ofstream out(path);
  out << (text ? *text : "") << "\n";
  return text && out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view what = argv[1];
  if (argc == 2 && what == "bash") return std::fputs(tablora::bashCompletionData().c_str(), stdout) < 0;
  if (argc == 2 && what == "zsh") return std::fputs(tablora::zshCompletionData().c_str(), stdout) < 0;
  if (argc == 2 && what == "fish") return std::fputs(tablora::fishCompletionData().c_str(), stdout) < 0;
  if (argc != 3 || what != "schemas") return usage();
  std::filesystem::path dir = argv[2];
  std::filesystem::create_directories(dir);
  for (const tablora::CommandSpec& c : tablora::commandTable()) {
    if (!writeFile(dir / (c.id() + ".input.json"), tablora::schema::file(c, false)) ||
        !writeFile(dir / (c.id() + ".output.json"), tablora::schema::file(c, true))) {
      std::fprintf(stderr, "generate: cannot write %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
