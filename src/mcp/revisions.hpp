#pragma once
// The protocol revisions spoken, as traits: how a client of each is asked something (a
// request of the server's in the revisions with a handshake, an input_required round in
// the one where every request carries its revision), what its questions look like, and
// what it caches. One builder for each question's shape.

#include "cli/sign_in_prompt.hpp"
#include "json/value.hpp"
#include "mcp/protocol.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tablora::mcp {

struct Revision {
  std::string_view name;
  bool handshake = false;       // it begins with initialize; otherwise every request names it in _meta
  bool urlElicitation = false;  // a client may declare URL elicitation
  bool namedFormMode = false;   // a form question says mode: "form"
  int resourceNotFound = kInvalidParams;  // the error of a read of no such resource
  bool tasks = false;           // a tool call may run as a task the client polls (tasks/get, tasks/result)
  bool tasksExtension = false;  // ... or, where the client declares the extension, as its task (tasks/get, tasks/update)
};

inline constexpr Revision kRevisions[] = {
    {.name = "2025-06-18", .handshake = true, .resourceNotFound = -32002},
    {.name = "2025-11-25", .handshake = true, .urlElicitation = true, .namedFormMode = true, .resourceNotFound = -32002,
     .tasks = true},
    {.name = "2026-07-28", .urlElicitation = true, .namedFormMode = true, .tasksExtension = true},
};
inline constexpr std::string_view kLatestHandshakeRevision = "2025-11-25";
inline constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";
inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";
inline constexpr std::string_view kAppsExtension = "io.modelcontextprotocol/ui";
inline constexpr std::string_view kAppMimeType = "text/html;profile=mcp-app";

const Revision* findRevision(std::string_view name);
// The revision initialize agrees on for the one a client asks for: that one when it has a
// handshake, otherwise the latest that has.
const Revision& handshakeRevision(std::string_view asked);
// Every revision's name, for the error that refuses an unknown one.
json::Value revisionNames();

// What a client can do for its user: ask a yes or no (form elicitation), send them to a
// page (URL elicitation).
struct Modes {
  bool form = false, url = false;
  bool tasks = false;  // it declared the tasks extension: a long call may come back as a task
  bool ui = false;     // it declared the apps extension: it shows views, whose buttons are the person's
};
// The modes a client declared in `capabilities`; an empty elicitation object is form.
Modes declaredModes(const json::Value* capabilities, const Revision& revision);

// The question before a change: a form with one boolean, "confirm".
json::Value confirmationQuestion(const Revision& revision, const std::string& message);
// Sending the user to the sign-in page; the id, in the revisions with a handshake, is what
// the completion notification names.
json::Value signInQuestion(const SignInCode& code, std::optional<std::string> elicitationId);
// Whether an answer to a question is the user's yes: accepted, with confirm true when the
// question was the form.
bool isYes(const json::Value* answer, bool form);

// A round of the revision without a handshake: the result that asks `question` under
// `key`, to be answered by a retry that carries `state`.
json::Value inputRequired(std::string_view key, json::Value question, const std::string& state);
// The error that sends the user of a revision with a handshake to a page first.
RpcError urlElicitationRequired(json::Value question);

}  // namespace tablora::mcp
