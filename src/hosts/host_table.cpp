/*
 * Holds one row per supported host and turns a Launch into the JSON value which that host expects.
 * Each row carries its file locations, its container key and a pointer to the function that builds
 * its entry. In those functions a Launch with a URL gives the remote form, and one without gives
 * the program form. findHost() picks the row, configFile() turns its location into a path, and the
 * caller then calls the row's entry function.
 */
#include "hosts/host_table.hpp"

#include <cstdlib>

namespace tablora::hosts {
namespace {

using json::Array;
using json::Object;
using json::Value;

Array argsOf(const Launch& l) { return Array(l.args.begin(), l.args.end()); }
// Without a token the value is "Bearer " and nothing more, so whoever sets a URL must set the
// token as well; parse() in install.cpp does both together.
Object bearer(const Launch& l) { return Object{{"Authorization", "Bearer " + l.token.value_or("")}}; }

// {"type": "stdio", "command", "args"} or {"type": "http", "url", "headers"}: Claude Code, VS Code.
std::optional<Value> typed(const Launch& l) {
  if (l.url) return Value(Object{{"type", "http"}, {"url", *l.url}, {"headers", bearer(l)}});
  return Value(Object{{"type", "stdio"}, {"command", l.command}, {"args", argsOf(l)}});
}
// {"command", "args"}, or the URL under `urlKey`: Cursor ("url"), Gemini ("httpUrl"), Windsurf ("serverUrl").
template <const char* UrlKey>
std::optional<Value> plain(const Launch& l) {
  if (l.url) return Value(Object{{UrlKey, *l.url}, {"headers", bearer(l)}});
  return Value(Object{{"command", l.command}, {"args", argsOf(l)}});
}
// These are named arrays because a template argument of type const char* has to point at an object
// with static storage, and a string literal is not allowed there.
constexpr char kUrl[] = "url", kHttpUrl[] = "httpUrl", kServerUrl[] = "serverUrl";

std::optional<Value> claudeDesktop(const Launch& l) {
  // Its file takes programs only; remote servers are added in its settings.
  if (l.url) return std::nullopt;
  return Value(Object{{"command", l.command}, {"args", argsOf(l)}});
}

std::optional<Value> zed(const Launch& l) {
  if (l.url) return Value(Object{{"source", "custom"}, {"url", *l.url}, {"headers", bearer(l)}});
  return Value(Object{{"source", "custom"}, {"command", l.command}, {"args", argsOf(l)}, {"env", Object{}}});
}

// A cold start reads the keyring and may wait for its unlock prompt: more than the default.
constexpr int kCodexStartupSeconds = 60;
std::optional<Value> codex(const Launch& l) {
  if (l.url) return Value(Object{{"url", *l.url}, {"http_headers", bearer(l)}});
  return Value(Object{{"command", l.command}, {"args", argsOf(l)}, {"startup_timeout_sec", kCodexStartupSeconds}});
}

std::optional<Value> goose(const Launch& l) {
  // These fields are common to both forms. The name repeats the key under which the entry is
  // stored, so both come from kEntryKey.
  Object e{{"enabled", true}, {"name", std::string(kEntryKey)}, {"description", "Tablora reservation queues"}, {"timeout", 300}};
  if (l.url) {
    e.set("type", "streamable_http");
    e.set("uri", *l.url);
    e.set("headers", bearer(l));
  } else {
    e.set("type", "stdio");
    e.set("cmd", l.command);
    e.set("args", argsOf(l));
    e.set("envs", Object{});
  }
  return Value(std::move(e));
}

// The order here is the order in which hostNames() lists the hosts. A row that leaves out
// .projectFile has an empty one, and configFile() then answers nothing for the project scope.
const std::vector<Host> kHosts = {
    {.name = "claude-code", .title = "Claude Code", .format = Format::json, .userFile = "~/.claude.json",
     .projectFile = ".mcp.json", .container = "mcpServers", .entry = typed},
    {.name = "claude-desktop", .title = "Claude Desktop", .format = Format::json,
     .userFile = "$config/Claude/claude_desktop_config.json", .container = "mcpServers", .entry = claudeDesktop},
    {.name = "vscode", .title = "VS Code", .format = Format::jsonc, .userFile = "$config/Code/User/mcp.json",
     .projectFile = ".vscode/mcp.json", .container = "servers", .entry = typed},
    {.name = "cursor", .title = "Cursor", .format = Format::jsonc, .userFile = "~/.cursor/mcp.json",
     .projectFile = ".cursor/mcp.json", .container = "mcpServers", .entry = plain<kUrl>},
    {.name = "codex", .title = "Codex", .format = Format::toml, .userFile = "~/.codex/config.toml",
     .projectFile = ".codex/config.toml", .container = "mcp_servers", .entry = codex},
    {.name = "gemini", .title = "Gemini CLI", .format = Format::jsonc, .userFile = "~/.gemini/settings.json",
     .projectFile = ".gemini/settings.json", .container = "mcpServers", .entry = plain<kHttpUrl>},
    {.name = "zed", .title = "Zed", .format = Format::jsonc, .userFile = "$config/zed/settings.json",
     .projectFile = ".zed/settings.json", .container = "context_servers", .entry = zed},
    {.name = "goose", .title = "goose", .format = Format::yaml, .userFile = "$config/goose/config.yaml",
     .container = "extensions", .entry = goose},
    {.name = "windsurf", .title = "Windsurf", .format = Format::jsonc, .userFile = "~/.codeium/windsurf/mcp_config.json",
     .container = "mcpServers", .entry = plain<kServerUrl>},
};

}  // namespace

const std::vector<Host>& hostTable() { return kHosts; }

// The match is exact, case included. The pointer goes into kHosts, which does not change, so
// callers may keep it.
const Host* findHost(std::string_view name) {
  for (const Host& h : kHosts)
    if (h.name == name) return &h;
  return nullptr;
}

std::string hostNames() {
  std::string out;
  for (const Host& h : kHosts) out += (out.empty() ? "" : ", ") + std::string(h.name);
  return out;
}

std::optional<std::string> configFile(const Host& host, Scope scope, const std::string& projectDir) {
  if (scope == Scope::project) {
    if (host.projectFile.empty()) return std::nullopt;
    return projectDir + "/" + std::string(host.projectFile);
  }
  const char* home = std::getenv("HOME");
  // A HOME that is not an absolute path counts as unknown, since the result would otherwise depend
  // on the current folder.
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::string_view file = host.userFile;
  if (file.starts_with("~/")) return std::string(home) + "/" + std::string(file.substr(2));
  constexpr std::string_view kConfig = "$config/";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over, as the XDG specification asks, and ~/.config is
  // used.
  const std::string base = config != nullptr && config[0] == '/' ? std::string(config) : std::string(home) + "/.config";
  // A userFile without "~/" must begin with "$config/": its eight characters are cut off
  // unchecked. With HOME=/home/u and no XDG_CONFIG_HOME, "$config/zed/settings.json" becomes
  // /home/u/.config/zed/settings.json.
  return base + "/" + std::string(file.substr(kConfig.size()));
}

}  // namespace tablora::hosts
