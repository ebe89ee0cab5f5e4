#pragma once
// sd-bus from libsystemd, loaded when a piece first needs the bus (the keyring, the
// desktop's notifications) rather than at every start: the functions the program calls,
// the owners of its handles, connecting, and waiting on a bus with a bound.
//
// A user brings the functions into its own namespace with
//   TABLORA_SD_BUS_FUNCTIONS(TABLORA_USE_SD_BUS)
// so that unqualified calls go through the loaded library.

#include "base/c_handle.hpp"
#include "base/cancel.hpp"
#include "base/failure.hpp"
#include "base/shared_library.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <string>
#include <string_view>

#define TABLORA_SD_BUS_FUNCTIONS(X)                                                                            \
  X(sd_bus_open_user) X(sd_bus_new) X(sd_bus_set_address) X(sd_bus_set_bus_client) X(sd_bus_start)             \
  X(sd_bus_is_open) X(sd_bus_flush_close_unref) X(sd_bus_message_unref) X(sd_bus_slot_unref)                    \
  X(sd_bus_message_new_method_call) X(sd_bus_call) X(sd_bus_call_async) X(sd_bus_send)                          \
  X(sd_bus_process) X(sd_bus_wait) X(sd_bus_message_enter_container) X(sd_bus_message_exit_container)           \
  X(sd_bus_message_read) X(sd_bus_message_get_member) X(sd_bus_message_get_sender) X(sd_bus_message_peek_type)  \
  X(sd_bus_match_signal) X(sd_bus_add_match) X(sd_bus_message_append) X(sd_bus_message_skip)                     \
  X(sd_bus_message_open_container) X(sd_bus_message_close_container) X(sd_bus_message_append_array)            \
  X(sd_bus_message_read_array) X(sd_bus_request_name) X(sd_bus_release_name) X(sd_bus_message_ref)               \
  X(sd_bus_message_is_method_error) X(sd_bus_message_get_error) X(sd_bus_message_set_expect_reply)              \
  X(sd_bus_error_free) X(sd_bus_message_is_signal) X(sd_bus_get_fd) X(sd_bus_get_events) X(sd_bus_get_timeout)

namespace tablora::base::dbus {

#define TABLORA_DECLARE_SD_BUS(name) extern decltype(&::name) name;
TABLORA_SD_BUS_FUNCTIONS(TABLORA_DECLARE_SD_BUS)
#undef TABLORA_DECLARE_SD_BUS

// Loads libsystemd and resolves the functions, once for the process; fails with why.
Result<void> load();

using BusPtr = Owned<sd_bus, &sd_bus_flush_close_unref>;
using MessagePtr = Owned<sd_bus_message, &sd_bus_message_unref>;
using SlotPtr = Owned<sd_bus_slot, &sd_bus_slot_unref>;

// A D-Bus error, freed through the loaded library.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  const char* message() const { return error_.message != nullptr ? error_.message : error_.name; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// "doing: why" for an sd-bus failure `r` (a negative errno).
std::unexpected<Failure> failure(std::string_view doing, int r);

// A connection to `address`, or, when it is empty, to the user's session bus (where systemd
// puts it when the environment names none); the library loaded first.
Result<BusPtr> connect(const std::string& address);

using Clock = std::chrono::steady_clock;

// Processes the bus until `done()` holds: answers false once `deadline` has passed first,
// and fails when `cancel` (the calling thread's work by default) is cancelled, looking at it
// every tenth of a second.
template <typename Done>
Result<bool> pump(sd_bus* bus, Clock::time_point deadline, std::string_view doing, Done done,
                  const Cancel* cancel = Cancel::current()) {
  constexpr auto kCancelSlice = std::chrono::milliseconds(100);
  while (!done()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return failure(doing, r);
    if (r > 0) continue;
    if (cancel != nullptr && cancel->cancelled()) return std::unexpected(Failure::plain(std::string(doing) + ": cancelled"));
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    if (cancel != nullptr) left = std::min<Clock::duration>(left, kCancelSlice);
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    if (r = sd_bus_wait(bus, static_cast<std::uint64_t>(usec)); r < 0 && r != -EINTR) return failure(doing, r);
  }
  return true;
}

}  // namespace tablora::base::dbus

// Brings one function of the loaded library into the enclosing namespace.
#define TABLORA_USE_SD_BUS(name) using ::tablora::base::dbus::name;
