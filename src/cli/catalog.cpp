#include "cli/catalog.hpp"

namespace tablora {
namespace {

using json::Array;
using json::Object;
using json::Value;

Value entry(const char* name, bool readOnly, const char* description, const char* extraKey = nullptr) {
  Object o{{"name", name}, {"read_only", readOnly}, {"description", description}};
  if (extraKey != nullptr) o.set(extraKey, true);
  return o;
}

Value flagged(Object descriptor, const char* flag) {
  descriptor.set("flag", flag);
  return descriptor;
}

}  // namespace

json::Value commandCatalog() {
  Array commands{
      entry("auth.login", false, "Authorize this CLI through a browser."),
      entry("auth.status", true, "Show the authenticated account and subscription."),
      entry("auth.logout", false, "Revoke this CLI session."),
      entry("account.show", true, "Show account, subscription, and connected platforms."),
      entry("venues.search", true, "Search restaurants."),
      entry("venues.calendar", true, "Read a restaurant calendar."),
      entry("queues.list", true, "List active reservation queues."),
      entry("queues.join", false, "Preview or confirm joining reservation queues that may auto-book.", "requires_preview"),
      entry("queues.leave", false, "Leave active reservation queues.", "requires_confirmation"),
  };
  return Object{{"version", 1}, {"commands", std::move(commands)}};
}

std::map<std::string, json::Value, std::less<>> commandSchemas() {
  const Object text{{"type", "string"}};
  const Object date{{"type", "string"}, {"format", "date"}};
  const Object halfHour{{"type", "string"}, {"pattern", "HH:00|HH:30"}, {"required", true}};

  std::map<std::string, Value, std::less<>> schemas;
  schemas["venues.search"] = Object{
      {"version", 1},
      {"command", "venues search"},
      {"read_only", true},
      {"arguments", Object{{"query", Object{{"type", "string"}, {"required", true}}},
                           {"city", flagged(text, "--city")},
                           {"state", flagged(text, "--state")},
                           {"market", flagged(text, "--market")}}},
  };
  schemas["venues.calendar"] = Object{
      {"version", 1},
      {"command", "venues calendar"},
      {"read_only", true},
      {"arguments", Object{{"venue_id", Object{{"type", "integer"}, {"minimum", 1}, {"required", true}}},
                           {"start_date", flagged(date, "--start-date")},
                           {"end_date", flagged(date, "--end-date")}}},
  };
  schemas["queues.join"] = Object{
      {"version", 1},
      {"command", "queues join"},
      {"read_only", false},
      {"requires_preview", true},
      {"description",
       "Without --confirm, validates the request and returns a one-time confirmation token. "
       "Show the preview to the user before confirming."},
      {"arguments",
       Object{
           {"venue", Object{{"type", "integer"}, {"minimum", 1}, {"required", true}, {"flag", "--venue"}}},
           {"dates", Object{{"type", "string"},
                            {"description", "Comma-separated ISO dates"},
                            {"required", true},
                            {"flag", "--dates"}}},
           {"start", flagged(halfHour, "--start")},
           {"end", flagged(halfHour, "--end")},
           {"party_size", Object{{"type", "integer"},
                                 {"minimum", 1},
                                 {"maximum", 20},
                                 {"default", 2},
                                 {"flag", "--party-size"}}},
           {"priority", Object{{"type", "integer"}, {"minimum", 0}, {"default", 0}, {"flag", "--priority"}}},
           {"auto_cancel", Object{{"type", "boolean"}, {"default", false}, {"flag", "--auto-cancel"}}},
           {"allow_same_day", Object{{"type", "boolean"}, {"default", true}, {"flag", "--allow-same-day"}}},
           {"confirmation_token", Object{{"type", "string"},
                                         {"flag", "--confirm"},
                                         {"exclusive_with", Array{"--venue", "--dates", "--start", "--end"}}}},
       }},
  };
  schemas["queues.leave"] = Object{
      {"version", 1},
      {"command", "queues leave"},
      {"read_only", false},
      {"requires_confirmation", true},
      {"arguments", Object{{"queue_entry_ids", Object{{"type", "array"},
                                                      {"items", Object{{"type", "integer"}}},
                                                      {"required", true}}},
                           {"confirm", Object{{"type", "boolean"},
                                              {"const", true},
                                              {"required", true},
                                              {"flag", "--confirm"}}}}},
  };
  return schemas;
}

}  // namespace tablora
