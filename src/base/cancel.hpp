#pragma once
// A cancellation that one thread triggers and the work of another notices: at its waits,
// and through what the work in progress registers to end itself at once (a request closes
// its connection).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tablora::base {

class Cancel {
 public:
  Cancel() = default;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Cancels, once: every registered action runs, on the calling thread.
  void cancel();
  bool cancelled() const;
  // Waits until `duration` has passed or the work is cancelled; answers whether it went on
  // undisturbed.
  bool sleep(std::chrono::milliseconds duration) const;

  // The cancellation of the work this thread does now, as a Scope set it; nullptr outside
  // one. Waits deep below (the keyring's) end with it without every layer passing it on.
  static const Cancel* current();
  class Scope {
   public:
    explicit Scope(const Cancel& cancel);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    const Cancel* previous_;
  };

  // While it lives, `action` runs when the work is cancelled (at once when it already is).
  // Its destructor waits for an action under way to end.
  class Registration {
   public:
    Registration(const Cancel* cancel, std::function<void()> action);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    const Cancel* cancel_;
    std::uint64_t id_ = 0;
  };

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  bool running_ = false;  // the actions are being run
  mutable std::uint64_t next_ = 0;
  mutable std::map<std::uint64_t, std::function<void()>> actions_;
};

}  // namespace tablora::base
