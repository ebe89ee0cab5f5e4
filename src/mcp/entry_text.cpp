/*
 * Builds the short texts that show a queue entry to a person. Each part goes through shownMember,
 * which escapes control characters in strings and gives an empty text for a missing member;
 * venueOf relies on that to fall back to the restaurant's id.
 */
#include "mcp/entry_text.hpp"

#include "base/utf8.hpp"
#include "cli/command_table.hpp"

namespace tablora::mcp {

std::string shownMember(const json::Value* entry, std::string_view key) {
  const json::Value* v = json::member(entry, key);
  if (v != nullptr && v->integer()) return std::to_string(*v->integer());
  return base::escapeControls(v != nullptr && v->string() ? *v->string() : "");
}

std::string venueOf(const json::Value& entry) {
  std::string name = shownMember(&entry, kVenueNameKey);
  return name.empty() ? "restaurant " + shownMember(&entry, kVenueIdKey) : name;
}

std::string entryLine(const json::Value& entry) {
  return venueOf(entry) + ", " + shownMember(&entry, kDateKey) + ", " + shownMember(&entry, kStartKey) + " to " +
         shownMember(&entry, kEndKey) + ", party of " + shownMember(&entry, kPartySizeKey);
}

}  // namespace tablora::mcp
