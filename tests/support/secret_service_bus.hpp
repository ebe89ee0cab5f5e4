#pragma once
// A private D-Bus bus with no service directories and the scripted Secret Service
// (fake_secret_service.py) on it, in one of its modes, for the keyring's waits.

#include "support/process.hpp"

#include <memory>
#include <string>

namespace tablora::testing {

class SecretServiceBus {
 public:
  // Starts both and waits, at most 10 s, until the service owns its name; address() is
  // empty when anything failed to start.
  explicit SecretServiceBus(const std::string& mode);
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<BackgroundProcess> bus_, service_;
  std::string address_;
};

}  // namespace tablora::testing
