#include "mcp/runner.hpp"

#include "cli/app.hpp"
#include "cli/command_context.hpp"
#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "cli/program.hpp"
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

// Whether a command failed because the service refused the session (or found none).
bool refusedSession(const Ran& ran) {
  if (ran.status != exitStatusFor("authentication_required")) return false;
  auto report = json::parse(ran.out);
  const Value* code = report ? json::member(json::member(&*report, "error"), "code") : nullptr;
  return code != nullptr && code->string() && *code->string() == "authentication_required";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

Value textContent(std::string text) { return Array{Object{{"type", "text"}, {"text", std::move(text)}}}; }

Value failureReport(std::string_view code, std::string message, int status) {
  Object failure{{"error", Object{{"code", code}, {"message", std::move(message)}, {"retryable", false}}},
                 {"version", 1},
                 {"exit_status", status}};
  auto text = json::toText(Value(failure));
  return Object{{"content", textContent(text ? *text : "")}, {"structuredContent", std::move(failure)}, {"isError", true}};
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

std::optional<Ran> Runner::run(const std::vector<std::string>& words, const base::Cancel& cancel,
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
  Ran ran = runNow(words, cancel, nullptr);
  if (!cancel.cancelled() && refusedSession(ran) && takeUpStoredSession()) ran = runNow(words, cancel, nullptr);
  if (cancel.cancelled()) return std::nullopt;
  return ran;
}

bool Runner::takeUpStoredSession() {
  std::optional<std::string> used = store_.kept(origin_);
  store_.forget(origin_);
  auto stored = store_.Get(origin_);
  return stored && *stored != used;
}

Ran Runner::runSignIn(const std::vector<std::string>& words, const base::Cancel& cancel, Writer& err) {
  return runNow(words, cancel, &err);
}

Ran Runner::runNow(const std::vector<std::string>& words, const base::Cancel& cancel, Writer* err) {
  base::Cancel::Scope scope(cancel);
  StringWriter out, ownErr;
  api::Client client(client_, cancel);
  App app(store_, out, err != nullptr ? *err : ownErr, origin_);
  Ran ran;
  ran.status = app.Run(words, client);
  ran.out = out.text();
  ran.err = ownErr.text();
  return ran;
}

Result<Value> Runner::readQueues(const base::Cancel& cancel) {
  base::Cancel::Scope scope(cancel);
  StringWriter err;
  api::Client client(client_, cancel);
  CommandContext context{client, store_, err, origin_, {}, {}, false};
  auto attempt = [&]() -> Outcome {
    auto token = context.session().accessToken(client);
    if (!token) return std::unexpected(token.error());
    context.token = std::move(*token);
    return listQueues(context, NoFlags{});
  };
  Outcome outcome = attempt();
  if (!outcome && hasCode(outcome.error(), "authentication_required") && !cancel.cancelled() && takeUpStoredSession())
    outcome = attempt();
  // Without a keyring the failure is the bus's own words: said as what it means.
  if (!outcome && outcome.error().findError() == nullptr && !cancel.cancelled())
    if (std::optional<Error> unreachable = unreachableKeyring()) return failWith(std::move(*unreachable));
  if (!outcome) return std::unexpected(outcome.error());
  // The service's answer comes as its text: read into a tree once, where writing the
  // whole result out to read it again would cost a second copy of a long list.
  Value result = outcome->value_or(Value());
  if (const Value* queues = json::member(json::member(&result, "data"), kQueuesKey); queues && queues->document()) {
    auto tree = json::parse(queues->document()->text);
    if (!tree) return failPlain(tree.error());
    // Members set one by one: an initializer list would copy the whole tree.
    Object data, read;
    data.set(std::string(kQueuesKey), std::move(*tree));
    read.set("data", std::move(data));
    read.set("version", 1);
    return Value(std::move(read));
  }
  auto text = json::toText(result);
  if (!text) return failPlain(text.error());
  auto read = json::parse(*text);
  if (!read) return failPlain(read.error());
  return std::move(*read);
}

Value Runner::reportOf(const Failure& failure) {
  StringWriter out, err;
  App app(store_, out, err, origin_);
  app.Output = OutputMode::json;
  const int status = app.fail(failure);
  Value result = toolResult(Ran{status, out.text(), err.text()});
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
  return failureReport(code, std::move(message), exitStatusFor(code));
}

std::string errorCode(const Value& result) {
  const Value* code = json::member(json::member(json::member(&result, "structuredContent"), "error"), "code");
  return code != nullptr && code->string() ? *code->string() : "";
}

Value toolResult(const Ran& ran) {
  std::string out = trimmed(ran.out);
  auto parsed = json::parse(out);
  if (ran.status == 0) {
    if (parsed && parsed->object()) return Object{{"content", textContent(out)}, {"structuredContent", *parsed}};
    return Object{{"content", textContent(out)}};
  }
  if (parsed && parsed->object()) {
    Object failure = *parsed->object();
    // The command line's advice, in the tools' words.
    if (const Value* error = failure.find("error"); error && error->object()) {
      Object e = *error->object();
      if (const Value* message = e.find("message"); message && message->string()) e.set("message", inToolWords(*message->string()));
      failure.set("error", std::move(e));
    }
    failure.set("exit_status", ran.status);
    auto text = json::toText(Value(failure));
    return Object{{"content", textContent(text ? *text : out)}, {"structuredContent", std::move(failure)}, {"isError", true}};
  }
  // Not a report of its own: it did not get as far as writing one.
  std::string message = trimmed(ran.err);
  if (message.empty()) message = "tablora ended with status " + std::to_string(ran.status);
  return failureReport("internal_error", std::move(message), ran.status);
}

}  // namespace tablora::mcp
