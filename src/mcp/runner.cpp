#include "mcp/runner.hpp"

#include "cli/command_context.hpp"
#include "cli/output.hpp"
#include "cli/program.hpp"
#include "cli/run_command.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/tools.hpp"

#include <cstdio>

namespace tablora::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::string_view kKeyringRecipe =
    "start the agent host in the desktop session, or give tablora-mcp the session bus's DBUS_SESSION_BUS_ADDRESS "
    "(see \"Signing in over SSH, or without a desktop keyring\" in the README)";

bool hasCode(const Failure& f, std::string_view code) {
  const Error* e = f.findError();
  return e != nullptr && e->Code == code;
}

Value textContent(std::string text) { return Array{Object{{"type", "text"}, {"text", std::move(text)}}}; }

// A tool error: the report `tablora --json` would print for the error, with its exit status.
Value errorResult(const Error& e) {
  Object failure{{"error", Object{{"code", e.Code}, {"message", inToolWords(e.Message)}, {"retryable", e.Retryable}}},
                 {"version", 1},
                 {"exit_status", exitStatusFor(e.Code)}};
  auto text = json::toText(Value(failure));
  return Object{{"content", textContent(text ? *text : "")}, {"structuredContent", std::move(failure)}, {"isError", true}};
}

// The service's answers a command passes on as their text (Documents) read into trees:
// the server looks into what it answers (previews, entries), which the command line only prints.
Result<Value> expanded(const Value& v) {
  if (const json::Document* d = v.document()) {
    auto tree = json::parse(d->text);
    if (!tree) return failPlain(tree.error());
    return std::move(*tree);
  }
  if (const json::Object* o = v.object()) {
    Object out;
    for (const json::Member& m : o->members()) {
      auto inner = expanded(m.value);
      if (!inner) return std::unexpected(inner.error());
      out.set(m.key, std::move(*inner));
    }
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

Runner::Runner(credentials::Store* store)
    : origin_(originFromEnvironment()), beneath_(store != nullptr ? *store : keyring_), client_(origin_) {}

credentials::KeyringOptions Runner::keyringOptions() {
  // Hosts keep the server's standard error; the call itself waits on, cancellable.
  return {.onPrompt = [] {
    std::fputs("tablora-mcp: the desktop keyring asks to be unlocked: answer its prompt (calls that need the session "
               "wait up to 2 minutes)\n",
               stderr);
  }};
}

void Runner::prepare() {
  client_.prepare();
  if (&beneath_ == &keyring_) keyring_.prepare();
}

std::optional<Value> Runner::run(const CommandSpec& command, const Object& arguments, const base::Cancel& cancel,
                                 const std::function<void(std::string)>& waiting) {
  // Made and ended without the lock: its action takes the lock, and an ending
  // registration waits for an action under way.
  base::Cancel::Registration wake(&cancel, [this] {
    std::lock_guard woken(mutex_);
    freed_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    if (busy_ >= kMaxWorkers) {
      waiting("Waiting for other calls to finish");
      freed_.wait(lock, [&] { return busy_ < kMaxWorkers || cancel.cancelled(); });
      waiting("");
    }
    if (cancel.cancelled()) return std::nullopt;
    ++busy_;
  }
  struct Release {
    Runner& r;
    ~Release() {
      std::lock_guard lock(r.mutex_);
      --r.busy_;
      r.freed_.notify_one();
    }
  } release{*this};
  Outcome outcome = runNow(command, arguments, cancel);
  // Refused: the person may have signed out and in elsewhere.
  if (!outcome && hasCode(outcome.error(), "authentication_required") && !cancel.cancelled() && takeUpStoredSession())
    outcome = runNow(command, arguments, cancel);
  if (cancel.cancelled()) return std::nullopt;
  return toolResult(outcome);
}

bool Runner::takeUpStoredSession() {
  std::optional<std::string> used = store_.kept(origin_);
  store_.forget(origin_);
  auto stored = store_.Get(origin_);
  return stored && *stored != used;
}

Value Runner::runSignIn(const base::Cancel& cancel, std::function<void(const SignInCode&)> shown) {
  return toolResult(runNow(*toolOf(ToolKind::signInStart).command, Object{}, cancel, std::move(shown)));
}

Outcome Runner::runNow(const CommandSpec& command, const Object& arguments, const base::Cancel& cancel,
                       std::function<void(const SignInCode&)> shown) {
  base::Cancel::Scope scope(cancel);
  // Lines for a person have no one to read them here: the sign-in's code goes to `shown`.
  StringWriter err;
  api::Client client(client_, cancel);
  CommandContext context{client, store_, err, origin_, {}, true, std::move(shown)};
  return runCommand(command, context, arguments);
}

Result<Value> Runner::readQueues(const base::Cancel& cancel) {
  const CommandSpec& list = *findCommand("queues", "list");
  Outcome outcome = runNow(list, Object{}, cancel);
  if (!outcome && hasCode(outcome.error(), "authentication_required") && !cancel.cancelled() && takeUpStoredSession())
    outcome = runNow(list, Object{}, cancel);
  // Without a keyring the failure is the bus's own words: said as what it means.
  if (!outcome && outcome.error().findError() == nullptr && !cancel.cancelled())
    if (std::optional<Error> unreachable = unreachableKeyring()) return failWith(std::move(*unreachable));
  if (!outcome) return std::unexpected(outcome.error());
  return expanded(outcome->value_or(Value()));
}

Value Runner::reportOf(const Failure& failure) {
  Value result = toolResult(std::unexpected(failure));
  if (errorCode(result) == "internal_error")
    if (std::optional<Value> unreachable = keyringUnreachable()) return std::move(*unreachable);
  return result;
}

std::optional<Error> Runner::unreachableKeyring() {
  auto stored = beneath_.Get(origin_);
  if (stored || stored.error().is(credentials::ErrCredentialsNotFound)) return std::nullopt;
  return Error{.Code = "keyring_unavailable",
               .Message = "the desktop keyring cannot be reached (" + stored.error().text() + "): " + std::string(kKeyringRecipe)};
}

std::optional<Value> Runner::keyringUnreachable() {
  std::optional<Error> e = unreachableKeyring();
  if (!e) return std::nullopt;
  return failureResult(e->Code, e->Message);
}

Value failureResult(std::string_view code, std::string message) {
  return errorResult(Error{.Code = std::string(code), .Message = std::move(message)});
}

std::string errorCode(const Value& result) {
  const Value* code = json::member(json::member(json::member(&result, "structuredContent"), "error"), "code");
  return code != nullptr && code->string() ? *code->string() : "";
}

Value toolResult(const Outcome& outcome) {
  if (!outcome) {
    const Error* e = outcome.error().findError();
    return errorResult(e != nullptr ? *e : Error{.Code = "internal_error", .Message = outcome.error().text()});
  }
  // An answer of null prints nothing.
  if (!outcome->has_value()) return Object{{"content", textContent("")}};
  auto structured = expanded(**outcome);
  if (!structured) return errorResult(Error{.Code = "internal_error", .Message = structured.error().text()});
  auto text = json::toText(*structured);
  if (!text) return errorResult(Error{.Code = "internal_error", .Message = text.error()});
  if (!structured->object()) return Object{{"content", textContent(std::move(*text))}};
  return Object{{"content", textContent(std::move(*text))}, {"structuredContent", std::move(*structured)}};
}

}  // namespace tablora::mcp
