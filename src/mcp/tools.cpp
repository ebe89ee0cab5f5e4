/*
 * Turns the command line's table of commands into the list of tools a client is offered, and looks
 * tools up in it. makeTools walks the table once: a command that waits for a person becomes a
 * start and a wait tool, one with a preview becomes a preview, a confirm and a copy for the queue
 * view's button, and any other becomes one tool, with a button copy when it asks the person. The
 * row queues.list also brings the watch tool. Command texts go through inToolWords, so that they
 * name tools instead of shell commands. The list is built on first use and kept, and the lookups
 * hand out pointers and references into it.
 */
#include "mcp/tools.hpp"

#include "cli/global_options.hpp"
#include "cli/json_schema.hpp"
#include "json/writer.hpp"

#include <cmath>
#include <cstdlib>

namespace tablora::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;
using schema::Step;

// Group and verb joined by an underscore: group "queues" with verb "list" gives "queues_list". The
// hints are looked up by this name, and the step endings are added to it.
std::string baseName(const CommandSpec& c) { return std::string(c.group) + "_" + std::string(c.verb); }

// What the command line's texts say in its own words, and the same in the tools'.
constexpr std::pair<std::string_view, std::string_view> kToolWords[] = {
    {"run `tablora auth login` first", "sign in first: call auth_login_start"},
    {"run `tablora auth login`", "sign in again: call auth_login_start"},
    {"what `queues join --confirm` takes", "what queues_join_confirm takes as confirmation_token"},
    {"the queue-entry ID that `queues leave` takes", "the queue-entry ID that queues_leave takes"},
    {"from `queues list`", "from queues_list"},
    {"confirmation token returned by preview", "the confirmation token that queues_join_preview answered"},
    {"Without --confirm, validates", "Validates"},
};

// Extra words for one tool, where the command's own description leaves out what an agent
// must know to call it well.
constexpr std::pair<std::string_view, std::string_view> kToolHints[] = {
    {"venues_search",
     " The query matches part of a restaurant's name, cuisine or neighbourhood, in any case (\"sushi\", \"Tribeca\"); "
     "an empty query lists every restaurant, and city, state and market narrow the list."},
};

// Each step of a command with a preview has a name and a first sentence of its own: a host
// that asks before a tool runs shows which one books.
struct StepWords {
  // tool is the full name, ending included, as toolName builds it; title replaces the command's
  // description as the title, and lead replaces it as the opening of the tool's description.
  std::string_view tool, title, lead;
};
// A step without a row here falls back to the command's own description, so the preview and the
// confirm of one command would then carry the same title. A new command with a preview needs two
// rows.
constexpr StepWords kStepWords[] = {
    {"queues_join_preview", "Preview joining reservation queues (changes nothing)",
     "Previews joining reservation queues that may auto-book."},
    {"queues_join_confirm", "Join reservation queues (the service may book a table)",
     "Joins reservation queues that may auto-book, as previewed."},
};

// Null for a tool without a row, which is the normal case for a command that runs in one step;
// callers then use the command's description.
const StepWords* stepWords(std::string_view tool) {
  for (const StepWords& w : kStepWords)
    if (w.tool == tool) return &w;
  return nullptr;
}

// A command run whole keeps its bare name; only the two steps of a previewed command get an
// ending, as in queues_join_preview and queues_join_confirm.
std::string toolName(const CommandSpec& c, Step step) {
  return baseName(c) + (step == Step::preview ? "_preview" : step == Step::confirm ? "_confirm" : "");
}

// The words of the step when it has a row, else the command's description less one final full
// stop, since a title is not a sentence: "Lists entries." becomes "Lists entries".
std::string titleOf(const CommandSpec& c, Step step) {
  if (const StepWords* w = stepWords(toolName(c, step))) return std::string(w->title);
  std::string_view d = c.description;
  if (d.ends_with('.')) d.remove_suffix(1);
  return std::string(d);
}

