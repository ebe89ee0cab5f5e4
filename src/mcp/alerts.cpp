#include "mcp/alerts.hpp"

#include "browser/browser.hpp"
#include "cli/command_table.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/entry_text.hpp"

#include <cstdio>

namespace tablora::mcp {
namespace {

using json::Value;
using json::member;

constexpr std::string_view kWaiting = "waiting ", kBooked = "booked ", kEnded = "ended";
// A merged notification names this many of its alerts.
constexpr std::size_t kNamedInBurst = 5;

std::string status(const Value& entry) { return shownMember(&entry, "status"); }

// What names a reservation: a new one of the same entry is told again.
std::string bookingKey(const Value& entry) {
  const Value* reservation = member(&entry, "reservation");
  std::string code = shownMember(reservation, "confirmation_code");
  if (!code.empty()) return code;
  return shownMember(reservation, kDateKey) + " " + shownMember(reservation, "time");
}

Alert booked(const Value& entry) {
  const Value* reservation = member(&entry, "reservation");
  auto either = [&](std::string_view inReservation, std::string_view inEntry) {
    std::string text = shownMember(reservation, inReservation);
    return text.empty() ? shownMember(&entry, inEntry) : text;
  };
  std::string body = either(kDateKey, kDateKey) + " at " + either("time", kStartKey) + ", party of " +
                     either(kPartySizeKey, kPartySizeKey);
  if (std::string code = shownMember(reservation, "confirmation_code"); !code.empty()) body += ". Confirmation " + code;
  return Alert{"Table booked at " + venueOf(entry), body + "."};
}

Alert ended(const Value& entry, const std::string& why) {
  return Alert{"Reservation queue ended: " + venueOf(entry),
               shownMember(&entry, kDateKey) + ", " + shownMember(&entry, kStartKey) + " to " + shownMember(&entry, kEndKey) +
                   ", party of " + shownMember(&entry, kPartySizeKey) + " (" + why + ")."};
}

// One entry as it is now, against what was told of it.
void look(Told& told, std::int64_t id, const Value& entry, std::vector<Alert>& out) {
  auto recorded = told.entries.find(id);
  const std::string was = recorded != told.entries.end() ? recorded->second : "";
  const std::string now = status(entry);
  if (now == "booked") {
    // An entry that appears booked is a booking, however soon after the join it came.
    const std::string key = std::string(kBooked) + bookingKey(entry);
    if (was != key) {
      out.push_back(booked(entry));
      out.back().booking = id;
      out.back().entry = entry;
    }
    told.entries[id] = key;
  } else if (now == "waiting") {
    if (was.empty() || was.starts_with(kWaiting)) told.entries[id] = std::string(kWaiting) + json::toText(entry).value_or("{}");
  } else {
    // Ended. A booked entry that ends has had its reservation: nothing ended there; one
    // first seen ended was never waited for here.
    if (was.starts_with(kWaiting)) out.push_back(ended(entry, now));
    told.entries[id] = std::string(kEnded);
  }
}

// An entry no longer listed.
void gone(Told& told, std::int64_t id, std::vector<Alert>& out) {
  auto recorded = told.entries.find(id);
  if (recorded == told.entries.end() || !recorded->second.starts_with(kWaiting)) return;
  Value entry = json::parse(std::string_view(recorded->second).substr(kWaiting.size())).value_or(Value());
  out.push_back(ended(entry, "no longer listed"));
  recorded->second = std::string(kEnded);
}

// The person pressed "Add to calendar": the event goes among their files and to the
// desktop's calendar. What fails is said on standard error, which hosts keep.
void addToCalendar(std::int64_t id, const std::string& text) {
  Result<std::string> saved = saveEvent(id, text);
  Result<void> opened = saved ? browser::OpenFile(*saved) : std::unexpected(saved.error());
  if (!opened) std::fprintf(stderr, "tablora-mcp: add to calendar: %s\n", opened.error().text().c_str());
}

}  // namespace

std::vector<Alert> alertsFor(Told& told, const std::vector<Change>& changes, const Snapshot& now, bool first) {
  std::vector<Alert> out;
  if (first) {
    for (const auto& [id, text] : now.entries) look(told, id, json::parse(text).value_or(Value()), out);
    std::vector<std::int64_t> missing;
    for (const auto& [id, what] : told.entries)
      if (!now.entries.contains(id)) missing.push_back(id);
    for (std::int64_t id : missing) gone(told, id, out);
    return out;
  }
  for (const Change& c : changes) {
    if (c.after.isNull()) gone(told, c.id, out);
    else look(told, c.id, c.after, out);
  }
  return out;
}

std::vector<Alert> shownAlerts(std::vector<Alert> alerts) {
  if (alerts.size() <= kBurst) return alerts;
  std::size_t bookings = 0;
  for (const Alert& a : alerts) bookings += a.summary.starts_with("Table booked");
  const std::string count = std::to_string(alerts.size());
  Alert merged{bookings == alerts.size() ? count + " tables booked"
               : bookings == 0           ? count + " reservation queues ended"
                                         : count + " changes to your reservations",
               ""};
  for (std::size_t i = 0; i < alerts.size() && i < kNamedInBurst; ++i)
    merged.body += (i == 0 ? "" : "\n") + alerts[i].summary + ": " + alerts[i].body;
  if (alerts.size() > kNamedInBurst) merged.body += "\nand " + std::to_string(alerts.size() - kNamedInBurst) + " more.";
  return {merged};
}

Alerts::Alerts(Watcher& watcher, desktop::Notifier& notifier, std::unique_ptr<ToldState> told, CalendarBook& calendar)
    : notifier_(notifier),
      calendar_(calendar),
      told_(std::move(told)),
      // An empty baseline: the first reading shows every entry.
      listening_(watcher.listen(
          Watcher::Heard{[this](const std::vector<Change>& changes, const SnapshotPtr& now) { read(changes, *now); },
                         [this](const Failure& failure) { failed(failure); }},
          std::make_shared<const Snapshot>())) {}

void Alerts::read(const std::vector<Change>& changes, const Snapshot& now) {
  if (changes.empty() && !first_ && !lostSeen_) return;
  std::vector<Alert> alerts;
  auto updated = told_->update([&](Told& told) {
    alerts.clear();
    if (told.watchLost) alerts.push_back(Alert{"Bookings are watched again", "Tablora reads your reservation queues again."});
    told.watchLost = false;
    std::vector<Alert> found = alertsFor(told, changes, now, first_);
    alerts.insert(alerts.end(), found.begin(), found.end());
  });
  first_ = lostSeen_ = false;
  if (!updated && !std::exchange(stateFailed_, true))
    std::fprintf(stderr, "tablora-mcp: %s (what was told is kept in memory only)\n", updated.error().text().c_str());
  show(std::move(alerts));
}

void Alerts::failed(const Failure& failure) {
  if (!needsPerson(failure)) return;
  lostSeen_ = true;
  const Error* e = failure.findError();
  std::vector<Alert> alerts;
  (void)told_->update([&](Told& told) {
    alerts.clear();
    if (!told.watchLost)
      alerts.push_back(Alert{"Bookings are no longer watched", "Tablora cannot read your reservation queues: " + e->Message + "."});
    told.watchLost = true;
  });
  show(std::move(alerts));
}

void Alerts::show(std::vector<Alert> alerts) {
  for (Alert& a : shownAlerts(std::move(alerts))) {
    std::optional<desktop::Action> action;
    if (a.booking != 0)
      if (auto event = calendar_.eventOf(a.booking, &a.entry); event && *event)
        action = desktop::Action{"Add to calendar", [id = a.booking, text = std::move(**event)] { addToCalendar(id, text); }};
    notifier_.notify(std::move(a.summary), std::move(a.body), std::move(action));
  }
}

}  // namespace tablora::mcp
