#pragma once
// Desktop notifications: org.freedesktop.Notifications on the user's session bus, spoken
// over sd-bus (libsystemd, loaded when the first notification is sent). Notifications go
// out in order on a thread of their own, so that nobody waits for the desktop, and each
// is bounded: a notification server that does not answer costs seconds, never the process.
// A notification may carry a button; while one is shown, the thread listens for the
// server's word that it was pressed (ActionInvoked) or that it closed.

#include "base/cancel.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tablora::desktop {

// Text from elsewhere as a notification shows it. Notification servers read the body as
// markup and may show any character: only printable characters stay (no bidi overrides,
// no zero-width or control characters; line breaks stay in the body), the body's "&", "<"
// and ">" are escaped, and each is cut to a length a notification can show, with "…".
std::string summaryText(std::string_view text);
std::string bodyText(std::string_view text);
inline constexpr std::size_t kLongestSummary = 120, kLongestBody = 600;  // characters

// A notification's button: its label, and what pressing it does (run on the notifier's
// thread, so it must be short).
struct Action {
  std::string label;
  std::function<void()> pressed;
};

class Notifier {
 public:
  // APP names the sender; WHY_NOT hears why a notification could not be shown. BUS is the
  // bus to use instead of the user's session bus.
  Notifier(std::string app, std::function<void(const std::string&)> whyNot, std::string bus = {});
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Sends what is queued for at most half a second, drops the rest, then ends.
  ~Notifier();

  // Queues a notification: its one-line summary and its body, as the service wrote them,
  // and a button.
  void notify(std::string summary, std::string body, std::optional<Action> action = std::nullopt);

  // The buttons of the notifications still shown: the oldest is forgotten beyond this.
  static constexpr std::size_t kMostButtons = 32;

  // The server's signals, for the bus's callback.
  struct Shown;

 private:
  struct Queued {
    std::string summary, body;
    std::optional<Action> action;
  };
  void run();
  void wake();

  const std::string app_;
  const std::function<void(const std::string&)> whyNot_;
  const std::string bus_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  bool sending_ = false;
  bool ending_ = false;
  int wakeFd_ = -1;     // wakes the thread while it listens to the bus
  base::Cancel stop_;  // ends a notification under way once the ending's grace is over
  std::thread thread_;
};

}  // namespace tablora::desktop
