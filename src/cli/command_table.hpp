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
  // Puts its parsed value, or its value among a tool's arguments, into its field of the
  // command's typed arguments (see bound).
  void (*store)(void* args, const FlagSet& parsed, const std::string& name) = nullptr;
  void (*take)(void* args, const json::Value& value) = nullptr;
};

// The positional words, as the schema describes them.
struct PositionalSpec {
  std::string_view argument;
  json::Object schema;
  std::string_view help = {};
  // Puts its value among a tool's arguments into its field of the command's typed
  // arguments (see bound); the command line reads the words with the command's own rules.
  void (*take)(void* args, const json::Value& value) = nullptr;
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
  // Runs its handler with its typed arguments filled from the command line (its parsed
  // flags, none when it has no flags, then its positional words, read with the command
  // line's messages), or from a tool's arguments, named as the schemas name them and
  // already checked against them (see withHandler and runCommand).
  Outcome (*fromWords)(CommandContext& context, const FlagSet* parsed, const std::vector<std::string>& words,
                       const CommandSpec& command) = nullptr;
  Outcome (*fromArguments)(CommandContext& context, const json::Object& arguments, const CommandSpec& command) = nullptr;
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

// --- binding a row's flags and positional arguments to its handler's typed arguments -------

template <typename>
struct FieldOf;
template <typename Args, typename T>
struct FieldOf<T Args::*> {
  using Owner = Args;
  using Type = T;
  // A text flag's default is written as a view; the field holds the text.
  using Default = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;
};

template <auto Field>
void storeFlag(void* args, const FlagSet& parsed, const std::string& name) {
  using F = FieldOf<decltype(Field)>;
  auto& field = static_cast<typename F::Owner*>(args)->*Field;
  if constexpr (std::is_same_v<typename F::Type, std::string>) field = parsed.text(name);
  else if constexpr (std::is_same_v<typename F::Type, std::int64_t>) field = parsed.integer(name);
  else field = parsed.boolean(name);
}

// An integer of a tool's arguments: JSON Schema's integers include 2.0.
std::optional<std::int64_t> integerOf(const json::Value& v);

template <auto Field>
void takeValue(void* args, const json::Value& v) {
  using F = FieldOf<decltype(Field)>;
  auto& field = static_cast<typename F::Owner*>(args)->*Field;
  if constexpr (std::is_same_v<typename F::Type, std::string>) {
    if (const std::string* text = v.string()) field = *text;
  } else if constexpr (std::is_same_v<typename F::Type, std::int64_t>) {
    if (std::optional<std::int64_t> i = integerOf(v)) field = *i;
  } else if constexpr (std::is_same_v<typename F::Type, bool>) {
    if (const bool* b = v.boolean()) field = *b;
  } else {
    if (const json::Array* items = v.array())
      for (const json::Value& item : *items)
        if (std::optional<std::int64_t> i = integerOf(item)) field.push_back(*i);
  }
}

// A flag or positional row bound to a field of one command's typed arguments.
template <typename Args>
struct BoundFlag {
  FlagSpec spec;
};
template <typename Args>
struct BoundPositional {
  PositionalSpec spec;
};

// The row `spec` bound to `Field`: its default has the field's type, so the parser's kind
// of the flag and the handler's field cannot disagree.
template <auto Field>
BoundFlag<typename FieldOf<decltype(Field)>::Owner> bound(FlagSpec spec, typename FieldOf<decltype(Field)>::Default defaultValue) {
  spec.defaultValue = defaultValue;
  spec.store = &storeFlag<Field>;
  spec.take = &takeValue<Field>;
  return {std::move(spec)};
}
template <auto Field>
BoundPositional<typename FieldOf<decltype(Field)>::Owner> bound(PositionalSpec spec) {
  spec.take = &takeValue<Field>;
  return {std::move(spec)};
}

// A flag's default as a tool's argument would give it.
json::Value defaultArgument(const FlagSpec& flag);

template <typename Args>
using WordsReader = Result<void> (*)(Args& args, const std::vector<std::string>& words);

// The reader of a command that takes no positional words. A function rather than a null
// pointer: a template argument's address is not a constant under the sanitizers.
template <typename Args>
Result<void> noWords(Args&, const std::vector<std::string>&) {
  return {};
}

template <typename Args, Outcome (*Handler)(CommandContext&, const Args&), WordsReader<Args> Words>
Outcome runWithWords(CommandContext& context, const FlagSet* parsed, const std::vector<std::string>& words,
                     const CommandSpec& command) {
  Args args{};
  if (parsed != nullptr)
    for (const FlagSpec& f : command.flags) f.store(&args, *parsed, std::string(f.name));
  if (auto read = Words(args, words); !read) return std::unexpected(read.error());
  return Handler(context, args);
}

template <typename Args, Outcome (*Handler)(CommandContext&, const Args&)>
Outcome runWithArguments(CommandContext& context, const json::Object& arguments, const CommandSpec& command) {
  Args args{};
  for (const FlagSpec& f : command.flags) {
    f.take(&args, defaultArgument(f));
    if (const json::Value* v = arguments.find(f.argument)) f.take(&args, *v);
  }
  for (const PositionalSpec& p : command.positionals)
    if (const json::Value* v = arguments.find(p.argument)) p.take(&args, *v);
  return Handler(context, args);
}

// A row with its flags, its positional arguments and its handler, whose typed arguments
// must be the ones the rows are bound to: the compiler holds them together. `Words` reads
// the command line's positional words; a command that takes none from a group whose
// subcommand word is the last needs none.
template <typename Args, Outcome (*Handler)(CommandContext&, const Args&), WordsReader<Args> Words = noWords<Args>>
CommandSpec withHandler(CommandSpec spec, std::vector<BoundFlag<Args>> flags = {},
                        std::vector<BoundPositional<Args>> positionals = {}) {
  for (BoundFlag<Args>& f : flags) spec.flags.push_back(std::move(f.spec));
  for (BoundPositional<Args>& p : positionals) spec.positionals.push_back(std::move(p.spec));
  spec.fromWords = &runWithWords<Args, Handler, Words>;
  spec.fromArguments = &runWithArguments<Args, Handler>;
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
