#pragma once
// A queue entry as a person reads it, in the questions before a change and in the desktop's
// notifications: the service's texts with their control characters escaped.

#include "json/value.hpp"

#include <string>
#include <string_view>

namespace tablora::mcp {

// A text or number of the entry's, as it may be shown.
std::string shownMember(const json::Value* entry, std::string_view key);
// Its restaurant: the name, or "restaurant ID" when the service gave none.
std::string venueOf(const json::Value& entry);
// "Harbor Sushi Bar, 2027-03-01, 18:00 to 20:00, party of 2".
std::string entryLine(const json::Value& entry);

}  // namespace tablora::mcp
