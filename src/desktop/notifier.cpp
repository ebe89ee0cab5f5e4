#include "desktop/notifier.hpp"

#include "base/dbus.hpp"
#include "base/utf8.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace tablora::desktop {
namespace {

TABLORA_SD_BUS_FUNCTIONS(TABLORA_USE_SD_BUS)
using base::dbus::BusPtr;
using base::dbus::MessagePtr;
using base::dbus::SlotPtr;
using Clock = base::dbus::Clock;

// A notification server gets this long to answer each notification.
constexpr auto kAnswerLimit = std::chrono::seconds(5);
// At the end, what is queued goes out for at most this long.
constexpr auto kEndingGrace = std::chrono::milliseconds(500);

// The printable characters of `text` (and its line breaks, when `lines`), cut at `most`
// characters; `escape` writes each kept character.
template <typename Escape>
std::string shown(std::string_view text, std::size_t most, bool lines, Escape escape) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = base::validUTF8Length(text.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    char32_t c = base::decodeUTF8(text.substr(i), n);
    std::string_view piece = text.substr(i, n);
    i += n;
    if (!(base::isPrintable(c) || (lines && c == '\n'))) continue;
    if (kept == most) {
      out += "\u2026";
      break;
    }
    escape(out, c, piece);
    ++kept;
  }
  return out;
}

// The key of the one button a notification may have.
constexpr const char* kActionKey = "tablora-action";

struct Outcome {
  bool done = false;
  std::uint32_t id = 0;
  std::string server;  // the notification server's unique name
  std::string error;
};

int onAnswer(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* out = static_cast<Outcome*>(user);
  out->done = true;
  if (sd_bus_message_is_method_error(m, nullptr) > 0) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    out->error = e->message != nullptr ? e->message : e->name;
    return 0;
  }
  if (const char* sender = sd_bus_message_get_sender(m)) out->server = sender;
  if (sd_bus_message_read(m, "u", &out->id) < 0) out->id = 0;
  return 0;
}

// Sends one notification and waits for the server's answer, bounded and cancellable.
std::optional<std::string> send(sd_bus* bus, const std::string& app, const std::string& summary, const std::string& body,
                                const std::string* button, const base::Cancel& stop, Outcome& outcome) {
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "Notify");
      r < 0)
    return base::dbus::failure("show a desktop notification", r).error().text();
  MessagePtr m(raw);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  int r = sd_bus_message_append(m.get(), "susss", app.c_str(), 0u, "", summary.c_str(), body.c_str());
  if (r >= 0) {
    r = button != nullptr ? sd_bus_message_append(m.get(), "as", 2, kActionKey, button->c_str())
                          : sd_bus_message_append(m.get(), "as", 0);
  }
  if (r >= 0) r = sd_bus_message_append(m.get(), "a{sv}i", 0, -1);
  if (r < 0) return base::dbus::failure("show a desktop notification", r).error().text();
  sd_bus_slot* slot = nullptr;
  if (r = sd_bus_call_async(bus, &slot, m.get(), onAnswer, &outcome, 0); r < 0)
    return base::dbus::failure("show a desktop notification", r).error().text();
  SlotPtr owned(slot);
  auto answered = base::dbus::pump(bus, Clock::now() + kAnswerLimit, "show a desktop notification",
                                   [&] { return outcome.done; }, &stop);
  if (!answered) return answered.error().text();
  if (!*answered) return "show a desktop notification: the notification server did not answer";
  if (!outcome.error.empty()) return "show a desktop notification (" + outcome.error + ")";
  return std::nullopt;
}

// Processes what the bus holds, then waits until it has more or `wakeFd` is written, and
// processes that.
std::optional<std::string> listen(sd_bus* bus, int wakeFd) {
  constexpr const char* kDoing = "hear the desktop's notifications";
  int r = 0;
  while ((r = sd_bus_process(bus, nullptr)) > 0) {
  }
  if (r < 0) return base::dbus::failure(kDoing, r).error().text();
  const int fd = sd_bus_get_fd(bus), events = sd_bus_get_events(bus);
  if (fd < 0 || events < 0) return base::dbus::failure(kDoing, fd < 0 ? fd : events).error().text();
  std::uint64_t until = UINT64_MAX;
  int timeout = -1;
  if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t at = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    timeout = until <= at ? 0 : static_cast<int>(std::min<std::uint64_t>((until - at + 999) / 1000, 60000));
  }
  pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
  if (poll(fds, 2, timeout) < 0 && errno != EINTR) return std::string(kDoing) + ": " + std::strerror(errno);
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    (void)!read(wakeFd, &count, sizeof count);
  }
  while ((r = sd_bus_process(bus, nullptr)) > 0) {
  }
  if (r < 0) return base::dbus::failure(kDoing, r).error().text();
  return std::nullopt;
}

}  // namespace

