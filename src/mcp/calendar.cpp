/*
 * Turns a booked queue entry into an iCalendar event, and into its cancellation once the booking
 * is gone. reservationOf reads the booking out of the entry's JSON; eventOf weighs it against the
 * record kept for that entry, settles the sequence number, stores the new record and renders it
 * through calendarText. saveEvent is a separate step that puts a text on disk. Both ways into
 * calendarText, a fresh entry or a stored record, first pass their date and time through
 * localTime, because calendarText dereferences that result without a check.
 */
#include "mcp/calendar.hpp"

#include "base/user_files.hpp"
#include "base/utf8.hpp"
#include "cli/command_table.hpp"
#include "credentials/keyring_store.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tablora::mcp {
namespace {

using json::Object;
using json::Value;
using json::member;

// Integers come out in decimal, so an id or code reads the same whether it was sent as a number or
// as a string. A missing member or one of another type gives an empty text, which callers take as
// absent.
std::string textOf(const Value* v) {
  if (v != nullptr && v->integer()) return std::to_string(*v->integer());
  return v != nullptr && v->string() ? *v->string() : "";
}

bool digitsAt(std::string_view s, std::initializer_list<std::size_t> at) {
  for (std::size_t i : at)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "2027-06-01" and "18:30" as a local time, in minutes; nothing when they do not read.
std::optional<std::chrono::sys_time<std::chrono::minutes>> localTime(std::string_view date, std::string_view time) {
  // The length is tested first, so the fixed indexes after it stay inside the text.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digitsAt(date, {0, 1, 2, 3, 5, 6, 8, 9})) return std::nullopt;
  if (time.size() != 5 || time[2] != ':' || !digitsAt(time, {0, 1, 3, 4})) return std::nullopt;
  // Works without checks of its own: digitsAt has already proved each character a digit, and four
  // digits at most cannot overflow an int.
  auto number = [](std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
  };
  // Building the date does not validate it: 2027-02-30 is held as given until ok() refuses it
  // below.
  std::chrono::year_month_day day{std::chrono::year{number(date.substr(0, 4))},
                                  std::chrono::month{static_cast<unsigned>(number(date.substr(5, 2)))},
                                  std::chrono::day{static_cast<unsigned>(number(date.substr(8, 2)))}};
  const int hours = number(time.substr(0, 2)), minutes = number(time.substr(3, 2));
  // The event ends two hours on: it must still be a year of four digits.
  if (!day.ok() || day.year() > std::chrono::year{9998} || hours > 23 || minutes > 59) return std::nullopt;
  return std::chrono::sys_days{day} + std::chrono::hours{hours} + std::chrono::minutes{minutes};
}

// 20270601T183000, with Z when it is a UTC time. Read by the calendar's own rules, which
// hold for any year (the system clock's nanoseconds would overflow past 2262).
std::string dateTime(std::chrono::sys_time<std::chrono::seconds> t, bool utc) {
  // floor rounds towards the past, so the time of day is never negative, even before 1970: one
  // second before the epoch gives the day before and 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char out[40];
  std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02d%s", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), utc ? "Z" : "");
  return out;
}

// A TEXT value (RFC 5545, 3.3.11): backslashes, semicolons, commas and line breaks escaped,
// other control characters dropped.
std::string escaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A length of 0 marks a byte that starts no valid character; it is dropped alone and reading
    // resumes at the next byte.
    std::size_t n = base::validUTF8Length(text.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    const char32_t c = base::decodeUTF8(text.substr(i), n);
    // The backslash goes in front and the character itself follows through the append below, so
    // "Sushi, Bar" becomes "Sushi\, Bar". A line break is replaced outright.
    if (c == '\\' || c == ';' || c == ',') out += '\\';
    if (c == '\n') out += "\\n";
    else if (base::isPrintable(c)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// A content line folded at 75 octets, never inside a character (RFC 5545, 3.1).
void addLine(std::string& out, std::string_view line) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size();) {
    // An invalid byte counts as one octet, so the loop always moves forward.
    std::size_t n = std::max<std::size_t>(1, base::validUTF8Length(line.substr(i)));
    // Tested before the character is added: a three-byte character arriving at width 73 would make
    // 76, so it moves whole to the next line. The space that opens a continuation counts too,
    // hence the width of 1; a line of 100 ASCII characters is split into 75 and 25.
    if (width + n > 75) {
      out += "\r\n ";
      width = 1;
    }
    out.append(line.substr(i, n));
    width += n;
    i += n;
  }
  out += "\r\n";
}

// The entry id is not stored inside the record, since it is the key the record is kept under;
// readRecord is handed it back. The member names here must match those readRecord looks for.
Value recordOf(const Reservation& r, std::int64_t sequence, bool cancelled) {
  return Object{{"cancelled", cancelled}, {"code", r.code},   {"date", r.date},   {"party_size", r.partySize},
                {"sequence", sequence},   {"time", r.time},   {"venue", r.venue}};
}

struct Record {
  Reservation reservation;
  std::int64_t sequence = 0;
  bool cancelled = false;
};

// Lenient about everything but the date and time: other members that are missing or of the wrong
// type keep their defaults. A record without a readable date and time counts as no record, because
// a cancellation could not be rendered from it.
std::optional<Record> readRecord(std::int64_t id, const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->object()) return std::nullopt;
  Record r;
  r.reservation = Reservation{id, textOf(member(&*v, "venue")), textOf(member(&*v, "date")), textOf(member(&*v, "time")),
                              textOf(member(&*v, "code"))};
  if (const Value* p = member(&*v, "party_size"); p && p->integer()) r.reservation.partySize = *p->integer();
  if (const Value* s = member(&*v, "sequence"); s && s->integer()) r.sequence = *s->integer();
  if (const Value* c = member(&*v, "cancelled"); c && c->boolean()) r.cancelled = *c->boolean();
  if (!localTime(r.reservation.date, r.reservation.time)) return std::nullopt;
  return r;
}

}  // namespace

