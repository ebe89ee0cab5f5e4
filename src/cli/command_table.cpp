#include "cli/command_table.hpp"

#include "cli/global_options.hpp"
#include "cli/json_schema.hpp"
#include "cli/time_of_day.hpp"

#include <cmath>
#include <cstdio>

namespace tablora {
namespace {

using json::Array;
using json::Object;
namespace s = schema;

// What the commands print on success. The service's own answers are printed as it sent
// them, so their shapes say what the service answers today and admit what it may add.
json::Value signedIn() {
  return s::object({{"authenticated", s::constant(true)}, {"scope", s::string("the scopes the session was granted")}},
                   {"authenticated", "scope"});
}

json::Value account() {
  return s::serviceAnswer(s::object(
      {{"account", s::object({{"email", s::string()}, {"name", s::string()}})},
       {"platforms", s::array(s::object({{"connected", s::boolean()}, {"name", s::string()}}, {"name", "connected"}))},
       {"subscription", s::object({{"plan", s::string()}, {"queue_limit", s::integer()}, {"status", s::string()}})}}));
}

json::Value signedOut() {
  return s::anyOf({s::serviceAnswer(s::object({{"revoked", s::boolean()}}, {"revoked"})),
                   s::object({{"authenticated", s::constant(false)}, {"revoked", s::constant(false)}},
                             {"authenticated", "revoked"})});
}

json::Value venue() {
  return s::object({{"id", s::integer()},
                    {"name", s::string()},
                    {"city", s::string()},
                    {"state", s::string()},
                    {"market", s::string()},
                    {"neighborhood", s::string()},
                    {"cuisine", s::string()},
                    {"price", s::string()},
                    {"rating", s::number()},
                    {"booking_platform", s::string()}},
                   {"id", "name"});
}

// The program's own envelope around an answer it does not interpret: {"data":{KEY:…},"version":1}.
json::Value underData(std::string_view key, json::Value answer) {
  return s::object({{"data", s::object({{std::string(key), std::move(answer)}}, {key})}, {"version", s::constant(1)}},
                   {"data", "version"});
}

json::Value venues() { return underData("venues", s::serviceAnswer(s::array(venue()))); }

json::Value calendar() {
  json::Value slot = s::object({{"time", s::string("HH:MM")}, {"max_party_size", s::integer()}}, {"time"});
  json::Value day = s::object({{"date", s::date()}, {"status", s::string()}, {"slots", s::array(std::move(slot))}},
                              {"date"});
  return underData("calendar", s::serviceAnswer(s::object({{"days", s::array(std::move(day))}}, {"days"})));
}

json::Value queueRequest() {
  return s::object({{std::string(kVenueIdKey), s::integer()},
                    {std::string(kVenueNameKey), s::string()},
                    {std::string(kDateKey), s::date()},
                    {std::string(kStartKey), s::string("HH:MM")},
                    {std::string(kEndKey), s::string("HH:MM")},
                    {std::string(kPartySizeKey), s::integer()},
                    {"priority", s::integer()},
                    {"auto_cancel", s::boolean()},
                    {"allow_same_day", s::boolean()}},
                   {kVenueIdKey, kDateKey, kStartKey, kEndKey, kPartySizeKey});
}

json::Value queueEntry() {
  return s::withMembers(queueRequest(),
                        {{std::string(kEntryIdKey), s::integer("the queue-entry ID that `queues leave` takes")},
                         {"status", s::string()}},
                        {kEntryIdKey, kVenueIdKey, kDateKey, kStartKey, kEndKey, kPartySizeKey, "status"});
}

json::Value queues() { return underData(kQueuesKey, s::serviceAnswer(s::array(queueEntry()))); }

json::Value joinPreview() {
  return s::serviceAnswer(s::object({{"confirmation_token", s::string("what `queues join --confirm` takes")},
                                     {"expires_in", s::integer("seconds the token stays valid")},
                                     {std::string(kMayAutoBookKey), s::boolean()},
                                     {"venue", venue()},
                                     {std::string(kWouldJoinKey), s::array(queueRequest())}},
                                    {"confirmation_token"}));
}

json::Value joined() {
  return s::serviceAnswer(s::object({{std::string(kJoinedKey), s::array(queueEntry())}}, {kJoinedKey}));
}

json::Value left() {
  return s::serviceAnswer(s::object({{std::string(kLeftKey), s::array(s::integer())}}, {kLeftKey}));
}


// The preview's flags that the confirmation token stands in for: the required ones.
Array requiredFlagWords(const std::vector<FlagSpec>& flags) {
  Array words;
  for (const FlagSpec& f : flags)
    if (f.required) words.emplace_back("--" + std::string(f.name));
  return words;
}

CommandSpec queuesJoin() {
  const std::vector<json::Member> halfHour{{"pattern", kHalfHourNotation}};
  CommandSpec join = withHandler<JoinArgs, joinQueues, joinWords>(
      {.group = "queues",
       .verb = "join",
       .readOnly = false,
       .requiresPreview = true,
       .description = "Preview or confirm joining reservation queues that may auto-book.",
       .described = true,
       .schemaDescription = "Without --confirm, validates the request and returns a one-time confirmation token. "
                            "Show the preview to the user before confirming.",
       .result = joinPreview,
       .confirmedResult = joined},
      // Not reordered: every flag comes before the first other word.
      {bound<&JoinArgs::venue>({.name = "venue", .help = "venue ID", .argument = "venue", .required = true,
                                 .moved = false, .schema = {{"minimum", 1}}}, 0),
       bound<&JoinArgs::dates>({.name = "dates", .help = "comma-separated ISO dates", .argument = "dates",
                                 .required = true, .moved = false, .schema = {{"description", "Comma-separated ISO dates"}}}, ""),
       bound<&JoinArgs::start>({.name = "start", .help = "start time HH:MM", .argument = "start", .required = true,
                                 .moved = false, .schema = halfHour, .values = halfHourTimes}, ""),
       bound<&JoinArgs::end>({.name = "end", .help = "end time HH:MM", .argument = "end", .required = true,
                               .moved = false, .schema = halfHour, .values = halfHourTimes}, ""),
       bound<&JoinArgs::partySize>({.name = "party-size", .help = "party size", .argument = "party_size",
                                     .moved = false, .schema = {{"minimum", 1}, {"maximum", 20}}}, 2),
       bound<&JoinArgs::priority>({.name = "priority", .help = "priority", .argument = "priority", .moved = false,
                                    .schema = {{"minimum", 0}}}, 0),
       bound<&JoinArgs::autoCancel>({.name = "auto-cancel", .help = "cancel related queues after a booking",
                                      .argument = "auto_cancel", .moved = false}, false),
       bound<&JoinArgs::allowSameDay>({.name = "allow-same-day", .help = "allow same-day booking",
                                        .argument = "allow_same_day", .moved = false}, true),
       bound<&JoinArgs::confirm>({.name = "confirm", .help = "confirmation token returned by preview",
                                   .argument = "confirmation_token", .moved = false, .confirms = true}, "")});
  // The token stands in for every flag the preview requires.
  for (FlagSpec& f : join.flags)
    if (f.confirms) f.schema.push_back({"exclusive_with", requiredFlagWords(join.flags)});
  return join;
}

std::vector<CommandSpec> makeTable() {
  return {
      withHandler<NoArgs, login>({.group = "auth", .verb = "login", .readOnly = false, .waitsForPerson = true,
                                   .description = "Authorize this CLI through a browser.", .result = signedIn}),
      withHandler<NoArgs, showAccount>({.group = "auth", .verb = "status", .idempotent = true,
                                         .description = "Show the authenticated account and subscription.",
                                         .result = account}),
      withHandler<NoArgs, logout>({.group = "auth", .verb = "logout", .readOnly = false, .destructive = true,
                                    .idempotent = true, .description = "Revoke this CLI session.", .result = signedOut}),
      withHandler<NoArgs, showAccount>({.group = "account", .verb = "show", .idempotent = true,
                                         .description = "Show account, subscription, and connected platforms.",
                                         .result = account}),
      withHandler<SearchArgs, searchVenues, searchWords>(
          {.group = "venues",
           .verb = "search",
           .idempotent = true,
           .description = "Search restaurants.",
           .described = true,
           .result = venues},
          {bound<&SearchArgs::city>({.name = "city", .help = "city", .argument = "city"}, ""),
           bound<&SearchArgs::state>({.name = "state", .help = "state", .argument = "state"}, ""),
           bound<&SearchArgs::market>({.name = "market", .help = "market code", .argument = "market"}, "")},
          {bound<&SearchArgs::query>({"query", Object{{"type", "string"}, {"required", true}}, "search words"})}),
      withHandler<CalendarArgs, readCalendar, calendarWords>(
          {.group = "venues",
           .verb = "calendar",
           .idempotent = true,
           .description = "Read a restaurant calendar.",
           .described = true,
           .result = calendar},
          {bound<&CalendarArgs::startDate>({.name = "start-date", .help = "start date", .argument = "start_date",
                                            .schema = {{"format", "date"}}}, ""),
           bound<&CalendarArgs::endDate>({.name = "end-date", .help = "end date", .argument = "end_date",
                                          .schema = {{"format", "date"}}}, "")},
          {bound<&CalendarArgs::venueId>({"venue_id", Object{{"type", "integer"}, {"minimum", 1}, {"required", true}}, "venue ID"})}),
      withHandler<NoArgs, listQueues, listWords>({.group = "queues", .verb = "list", .idempotent = true,
                                        .description = "List active reservation queues.", .result = queues}),
      queuesJoin(),
      withHandler<LeaveArgs, leaveQueues, leaveWords>(
          {.group = "queues",
           .verb = "leave",
           .readOnly = false,
           .requiresConfirmation = true,
           .destructive = true,
           .idempotent = true,
           .description = "Leave active reservation queues.",
           .described = true,
           .result = left},
          {bound<&LeaveArgs::confirm>({.name = "confirm", .help = "confirm leaving the queues", .argument = "confirm",
                                       .required = true, .confirms = true, .schema = {{"const", true}}}, false)},
          {bound<&LeaveArgs::ids>({"queue_entry_ids",
                                   Object{{"type", "array"}, {"items", Object{{"type", "integer"}}}, {"required", true}},
                                   "queue-entry IDs, from `queues list`"})}),
  };
}

const char* kindName(const FlagSpec& f) {
  if (std::holds_alternative<std::string_view>(f.defaultValue)) return "string";
  return std::holds_alternative<std::int64_t>(f.defaultValue) ? "integer" : "boolean";
}

}  // namespace

json::Value argumentSchema(const FlagSpec& f) {
  Object entry;
  for (const json::Member& m : f.schema) entry.set(m.key, m.value);
  entry.set("type", kindName(f));
  if (f.required) entry.set("required", true);
  // Integer and boolean flags that may be left out show what they stand for then.
  if (!f.required) {
    if (const auto* i = std::get_if<std::int64_t>(&f.defaultValue)) entry.set("default", *i);
    if (const auto* b = std::get_if<bool>(&f.defaultValue)) entry.set("default", *b);
  }
  entry.set("flag", "--" + std::string(f.name));
  return entry;
}


std::optional<std::int64_t> integerOf(const json::Value& v) {
  if (const std::int64_t* i = v.integer()) return *i;
  if (const double* d = v.number(); d && std::trunc(*d) == *d && std::fabs(*d) < 9.0e18) return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

json::Value defaultArgument(const FlagSpec& f) {
  return std::visit([](auto v) { return json::Value(v); }, f.defaultValue);
}

std::string CommandSpec::id() const { return std::string(group) + "." + std::string(verb); }

const std::vector<GroupSpec>& commandGroups() {
  static const std::vector<GroupSpec> groups{
      {"auth", false, true}, {"account", false, true}, {"venues", true, false}, {"queues", true, false}};
  return groups;
}

const std::vector<CommandSpec>& commandTable() {
  static const std::vector<CommandSpec> table = makeTable();
  return table;
}

const std::vector<BuiltinSpec>& builtinCommands() {
  static const std::vector<BuiltinSpec> builtins{
      {{"commands"}, true, describeCommands},
      {{"schema"}, true, describeCommand, describedCommands},
      {{"version", "--version"}, true, showVersion},
      {{"help", "-h", "--help"}, false, showUsage},
  };
  return builtins;
}

const GroupSpec* findGroup(std::string_view word) {
  for (const GroupSpec& g : commandGroups())
    if (g.word == word) return &g;
  return nullptr;
}

const CommandSpec* findCommand(std::string_view group, std::string_view verb) {
  for (const CommandSpec& c : commandTable())
    if (c.group == group && c.verb == verb) return &c;
  return nullptr;
}

const BuiltinSpec* findBuiltin(std::string_view word) {
  for (const BuiltinSpec& b : builtinCommands())
    for (std::string_view w : b.words)
      if (w == word) return &b;
  return nullptr;
}

std::vector<std::string_view> verbsOf(const GroupSpec& group) {
  std::vector<std::string_view> verbs;
  for (const CommandSpec& c : commandTable())
    if (c.group == group.word) verbs.push_back(c.verb);
  return verbs;
}

std::string groupUsage(const GroupSpec& group) {
  std::vector<std::string_view> verbs = verbsOf(group);
  std::string usage = "usage: tablora " + std::string(group.word) + " ";
  if (verbs.size() == 1) return usage + std::string(verbs.front());
  usage += '<';
  for (std::size_t i = 0; i < verbs.size(); ++i) usage += (i > 0 ? "|" : "") + std::string(verbs[i]);
  return usage + '>';
}

std::string unknownCommandMessage(const GroupSpec& group) {
  if (verbsOf(group).size() == 1) return groupUsage(group);
  return "unknown " + std::string(group.word) + " command";
}

std::string usageText() {
  std::string text = "Usage: tablora " + globalUsage() + " <command>\nCommands: ";
  std::string_view separator;
  for (const GroupSpec& g : commandGroups()) text += std::string(std::exchange(separator, ", ")) + std::string(g.word);
  for (const BuiltinSpec& b : builtinCommands())
    if (b.listed) text += std::string(std::exchange(separator, ", ")) + std::string(b.words.front());
  return text + "\n";
}

json::Value commandCatalog() {
  Array commands;
  for (const CommandSpec& c : commandTable()) {
    Object entry{{"name", c.id()}, {"read_only", c.readOnly}, {"description", c.description}};
    if (c.requiresPreview) entry.set("requires_preview", true);
    if (c.requiresConfirmation) entry.set("requires_confirmation", true);
    commands.emplace_back(std::move(entry));
  }
  return Object{{"version", 1}, {"commands", std::move(commands)}};
}

std::optional<json::Value> commandSchema(std::string_view id) {
  const CommandSpec* c = nullptr;
  for (const CommandSpec& candidate : commandTable())
    if (candidate.described && candidate.id() == id) c = &candidate;
  if (c == nullptr) return std::nullopt;
  Object arguments;
  for (const PositionalSpec& p : c->positionals) arguments.set(std::string(p.argument), p.schema);
  for (const FlagSpec& f : c->flags) arguments.set(std::string(f.argument), argumentSchema(f));
  Object schema{{"version", 1},
                {"command", std::string(c->group) + " " + std::string(c->verb)},
                {"read_only", c->readOnly},
                {"arguments", std::move(arguments)}};
  if (c->requiresPreview) schema.set("requires_preview", true);
  if (c->requiresConfirmation) schema.set("requires_confirmation", true);
  if (!c->schemaDescription.empty()) schema.set("description", c->schemaDescription);
  return schema;
}

std::vector<std::string> describedCommands() {
  std::vector<std::string> ids;
  for (const CommandSpec& c : commandTable())
    if (c.described) ids.push_back(c.id());
  return ids;
}

CommandFlags commandFlags(const CommandSpec& command, Writer& messages) {
  CommandFlags flags{newFlagSet(std::string(command.group) + " " + std::string(command.verb), messages), {}};
  for (const FlagSpec& f : command.flags) {
    std::string name(f.name), help(f.help);
    if (const auto* s = std::get_if<std::string_view>(&f.defaultValue)) flags.set.stringFlag(name, std::string(*s), help);
    else if (const auto* i = std::get_if<std::int64_t>(&f.defaultValue)) flags.set.intFlag(name, *i, help);
    else flags.set.boolFlag(name, std::get<bool>(f.defaultValue), help);
    if (f.moved) flags.moved.emplace(name, !std::holds_alternative<bool>(f.defaultValue));
  }
  return flags;
}

}  // namespace tablora
