#include "mcp/tool_calls.hpp"

#include "base/random.hpp"
#include "cli/command_table.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <condition_variable>
#include <mutex>

namespace tablora::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDeclined = "declined_by_user";
constexpr std::string_view kConfirmKey = "confirm", kSignInKey = "sign_in";

Value declined(std::string why) { return failureResult(kDeclined, std::move(why)); }

Value successResult(Value structured) {
  auto text = json::toText(structured);
  return Object{{"content", Array{Object{{"type", "text"}, {"text", text ? *text : ""}}}}, {"structuredContent", std::move(structured)}};
}

// The answer a retry carries to what its round asked, if it carries one.
const Value* inputResponse(Call& call, const std::string& key) {
  return json::member(call.params().find("inputResponses"), key);
}

std::string approvalAt(const SignInCode& code) {
  return "Waiting for approval at " + code.verificationURI + ", code " + code.userCode;
}

std::string elicitationId() { return base::randomHex(16).value_or("tablora-sign-in"); }

// The status of an entry as the snapshot holds it.
std::string entryStatus(const std::string& text) {
  auto entry = json::parse(text);
  const Value* status = entry ? json::member(&*entry, "status") : nullptr;
  return status != nullptr && status->string() ? *status->string() : "";
}

}  // namespace

std::optional<Answer> ToolCalls::call(Call& call, const Tool& tool, const Object& arguments, std::optional<Round> resumed) {
  std::optional<Answer> answer;
  switch (tool.kind) {
    case ToolKind::signInStart:
      answer = startSignIn(call, arguments, std::move(resumed));
      break;
    case ToolKind::signInWait:
      answer = waitForSignIn(call, arguments);
      break;
    case ToolKind::command:
      answer = command(call, tool, arguments, std::move(resumed));
      break;
    case ToolKind::watch:
      answer = waitForChange(call, arguments);
      // A wait the client holds open asks for the sign-in as every reading tool does; a
      // task asks nobody.
      if (const Value* result = answer ? std::get_if<Value>(&*answer) : nullptr;
          result && !call.asTask() && errorCode(*result) == "authentication_required" && call.modes().url)
        answer = signInFirst(call, tool, arguments, false);
      break;
  }
  // Without a keyring a command fails with the bus's own words: the client is told what to
  // do instead.
  if (const Value* result = answer ? std::get_if<Value>(&*answer) : nullptr;
      result && errorCode(*result) == "internal_error" && !call.cancel().cancelled())
    if (std::optional<Value> unreachable = runner_.keyringUnreachable()) answer = Answer(std::move(*unreachable));
  return answer;
}

std::optional<Value> ToolCalls::run(Call& call, const Tool& tool, const Object& arguments) {
  const std::string running = "Running " + tool.name;
  call.waitingFor(running);
  std::optional<Value> ran = runner_.run(*tool.command, arguments, call.cancel(),
                                         [&](std::string waiting) { call.waitingFor(waiting.empty() ? running : waiting); });
  call.waitingFor("");
  if (!ran) return std::nullopt;
  Value result = std::move(*ran);
  ledger_.remember(tool, result);
  learn(tool, result);
  return result;
}

Value ToolCalls::confirmRound(Call& call, const Tool& tool, const Object& arguments) {
  Value question = confirmationQuestion(call.revision(), ledger_.question(tool, arguments));
  return inputRequired(kConfirmKey, std::move(question),
                       ledger_.open(Round{tool.name, argumentsText(arguments), false, std::string(kConfirmKey), false}));
}

Value ToolCalls::signInRound(const Tool& tool, const Object& arguments, const SignInCode& code, bool confirmed) {
  return inputRequired(kSignInKey, signInQuestion(code, std::nullopt),
                       ledger_.open(Round{tool.name, argumentsText(arguments), true, std::string(kSignInKey), confirmed}));
}

