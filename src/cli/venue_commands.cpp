// venues search and venues calendar.
#include "api/paths.hpp"
#include "cli/app.hpp"

namespace tablora {

Outcome App::venues(api::Client& client, const std::vector<std::string>& words) {
  if (words.empty()) return failWith(invalidArguments("usage: tablora venues <search|calendar>"));
  // The session comes before the subcommand: a signed-out user hears about that first.
  auto token = accessToken(client);
  if (!token) return std::unexpected(token.error());
  const std::vector<std::string> rest(words.begin() + 1, words.end());

  if (words[0] == "search") {
    FlagSet flags = newFlagSet("venues search");
    std::string& city = flags.stringFlag("city", "", "city");
    std::string& state = flags.stringFlag("state", "", "state");
    std::string& market = flags.stringFlag("market", "", "market code");
    if (auto parsed = flags.parse(interspersedFlags(rest, {{"city", true}, {"state", true}, {"market", true}})); !parsed)
      return failWith(invalidArguments(parsed.error().text()));
    if (flags.args().size() != 1) return failWith(invalidArguments("venues search requires one query"));
    auto body = client.Authorized("GET", api::SearchPath(flags.args()[0], city, state, market), nullptr, *token);
    if (!body) return std::unexpected(body.error());
    return wrapRaw("venues", std::move(*body));
  }

  if (words[0] == "calendar") {
    FlagSet flags = newFlagSet("venues calendar");
    std::string& startDate = flags.stringFlag("start-date", "", "start date");
    std::string& endDate = flags.stringFlag("end-date", "", "end date");
    if (auto parsed = flags.parse(interspersedFlags(rest, {{"start-date", true}, {"end-date", true}})); !parsed)
      return failWith(invalidArguments(parsed.error().text()));
    if (flags.args().size() != 1) return failWith(invalidArguments("venues calendar requires a venue ID"));
    std::optional<std::int64_t> id = parseDecimal(flags.args()[0]);
    if (!id || *id <= 0) return failWith(invalidArguments("venue ID must be a positive integer"));
    auto body = client.Authorized("GET", api::CalendarPath(*id, startDate, endDate), nullptr, *token);
    if (!body) return std::unexpected(body.error());
    return wrapRaw("calendar", std::move(*body));
  }

  return failWith(invalidArguments("unknown venues command"));
}

}  // namespace tablora
