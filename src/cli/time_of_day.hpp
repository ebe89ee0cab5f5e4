#pragma once
// The times of day the queue commands take: whole and half hours, "H:MM" or "HH:MM". The
// one home of that rule: the reader, the list completion and the schemas offer, and the
// notation the command schemas show people.

#include "base/failure.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tablora {

// How `tablora schema` writes the rule for people (it is no regular expression).
inline constexpr std::string_view kHalfHourNotation = "HH:00|HH:30";

// The hour and minute; fails with "use HH:MM" or "minutes must be 00 or 30".
Result<std::pair<int, int>> parseTime(std::string_view text);

// Every time of day the reader takes, written "HH:MM", through the day.
std::vector<std::string> halfHourTimes();

}  // namespace tablora
