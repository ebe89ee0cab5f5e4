#pragma once
// The credential store over the desktop keyring (freedesktop Secret Service on D-Bus).

#include "credentials/store.hpp"

namespace tablora::credentials {

class KeyringStore : public Store {
 public:
  Result<std::string> Get(std::string_view origin) override;
  Result<void> Set(std::string_view origin, std::string_view value) override;
  Result<void> Delete(std::string_view origin) override;
};

}  // namespace tablora::credentials
