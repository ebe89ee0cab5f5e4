#pragma once
// The prompts a person picks from the host's menu, one row each in kPrompts: finding a
// table (city, date, party size) and checking the queues. Each answers the messages that
// set the model to work with the tools; completion/complete offers values for their
// arguments and for the queue entry templates' id.

#include "base/cancel.hpp"
#include "json/value.hpp"
#include "mcp/call.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tablora::mcp {

struct PromptArgument {
  std::string_view name, title, description;
  bool required = false;
};

struct Prompt {
  std::string_view name, title, description;
  std::vector<PromptArgument> arguments;
  // The user's message, from the arguments given (every required one there, each a string).
  std::string (*message)(const json::Object& arguments) = nullptr;
};

const std::vector<Prompt>& prompts();
const Prompt* findPrompt(std::string_view name);
// prompts/list's result, and prompts/get's: the messages, or invalid params naming what
// is wrong (an unknown prompt, a required argument missing, one that is not a string).
json::Value promptList();
Answer getPrompt(const json::Object& params);

// What completion/complete offers for an argument: at most kMostCompletions values that
// begin with what was typed (case aside), in order.
inline constexpr std::size_t kMostCompletions = 100;
struct Completions {
  // The restaurants' cities the service knows, and the user's queue entries' IDs.
  std::function<std::vector<std::string>(const base::Cancel&)> cities, entryIds;
};
Answer complete(const json::Object& params, const Completions& sources, const base::Cancel& cancel);

}  // namespace tablora::mcp