// A change tool's description says who asks the user: the client, or, for a client that
// cannot ask, the model, which must then show the change and wait for a yes.
std::string describe(const CommandSpec& c, Step step, bool canAsk) {
  // The name without its ending, because the texts below build the other step's name from it: the
  // preview points to name + "_confirm", and the confirm points back to name + "_preview".
  std::string name = baseName(c);
  const StepWords* words = stepWords(toolName(c, step));
  std::string text(words != nullptr ? words->lead : c.description);
  // The argument's name as the table gives it, so that the text names the same field the input
  // schema has. It is empty for a command without a confirming flag, and only the preview and
  // confirm texts use it.
  std::string token(confirmationArgumentOf(c));
  if (step == Step::preview)
    text += " This step changes nothing: it answers a one-time data." + token +
            ". Show the preview to the user; once they agree, pass the token to " + name + "_confirm.";
  else if (step == Step::confirm)
    text += " This step makes the change, and the service may then book a table on the user's behalf: give it the data." +
            token + " that " + name +
            "_preview answered, once the user has seen the preview and agreed. The token is good once and expires.";
  else if (c.requiresConfirmation)
    text += " Takes confirm: true, once the user has agreed to the change.";
  // A preview changes nothing, so it says nothing of who asks, even though its command may require
  // confirmation.
  if (step != Step::preview && (step == Step::confirm || c.requiresConfirmation)) {
    // Used only in the text for a client that cannot ask. A confirm has a preview to show; a
    // command run whole has none, so there the model must tell the user what the call will do.
    std::string shown = step == Step::confirm
                            ? "the preview (the restaurants, dates, times and party size, and whether the service may book a table)"
                            : std::string("what this call will change");
    text += canAsk ? " The user confirms the change through the client before it is made."
                   : " This client cannot ask the user for you: show the user " + shown +
                         " and make this call only after they have said yes.";
  }
  // Matched against the name without its ending, so a hint for a previewed command would be added
  // to both of its steps.
  for (const auto& [tool, hint] : kToolHints)
    if (tool == name) text += hint;
  return text;
}

// Every description in a schema, in the tools' words.
void translate(Value& v) {
  // Goes down through arrays as well as objects, since alternatives such as anyOf keep their
  // schemas in an array.
  if (json::Array* a = v.array()) {
    for (Value& item : *a) translate(item);
  } else if (json::Object* o = v.object()) {
    // The object is rebuilt member by member in its old order and then put in place of the
    // original, so nothing is changed while its members are being walked.
    Object out;
    for (const json::Member& m : o->members()) {
      Value copy = m.value;
      // Only a string under "description" is text to reword. A property that happens to be called
      // description has a schema object as its value, so it takes the other branch and is walked
      // like any other.
      if (m.key == "description" && copy.string()) copy = inToolWords(*copy.string());
      else translate(copy);
      out.set(m.key, std::move(copy));
    }
    *o = std::move(out);
  }
}

// destructiveHint is left out for a read-only tool, because MCP gives it a meaning only when
// readOnlyHint is false.
Value annotations(Value title, bool readOnly, bool destructive, bool idempotent) {
  Object a{{"title", std::move(title)}, {"readOnlyHint", readOnly}, {"idempotentHint", idempotent},
           {"openWorldHint", true}};
  if (!readOnly) a.set("destructiveHint", destructive);
  return a;
}

// An outputSchema's root is an object; what the command printed on success, or its
// failure with the exit status.
Value outputSchema(Value success) {
  return Object{{"type", "object"}, {"anyOf", json::Array{std::move(success), failureWithStatus()}}};
}

