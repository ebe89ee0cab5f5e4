// venues search and venues calendar.
#include "api/paths.hpp"
#include "cli/command_context.hpp"
#include "cli/flags.hpp"

namespace tablora {

Outcome searchVenues(CommandContext& c, const SearchFlags& f) {
  if (c.args.size() != 1) return failWith(invalidArguments("venues search requires one query"));
  return c.send("GET", api::SearchPath(c.args[0], f.city, f.state, f.market), nullptr, "venues");
}

Outcome readCalendar(CommandContext& c, const CalendarFlags& f) {
  if (c.args.size() != 1) return failWith(invalidArguments("venues calendar requires a venue ID"));
  std::optional<std::int64_t> id = parseDecimal(c.args[0]);
  if (!id || *id <= 0) return failWith(invalidArguments("venue ID must be a positive integer"));
  return c.send("GET", api::CalendarPath(*id, f.startDate, f.endDate), nullptr, "calendar");
}

}  // namespace tablora
