#pragma once
// A store for a long-lived process: what it reads or writes of an origin is kept in
// memory, so the keyring is read once, not at every command. While the origin's refresh
// lock is held, reads go to the store beneath: another process may have rotated the
// session meanwhile, and its refresh must be seen. The threads of the process take the
// refresh lock in turn, then from the store beneath, so that they and every other process
// still make one refresh between them. A thread that waits for its turn stops waiting when
// its work is cancelled (base::Cancel::current).

#include "credentials/store.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tablora::credentials {

class CachedStore : public Store {
 public:
  explicit CachedStore(Store& beneath) : beneath_(beneath) {}

  Result<std::string> Get(std::string_view origin) override;
  Result<void> Set(std::string_view origin, std::string_view value) override;
  Result<void> Delete(std::string_view origin) override;
  Result<std::unique_ptr<RefreshLock>> LockRefresh(std::string_view origin) override;
  // The next read of the origin goes to the store beneath (the service refused the
  // session: another process may have signed out, or in again).
  void forget(std::string_view origin);
  // What is kept in memory for the origin, without reading the store beneath.
  std::optional<std::string> kept(std::string_view origin);

 private:
  class Lock;
  Store& beneath_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
  std::set<std::string, std::less<>> refreshing_;  // origins whose refresh lock a thread holds or waits for
  std::condition_variable turnEnded_;
  std::set<std::string, std::less<>> turns_;  // origins whose turn a thread of this process has
};

}  // namespace tablora::credentials