// Makes the tool for one step of a command. The sign-in command is passed in only to compare
// groups: the last value of the Tool is false for commands of the sign-in's own group and true for
// the others.
Tool commandTool(const CommandSpec& c, Step step, const CommandSpec& signIn) {
  std::string name = toolName(c, step);
  Value input = schema::arguments(c, step, schema::Reader::tool);
  translate(input);
  Value output = outputSchema(schema::result(c, step));
  translate(output);
  // The preview of a changing command counts as read-only, and through that as idempotent in the
  // annotations below, whatever the table says of the command as a whole.
  bool readOnly = c.readOnly || step == Step::preview;
  // A confirmed join may book a table at once: hosts that let tools not marked destructive
  // run unasked must ask for this one.
  bool destructive = c.destructive || step == Step::confirm;
  // name and input are copied in here, not moved, because the Tool returned at the end takes them
  // over.
  Object definition{{"name", name},
                    {"title", titleOf(c, step)},
                    {"description", inToolWords(describe(c, step, true))},
                    {"inputSchema", input},
                    {"outputSchema", std::move(output)},
                    {"annotations", annotations(titleOf(c, step), readOnly, destructive, c.idempotent || readOnly)}};
  // A preview never asks, a confirm always does, and a command run whole asks only when the table
  // requires confirmation.
  bool asksPerson = step == Step::confirm || (step == Step::whole && c.requiresConfirmation);
  // The second form, for a client that cannot ask its user. It differs from the first in the
  // description alone, and only for a tool that asks the person; for the rest the two are equal.
  Object plain = definition;
  if (asksPerson) plain.set("description", inToolWords(describe(c, step, false)));
  return Tool{std::move(name),       ToolKind::command, &c, step, std::move(input), std::move(definition),
              std::move(plain),      asksPerson,        c.group != signIn.group};
}

// Splits one command that would block until the person approves into two calls: one that hands out
// the page and code, and one that waits for the end and may be repeated.
std::vector<Tool> signInTools(const CommandSpec& c) {
  std::string start = baseName(c) + "_start", wait = baseName(c) + "_wait";
  Value code = schema::object({{"verification_uri", schema::string("the page where the user approves the sign-in")},
                               {"user_code", schema::string("the code the user enters there")}},
                              {"verification_uri", "user_code"});
  // Takes no arguments, and refuses unknown ones by schema.
  Value startInput = Object{{"type", "object"}, {"properties", Object{}}, {"additionalProperties", false}};
  Object startDefinition{
      {"name", start},
      {"title", "Start signing in"},
      {"description", std::string(c.description) +
                          " Starts the sign-in and answers at once with a verification URL and a user code: give both "
                          "to the user, who approves the sign-in in a browser on any device; then call " +
                          wait + ". While a sign-in is under way, it answers that sign-in's URL and code again. Where "
                          "the client can open a URL for the user (URL elicitation), it does so and answers once the "
                          "sign-in has ended."},
      {"inputSchema", startInput},
      // Through the client's URL question it answers the sign-in's end, as the wait does.
      {"outputSchema", outputSchema(schema::anyOf({std::move(code), schema::result(c)}))},
      {"annotations", annotations("Start signing in", false, false, false)}};
  // Only authenticated and pending are required, so an answer without the page and code still
  // fits. The two constants set it apart from the command's own result in the anyOf below.
  Value pending = schema::object({{"authenticated", schema::constant(false)},
                                  {"pending", schema::constant(true)},
                                  {"verification_uri", schema::string()},
                                  {"user_code", schema::string()}},
                                 {"authenticated", "pending"});
  // timeout_seconds is not listed as required, so a call may leave it out; the schema then states
  // kDefaultWaitSeconds as the default.
  Value waitInput = Object{
      {"type", "object"},
      {"properties",
       Object{{"timeout_seconds", Object{{"type", "integer"},
                                         {"minimum", 1},
                                         {"maximum", kLongestWaitSeconds},
                                         {"default", kDefaultWaitSeconds},
                                         {"description", "how long to wait for the approval this time"}}}}},
      {"additionalProperties", false}};
  Object waitDefinition{
      {"name", wait},
      {"title", "Wait for the sign-in"},
      {"description", "Waits up to timeout_seconds for the sign-in begun by " + start +
                          " to end, and answers its result. While the user has not yet approved it, answers pending: "
                          "call it again."},
      {"inputSchema", waitInput},
      {"outputSchema", outputSchema(schema::anyOf({schema::result(c), std::move(pending)}))},
      // It stores the session it waits for in the keyring: not read-only.
      {"annotations", annotations("Wait for the sign-in", false, false, true)}};
  std::vector<Tool> out;
  // The same definition serves both forms, since neither sign-in tool's text depends on whether
  // the client can ask.
  out.push_back(Tool{start, ToolKind::signInStart, &c, Step::whole, std::move(startInput), startDefinition, startDefinition});
  out.push_back(Tool{wait, ToolKind::signInWait, &c, Step::whole, std::move(waitInput), waitDefinition, waitDefinition});
  return out;
}

