// A host's configuration file, whatever it holds: each format reads it within bounds, and
// tablora's entry set into it and taken out again leave a file that reads back as the same
// tree with just that entry changed, or the edit is refused.
#include "fuzz/fuzz.hpp"
#include "hosts/config_text.hpp"
#include "json/writer.hpp"

using namespace tablora;
using tablora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr hosts::Format kFormats[] = {hosts::Format::json, hosts::Format::jsonc, hosts::Format::toml, hosts::Format::yaml};
  static constexpr std::string_view kContainers[] = {"mcpServers", "servers", "mcp_servers", "extensions"};
  const std::size_t which = data[0] % 4;
  const hosts::ConfigFormat& format = hosts::formatOf(kFormats[which]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view container = kContainers[(data[0] / 4) % 4];
  auto tree = format.read(text);
  if (!tree) return 0;
  const json::Value entry(json::Object{{"args", json::Array{"--notify"}}, {"command", "/usr/bin/tablora-mcp"}, {"timeout", 300}});
  // The edits the install makes: each is read back before it is taken, so a change that
  // would touch more is refused; none may crash or run away, and what one makes reads as
  // the tree with just tablora's entry changed, and undoes to the tree without it.
  auto same = [&](const json::Value& a, const json::Value& b) {
    return json::toText(hosts::comparable(a, container)).value_or("?") == json::toText(hosts::comparable(b, container)).value_or("!");
  };
  if (auto set = hosts::edited(format, text, *tree, container, &entry)) {
    auto back = format.read(*set);
    require(back && same(*back, hosts::withEntry(*tree, container, &entry)), "a taken edit holds the entry and nothing else changed");
    if (auto removed = hosts::edited(format, *set, *back, container, nullptr)) {
      auto again = format.read(*removed);
      require(again && same(*again, hosts::withEntry(*tree, container, nullptr)), "the entry taken out again leaves the rest");
    }
  }
  return 0;
}
