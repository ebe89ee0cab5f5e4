#include "mcp/sign_in.hpp"

#include "mcp/tools.hpp"

#include <thread>

namespace tablora::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// How long the start of a sign-in may take to show its code: its request has time-outs of
// its own, this only keeps a broken start from holding the call for ever.
constexpr auto kCodeWait = std::chrono::seconds(120);

}  // namespace

std::shared_ptr<SignIn::Flow> SignIn::current() {
  std::lock_guard lock(mutex_);
  return flow_;
}

base::Cancel::Registration SignIn::waking(Call& call) {
  return base::Cancel::Registration(&call.cancel(), [this] {
    std::lock_guard woken(mutex_);
    changed_.notify_all();
  });
}

bool SignIn::waitUntil(std::unique_lock<std::mutex>& lock, Call& call, const std::function<bool()>& done,
                       std::optional<Clock::time_point> until) {
  auto over = [&] { return done() || call.cancel().cancelled() || closing_; };
  if (until) changed_.wait_until(lock, *until, over);
  else changed_.wait(lock, over);
  return done() && !call.cancel().cancelled();
}

std::shared_ptr<SignIn::Flow> SignIn::start() {
  auto flow = std::make_shared<Flow>();
  ++running_;
  std::thread([this, flow] {
    json::Value result = runner_.runSignIn(flow->cancel, [&](const SignInCode& code) {
      std::lock_guard lock(mutex_);
      flow->code = code;
      changed_.notify_all();
    });
    std::vector<std::string> complete;
    {
      std::lock_guard lock(mutex_);
      flow->done = true;
      flow->result = std::move(result);
      if (!flow->abandoned) complete = flow->elicitations;
    }
    for (const std::string& id : complete) notify_("notifications/elicitation/complete", json::Object{{"elicitationId", id}});
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }).detach();
  return flow;
}

std::optional<std::variant<std::shared_ptr<SignIn::Flow>, json::Value>> SignIn::ensure(Call& call) {
  base::Cancel::Registration wake = waking(call);
  std::unique_lock lock(mutex_);
  if (closing_) return failureResult("internal_error", "the server is closing");
  std::shared_ptr<Flow> flow = flow_;
  if (!flow || flow->done) {
    lock.unlock();
    if (std::optional<json::Value> unreachable = runner_.keyringUnreachable()) return std::move(*unreachable);
    lock.lock();
    flow = flow_;
    if (!flow || flow->done) flow_ = flow = start();
  }
  bool shown = waitUntil(lock, call, [&] { return flow->code.has_value() || flow->done; }, Clock::now() + kCodeWait);
  if (flow->code) return flow;
  if (call.cancel().cancelled()) {
    // Given up before it showed a code: no one will approve it.
    lock.unlock();
    abandon(flow);
    return std::nullopt;
  }
  if (!shown) {
    lock.unlock();
    abandon(flow);
    return failureResult("internal_error", "the sign-in showed no code in time");
  }
  // It ended before showing a code: its failure is the answer.
  if (flow_ == flow) flow_.reset();
  return flow->result;
}

std::optional<json::Value> SignIn::wait(Call& call, const std::shared_ptr<Flow>& flow, std::optional<Clock::time_point> until) {
  base::Cancel::Registration wake = waking(call);
  std::unique_lock lock(mutex_);
  if (!waitUntil(lock, call, [&] { return flow->done; }, until)) return std::nullopt;
  // Reported once; the next start begins a new sign-in.
  if (flow_ == flow) flow_.reset();
  return flow->result;
}

void SignIn::completeWhenDone(const std::shared_ptr<Flow>& flow, std::string id) {
  std::lock_guard lock(mutex_);
  flow->elicitations.push_back(std::move(id));
}

void SignIn::abandon(const std::shared_ptr<Flow>& flow) {
  if (!flow) return;
  {
    std::lock_guard lock(mutex_);
    flow->abandoned = true;
    if (flow_ == flow) flow_.reset();
  }
  flow->cancel.cancel();
}

void SignIn::close() {
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    flow = flow_;
    changed_.notify_all();
  }
  // A sign-in waits for a person who has no one left to tell.
  if (flow) flow->cancel.cancel();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace tablora::mcp