std::optional<Answer> ToolCalls::command(Call& call, const Tool& tool, const Object& arguments, std::optional<Round> resumed) {
  bool confirmed = resumed && resumed->confirmed;
  if (resumed) {
    // A retry that answers a round: the person's answer decides, whatever the retry declares.
    const Value* reply = inputResponse(call, resumed->key);
    if (resumed->signingIn) {
      // Sent to sign in: once the sign-in has ended, the call runs. Without an answer it
      // runs too, and asks again when the person is still signed out.
      if (reply != nullptr && !isYes(reply, false)) {
        signIn_.abandon(signIn_.current());
        return Answer(declined("the user did not sign in"));
      }
      if (std::shared_ptr<SignIn::Flow> flow = signIn_.current(); reply != nullptr && flow) {
        call.waitingFor("Waiting for the sign-in to be approved");
        if (!signIn_.wait(call, flow)) return std::nullopt;
        call.waitingFor("");
      }
    } else if (reply == nullptr) {
      // Asked to confirm, and no answer came back: asked again, never taken for a yes or a no.
      return Answer(confirmRound(call, tool, arguments));
    } else if (!isYes(reply, true)) {
      return Answer(declined("the user did not confirm the change: nothing was changed"));
    } else {
      confirmed = true;
    }
  }
  // The person's button in the view: the click is the yes, for what this server showed there.
  if (tool.appOnly)
    if (std::optional<Value> refused = unseenChange(tool, arguments)) return Answer(std::move(*refused));
  if (tool.asksPerson && call.modes().form && !confirmed) {
    // The person is asked only about what this server can show them.
    if (std::optional<Value> refused = unseenChange(tool, arguments)) return Answer(std::move(*refused));
    if (ledger_.takeConsent(tool, arguments)) {
      confirmed = true;
    } else if (!call.revision().handshake) {
      return Answer(confirmRound(call, tool, arguments));
    } else {
      call.waitingFor("Waiting for the user's answer");
      std::optional<Value> answer =
          call.ask("elicitation/create", confirmationQuestion(call.revision(), ledger_.question(tool, arguments)));
      call.waitingFor("");
      if (!answer) return std::nullopt;
      if (!isYes(&*answer, true)) return Answer(declined("the user did not confirm the change: nothing was changed"));
      confirmed = true;
    }
  }
  std::optional<Value> result = run(call, tool, arguments);
  if (!result) return std::nullopt;
  if (!call.modes().url || !tool.startsSignIn || errorCode(*result) != "authentication_required") return Answer(std::move(*result));
  return signInFirst(call, tool, arguments, confirmed);
}

std::optional<Answer> ToolCalls::signInFirst(Call& call, const Tool& tool, const Object& arguments, bool confirmed) {
  auto ensured = signIn_.ensure(call);
  if (!ensured) return std::nullopt;
  if (auto* failure = std::get_if<Value>(&*ensured)) return Answer(std::move(*failure));
  std::shared_ptr<SignIn::Flow> flow = std::get<std::shared_ptr<SignIn::Flow>>(*ensured);
  if (!call.revision().handshake) return Answer(signInRound(tool, arguments, *flow->code, confirmed));
  // The client calls the tool again once the person has signed in: a person who agreed to
  // the change is not asked a second time.
  if (confirmed) ledger_.keepConsent(tool, arguments);
  std::string id = elicitationId();
  signIn_.completeWhenDone(flow, id);
  return Answer(urlElicitationRequired(signInQuestion(*flow->code, id)));
}

std::optional<Value> ToolCalls::unseenChange(const Tool& tool, const Object& arguments) {
  const CommandSpec& c = *tool.command;
  if (tool.step == schema::Step::confirm) {
    const Value* token = arguments.find(confirmationArgumentOf(c));
    if (token != nullptr && token->string() && ledger_.issued(*token->string())) return std::nullopt;
    return failureResult("invalid_arguments", "this server never answered that confirmation token: call " +
                                                  toolOf(c.id(), schema::Step::preview).name +
                                                  ", so that the user is shown what joining makes, then confirm with its token");
  }
  const Value* ids = c.positionals.empty() ? nullptr : arguments.find(c.positionals.front().argument);
  SnapshotPtr latest = watcher_.latest();
  if (ids != nullptr && ids->array())
    for (const Value& id : *ids->array())
      if (id.integer() && !ledger_.listed(*id.integer()) && !(latest && latest->entries.contains(*id.integer())))
        return failureResult("invalid_arguments", "this server never listed queue entry " + std::to_string(*id.integer()) +
                                                      ": call " + toolOf("queues.list").name +
                                                      " first, so that the user is shown what they leave");
  return std::nullopt;
}

