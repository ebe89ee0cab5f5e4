#include "mcp/prompts.hpp"

#include "base/ascii.hpp"
#include "base/time.hpp"
#include "mcp/resources.hpp"
#include "mcp/tools.hpp"

#include <ctime>

namespace tablora::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;

std::string argument(const Object& arguments, std::string_view name) {
  const Value* v = arguments.find(name);
  return v != nullptr && v->string() ? *v->string() : std::string();
}

std::string tool(std::string_view command) { return toolOf(command, schema::Step::whole).name; }

std::string findATable(const Object& arguments) {
  const std::string city = argument(arguments, "city"), date = argument(arguments, "date"),
                    party = argument(arguments, "party_size");
  std::string text = "Find me a table in " + city;
  if (!date.empty()) text += " on " + date;
  if (!party.empty()) text += " for a party of " + party;
  text += ". Search the restaurants there with " + tool("venues.search") + " (city " + city +
          "), read the calendars of the likely ones with " + tool("venues.calendar") +
          ", and show me the options with their free times. When I pick one, preview the join with " +
          toolOf("queues.join", schema::Step::preview).name +
          " and show me the preview; join only once I have said yes.";
  return text;
}

std::string checkMyQueues(const Object&) {
  return "Check my reservation queues with " + tool("queues.list") +
         ": for each entry, tell me the restaurant, the date, the time window and the party size, and whether a table "
         "was booked (its time and confirmation code). Then offer to wait for a booking with " +
         toolOf(ToolKind::watch).name + ".";
}

const std::vector<Prompt> kPrompts = {
    {.name = "find_a_table",
     .title = "Find a table",
     .description = "Find a restaurant table in a city, on a date, for a party, and join its reservation queue once you agree.",
     .arguments = {{.name = "city", .title = "City", .description = "The city to eat in, as the restaurants list it.", .required = true},
                   {.name = "date", .title = "Date", .description = "The day, YYYY-MM-DD."},
                   {.name = "party_size", .title = "Party size", .description = "How many people, 1 to 20."}},
     .message = findATable},
    {.name = "check_my_queues",
     .title = "Check my queues",
     .description = "See your reservation queues and any table the service booked.",
     .message = checkMyQueues},
};

RpcError invalid(std::string message) { return RpcError{kInvalidParams, "invalid params: " + std::move(message), Value()}; }

// The next days from today, YYYY-MM-DD in local time.
std::vector<std::string> comingDays(int days) {
  std::vector<std::string> out;
  std::time_t t = static_cast<std::time_t>(base::now().seconds);
  for (int i = 0; i < days; ++i, t += 86400) {
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    out.emplace_back(text);
  }
  return out;
}

Value completion(const std::vector<std::string>& candidates, std::string_view typed) {
  Array values;
  std::size_t total = 0;
  for (const std::string& c : candidates) {
    if (c.size() < typed.size() || !base::equalsIgnoringCase(std::string_view(c).substr(0, typed.size()), typed)) continue;
    if (++total <= kMostCompletions) values.push_back(c);
  }
  return Object{{"completion", Object{{"values", std::move(values)},
                                      {"total", static_cast<std::int64_t>(total)},
                                      {"hasMore", total > kMostCompletions}}}};
}

}  // namespace

const std::vector<Prompt>& prompts() { return kPrompts; }

const Prompt* findPrompt(std::string_view name) {
  for (const Prompt& p : kPrompts)
    if (p.name == name) return &p;
  return nullptr;
}

Value promptList() {
  Array list;
  for (const Prompt& p : kPrompts) {
    Array arguments;
    for (const PromptArgument& a : p.arguments)
      arguments.push_back(
          Object{{"name", a.name}, {"title", a.title}, {"description", a.description}, {"required", a.required}});
    Object row{{"name", p.name}, {"title", p.title}, {"description", p.description}};
    if (!arguments.empty()) row.set("arguments", std::move(arguments));
    list.push_back(std::move(row));
  }
  return Object{{"prompts", std::move(list)}};
}

Answer getPrompt(const Object& params) {
  const Value* name = params.find("name");
  if (name == nullptr || !name->string()) return invalid("name must be the name of a prompt");
  const Prompt* prompt = findPrompt(*name->string());
  if (prompt == nullptr) return invalid("unknown prompt: " + *name->string());
  const Value* given = params.find("arguments");
  if (given != nullptr && !given->isNull() && !given->object()) return invalid("arguments must be an object");
  const Object arguments = given != nullptr && given->object() ? *given->object() : Object{};
  for (const json::Member& m : arguments.members())
    if (!m.value.string()) return invalid("the argument " + m.key + " must be a string");
  for (const PromptArgument& a : prompt->arguments)
    if (a.required && argument(arguments, a.name).empty()) return invalid("the argument " + std::string(a.name) + " is required");
  return Value(Object{{"description", prompt->description},
                      {"messages", Array{Object{{"role", "user"},
                                                {"content", Object{{"type", "text"}, {"text", prompt->message(arguments)}}}}}}});
}

Answer complete(const Object& params, const Completions& sources, const base::Cancel& cancel) {
  const Value* ref = params.find("ref");
  const Value* type = json::member(ref, "type");
  const Value* argumentName = json::member(params.find("argument"), "name");
  const Value* typedValue = json::member(params.find("argument"), "value");
  if (type == nullptr || !type->string() || argumentName == nullptr || !argumentName->string())
    return invalid("completion needs ref.type and argument.name");
  const std::string typed = typedValue != nullptr && typedValue->string() ? *typedValue->string() : "";
  const std::string& arg = *argumentName->string();
  if (*type->string() == "ref/prompt") {
    const Value* name = json::member(ref, "name");
    const Prompt* prompt = name != nullptr && name->string() ? findPrompt(*name->string()) : nullptr;
    if (prompt == nullptr) return invalid("unknown prompt");
    if (arg == "city") return completion(sources.cities ? sources.cities(cancel) : std::vector<std::string>{}, typed);
    if (arg == "date") return completion(comingDays(60), typed);
    if (arg == "party_size") {
      std::vector<std::string> sizes;
      for (int n = 1; n <= 20; ++n) sizes.push_back(std::to_string(n));
      return completion(sizes, typed);
    }
    return completion({}, typed);
  }
  if (*type->string() == "ref/resource") {
    const Value* uri = json::member(ref, "uri");
    if (uri == nullptr || !uri->string() || (*uri->string() != kEntryURITemplate && *uri->string() != kCalendarURITemplate))
      return invalid("unknown resource template");
    if (arg != "id") return completion({}, typed);
    return completion(sources.entryIds ? sources.entryIds(cancel) : std::vector<std::string>{}, typed);
  }
  return invalid("ref.type must be ref/prompt or ref/resource");
}

}  // namespace tablora::mcp
