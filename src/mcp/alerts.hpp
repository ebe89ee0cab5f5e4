#pragma once
// The desktop hears when a table is booked or a queue entry ends (--notify): as long as the
// server runs, the watcher reads the service, and each booking and each ending is told once
// per account, whatever the timing: an entry first seen booked is a booking, one that
// ended while no server ran is told at the next start, and what one server told, no other
// (and no later start) tells again. When the watch cannot read the queues for want of a
// session or a keyring, the person hears once that bookings are no longer watched, and once
// that they are again.

#include "desktop/notifier.hpp"
#include "mcp/calendar.hpp"
#include "mcp/told_state.hpp"
#include "mcp/watcher.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tablora::mcp {

struct Alert {
  std::string summary, body;
  // A booking: the entry booked, as the reading shows it, for its calendar event.
  std::int64_t booking = 0;
  json::Value entry;
};

// What a reading tells the person, given and updating what they were told: the changes of
// the reading, or, on the first reading of a process, every entry of `now` (and every one
// recorded as waiting that has gone).
std::vector<Alert> alertsFor(Told& told, const std::vector<Change>& changes, const Snapshot& now, bool first);
// The alerts of one reading as the notifications shown: more than kBurst are merged into one.
std::vector<Alert> shownAlerts(std::vector<Alert> alerts);
inline constexpr std::size_t kBurst = 3;

class Alerts {
 public:
  // A booking's notification offers to add it to the calendar, through `calendar`.
  Alerts(Watcher& watcher, desktop::Notifier& notifier, std::unique_ptr<ToldState> told, CalendarBook& calendar);

 private:
  void read(const std::vector<Change>& changes, const Snapshot& now);
  void failed(const Failure& failure);
  void show(std::vector<Alert> alerts);

  desktop::Notifier& notifier_;
  CalendarBook& calendar_;
  std::unique_ptr<ToldState> told_;
  bool first_ = true;
  bool lostSeen_ = false;  // this process saw the watch fail for want of the person
  bool stateFailed_ = false;
  std::unique_ptr<Watcher::Listening> listening_;  // last: ended first
};

}  // namespace tablora::mcp