// Two reservations with equal keys are one and the same to eventOf, so a field added here makes
// its changes raise the sequence. The entry id is left out, as only records of one entry are
// compared.
std::string Reservation::key() const {
  return venue + "\n" + date + "\n" + time + "\n" + std::to_string(partySize) + "\n" + code;
}

std::optional<Reservation> reservationOf(const Value& entry) {
  if (textOf(member(&entry, "status")) != "booked") return std::nullopt;
  const Value* reservation = member(&entry, "reservation");
  // The reservation's own value wins, and the entry's is used when that one is empty or absent.
  auto either = [&](std::string_view inReservation, std::string_view inEntry) {
    std::string text = textOf(member(reservation, inReservation));
    return text.empty() ? textOf(member(&entry, inEntry)) : text;
  };
  Reservation r;
  const Value* id = member(&entry, kEntryIdKey);
  if (id == nullptr || !id->integer()) return std::nullopt;
  r.entry = *id->integer();
  r.venue = textOf(member(&entry, kVenueNameKey));
  if (r.venue.empty()) r.venue = "restaurant " + textOf(member(&entry, kVenueIdKey));
  r.date = either(kDateKey, kDateKey);
  r.time = either("time", kStartKey);
  r.code = textOf(member(reservation, "confirmation_code"));
  const Value* party = member(reservation, kPartySizeKey);
  // Falls back to the entry's party size when the reservation has no integer there; with neither,
  // the size stays 0.
  if (party == nullptr || !party->integer()) party = member(&entry, kPartySizeKey);
  if (party != nullptr && party->integer()) r.partySize = *party->integer();
  if (!localTime(r.date, r.time)) return std::nullopt;
  return r;
}