// The wait for a change to the user's queue entries, which no command of the command line
// has: it watches what queues list reads.
Tool watchTool(const CommandSpec& list) {
  // Built from the group of the list it watches, so group "queues" gives "queues_wait". The join
  // tool's name below is written out by hand and must follow if that command is renamed.
  const std::string name = std::string(list.group) + "_wait";
  const std::string listName = baseName(list), join = "queues_join_confirm";
  // None of the three is required: a bare call watches every entry with the default wait. The
  // texts spell out the default seconds in words, so they must be changed together with
  // kDefaultWatchSeconds.
  Value input = Object{
      {"type", "object"},
      {"properties",
       Object{{"entry_id", Object{{"type", "integer"},
                                  {"minimum", 1},
                                  {"description", "the queue entry to wait for, from " + listName + " or " + join +
                                                      "; any entry when left out"}}},
              {"since", Object{{"type", "string"},
                               {"description", "the state that " + listName + ", " + join + " or the last " + name +
                                                   " answered: the changes since then are answered, none missed"}}},
              {"timeout_seconds", Object{{"type", "integer"},
                                         {"minimum", 1},
                                         {"maximum", kLongestWatchSeconds},
                                         {"default", kDefaultWatchSeconds},
                                         {"description", "how long to wait this time (50 by default; 300 when run as a task)"}}}}},
      {"additionalProperties", false}};
  // Either side of a change may be null, as after is once an entry is gone; both members are still
  // required, so a caller reads null and never a missing field.
  Value entryOrNull = Object{{"type", Array{"object", "null"}}};
  Value change = schema::object({{"id", schema::integer("the queue entry's ID")},
                                 {"before", entryOrNull},
                                 {"after", entryOrNull}},
                                {"id", "before", "after"});
  Value waited = schema::object({{"changes", schema::array(std::move(change))},
                                 {"timed_out", schema::boolean()},
                                 {"entries", schema::array(Object{{"type", "object"}})},
                                 {"state", schema::string("what this answer showed, for the next call's since")}},
                                {"changes", "timed_out", "entries", "state"});
  Object definition{
      {"name", name},
      {"title", "Wait for a change to your reservation queues"},
      {"description",
       "Waits until one of the user's reservation-queue entries changes, or the one named by entry_id: the service "
       "books a table (status booked, with the reservation), an entry expires, or one is joined or left. It is about "
       "what you have seen: pass since, the state that " + listName + ", " + join + " or the last " + name +
           " answered, and it answers every change since then at once, or as soon as one comes; without since it "
           "answers the changes after what this server last read. When what it waits for already holds (the named "
           "entry is booked, ended or gone) it answers at once; an entry that is not the user's is an error at once. "
           "Each answer carries the changes (each entry as it was, before, and as it is, after, null once gone), "
           "entries (the entries asked about, as they are now) and state (to pass as since next time); timed_out "
           "is true when nothing changed within timeout_seconds (50 by default, so that hosts that end a call after a "
           "minute get the answer): call it again with the state to go on waiting. Progress comes while it waits. "
           "Changes nothing."},
      {"inputSchema", input},
      {"outputSchema", outputSchema(std::move(waited))},
      {"annotations", annotations("Wait for a change to your reservation queues", true, false, true)},
      // A long wait a client may poll instead of holding the call open.
      {"execution", Object{{"taskSupport", "optional"}}}};
  Tool tool{name, ToolKind::watch, &list, Step::whole, std::move(input), definition, definition};
  tool.asTask = true;
  // Signed out, it asks for the sign-in where the client can open a page, as the reading tools do.
  tool.startsSignIn = true;
  return tool;
}

// The person's button for a change tool: the same command, called by the queue view.
Tool appTool(const Tool& model) {
  // Starts as a full copy, so kind, command, step and schemas stay those of the model's tool. Only
  // the name, the flags, the description and the view's metadata differ; the press of the button
  // stands for the question, so asksPerson is cleared.
  Tool t = model;
  t.name = model.name + std::string(kPersonSuffix);
  t.appOnly = true;
  t.asksPerson = false;
  t.startsSignIn = false;
  // Needs a definition that is an object with a string description, as commandTool makes it; both
  // are dereferenced here without a check.
  Object definition = *model.definition.object();
  definition.set("name", t.name);
  definition.set("description", "Called by the queue view when the person presses its button, never by the model: " +
                                    *model.definition.object()->find("description")->string());
  definition.set("_meta", Object{{"ui", Object{{"resourceUri", kViewURI}, {"visibility", Array{"app"}}}}});
  // Both forms are the same here: the queue view calls this tool, so it makes no difference
  // whether the client can ask.
  t.definition = t.plainDefinition = std::move(definition);
  return t;
}

