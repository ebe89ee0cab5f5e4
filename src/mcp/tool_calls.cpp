#include "mcp/tool_calls.hpp"

#include "base/random.hpp"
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
  std::optional<Ran> ran = runner_.run(commandWords(tool, arguments), call.cancel(),
                                       [&](std::string waiting) { call.waitingFor(waiting.empty() ? running : waiting); });
  call.waitingFor("");
  if (!ran) return std::nullopt;
  Value result = toolResult(*ran);
  ledger_.remember(tool, result);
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
  if (tool.asksPerson && call.modes().form && !confirmed) {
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

  // Signed out, and the client can send its user to a page: the sign-in goes through it.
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
  std::int64_t seconds = kDefaultWatchSeconds;
  if (const Value* t = arguments.find("timeout_seconds"); t && t->integer()) seconds = *t->integer();
  std::optional<std::int64_t> entry;
  if (const Value* e = arguments.find("entry_id"); e && e->integer()) entry = *e->integer();
  // Without a keyring nothing can be read: said at once, not after the wait.
  if (std::optional<Value> unreachable = runner_.keyringUnreachable()) return Answer(std::move(*unreachable));

  struct Waiting {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Change> changes;
    std::optional<Failure> signedOut;
  };
  auto w = std::make_shared<Waiting>();
  base::Cancel::Registration wake(&call.cancel(), [w] {
    std::lock_guard lock(w->mutex);
    w->changed.notify_all();
  });
  auto listening = watcher_.listen(Watcher::Heard{
      [w, entry](const std::vector<Change>& changes, const Reading&) {
        std::lock_guard lock(w->mutex);
        for (const Change& c : changes)
          if (!entry || c.id == *entry) w->changes.push_back(c);
        w->changed.notify_all();
      },
      // Signed out, the wait would never end well: it ends with what queues_list would say.
      [w](const Failure& failure) {
        const Error* e = failure.findError();
        if (e == nullptr || e->Code != "authentication_required") return;
        std::lock_guard lock(w->mutex);
        w->signedOut = failure;
        w->changed.notify_all();
      }});
  call.waitingFor(entry ? "Waiting for a change to queue entry " + std::to_string(*entry)
                        : "Waiting for a change to your reservation queues");
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<Change> changes;
  std::optional<Failure> signedOut;
  {
    std::unique_lock lock(w->mutex);
    w->changed.wait_until(lock, until, [&] { return !w->changes.empty() || w->signedOut || call.cancel().cancelled(); });
    changes = w->changes;
    signedOut = w->signedOut;
  }
  listening.reset();
  call.waitingFor("");
  if (call.cancel().cancelled()) return std::nullopt;
  if (changes.empty() && signedOut) return Answer(runner_.reportOf(*signedOut));
  Array changed;
  for (const Change& c : changes) changed.push_back(Object{{"id", c.id}, {"before", c.before}, {"after", c.after}});
  return Answer(successResult(Object{{"changes", std::move(changed)}, {"timed_out", changes.empty()}}));
}

}  // namespace tablora::mcp
