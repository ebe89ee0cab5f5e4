#pragma once
// The MCP tools, derived from the command table: one per command; a command with a
// preview becomes a preview tool and a confirm tool, and the sign-in, which waits for a
// person, a tool that starts it and one that waits for it.

#include "cli/command_table.hpp"
#include "cli/command_schemas.hpp"
#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tablora::mcp {

enum class ToolKind { command, signInStart, signInWait, watch };

struct Tool {
  std::string name;  // "queues_join_preview"
  ToolKind kind;
  const CommandSpec* command;
  schema::Step step;
  json::Value input;       // its inputSchema
  json::Value definition;  // its entry in tools/list, for a client that can ask its user
  json::Value plainDefinition;  // the same for a client that cannot
  bool asksPerson = false;  // it makes a change the person confirms, when the client can ask
  // Signed out, it sends the user to sign in where the client can open a page: every tool
  // but those of the sign-in's own group, which report or end a session.
  bool startsSignIn = false;
  // It may run as a task the client polls, where the client's revision has tasks or it
  // declares the tasks extension.
  bool asTask = false;
  // The person's button in the queue view: offered only to a client that shows views, and
  // hidden by it from the model; the click is the person's yes.
  bool appOnly = false;
  // Its answer is shown in the queue view, where the client shows views.
  bool showsView = false;
};

// The queue view: one HTML document the client shows in a sandboxed frame.
inline constexpr std::string_view kViewURI = "ui://tablora/queue";
// What a button of the view adds to the name of the model's tool it stands beside.
inline constexpr std::string_view kPersonSuffix = "_by_person";

// The argument that carries a command's confirmation: the preview's token, or confirm.
std::string_view confirmationArgumentOf(const CommandSpec& c);

// Where a result names the state token of what it showed of the queues, for queues_wait.
inline constexpr std::string_view kStateMetaKey = "com.tablora/state";

const std::vector<Tool>& tools();
const Tool* findTool(std::string_view name);
// The tool of a kind (the sign-in's start or wait), or of a command's step ("queues.join",
// preview): its name, for texts that tell an agent which tool to call.
const Tool& toolOf(ToolKind kind);
const Tool& toolOf(std::string_view commandId, schema::Step step = schema::Step::whole);

// The bounds of the sign-in wait, in seconds.
inline constexpr std::int64_t kDefaultWaitSeconds = 30, kLongestWaitSeconds = 600;
// The bounds of the wait for a change to the queues, in seconds: a call the client holds
// open answers before the official SDKs' and the hosts' one-minute limit; one run as a task
// may wait longer.
inline constexpr std::int64_t kDefaultWatchSeconds = 50, kDefaultTaskWatchSeconds = 300, kLongestWatchSeconds = 3600;

// What tools report when the command failed: its error report with its exit status.
json::Value failureWithStatus();

// A text of the command line's (a description, an error message) in the tools' words:
// "run `tablora auth login` first" becomes "sign in first: call auth_login_start".
std::string inToolWords(std::string text);

}  // namespace tablora::mcp