void ToolCalls::learn(const Tool& tool, Value& result) {
  if (tool.kind != ToolKind::command || json::member(&result, "isError") != nullptr) return;
  const Value* data = json::member(json::member(&result, "structuredContent"), "data");
  std::optional<Seen> seen;
  if (const Value* queues = json::member(data, kQueuesKey); queues != nullptr && tool.command->id() == "queues.list") {
    SnapshotPtr listed = snapshotOf(*json::member(&result, "structuredContent"));
    watcher_.learned(listed);
    seen = Seen{listed, {}};
  } else if (const Value* joined = json::member(data, kJoinedKey); joined && joined->array()) {
    watcher_.learned(amended(watcher_.latest(), *joined->array(), {}));
    SnapshotPtr mine = snapshotOfEntries(*joined->array());
    std::set<std::int64_t> ids;
    for (const auto& [id, text] : mine->entries) ids.insert(id);
    seen = Seen{mine, std::move(ids)};
  } else if (const Value* left = json::member(data, kLeftKey); left && left->array()) {
    std::vector<std::int64_t> ids;
    for (const Value& id : *left->array())
      if (id.integer()) ids.push_back(*id.integer());
    watcher_.learned(amended(watcher_.latest(), {}, ids));
  }
  if (!seen) return;
  // Beside the command's own answer, which stays as the command line prints it.
  const std::string token = tokens_.mint(std::move(*seen));
  Object& o = *result.object();
  o.set("_meta", Object{{std::string(kStateMetaKey), token}});
  const Value* content = o.find("content");
  json::Array blocks = content != nullptr && content->array() ? *content->array() : json::Array{};
  blocks.push_back(Object{{"type", "text"},
                          {"text", "state: " + token + " (pass it to " + toolOf(ToolKind::watch).name +
                                       " as since to hear of every change after this answer)"}});
  o.set("content", std::move(blocks));
}

std::optional<Answer> ToolCalls::startSignIn(Call& call, const Object& arguments, std::optional<Round> resumed) {
  const Tool& start = toolOf(ToolKind::signInStart);
  // A round where the person was sent to the page: the answer is the sign-in's end.
  if (resumed && resumed->signingIn) {
    std::shared_ptr<SignIn::Flow> flow = signIn_.current();
    if (!flow) return Answer(failureResult("authentication_required", "no sign-in is under way: call " + start.name));
    const Value* reply = inputResponse(call, resumed->key);
    if (reply == nullptr && flow->code) return Answer(signInRound(start, arguments, *flow->code, false));
    if (!isYes(reply, false)) {
      signIn_.abandon(flow);
      return Answer(declined("the user did not sign in"));
    }
    if (flow->code) call.waitingFor(approvalAt(*flow->code));
    std::optional<Value> result = signIn_.wait(call, flow);
    if (!result) return std::nullopt;
    return Answer(std::move(*result));
  }
  auto ensured = signIn_.ensure(call);
  if (!ensured) return std::nullopt;
  if (auto* failure = std::get_if<Value>(&*ensured)) return Answer(std::move(*failure));
  std::shared_ptr<SignIn::Flow> flow = std::get<std::shared_ptr<SignIn::Flow>>(*ensured);
  const SignInCode code = *flow->code;
  if (!call.modes().url) return Answer(successResult(Object{{"verification_uri", code.verificationURI}, {"user_code", code.userCode}}));
  if (!call.revision().handshake) return Answer(signInRound(start, arguments, code, false));
  // The host sends its user to the page, and the call answers once the sign-in has ended.
  std::string id = elicitationId();
  signIn_.completeWhenDone(flow, id);
  call.waitingFor("Waiting for the user's answer");
  std::optional<Value> answer = call.ask("elicitation/create", signInQuestion(code, id));
  if (!answer) return std::nullopt;
  if (!isYes(&*answer, false)) {
    signIn_.abandon(flow);
    return Answer(declined("the user did not sign in"));
  }
  call.waitingFor(approvalAt(code));
  std::optional<Value> result = signIn_.wait(call, flow);
  if (!result) return std::nullopt;
  return Answer(std::move(*result));
}

