/*
 * Builds the three things the server says of itself in the handshake and in discovery: its
 * identity, its capabilities and the text that instructs the model. The functions share no state
 * and work only from their arguments, constants and the tool table. The capabilities follow the
 * agreed revision, while the instructions follow what the client can do and whether a person must
 * confirm changes. Program additions are merged into the capabilities afterwards by the server,
 * which needs the value to be an object.
 */
#include "mcp/server_info.hpp"

#include "cli/program.hpp"
#include "mcp/tools.hpp"

namespace tablora::mcp {

using json::Object;
using json::Value;

Value serverInfo() { return Object{{"name", "tablora-mcp"}, {"title", "Tablora"}, {"version", kVersion}}; }

Value capabilities(const Revision& revision) {
  // An empty object still declares a capability: its presence is the signal, so completions has to
  // stay although it holds nothing.
  Object c{{"tools", Object{{"listChanged", false}}},
           {"resources", Object{{"subscribe", true}, {"listChanged", false}}},
           {"prompts", Object{{"listChanged", false}}},
           {"completions", Object{}}};
  // Must agree with startCall, which refuses a task parameter when this flag is off.
  if (revision.tasks)
    c.set("tasks", Object{{"list", Object{}}, {"cancel", Object{}}, {"requests", Object{{"tools", Object{{"call", Object{}}}}}}});
  // Depends on the revision alone, so a client that never declared the extension sees it too;
  // taskId then refuses that client's task requests.
  if (revision.tasksExtension) c.set("extensions", Object{{std::string(kTasksExtension), Object{}}});
  return c;
}

// What the model is told at the start. A client that cannot ask its user leaves the
// user's yes to the model, and is told so plainly.
std::string instructions(const Modes& modes, bool requirePerson) {
  const bool canAsk = modes.form;
  // Names come from the tool table, so the prose follows a renamed tool.
  const std::string start = toolOf(ToolKind::signInStart).name, wait = toolOf(ToolKind::signInWait).name;
  const std::string preview = toolOf("queues.join", schema::Step::preview).name;
  const std::string confirm = toolOf("queues.join", schema::Step::confirm).name;
  const std::string leave = toolOf("queues.leave").name;
  const std::string list = toolOf("queues.list").name, watch = toolOf(ToolKind::watch).name;
  // Mirrors the test in Server::offered for tools that ask the person, and must change with it.
  // With form false and requirePerson true it is false, and the confirm tool goes unmentioned.
  const bool changes = canAsk || !requirePerson;
  std::string text =
      "Tools for the Tablora reservation-queue service: each runs a tablora command for the user signed in on "
      "this machine and answers its JSON. When a tool fails with error.code authentication_required, sign in: call " +
      start + ", give the user the verification URL and code, then call " + wait + " until it is no longer pending. " +
      watch + " waits for a booking: pass it the state that " + list + (changes ? " or " + confirm : std::string()) +
      " answered (or the entry_id), and call it again with the state it answers to go on waiting. ";
  // A client that may not make changes is not told how to make them.
  if (changes)
    text += "Joining queues takes two steps: " + preview + ", then, once the user has seen the preview and agreed, " +
            confirm + " with its data.confirmation_token. " + leave + " takes the IDs from " + list +
            " (data.queues.data[].id) and confirm: true. ";
  // A client that shows views shows the preview and the queues in one, with the person's buttons.
  if (modes.ui)
    text += "The answers of " + preview + ", " + list + " and " + watch + " show in the queue view, where the user "
            "confirms a join or leaves an entry with its buttons and sees a booking come: after " + preview +
            ", ask the user to look at the view and confirm there" +
            (changes ? std::string(", rather than confirming yourself") : std::string()) + ". ";
  // Order matters: form wins even when the client also shows views, and the last branch is reached
  // only with requirePerson false, when the model itself may confirm.
  if (canAsk)
    text += "The user confirms each change through the client before it is made; a change the user declines fails "
            "with error.code declined_by_user and changes nothing. ";
  else if (modes.ui && requirePerson)
    text += "This server offers this client no change tool of the model's: the user's yes is given in the view. ";
  else if (requirePerson)
    text += "This client cannot ask the user, so this server offers it no tool that makes a change: to join or "
            "leave queues, the user must use a client that can ask them (elicitation) or the tablora command line; " +
            preview + " still shows what joining would make. ";
  else
    text += "This client cannot ask the user for you, so the user's yes is yours to get: before " + confirm + " or " +
            leave + ", show the user the preview or the entries it will change and wait for the user to say yes. "
            "Never make a change the user has not agreed to. ";
  // Each piece above ends in a space, so this closing sentence joins whichever were chosen.
  return text + "A failed call reports error.code, error.message, error.retryable and the command's exit_status.";
}

}  // namespace tablora::mcp
