#pragma once
// A booked table as a calendar event (RFC 5545): one VEVENT per reservation, its UID the
// same for the entry's whole life, its SEQUENCE raised each time the reservation changes,
// an alarm an hour before; and, once the entry is left or ends, the same UID cancelled.
// The service names no time zone, so the times are the restaurant's local times as a
// calendar shows them wherever it is (RFC 5545's floating form).

#include "base/failure.hpp"
#include "base/time.hpp"
#include "json/value.hpp"
#include "mcp/told_state.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tablora::mcp {

inline constexpr std::string_view kCalendarMimeType = "text/calendar";
// How long a reservation is taken to last: the service does not say.
inline constexpr int kReservationMinutes = 120;

// What the event shows of a booked entry.
struct Reservation {
  std::int64_t entry = 0;
  std::string venue, date, time, code;  // date YYYY-MM-DD, time HH:MM, as the service wrote them
  std::int64_t partySize = 0;
  std::string key() const;  // what changes when the reservation does
};

// The reservation of a booked entry; nothing for one that is not booked or whose date or
// time does not read.
std::optional<Reservation> reservationOf(const json::Value& entry);

// The calendar text: the event, or its cancellation (METHOD:CANCEL, STATUS:CANCELLED).
// `uidDomain` makes the UID the origin's own; `stamp` is DTSTAMP.
std::string calendarText(const Reservation& r, std::int64_t sequence, bool cancelled, std::string_view uidDomain,
                         base::Instant stamp);

// What was written of each entry's reservation, per account, in the state folder
// (calendar.json, shared by every process as the told record is), so that a change raises
// the sequence and a cancellation knows the event it cancels.
// Writes the event among the user's files ($XDG_DATA_HOME/tablora/calendar/, for the user
// alone), one file per entry, and answers its path, for the desktop's calendar to open.
Result<std::string> saveEvent(std::int64_t entry, std::string_view text);

class CalendarBook {
 public:
  explicit CalendarBook(std::string account);
  CalendarBook(std::string account, std::unique_ptr<ToldState> state);

  // The calendar text of entry `id` as the queues show it now (`entry`: nothing once it is
  // gone): the event while it is booked, its cancellation once a booked one is left or
  // ends; nothing when it never had a reservation.
  Result<std::optional<std::string>> eventOf(std::int64_t id, const json::Value* entry);

 private:
  std::string account_;
  std::mutex mutex_;  // the tools' threads and the watch's share the book
  std::unique_ptr<ToldState> state_;
};

}  // namespace tablora::mcp
