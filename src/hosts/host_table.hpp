#pragma once
// The agent hosts tablora-mcp installs itself into, one row each in kHosts: where each keeps
// its MCP servers (the user's file, and the project's where it has one), in which format,
// under which key, and how the entry for tablora reads there.

#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tablora::hosts {

enum class Format { json, jsonc, toml, yaml };
enum class Scope { user, project };

// How the host starts or reaches tablora-mcp: its program and arguments, or the URL of a
// running `tablora-mcp --http` and the token its requests carry.
struct Launch {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> url, token;
};

struct Host {
  std::string_view name, title;
  Format format;
  // Relative to the user's home ("~/…"), or to the XDG configuration folder ("$config/…");
  // empty when the host has no such file.
  std::string_view userFile, projectFile;
  std::string_view container;  // the key that holds the servers, in the file's root
  // The entry for tablora; nothing when the host cannot take that form (a URL).
  std::optional<json::Value> (*entry)(const Launch& launch);
};

const std::vector<Host>& hostTable();
const Host* findHost(std::string_view name);
// The names, for usage texts: "claude-code, claude-desktop, …".
std::string hostNames();

// The key tablora's entry has in the container.
inline constexpr std::string_view kEntryKey = "tablora";

// The file of `host` for `scope`, an absolute path; nothing when the host has no such file,
// or the user's folders are unknown (no HOME).
std::optional<std::string> configFile(const Host& host, Scope scope, const std::string& projectDir);

}  // namespace tablora::hosts
