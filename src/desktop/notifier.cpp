#include "desktop/notifier.hpp"

#include "base/dbus.hpp"
#include "base/utf8.hpp"

#include <chrono>
#include <optional>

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

struct Outcome {
  bool done = false;
  std::string error;
};

int onAnswer(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* out = static_cast<Outcome*>(user);
  out->done = true;
  if (sd_bus_message_is_method_error(m, nullptr) > 0) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    out->error = e->message != nullptr ? e->message : e->name;
  }
  return 0;
}

// Sends one notification and waits for the server's answer, bounded and cancellable.
std::optional<std::string> send(sd_bus* bus, const std::string& app, const std::string& summary, const std::string& body,
                                const base::Cancel& stop) {
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "Notify");
      r < 0)
    return base::dbus::failure("show a desktop notification", r).error().text();
  MessagePtr m(raw);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  if (int r = sd_bus_message_append(m.get(), "susssasa{sv}i", app.c_str(), 0u, "", summary.c_str(), body.c_str(), 0, 0, -1);
      r < 0)
    return base::dbus::failure("show a desktop notification", r).error().text();
  Outcome outcome;
  sd_bus_slot* slot = nullptr;
  if (int r = sd_bus_call_async(bus, &slot, m.get(), onAnswer, &outcome, 0); r < 0)
    return base::dbus::failure("show a desktop notification", r).error().text();
  SlotPtr owned(slot);
  auto answered = base::dbus::pump(bus, Clock::now() + kAnswerLimit, "show a desktop notification",
                                   [&] { return outcome.done; }, &stop);
  if (!answered) return answered.error().text();
  if (!*answered) return "show a desktop notification: the notification server did not answer";
  if (!outcome.error.empty()) return "show a desktop notification (" + outcome.error + ")";
  return std::nullopt;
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
    : app_(std::move(app)), whyNot_(std::move(whyNot)), bus_(std::move(bus)), thread_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::unique_lock lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kEndingGrace, [&] { return queue_.empty() && !sending_; });
    queue_.clear();
  }
  stop_.cancel();
  thread_.join();
}

void Notifier::notify(std::string summary, std::string body) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(summaryText(summary), bodyText(body));
  changed_.notify_all();
}

void Notifier::run() {
  BusPtr bus;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto [summary, body] = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    std::optional<std::string> why;
    if (!bus) {
      auto connected = base::dbus::connect(bus_);
      if (connected) bus = std::move(*connected);
      else why = connected.error().text();
    }
    if (bus) why = send(bus.get(), app_, summary, body, stop_);
    if (why) bus.reset();  // the next one connects anew
    if (why && !stop_.cancelled()) whyNot_(*why);
    lock.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

}  // namespace tablora::desktop
