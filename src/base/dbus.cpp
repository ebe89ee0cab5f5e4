#include "base/dbus.hpp"

#include "base/user_bus.hpp"

#include <cstring>
#include <optional>

namespace tablora::base::dbus {

#define TABLORA_DEFINE_SD_BUS(name) decltype(&::name) name = nullptr;
TABLORA_SD_BUS_FUNCTIONS(TABLORA_DEFINE_SD_BUS)
#undef TABLORA_DEFINE_SD_BUS

namespace {

const char* resolve(void* handle) {
#define TABLORA_RESOLVE_SD_BUS(name)                                          \
  name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));          \
  if (name == nullptr) return #name;
  TABLORA_SD_BUS_FUNCTIONS(TABLORA_RESOLVE_SD_BUS)
#undef TABLORA_RESOLVE_SD_BUS
  return nullptr;
}

Result<BusPtr> connectTo(const std::string& address) {
  sd_bus* raw = nullptr;
  if (int r = sd_bus_new(&raw); r < 0) return failure("connect to the D-Bus session bus", r);
  BusPtr bus(raw);
  if (int r = sd_bus_set_address(raw, address.c_str()); r < 0) return failure("connect to the D-Bus session bus", r);
  if (int r = sd_bus_set_bus_client(raw, 1); r < 0) return failure("connect to the D-Bus session bus", r);
  if (int r = sd_bus_start(raw); r < 0) return failure("connect to the D-Bus session bus at " + address, r);
  return bus;
}

}  // namespace

Result<void> load() {
  static SharedLibrary library("libsystemd.so.0", resolve);
  if (auto loaded = library.load(); !loaded) return std::unexpected(Failure::plain(loaded.error()));
  return {};
}

std::unexpected<Failure> failure(std::string_view doing, int r) {
  return std::unexpected(Failure::plain(std::string(doing) + ": " + std::strerror(-r)));
}

Result<BusPtr> connect(const std::string& address) {
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  if (!address.empty()) return connectTo(address);
  if (std::optional<std::string> found = systemdUserBus()) return connectTo(*found);
  sd_bus* raw = nullptr;
  if (int r = sd_bus_open_user(&raw); r < 0) return failure("connect to the D-Bus session bus", r);
  return BusPtr(raw);
}

}  // namespace tablora::base::dbus
