#pragma once
// Every command, declared once: its words, traits, description, arguments, result and
// handler. Dispatch, the usage text, the catalog (`commands`), the schemas (`schema`), the
// flag sets and their reordering, the shell completion, the JSON Schema files and the MCP
// server's tools are all derived from this table.

#include "cli/command_context.hpp"
#include "cli/flags.hpp"
#include "cli/output.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tablora {

// The keys of the results that tell a person what a change will do: the result schemas
// below are built with them, and the MCP server reads previews and queue lists by them.
inline constexpr std::string_view kQueuesKey = "queues";  // queues list: data.queues.data[], its entries
inline constexpr std::string_view kWouldJoinKey = "would_join";  // the join's preview: what joining makes
inline constexpr std::string_view kMayAutoBookKey = "may_auto_book";
inline constexpr std::string_view kJoinedKey = "joined", kLeftKey = "left";  // a confirmed join's entries, a leave's IDs
// Of a queue entry or a preview's request.
inline constexpr std::string_view kEntryIdKey = "id", kVenueIdKey = "venue_id", kVenueNameKey = "venue_name",
                                  kDateKey = "date", kStartKey = "start", kEndKey = "end", kPartySizeKey = "party_size";

// One flag: what the parser, its usage listing, the reordering and the schema need.
struct FlagSpec {
  std::string_view name;  // typed after one or two dashes: "party-size"
  // The default, whose type is the flag's kind: text, integer or boolean.
  std::variant<std::string_view, std::int64_t, bool> defaultValue;
  std::string_view help;      // the usage listing's text
  std::string_view argument;  // the flag's key among the schema's arguments: "party_size"
  bool required = false;      // the schema calls it required (the handler checks it)
  bool moved = true;          // the reordering moves it ahead of the positional words
  bool confirms = false;      // it is the second step that makes the change
  std::vector<json::Member> schema = {};  // further members of its schema entry
  // The values it takes, when they are few enough to list: completion offers them and
  // JSON Schema enumerates them.
  std::vector<std::string> (*values)() = nullptr;
  // Puts its parsed value into its field of the command's typed flags (see bound).
  void (*store)(void* flags, const FlagSet& parsed, const std::string& name) = nullptr;
};

// The positional words, as the schema describes them.
struct PositionalSpec {
  std::string_view argument;
  json::Object schema;
  std::string_view help = {};
};

struct CommandSpec {
  std::string_view group, verb;  // the words that name it: "queues", "join"
  bool readOnly = true;
  bool requiresPreview = false;       // changes go through a preview and a confirmation token
  bool requiresConfirmation = false;  // changes need --confirm
  bool destructive = false;           // it may undo what the user set up
  bool idempotent = false;            // repeating it changes nothing more
  bool waitsForPerson = false;        // it ends only when a person has acted elsewhere
  std::string_view description;       // its line in the catalog
  bool described = false;             // `schema` describes its arguments
  std::string_view schemaDescription = {};  // a description of the schema's own, when it has one
  std::vector<PositionalSpec> positionals = {};
  std::vector<FlagSpec> flags = {};
  // Fills the command's typed flags from the parsed ones (none when it has no flags) and
  // runs its handler (see withHandler).
  Outcome (*handler)(CommandContext& context, const FlagSet* parsed, const CommandSpec& command) = nullptr;
  // JSON Schema of what it prints on success; for a command with a preview, of the
  // preview, with the confirmed step's in `confirmedResult`.
  json::Value (*result)() = nullptr;
  json::Value (*confirmedResult)() = nullptr;

  // "queues.join"
  std::string id() const;
};

// A group of commands, named by its first word.
struct GroupSpec {
  std::string_view word;
  bool sessionFirst;  // the session is asked before the subcommand is looked at
  bool verbAlone;     // the subcommand word is the last word
};