// The buttons of the notifications shown, by the notification's ID, and the presses heard.
struct Notifier::Shown {
  std::map<std::uint32_t, Action> buttons;
  std::deque<std::uint32_t> order;  // oldest first
  std::string server;  // only the server that showed them says they were pressed
  std::vector<std::function<void()>> pressed;
  SlotPtr match;

  void add(std::uint32_t id, Action action) {
    if (buttons.emplace(id, std::move(action)).second) order.push_back(id);
    while (order.size() > kMostButtons) {
      buttons.erase(order.front());
      order.pop_front();
    }
  }
  void forget(std::uint32_t id) {
    buttons.erase(id);
    std::erase(order, id);
  }
  void runPressed() {
    for (auto& p : std::exchange(pressed, {})) p();
  }
};

namespace {

// ActionInvoked(id, key) and NotificationClosed(id, reason), from the server that showed the
// notification: any other peer on the bus could send them.
int onSignal(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* shown = static_cast<Notifier::Shown*>(user);
  const char* sender = sd_bus_message_get_sender(m);
  const char* member = sd_bus_message_get_member(m);
  if (sender == nullptr || member == nullptr || shown->server != sender) return 0;
  std::uint32_t id = 0;
  if (std::string_view(member) == "ActionInvoked") {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0 || key == nullptr || std::string_view(key) != kActionKey) return 0;
    if (auto found = shown->buttons.find(id); found != shown->buttons.end()) shown->pressed.push_back(found->second.pressed);
  } else if (std::string_view(member) == "NotificationClosed") {
    std::uint32_t reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) >= 0) shown->forget(id);
  }
  return 0;
}

}  // namespace

std::string summaryText(std::string_view text) {
  return shown(text, kLongestSummary, false, [](std::string& out, char32_t, std::string_view piece) { out += piece; });
}

std::string bodyText(std::string_view text) {
  return shown(text, kLongestBody, true, [](std::string& out, char32_t c, std::string_view piece) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += piece;
    }
  });
}

Notifier::Notifier(std::string app, std::function<void(const std::string&)> whyNot, std::string bus)
    : app_(std::move(app)),
      whyNot_(std::move(whyNot)),
      bus_(std::move(bus)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::unique_lock lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    wake();
    changed_.wait_for(lock, kEndingGrace, [&] { return queue_.empty() && !sending_; });
    queue_.clear();
  }
  stop_.cancel();
  wake();
  thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void Notifier::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void Notifier::notify(std::string summary, std::string body, std::optional<Action> action) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Queued{summaryText(summary), bodyText(body), std::move(action)});
  changed_.notify_all();
  wake();
}

void Notifier::run() {
  BusPtr bus;
  Shown shown;
  auto drop = [&] {
    shown = Shown{};  // its match goes with the bus it was made on
    bus.reset();      // the next notification connects anew
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    // While a button is shown, the thread listens to the bus as well as to the queue.
    const bool listening = bus && !shown.buttons.empty() && wakeFd_ >= 0;
    if (!listening) changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (ending_ && queue_.empty()) return;
    if (queue_.empty()) {
      lock.unlock();
      if (std::optional<std::string> why = listen(bus.get(), wakeFd_)) drop();
      shown.runPressed();
      lock.lock();
      continue;
    }
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    std::optional<std::string> why;
    if (!bus) {
      auto connected = base::dbus::connect(bus_);
      if (connected) bus = std::move(*connected);
      else why = connected.error().text();
    }
    // The signals are asked for before the notification goes out, so that no press is missed.
    if (bus && next.action && !shown.match) {
      sd_bus_slot* slot = nullptr;
      if (sd_bus_match_signal(bus.get(), &slot, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                              nullptr, onSignal, &shown) >= 0)
        shown.match.reset(slot);
    }
    Outcome outcome;
    const std::string* button = next.action && shown.match ? &next.action->label : nullptr;
    if (bus) why = send(bus.get(), app_, next.summary, next.body, button, stop_, outcome);
    if (!why && button != nullptr && outcome.id != 0) {
      // Another server took the name since: what the last one showed is gone with it.
      if (shown.server != outcome.server) {
        shown.buttons.clear();
        shown.order.clear();
        shown.server = outcome.server;
      }
      shown.add(outcome.id, std::move(*next.action));
    }
    if (why) drop();
    if (why && !stop_.cancelled()) whyNot_(*why);
    shown.runPressed();
    lock.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

}  // namespace tablora::desktop
