#include "mcp/ledger.hpp"

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "cli/command_table.hpp"
#include "json/writer.hpp"
#include "mcp/entry_text.hpp"

#include <algorithm>

namespace tablora::mcp {
namespace {

using json::Object;
using json::Value;
using json::member;

// What the ledger keeps of each kind.
constexpr std::size_t kKept = 256;
// A consent is good for the retry of its call, and for no longer than a sign-in may take.
constexpr auto kConsentKept = std::chrono::seconds(kLongestWaitSeconds);

std::string numberText(const Value* v) {
  if (v != nullptr && v->integer()) return std::to_string(*v->integer());
  return v != nullptr && v->string() ? *v->string() : "";
}

std::string consentKey(const Tool& tool, const Object& arguments) { return tool.name + "\n" + argumentsText(arguments); }

std::string described(const Value& entry) { return "- " + entryLine(entry); }

template <typename Map>
void makeRoom(Map& map) {
  if (map.size() >= kKept) map.erase(map.begin());
}

}  // namespace

std::string argumentsText(const Object& arguments) {
  auto text = json::toText(Value(arguments));
  return text ? *text : "";
}

void Ledger::remember(const Tool& tool, const Value& result) {
  const Value* data = member(member(&result, "structuredContent"), "data");
  if (data == nullptr || member(&result, "isError") != nullptr) return;
  std::lock_guard lock(mutex_);
  if (tool.step == schema::Step::preview) {
    const Value* token = member(data, confirmationArgumentOf(*tool.command));
    if (token == nullptr || !token->string()) return;
    makeRoom(previews_);
    previews_[*token->string()] = *data;
  } else if (tool.command->result != nullptr && tool.kind == ToolKind::command && member(data, kQueuesKey) != nullptr) {
    const Value* entries = member(member(data, kQueuesKey), "data");
    if (entries == nullptr || !entries->array()) return;
    if (entries_.size() + entries->array()->size() > kKept) entries_.clear();
    for (const Value& entry : *entries->array())
      if (const Value* id = member(&entry, kEntryIdKey); id && id->integer()) entries_[*id->integer()] = entry;
  }
}

bool Ledger::issued(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return previews_.contains(token);
}

bool Ledger::listed(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(id);
}

std::string Ledger::question(const Tool& tool, const Object& arguments) const {
  std::lock_guard lock(mutex_);
  const CommandSpec& c = *tool.command;
  if (tool.step == schema::Step::confirm) {
    const Value* token = arguments.find(confirmationArgumentOf(c));
    const std::string tokenText = token != nullptr && token->string() ? *token->string() : "";
    auto preview = previews_.find(tokenText);
    if (preview == previews_.end())
      return "Join the reservation queues of the preview with confirmation token " + base::escapeControls(tokenText) +
             "? The service may book a table for you automatically.";
    std::string text = "Join these reservation queues?\n";
    if (const Value* list = member(&preview->second, kWouldJoinKey); list && list->array())
      for (const Value& entry : *list->array()) text += described(entry) + "\n";
    const Value* autoBook = member(&preview->second, kMayAutoBookKey);
    text += autoBook && autoBook->boolean() && !*autoBook->boolean()
                ? "The service will not book a table automatically."
                : "The service may book a table for you automatically, as soon as one is free.";
    return text;
  }
  std::string text = "Leave these reservation queues?";
  const Value* ids = c.positionals.empty() ? nullptr : arguments.find(c.positionals.front().argument);
  if (ids != nullptr && ids->array())
    for (const Value& id : *ids->array()) {
      auto entry = id.integer() ? entries_.find(*id.integer()) : entries_.end();
      text += "\n" + (entry == entries_.end() ? "- queue entry " + numberText(&id)
                                              : described(entry->second) + " (entry " + numberText(&id) + ")");
    }
  return text;
}

void Ledger::keepConsent(const Tool& tool, const Object& arguments) {
  std::string key = consentKey(tool, arguments);
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(consents_, [&](const auto& kept) { return now - kept.second > kConsentKept; });
  makeRoom(consents_);
  consents_[key] = now;
}

bool Ledger::takeConsent(const Tool& tool, const Object& arguments) {
  std::string key = consentKey(tool, arguments);
  std::lock_guard lock(mutex_);
  auto kept = consents_.find(key);
  if (kept == consents_.end()) return false;
  bool fresh = std::chrono::steady_clock::now() - kept->second <= kConsentKept;
  consents_.erase(kept);
  return fresh;
}

std::string Ledger::open(Round round) {
  // A state nobody can guess: a retry must have been handed it.
  std::string state = base::randomHex(16).value_or("");
  std::lock_guard lock(mutex_);
  // Rounds nobody came back to are forgotten, oldest first by their random key.
  makeRoom(rounds_);
  rounds_[state] = std::move(round);
  return state;
}

std::optional<Round> Ledger::take(const std::string& state, const Tool& tool, const Object& arguments) {
  std::lock_guard lock(mutex_);
  auto round = rounds_.find(state);
  if (round == rounds_.end() || round->second.tool != tool.name || round->second.arguments != argumentsText(arguments))
    return std::nullopt;
  Round taken = std::move(round->second);
  rounds_.erase(round);
  return taken;
}

}  // namespace tablora::mcp