// Words that stand alone on the command line rather than naming a group.
struct BuiltinSpec {
  std::vector<std::string_view> words;
  bool listed;  // named in the usage text
  Outcome (*run)(CommandContext& context, const std::vector<std::string>& words);
  // The values its next word takes, when it takes one (schema: the command ids).
  std::vector<std::string> (*arguments)() = nullptr;
};

// --- binding a row's flags to its handler's typed flags ------------------------------------

template <typename>
struct FieldOf;
template <typename Flags, typename T>
struct FieldOf<T Flags::*> {
  using Owner = Flags;
  using Type = T;
  // A text flag's default is written as a view; the field holds the text.
  using Default = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;
};

template <auto Field>
void storeFlag(void* flags, const FlagSet& parsed, const std::string& name) {
  using F = FieldOf<decltype(Field)>;
  auto& field = static_cast<typename F::Owner*>(flags)->*Field;
  if constexpr (std::is_same_v<typename F::Type, std::string>) field = parsed.text(name);
  else if constexpr (std::is_same_v<typename F::Type, std::int64_t>) field = parsed.integer(name);
  else field = parsed.boolean(name);
}

// A flag row bound to a field of one command's typed flags.
template <typename Flags>
struct BoundFlag {
  FlagSpec spec;
};

// The row `spec` bound to `Field`: its default has the field's type, so the parser's kind
// of the flag and the handler's field cannot disagree.
template <auto Field>
BoundFlag<typename FieldOf<decltype(Field)>::Owner> bound(FlagSpec spec, typename FieldOf<decltype(Field)>::Default defaultValue) {
  spec.defaultValue = defaultValue;
  spec.store = &storeFlag<Field>;
  return {std::move(spec)};
}

template <typename Flags, Outcome (*Handler)(CommandContext&, const Flags&)>
Outcome runWith(CommandContext& context, const FlagSet* parsed, const CommandSpec& command) {
  Flags flags{};
  if (parsed != nullptr)
    for (const FlagSpec& f : command.flags) f.store(&flags, *parsed, std::string(f.name));
  return Handler(context, flags);
}

// A row with its flags and its handler, whose typed flags must be the ones the flags are
// bound to: the compiler holds the three together.
template <typename Flags, Outcome (*Handler)(CommandContext&, const Flags&)>
CommandSpec withHandler(CommandSpec spec, std::vector<BoundFlag<Flags>> flags = {}) {
  for (BoundFlag<Flags>& f : flags) spec.flags.push_back(std::move(f.spec));
  spec.handler = &runWith<Flags, Handler>;
  return spec;
}

const std::vector<GroupSpec>& commandGroups();
const std::vector<CommandSpec>& commandTable();
const std::vector<BuiltinSpec>& builtinCommands();

const GroupSpec* findGroup(std::string_view word);
const CommandSpec* findCommand(std::string_view group, std::string_view verb);
const BuiltinSpec* findBuiltin(std::string_view word);

// The subcommand words of a group, in table order.
std::vector<std::string_view> verbsOf(const GroupSpec& group);
// "usage: tablora queues <list|join|leave>", or "usage: tablora account show" for a
// group of one command.
std::string groupUsage(const GroupSpec& group);
// "unknown queues command"; a group of one command answers its usage instead.
std::string unknownCommandMessage(const GroupSpec& group);
// The usage text of the program, two lines.
std::string usageText();

// {"commands":[…every command in table order…],"version":1}
json::Value commandCatalog();
// The schema of a described command ("queues.join"), or nothing.
std::optional<json::Value> commandSchema(std::string_view id);
// The ids `schema` describes, in table order.
std::vector<std::string> describedCommands();

// A flag's entry among the arguments of `tablora schema`.
json::Value argumentSchema(const FlagSpec& flag);

// The command's flag set, defined from its row with messages going to `messages`, and the
// known-flag table its reordering moves ahead of the positional words.
struct CommandFlags {
  FlagSet set;
  KnownFlags moved;
};
CommandFlags commandFlags(const CommandSpec& command, Writer& messages);

}  // namespace tablora
