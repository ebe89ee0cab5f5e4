#pragma once
// What a tool call does once the JSON-RPC layer has read it: the person's yes before a
// change, asked through the client in the shape its revision has; the command run inside
// the server; the sign-in through the client when the command needs a session; and the
// two sign-in tools.

#include "json/value.hpp"
#include "mcp/calendar.hpp"
#include "mcp/call.hpp"
#include "mcp/ledger.hpp"
#include "mcp/runner.hpp"
#include "mcp/sign_in.hpp"
#include "mcp/state_tokens.hpp"
#include "mcp/tools.hpp"
#include "mcp/watcher.hpp"

#include <optional>
#include <string>

namespace tablora::mcp {

class ToolCalls {
 public:
  ToolCalls(Runner& runner, Watcher& watcher, CalendarBook& calendar, SignIn::Notify notify)
      : runner_(runner), watcher_(watcher), calendar_(calendar), signIn_(runner_, std::move(notify)) {}

  // The round a retry answers (its requestState), taken: nothing when it answers no round
  // of this call.
  std::optional<Round> resume(const std::string& state, const Tool& tool, const json::Object& arguments) {
    return ledger_.take(state, tool, arguments);
  }
  // Answers the call; nothing when it was cancelled (it is then never answered).
  std::optional<Answer> call(Call& call, const Tool& tool, const json::Object& arguments, std::optional<Round> resumed);
  // Ends the sign-in under way.
  void close() { signIn_.close(); }

 private:
  std::optional<Answer> command(Call& call, const Tool& tool, const json::Object& arguments, std::optional<Round> resumed);
  std::optional<Answer> startSignIn(Call& call, const json::Object& arguments, std::optional<Round> resumed);
  std::optional<Answer> waitForSignIn(Call& call, const json::Object& arguments);
  // Waits for a change to the queues (or to one entry) and answers what changed.
  std::optional<Answer> waitForChange(Call& call, const json::Object& arguments);
  // Signed out at a client that can send its user to a page: the sign-in through it, as
  // the revision asks (a URL question, or a round); nothing when the call was cancelled.
  std::optional<Answer> signInFirst(Call& call, const Tool& tool, const json::Object& arguments, bool confirmed);
  // A change the server cannot show the person (a confirmation token it never handed out,
  // an entry it never listed): why it is refused before anyone is asked.
  std::optional<json::Value> unseenChange(const Tool& tool, const json::Object& arguments);
  // What a successful result tells of the entries, learned by the watch; and the state
  // token of what the caller saw, for queues_wait.
  void learn(const Tool& tool, json::Value& result);
  // The tool's command run inside the server, as its tool result; nothing when cancelled.
  std::optional<json::Value> run(Call& call, const Tool& tool, const json::Object& arguments);
  // The rounds of the revision without a handshake: the question before a change, and the
  // page to sign in at; each remembered for the retry that answers it.
  json::Value confirmRound(Call& call, const Tool& tool, const json::Object& arguments);
  json::Value signInRound(const Tool& tool, const json::Object& arguments, const SignInCode& code, bool confirmed);

  Runner& runner_;
  Watcher& watcher_;
  CalendarBook& calendar_;
  Ledger ledger_;
  StateTokens tokens_;
  SignIn signIn_;
};

}  // namespace tablora::mcp
