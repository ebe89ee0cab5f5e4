// queues list, leave and join.
#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "cli/app.hpp"

namespace tablora {
namespace {

// 16 bytes from the kernel's CSPRNG as 32 lower-case hex digits.
Result<std::string> idempotencyKey() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failPlain(std::string("read random bytes for the idempotency key: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) key += {hex[b >> 4], hex[b & 0xF]};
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

}  // namespace

Outcome App::queues(api::Client& client, const std::vector<std::string>& words) {
  if (words.empty()) return failWith(invalidArguments("usage: tablora queues <list|join|leave>"));
  // The session comes before the subcommand: a signed-out user hears about that first.
  auto token = accessToken(client);
  if (!token) return std::unexpected(token.error());
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (words[0] == "join") return joinQueues(client, *token, rest);
  if (words[0] == "leave") return leaveQueues(client, *token, rest);
  if (words[0] != "list") return failWith(invalidArguments("unknown queues command"));
  if (!rest.empty()) return failWith(invalidArguments("queues list accepts no arguments"));
  auto body = client.Authorized("GET", "/api/venues/queue/status/", nullptr, *token);
  if (!body) return std::unexpected(body.error());
  return wrapRaw("queues", std::move(*body));
}

Outcome App::leaveQueues(api::Client& client, const std::string& token, const std::vector<std::string>& words) {
  FlagSet flags = newFlagSet("queues leave");
  bool& confirm = flags.boolFlag("confirm", false, "confirm leaving the queues");
  if (auto parsed = flags.parse(interspersedFlags(words, {{"confirm", false}})); !parsed)
    return failWith(invalidArguments(parsed.error().text()));
  if (!confirm) return failWith(Error{.Code = "confirmation_required", .Message = "queues leave requires --confirm"});
  if (flags.args().empty()) return failWith(invalidArguments("queues leave requires at least one queue-entry ID"));
  json::Array ids;
  for (const std::string& word : flags.args()) {
    std::optional<std::int64_t> id = parseDecimal(word);
    if (!id || *id <= 0) return failWith(invalidArguments("invalid queue-entry ID: " + word));
    ids.emplace_back(*id);
  }
  auto key = idempotencyKey();
  if (!key) return std::unexpected(key.error());
  json::Value body = json::Object{{"queue_entry_ids", std::move(ids)}};
  auto answer = client.Authorized("POST", "/api/cli/queues/leave/", &body, token, {{"Idempotency-Key", *key}});
  if (!answer) return std::unexpected(answer.error());
  return decodeJSON(std::move(*answer));
}

Outcome App::joinQueues(api::Client& client, const std::string& token, const std::vector<std::string>& words) {
  FlagSet flags = newFlagSet("queues join");
  std::int64_t& venue = flags.intFlag("venue", 0, "venue ID");
  std::string& dates = flags.stringFlag("dates", "", "comma-separated ISO dates");
  std::string& start = flags.stringFlag("start", "", "start time HH:MM");
  std::string& end = flags.stringFlag("end", "", "end time HH:MM");
  std::int64_t& partySize = flags.intFlag("party-size", 2, "party size");
  std::int64_t& priority = flags.intFlag("priority", 0, "priority");
  bool& autoCancel = flags.boolFlag("auto-cancel", false, "cancel related queues after a booking");
  bool& allowSameDay = flags.boolFlag("allow-same-day", true, "allow same-day booking");
  std::string& confirmation = flags.stringFlag("confirm", "", "confirmation token returned by preview");
  // Not reordered: every flag comes before the first other word.
  if (auto parsed = flags.parse(words); !parsed) return failWith(invalidArguments(parsed.error().text()));
  if (!flags.args().empty()) return failWith(invalidArguments("unexpected positional argument"));

  if (!confirmation.empty()) {
    json::Value body = json::Object{{"confirmation_token", confirmation}};
    auto answer = client.Authorized("POST", "/api/cli/queues/join/execute/", &body, token);
    if (!answer) return std::unexpected(answer.error());
    return decodeJSON(std::move(*answer));
  }

  auto startTime = parseTime(start);
  if (!startTime) return failWith(invalidArguments("start: " + startTime.error().text()));
  auto endTime = parseTime(end);
  if (!endTime) return failWith(invalidArguments("end: " + endTime.error().text()));
  if (venue <= 0 || dates.empty() || partySize <= 0)
    return failWith(invalidArguments("--venue, --dates, --start, --end, and a positive --party-size are required"));

  json::Array dateList;
  for (std::string& d : splitAtCommas(dates)) dateList.emplace_back(std::move(d));
  json::Value body = json::Object{
      {"venue_id", venue},
      {"party_size", partySize},
      {"dates", std::move(dateList)},
      {"start_hour", startTime->first},
      {"start_minute", startTime->second},
      {"end_hour", endTime->first},
      {"end_minute", endTime->second},
      {"priority", priority},
      {"auto_cancel", autoCancel},
      {"allow_same_day", allowSameDay},
  };
  auto answer = client.Authorized("POST", "/api/cli/queues/join/preview/", &body, token);
  if (!answer) return std::unexpected(answer.error());
  return decodeJSON(std::move(*answer));
}

}  // namespace tablora
