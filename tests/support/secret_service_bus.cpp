#include "support/secret_service_bus.hpp"

namespace tablora::testing {

SecretServiceBus::SecretServiceBus(const std::string& mode) {
  const std::string support = std::string(TABLORA_SOURCE_DIR) + "/tests/support";
  bus_ = std::make_unique<BackgroundProcess>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + support + "/bus.conf", "--nofork", "--print-address=1"});
  std::string address = bus_->readLine();
  if (address.empty()) return;
  service_ = std::make_unique<BackgroundProcess>(
      "/usr/bin/env", std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address, "/usr/bin/python3",
                                               support + "/fake_secret_service.py", mode});
  ProcessResult waited = runProgram("/usr/bin/gdbus", {"wait", "--address", address, "--timeout", "10", "org.freedesktop.secrets"});
  if (waited.status == 0) address_ = address;
}

}  // namespace tablora::testing
