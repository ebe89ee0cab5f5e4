#include "credentials/cached_store.hpp"

#include "base/cancel.hpp"

namespace tablora::credentials {

// The refresh lock of one thread: the origin's turn in this process, then the store
// beneath's lock; released in the other order.
class CachedStore::Lock : public RefreshLock {
 public:
  Lock(CachedStore& store, std::string origin) : store_(store), origin_(std::move(origin)) {}
  ~Lock() override {
    beneath_.reset();
    std::lock_guard lock(store_.mutex_);
    store_.refreshing_.erase(origin_);
    store_.turns_.erase(origin_);
    store_.turnEnded_.notify_all();
  }
  void hold(std::unique_ptr<RefreshLock> beneath) { beneath_ = std::move(beneath); }

 private:
  CachedStore& store_;
  std::string origin_;
  std::unique_ptr<RefreshLock> beneath_;
};

Result<std::string> CachedStore::Get(std::string_view origin) {
  {
    std::lock_guard lock(mutex_);
    if (!refreshing_.contains(origin))
      if (auto kept = values_.find(origin); kept != values_.end()) return kept->second;
  }
  auto read = beneath_.Get(origin);
  std::lock_guard lock(mutex_);
  if (read) values_.insert_or_assign(std::string(origin), *read);
  else values_.erase(std::string(origin));
  return read;
}

Result<void> CachedStore::Set(std::string_view origin, std::string_view value) {
  auto set = beneath_.Set(origin, value);
  std::lock_guard lock(mutex_);
  // Kept only once the keyring holds it: a value that failed to be stored is not the session.
  if (set) values_.insert_or_assign(std::string(origin), std::string(value));
  else values_.erase(std::string(origin));
  return set;
}

Result<void> CachedStore::Delete(std::string_view origin) {
  forget(origin);
  return beneath_.Delete(origin);
}

void CachedStore::forget(std::string_view origin) {
  std::lock_guard lock(mutex_);
  values_.erase(std::string(origin));
}

std::optional<std::string> CachedStore::kept(std::string_view origin) {
  std::lock_guard lock(mutex_);
  auto found = values_.find(origin);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

Result<std::unique_ptr<RefreshLock>> CachedStore::LockRefresh(std::string_view origin) {
  const base::Cancel* cancel = base::Cancel::current();
  // Made before the lock is taken: a cancel that already came runs it at once.
  base::Cancel::Registration wake(cancel, [this] {
    std::lock_guard lock(mutex_);
    turnEnded_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    turnEnded_.wait(lock, [&] { return !turns_.contains(origin) || (cancel != nullptr && cancel->cancelled()); });
    if (turns_.contains(origin)) return failPlain("wait for the session refresh under way: cancelled");
    turns_.insert(std::string(origin));
    // This process's turn first; then, held, reads see what other processes wrote.
    refreshing_.insert(std::string(origin));
  }
  auto lock = std::make_unique<Lock>(*this, std::string(origin));
  auto beneath = beneath_.LockRefresh(origin);
  if (!beneath) return std::unexpected(beneath.error());
  lock->hold(std::move(*beneath));
  return lock;
}

}  // namespace tablora::credentials
