// venues search and venues calendar.
#include "api/paths.hpp"
#include "cli/command_context.hpp"
#include "cli/flags.hpp"

namespace tablora {

Result<void> searchWords(SearchArgs& a, const std::vector<std::string>& words) {
  if (words.size() != 1) return failWith(invalidArguments("venues search requires one query"));
  a.query = words[0];
  return {};
}

Result<void> calendarWords(CalendarArgs& a, const std::vector<std::string>& words) {
  if (words.size() != 1) return failWith(invalidArguments("venues calendar requires a venue ID"));
  std::optional<std::int64_t> id = parseDecimal(words[0]);
  if (!id || *id <= 0) return failWith(invalidArguments("venue ID must be a positive integer"));
  a.venueId = *id;
  return {};
}

Outcome searchVenues(CommandContext& c, const SearchArgs& a) {
  return c.send("GET", api::SearchPath(a.query, a.city, a.state, a.market), nullptr, "venues");
}

Outcome readCalendar(CommandContext& c, const CalendarArgs& a) {
  if (a.venueId <= 0) return failWith(invalidArguments("venue ID must be a positive integer"));
  return c.send("GET", api::CalendarPath(a.venueId, a.startDate, a.endDate), nullptr, "calendar");
}

}  // namespace tablora
