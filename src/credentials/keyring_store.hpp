#pragma once
// The credential store over the desktop keyring: the freedesktop Secret Service on the
// D-Bus session bus, spoken directly over sd-bus.

#include "credentials/store.hpp"

#include <memory>
#include <string>

namespace tablora::credentials {

// The keyring item's attribute "service".
inline constexpr std::string_view kServiceName = "com.tablora.cli";

// The keyring account for an origin: its host and written port, or the whole text when
// it names no host.
std::string account(std::string_view origin);

class KeyringStore : public Store {
 public:
  Result<std::string> Get(std::string_view origin) override;
  Result<void> Set(std::string_view origin, std::string_view value) override;
  Result<void> Delete(std::string_view origin) override;
  // Queues for a bus name of the origin's own; it is released with the handle or when
  // the process ends, whichever comes first.
  Result<std::unique_ptr<RefreshLock>> LockRefresh(std::string_view origin) override;
};

}  // namespace tablora::credentials