std::optional<Answer> ToolCalls::waitForSignIn(Call& call, const Object& arguments) {
  std::int64_t seconds = kDefaultWaitSeconds;
  if (const Value* t = arguments.find("timeout_seconds"); t && t->integer()) seconds = *t->integer();
  if (const Value* t = arguments.find("timeout_seconds"); t && t->number()) seconds = static_cast<std::int64_t>(*t->number());
  std::shared_ptr<SignIn::Flow> flow = signIn_.current();
  if (!flow) {
    if (std::optional<Value> unreachable = runner_.keyringUnreachable()) return Answer(std::move(*unreachable));
    return Answer(failureResult("authentication_required",
                                "no sign-in is under way: call " + toolOf(ToolKind::signInStart).name + " first"));
  }
  std::optional<SignInCode> code = flow->code;
  call.waitingFor(code ? approvalAt(*code) : "Waiting for the sign-in");
  std::optional<Value> result = signIn_.wait(call, flow, Clock::now() + std::chrono::seconds(seconds));
  call.waitingFor("");
  if (call.cancel().cancelled()) return std::nullopt;
  if (result) return Answer(std::move(*result));
  Object pending{{"authenticated", false}, {"pending", true}};
  if (code) {
    pending.set("verification_uri", code->verificationURI);
    pending.set("user_code", code->userCode);
  }
  return Answer(successResult(std::move(pending)));
}

