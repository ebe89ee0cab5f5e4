#pragma once
// The sign-in through the server: one device flow at a time, run as `tablora auth login`
// runs it, on a thread of its own, its code handed over as soon as it is shown;
// waits for it that a call's cancel ends; and the URL questions it reports complete.

#include "cli/sign_in_prompt.hpp"
#include "json/value.hpp"
#include "mcp/call.hpp"
#include "mcp/runner.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tablora::mcp {

class SignIn {
 public:
  // One device flow.
  struct Flow {
    std::optional<SignInCode> code;  // once the prompt has shown it
    bool done = false;
    bool abandoned = false;  // the person declined it, or nobody will approve it: it ends unreported
    json::Value result;      // the tool result it ended with
    base::Cancel cancel;
    std::vector<std::string> elicitations;  // URL questions to report complete when it ends
  };
  using Notify = std::function<void(std::string_view method, json::Value params)>;

  SignIn(Runner& runner, Notify notify) : runner_(runner), notify_(std::move(notify)) {}
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;
  ~SignIn() { close(); }

  // The flow under way with its code shown, started when none is (only where the keyring
  // can keep the session: the person would approve for nothing); or the tool result that
  // says why there is none. Nothing when the call was cancelled meanwhile.
  std::optional<std::variant<std::shared_ptr<Flow>, json::Value>> ensure(Call& call);
  // The flow under way, if any.
  std::shared_ptr<Flow> current();
  // Waits until the flow ends and answers its result, forgetting it: the next start begins
  // a new one. Nothing when `until` passes first or the call is cancelled.
  std::optional<json::Value> wait(Call& call, const std::shared_ptr<Flow>& flow,
                                  std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Reports the URL question `id` complete when the flow ends.
  void completeWhenDone(const std::shared_ptr<Flow>& flow, std::string id);
  // Ends a flow the person declined; the next wait answers that none is under way.
  void abandon(const std::shared_ptr<Flow>& flow);
  // Ends the flow under way and waits for its thread.
  void close();

 private:
  std::shared_ptr<Flow> start();
  // Wakes the waits of `call` when it is cancelled. Made before the lock is taken and
  // ended after it is let go: its action takes the lock.
  base::Cancel::Registration waking(Call& call);
  // Waits, with the lock, until `done` holds, the call is cancelled or `until` passes;
  // answers whether `done` holds.
  bool waitUntil(std::unique_lock<std::mutex>& lock, Call& call, const std::function<bool()>& done,
                 std::optional<std::chrono::steady_clock::time_point> until);

  Runner& runner_;
  const Notify notify_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Flow> flow_;
  int running_ = 0;  // flows whose thread has not ended
  bool closing_ = false;
};

}  // namespace tablora::mcp
