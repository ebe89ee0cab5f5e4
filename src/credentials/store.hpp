#pragma once
// The credential store: one secret text per API origin.

#include "base/failure.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tablora::credentials {

// What Get answers when nothing is stored for the origin; recognise it with Failure::is.
extern const Failure ErrCredentialsNotFound;

// Held while one process refreshes an origin's session; released when destroyed.
class RefreshLock {
 public:
  virtual ~RefreshLock() = default;
};

class Store {
 public:
  virtual ~Store() = default;
  // The text stored for the origin, or ErrCredentialsNotFound.
  virtual Result<std::string> Get(std::string_view origin) = 0;
  // Stores the text, replacing what the origin had.
  virtual Result<void> Set(std::string_view origin, std::string_view value) = 0;
  // Removes the origin's text; nothing stored counts as success.
  virtual Result<void> Delete(std::string_view origin) = 0;
  // Waits until no other process refreshes the origin's session, then holds that right
  // until the lock is destroyed. A store used by one process only needs none.
  virtual Result<std::unique_ptr<RefreshLock>> LockRefresh(std::string_view) { return nullptr; }
};

}  // namespace tablora::credentials