// Requires a date and time that localTime accepts. A start of 23:30 ends at 01:30 on the following
// day, since the end is computed on the time line and not on the clock digits.
std::string calendarText(const Reservation& r, std::int64_t sequence, bool cancelled, std::string_view uidDomain,
                         base::Instant stamp) {
  const auto start = *localTime(r.date, r.time);
  const auto end = start + std::chrono::minutes(kReservationMinutes);
  const std::string venue = escaped(r.venue);
  // Built from raw text and escaped once as a whole when the line is added.
  std::string description = "Party of " + std::to_string(r.partySize) + ".";
  if (!r.code.empty()) description += " Confirmation " + r.code + ".";
  description += " Reserved through Tablora: to give the table up, leave queue entry " + std::to_string(r.entry) +
                 " (tablora queues leave " + std::to_string(r.entry) + " --confirm).";
  std::string out;
  for (std::string_view line : {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Tablora//tablora-mcp//EN", "CALSCALE:GREGORIAN"})
    addLine(out, line);
  addLine(out, cancelled ? "METHOD:CANCEL" : "METHOD:PUBLISH");
  addLine(out, "BEGIN:VEVENT");
  addLine(out, "UID:tablora-entry-" + std::to_string(r.entry) + "@" + escaped(uidDomain));
  addLine(out, "DTSTAMP:" + dateTime(std::chrono::sys_seconds{std::chrono::seconds{stamp.seconds}}, true));
  addLine(out, "SEQUENCE:" + std::to_string(sequence));
  // No Z here or on the end: these are the restaurant's local times, while DTSTAMP above is a UTC
  // instant.
  addLine(out, "DTSTART:" + dateTime(start, false));
  addLine(out, "DTEND:" + dateTime(end, false));
  addLine(out, "SUMMARY:Table at " + venue);
  addLine(out, "LOCATION:" + venue);
  addLine(out, "DESCRIPTION:" + escaped(description));
  addLine(out, cancelled ? "STATUS:CANCELLED" : "STATUS:CONFIRMED");
  if (!cancelled) {
    addLine(out, "BEGIN:VALARM");
    addLine(out, "ACTION:DISPLAY");
    // Takes the raw venue and not the escaped one above, as escaping twice would double the
    // backslashes.
    addLine(out, "DESCRIPTION:" + escaped("Table at " + r.venue + " in an hour"));
    addLine(out, "TRIGGER:-PT1H");
    addLine(out, "END:VALARM");
  }
  addLine(out, "END:VEVENT");
  addLine(out, "END:VCALENDAR");
  return out;
}

Result<std::string> saveEvent(std::int64_t entry, std::string_view text) {
  const std::string folder = base::userFolder("XDG_DATA_HOME", ".local/share");
  if (folder.empty()) return failPlain("save the calendar event: neither XDG_DATA_HOME nor HOME is set");
  // The name depends on the entry alone, so an event, its later changes and its cancellation share
  // one path.
  const std::string calendar = folder + "/calendar", path = calendar + "/reservation-" + std::to_string(entry) + ".ics";
  if (auto made = base::makeFolder(calendar); !made) return std::unexpected(made.error().wrap("save the calendar event"));
  if (auto written = base::writeWhole(path, text); !written)
    return std::unexpected(written.error().wrap("save the calendar event"));
  return path;
}

CalendarBook::CalendarBook(std::string account)
    : CalendarBook(account, std::make_unique<ToldState>(account, "calendar")) {}

CalendarBook::CalendarBook(std::string account, std::unique_ptr<ToldState> state)
    : account_(std::move(account)), state_(std::move(state)) {}

// An entry that is present but no longer booked is treated like one that is gone. For example, a
// first sighting has sequence 0, and seeing it again keeps 0; a new time gives 1, leaving gives 2,
// asking again after that still gives 2, and a new booking gives 3.
Result<std::optional<std::string>> CalendarBook::eventOf(std::int64_t id, const Value* entry) {
  std::optional<Reservation> now = entry != nullptr ? reservationOf(*entry) : std::nullopt;
  // The UID and the stored key must agree, so the id asked for replaces the one read from the
  // entry.
  if (now) now->entry = id;
  std::optional<std::pair<Record, bool>> shown;  // the record, and whether the event is the cancellation
  std::lock_guard lock(mutex_);
  (void)state_->update([&](Told& told) {
    std::optional<Record> was;
    if (auto kept = told.entries.find(id); kept != told.entries.end()) was = readRecord(id, kept->second);
    Record record;
    if (now) {
      record.reservation = *now;
      // The same reservation keeps its sequence; a new one raises it, as a new booking of a
      // cancelled entry does.
      record.sequence = !was ? 0 : was->reservation.key() == now->key() && !was->cancelled ? was->sequence : was->sequence + 1;
    } else if (was) {
      // The cancellation repeats the last recorded details, because the entry can no longer supply
      // them. The sequence rises only on the first cancellation, so repeated calls describe the
      // same one.
      record = *was;
      if (!was->cancelled) ++record.sequence;
      record.cancelled = true;
    } else {
      // Never booked and never recorded: nothing is stored, and the caller gets an empty answer
      // rather than a failure.
      return;
    }
    told.entries[id] = json::toText(recordOf(record.reservation, record.sequence, record.cancelled)).value_or("{}");
    shown = std::pair{record, record.cancelled};
  });
  if (!shown) return std::optional<std::string>();
  return std::optional<std::string>(calendarText(shown->first.reservation, shown->first.sequence, shown->second,
                                                 credentials::account(account_), base::now()));
}

}  // namespace tablora::mcp