// Goes over the table twice, because commandTool needs the sign-in command for rows that may come
// before it. The order of the table is the order of the tools.
std::vector<Tool> makeTools() {
  const CommandSpec* signIn = nullptr;
  for (const CommandSpec& c : commandTable())
    if (c.waitsForPerson) signIn = &c;
  if (signIn == nullptr) std::abort();  // the table has its sign-in
  std::vector<Tool> out;
  for (const CommandSpec& c : commandTable()) {
    if (c.waitsForPerson) {
      for (Tool& t : signInTools(c)) out.push_back(std::move(t));
    } else if (c.requiresPreview) {
      out.push_back(commandTool(c, Step::preview, *signIn));
      out.push_back(commandTool(c, Step::confirm, *signIn));
      // Must come straight after the confirm, since out.back() is the tool it copies. The copy is
      // complete before push_back can move the vector's storage.
      out.push_back(appTool(out.back()));
    } else {
      out.push_back(commandTool(c, Step::whole, *signIn));
      if (out.back().asksPerson) out.push_back(appTool(out.back()));
    }
    // After the list whose entries it watches.
    if (c.id() == "queues.list") out.push_back(watchTool(c));
  }
  // The answers the queue view shows: a preview, the list, a wait.
  for (Tool& t : out)
    t.showsView = t.kind == ToolKind::watch || (t.kind == ToolKind::command && !t.appOnly &&
                                                (t.step == Step::preview || t.command->id() == "queues.list"));
  return out;
}

}  // namespace

// The tool argument of the first flag marked as confirming, or an empty view when the command has
// none.
std::string_view confirmationArgumentOf(const CommandSpec& c) {
  for (const FlagSpec& f : c.flags)
    if (f.confirms) return f.argument;
  return {};
}

// Built by the first call and never changed after, so pointers into it hold until the program
// ends. makeTools must not call this or the lookups below: entering the initialisation again from
// within it is undefined behaviour.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = makeTools();
  return all;
}

// Matches the exact name, and finds the button copies too, under their suffixed names. Null for an
// unknown name, which the caller has to handle.
const Tool* findTool(std::string_view name) {
  for (const Tool& t : tools())
    if (t.name == name) return &t;
  return nullptr;
}

// Gives the first tool of the kind, so it is of use for the sign-in and watch kinds; for
// ToolKind::command it would just be the first command in the table.
const Tool& toolOf(ToolKind kind) {
  for (const Tool& t : tools())
    if (t.kind == kind) return t;
  std::abort();  // every kind has its tool, made from the table
}

// Button copies are passed over because they share kind, command and step with the tool they were
// made from. A previewed command has no whole step, so asking for that one aborts.
const Tool& toolOf(std::string_view commandId, schema::Step step) {
  for (const Tool& t : tools())
    if (t.kind == ToolKind::command && !t.appOnly && t.step == step && t.command->id() == commandId) return t;
  std::abort();  // asked only for the commands of the table
}

// Applies the pairs in their order, so a longer phrase must stand before one it contains: "run
// `tablora auth login` first" after the shorter one would leave a stray "first". Each search
// starts again from the beginning of the text, so a replacement must not contain its own phrase,
// or the loop would not end.
std::string inToolWords(std::string text) {
  for (const auto& [cli, tool] : kToolWords)
    for (std::size_t at; (at = text.find(cli)) != std::string::npos;) text.replace(at, cli.size(), tool);
  return text;
}

// The command line's failure schema with exit_status added and required beside error. It is the
// second alternative in the output schema of each tool built here.
Value failureWithStatus() {
  return schema::withMembers(schema::failure(), {{"exit_status", schema::integer("the command's exit status")}},
                             {"error", "exit_status"});
}

}  // namespace tablora::mcp
