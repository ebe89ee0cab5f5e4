// queues list, leave and join.
#include "base/random.hpp"
#include "cli/command_context.hpp"
#include "cli/command_table.hpp"
#include "cli/time_of_day.hpp"

namespace tablora {
namespace {

// 16 bytes from the kernel's CSPRNG as 32 lower-case hex digits.
Result<std::string> idempotencyKey() {
  auto key = base::randomHex(16);
  if (!key) return std::unexpected(key.error().wrap("read random bytes for the idempotency key"));
  return key;
}

std::vector<std::string> splitAtCommas(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(s.substr(start, comma - start));
  parts.push_back(s.substr(start));
  return parts;
}

// "--venue, --dates, --start, --end, and a positive --party-size are required": the
// preview's required flags, as the table marks them.
std::string requiredMessage() {
  std::string message;
  for (const FlagSpec& f : findCommand("queues", "join")->flags)
    if (f.required) message += "--" + std::string(f.name) + ", ";
  return message + "and a positive --party-size are required";
}

Failure confirmationRequired() {
  return Failure::structured(Error{.Code = "confirmation_required", .Message = "queues leave requires --confirm"});
}

Failure needsAnEntry() { return invalidArguments("queues leave requires at least one queue-entry ID"); }

}  // namespace

Result<void> listWords(NoArgs&, const std::vector<std::string>& words) {
  if (!words.empty()) return failWith(invalidArguments("queues list accepts no arguments"));
  return {};
}

Result<void> joinWords(JoinArgs&, const std::vector<std::string>& words) {
  if (!words.empty()) return failWith(invalidArguments("unexpected positional argument"));
  return {};
}

// The confirmation is asked for before the IDs are looked at.
Result<void> leaveWords(LeaveArgs& a, const std::vector<std::string>& words) {
  if (!a.confirm) return failWith(confirmationRequired());
  if (words.empty()) return failWith(needsAnEntry());
  for (const std::string& word : words) {
    std::optional<std::int64_t> id = parseDecimal(word);
    if (!id || *id <= 0) return failWith(invalidArguments("invalid queue-entry ID: " + word));
    a.ids.push_back(*id);
  }
  return {};
}

Outcome listQueues(CommandContext& c, const NoArgs&) { return c.send("GET", "/api/venues/queue/status/", nullptr, kQueuesKey); }

Outcome leaveQueues(CommandContext& c, const LeaveArgs& a) {
  if (!a.confirm) return failWith(confirmationRequired());
  if (a.ids.empty()) return failWith(needsAnEntry());
  json::Array ids;
  for (std::int64_t id : a.ids) {
    if (id <= 0) return failWith(invalidArguments("invalid queue-entry ID: " + std::to_string(id)));
    ids.emplace_back(id);
  }
  auto key = idempotencyKey();
  if (!key) return std::unexpected(key.error());
  json::Value body = json::Object{{"queue_entry_ids", std::move(ids)}};
  return c.send("POST", "/api/cli/queues/leave/", &body, {}, {{"Idempotency-Key", *key}});
}

Outcome joinQueues(CommandContext& c, const JoinArgs& f) {
  if (!f.confirm.empty()) {
    json::Value body = json::Object{{"confirmation_token", f.confirm}};
    return c.send("POST", "/api/cli/queues/join/execute/", &body);
  }

  auto startTime = parseTime(f.start);
  if (!startTime) return failWith(invalidArguments("start: " + startTime.error().text()));
  auto endTime = parseTime(f.end);
  if (!endTime) return failWith(invalidArguments("end: " + endTime.error().text()));
  if (f.venue <= 0 || f.dates.empty() || f.partySize <= 0) return failWith(invalidArguments(requiredMessage()));

  json::Array dates;
  for (std::string& d : splitAtCommas(f.dates)) dates.emplace_back(std::move(d));
  json::Value body = json::Object{
      {"venue_id", f.venue},
      {"party_size", f.partySize},
      {"dates", std::move(dates)},
      {"start_hour", startTime->first},
      {"start_minute", startTime->second},
      {"end_hour", endTime->first},
      {"end_minute", endTime->second},
      {"priority", f.priority},
      {"auto_cancel", f.autoCancel},
      {"allow_same_day", f.allowSameDay},
  };
  return c.send("POST", "/api/cli/queues/join/preview/", &body);
}

}  // namespace tablora