std::optional<Answer> ToolCalls::waitForChange(Call& call, const Object& arguments) {
  // A call the client holds open answers before the hosts' usual minute; a task may wait longer.
  std::int64_t seconds = call.asTask() ? kDefaultTaskWatchSeconds : kDefaultWatchSeconds;
  if (const Value* t = arguments.find("timeout_seconds"); t && t->integer()) seconds = *t->integer();
  std::optional<std::int64_t> entry;
  if (const Value* e = arguments.find("entry_id"); e && e->integer()) entry = *e->integer();
  // What the caller saw: the state it hands back, or what this server last knew. A state
  // this server no longer knows (it started again since) is taken as having seen nothing.
  std::optional<Seen> known;
  if (const Value* since = arguments.find("since"); since && since->string())
    known = tokens_.find(*since->string()).value_or(Seen{std::make_shared<const Snapshot>(), {}});
  std::set<std::int64_t> only = known ? known->only : std::set<std::int64_t>{};
  if (entry) only = {*entry};

  // What it waits for has come: a change among the entries asked about, or the named entry
  // booked, ended or gone.
  auto settled = [entry](const std::vector<Change>& changes, const Snapshot& now) {
    if (!changes.empty() || !entry) return !changes.empty();
    auto at = now.entries.find(*entry);
    return at != now.entries.end() && entryStatus(at->second) != "waiting";
  };
  struct Waiting {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::vector<Change>> changes;
    SnapshotPtr now;
    std::optional<Failure> failure;
  };
  auto w = std::make_shared<Waiting>();
  base::Cancel::Registration wake(&call.cancel(), [w] {
    std::lock_guard lock(w->mutex);
    w->changed.notify_all();
  });
  SnapshotPtr baseline = known ? known->snapshot : watcher_.latest();
  auto listening = watcher_.listen(
      Watcher::Heard{[w, only, settled](const std::vector<Change>& all, const SnapshotPtr& now) {
                       std::vector<Change> changes;
                       for (const Change& c : all)
                         if (only.empty() || only.contains(c.id)) changes.push_back(c);
                       std::lock_guard lock(w->mutex);
                       w->now = now;
                       if (!w->changes && settled(changes, *now)) w->changes = std::move(changes);
                       w->changed.notify_all();
                     },
                     // Signed out, or no keyring: the wait would never end well, and says so now.
                     [w](const Failure& failure) {
                       if (!needsPerson(failure)) return;
                       std::lock_guard lock(w->mutex);
                       w->failure = failure;
                       w->changed.notify_all();
                     }},
      baseline);
  // What already holds answers at once, from the latest the server knows.
  SnapshotPtr latest = watcher_.latest();
  bool unknown = entry && !(latest && latest->entries.contains(*entry)) && !(known && known->snapshot->entries.contains(*entry));
  if (latest && !unknown) {
    std::vector<Change> changes = baseline && baseline != latest ? changesBetween(*baseline, *latest, only) : std::vector<Change>{};
    std::lock_guard lock(w->mutex);
    w->now = latest;
    if (settled(changes, *latest)) w->changes = std::move(changes);
  }
  // An entry the latest reading does not know, or a watch that wants the person, is
  // looked at again soon: it may have been joined, or the person signed in, meanwhile.
  if (unknown || (watcher_.failing() && needsPerson(*watcher_.failing()))) watcher_.hurry();
  call.waitingFor(entry ? "Waiting for a change to queue entry " + std::to_string(*entry)
                        : "Waiting for a change to your reservation queues");
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::unique_lock lock(w->mutex);
  // A reading since the call that does not know the named entry either settles that it is not the user's.
  auto stillUnknown = [&] { return unknown && w->now && w->now != latest && !w->now->entries.contains(*entry); };
  w->changed.wait_until(lock, until, [&] { return w->changes || w->failure || call.cancel().cancelled() || stillUnknown(); });
  std::optional<std::vector<Change>> changes = w->changes;
  std::optional<Failure> failure = w->failure;
  SnapshotPtr now = w->now ? w->now : std::make_shared<const Snapshot>();
  lock.unlock();
  listening.reset();
  call.waitingFor("");
  if (call.cancel().cancelled()) return std::nullopt;
  if (!changes && failure) return Answer(runner_.reportOf(*failure));
  if (!changes && unknown && !now->entries.contains(*entry))
    return Answer(failureResult("not_found", "no queue entry " + std::to_string(*entry) + " is among the user's: " +
                                                 toolOf("queues.list").name + " lists them"));
  json::Array changed, entries;
  for (const Change& c : changes.value_or(std::vector<Change>{}))
    changed.push_back(Object{{"id", c.id}, {"before", c.before}, {"after", c.after}});
  for (const auto& [id, text] : now->entries)
    if (only.empty() || only.contains(id)) entries.push_back(json::parse(text).value_or(Value()));
  Value result = successResult(Object{{"changes", std::move(changed)},
                                      {"timed_out", !changes.has_value()},
                                      {"entries", std::move(entries)},
                                      {"state", tokens_.mint(Seen{now, only})}});
  // A booking comes with its calendar event, for the host to offer as a file.
  json::Array content = *json::member(&result, "content")->array();
  for (const Change& c : changes.value_or(std::vector<Change>{}))
    if (!c.after.isNull() && reservationOf(c.after))
      if (auto event = calendar_.eventOf(c.id, &c.after); event && *event)
        content.push_back(Object{{"type", "resource"},
                                 {"resource", Object{{"uri", "tablora://queues/" + std::to_string(c.id) + "/calendar"},
                                                     {"mimeType", kCalendarMimeType},
                                                     {"text", std::move(**event)}}}});
  result.object()->set("content", std::move(content));
  return Answer(std::move(result));
}

}  // namespace tablora::mcp
