#pragma once
// The credential store over the desktop keyring: the freedesktop Secret Service on the
// D-Bus session bus, spoken directly over sd-bus.

#include "credentials/store.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tablora::credentials {

// The keyring item's attribute "service".
inline constexpr std::string_view kServiceName = "com.tablora.cli";

// The keyring account for an origin: its host and written port, or the whole text when
// it names no host.
std::string account(std::string_view origin);

// How the store waits on the keyring.
struct KeyringOptions {
  // How long an unlock prompt may stay open before the operation gives up with
  // keyring_unavailable.
  std::chrono::milliseconds promptLimit = std::chrono::minutes(2);
  // Called when a prompt is still open after a second: the keyring asks to be unlocked.
  std::function<void()> onPrompt;
  // The bus to speak to instead of the user's session bus.
  std::string busAddress;
};

// Every wait on the bus is bounded (a reply by 30 s, a prompt by promptLimit) and ends at
// once when the work of the calling thread is cancelled (base::Cancel::current). Each
// operation has a bus connection of its own while it runs, so threads never queue behind
// one another's prompt.
class KeyringStore : public Store {
 public:
  KeyringStore();
  explicit KeyringStore(KeyringOptions options);

  Result<std::string> Get(std::string_view origin) override;
  Result<void> Set(std::string_view origin, std::string_view value) override;
  Result<void> Delete(std::string_view origin) override;
  // Queues for a bus name of the origin's own; it is released with the handle or when
  // the process ends, whichever comes first.
  Result<std::unique_ptr<RefreshLock>> LockRefresh(std::string_view origin) override;
  // Connects to the bus ahead of the first operation, reading nothing of the keyring (a
  // locked one would ask the person now); failures are left for that operation to meet.
  void prepare();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tablora::credentials
