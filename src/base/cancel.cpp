#include "base/cancel.hpp"

#include <utility>

namespace tablora::base {
namespace {

thread_local const Cancel* currentCancel = nullptr;

}  // namespace

const Cancel* Cancel::current() { return currentCancel; }

Cancel::Scope::Scope(const Cancel& cancel) : previous_(std::exchange(currentCancel, &cancel)) {}

Cancel::Scope::~Scope() { currentCancel = previous_; }

void Cancel::cancel() {
  std::unique_lock lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  running_ = true;
  changed_.notify_all();
  // The actions run without the lock: one may take locks of its own that a registering
  // thread holds. A registration that ends meanwhile waits for them (running_).
  std::map<std::uint64_t, std::function<void()>> actions = actions_;
  lock.unlock();
  for (auto& [id, action] : actions) action();
  lock.lock();
  running_ = false;
  changed_.notify_all();
}

bool Cancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Cancel::sleep(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return cancelled_; });
}

Cancel::Registration::Registration(const Cancel* cancel, std::function<void()> action) : cancel_(cancel) {
  if (cancel_ == nullptr) return;
  std::unique_lock lock(cancel_->mutex_);
  if (cancel_->cancelled_) {
    lock.unlock();
    action();
    cancel_ = nullptr;
    return;
  }
  id_ = ++cancel_->next_;
  cancel_->actions_.emplace(id_, std::move(action));
}

Cancel::Registration::~Registration() {
  if (cancel_ == nullptr) return;
  std::unique_lock lock(cancel_->mutex_);
  cancel_->actions_.erase(id_);
  // An action may be running with what this registration guards: it ends first.
  cancel_->changed_.wait(lock, [&] { return !cancel_->running_; });
}

}  // namespace tablora::base
