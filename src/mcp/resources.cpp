#include "mcp/resources.hpp"

#include "cli/command_table.hpp"
#include "json/writer.hpp"
#include "mcp/revisions.hpp"
#include "mcp/tools.hpp"

#include <algorithm>
#include <charconv>

namespace tablora::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;
using json::member;

constexpr std::string_view kJson = "application/json";

std::optional<std::int64_t> entryId(std::string_view uri) {
  if (!uri.starts_with(kEntryURIPrefix)) return std::nullopt;
  std::string_view digits = uri.substr(kEntryURIPrefix.size());
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
  return id;
}

// The whole list, as queues_list answers it.
std::optional<Value> allQueues(const Value& queues, std::string_view) { return queues; }

// One entry of the list; nothing when the user has no such entry.
std::optional<Value> oneEntry(const Value& queues, std::string_view uri) {
  std::optional<std::int64_t> id = entryId(uri);
  const Value* entries = member(member(member(&queues, "data"), kQueuesKey), "data");
  if (!id || entries == nullptr || !entries->array()) return std::nullopt;
  for (const Value& entry : *entries->array())
    if (const Value* found = member(&entry, kEntryIdKey); found && found->integer() && *found->integer() == *id) return entry;
  return std::nullopt;
}

// The resources and templates, one row each: what lists them, what matches a URI and
// what reads it from the user's queues.
struct ResourceRow {
  std::string_view uri;  // the URI, or the template's
  bool isTemplate = false;
  std::string_view name, title;
  std::string (*description)() = nullptr;
  std::string_view mimeType = kJson;
  bool (*matches)(std::string_view uri) = nullptr;
  std::optional<Value> (*read)(const Value& queues, std::string_view uri) = nullptr;
};

const ResourceRow kResources[] = {
    {.uri = kQueuesURI,
     .name = "queues",
     .title = "Your reservation queues",
     .description = [] {
       return "The user's queue entries with their status, as " + toolOf("queues.list").name +
              " answers them; a booked entry carries its reservation.";
     },
     .matches = [](std::string_view uri) { return uri == kQueuesURI; },
     .read = allQueues},
    {.uri = kEntryURITemplate,
     .isTemplate = true,
     .name = "queue-entry",
     .title = "One of your queue entries",
     .description = [] { return std::string("One queue entry by its ID, with its status and, once booked, its reservation."); },
     .matches = [](std::string_view uri) { return entryId(uri).has_value(); },
     .read = oneEntry},
};

const ResourceRow* rowOf(std::string_view uri) {
  for (const ResourceRow& row : kResources)
    if (row.matches(uri)) return &row;
  return nullptr;
}

Value listed(bool templates) {
  Array out;
  for (const ResourceRow& row : kResources)
    if (row.isTemplate == templates)
      out.push_back(Object{{templates ? "uriTemplate" : "uri", row.uri},
                           {"name", row.name},
                           {"title", row.title},
                           {"description", row.description()},
                           {"mimeType", row.mimeType}});
  return Object{{templates ? "resourceTemplates" : "resources", std::move(out)}};
}

}  // namespace

bool knownResource(std::string_view uri) { return rowOf(uri) != nullptr; }

Value Resources::list() const { return listed(false); }

Value Resources::templates() const { return listed(true); }

std::variant<Value, RpcError> Resources::read(const std::string& uri, const base::Cancel& cancel, int notFound) {
  const ResourceRow* row = rowOf(uri);
  if (row == nullptr) return RpcError{notFound, "resource not found: " + uri, Object{{"uri", uri}}};
  Result<Value> queues = runner_.readQueues(cancel);
  if (!queues) return errorOf(runner_.reportOf(queues.error()), uri);
  std::optional<Value> contents = row->read(*queues, uri);
  if (!contents)
    return RpcError{notFound, "resource not found: " + uri + " is not among the user's queue entries", Object{{"uri", uri}}};
  return Object{{"contents", Array{Object{{"uri", uri}, {"mimeType", row->mimeType}, {"text", json::toText(*contents).value_or("")}}}}};
}

RpcError Resources::errorOf(const Value& report, const std::string& uri) const {
  const Value* structured = member(&report, "structuredContent");
  const Value* error = member(structured, "error");
  const Value* message = member(error, "message");
  Object data = error != nullptr && error->object() ? *error->object() : Object{};
  if (const Value* status = member(structured, "exit_status")) data.set("exit_status", *status);
  data.set("uri", uri);
  return RpcError{kInternalError, message != nullptr && message->string() ? *message->string() : "the queues cannot be read",
                  std::move(data)};
}

std::unique_ptr<Watcher::Listening> Resources::watchAsNeeded() {
  const bool anybody = !subscribed_.empty() || !streams_.empty();
  if (anybody && !listening_)
    listening_ = watcher_.listen(Watcher::Heard{[this](const std::vector<Change>& changes, const SnapshotPtr&) { heard(changes); },
                                                [this](const Failure&) { failed(); }});
  // Ended by the caller once the lock is let go: ending it waits for a call to heard.
  if (!anybody) return std::move(listening_);
  return nullptr;
}

std::optional<RpcError> Resources::subscribe(const std::string& uri, int notFound) {
  if (!knownResource(uri)) return RpcError{notFound, "resource not found: " + uri, Object{{"uri", uri}}};
  if (std::optional<Value> unreachable = runner_.keyringUnreachable()) return errorOf(*unreachable, uri);
  std::lock_guard lock(mutex_);
  subscribed_.insert(uri);
  (void)watchAsNeeded();
  return std::nullopt;
}

std::optional<RpcError> Resources::unsubscribe(const std::string& uri) {
  std::unique_ptr<Watcher::Listening> ended;
  {
    std::lock_guard lock(mutex_);
    subscribed_.erase(uri);
    ended = watchAsNeeded();
  }
  return std::nullopt;
}

void Resources::listen(const std::string& idText, const Value& id, const std::vector<std::string>& uris) {
  Array agreed;
  Stream stream{id, {}};
  for (const std::string& uri : uris)
    if (knownResource(uri) && stream.uris.insert(uri).second) agreed.emplace_back(uri);
  // Acknowledged first, with what it will hear of: nothing else is sent on it before.
  send_("notifications/subscriptions/acknowledged",
        Object{{"notifications", Object{{"resourceSubscriptions", std::move(agreed)}}},
               {"_meta", Object{{std::string(kSubscriptionIdKey), id}}}});
  std::lock_guard lock(mutex_);
  streams_[idText] = std::move(stream);
  (void)watchAsNeeded();
}

bool Resources::endListen(const std::string& idText) {
  std::unique_ptr<Watcher::Listening> ended;
  std::lock_guard lock(mutex_);
  if (streams_.erase(idText) == 0) return false;
  ended = watchAsNeeded();
  return true;
}

std::vector<std::string> Resources::endAll() {
  std::unique_ptr<Watcher::Listening> ended;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [idText, stream] : streams_) ids.push_back(idText);
    streams_.clear();
    subscribed_.clear();
    ended = watchAsNeeded();
  }
  return ids;
}

void Resources::heard(const std::vector<Change>& changes) {
  bool recovered;
  {
    std::lock_guard lock(mutex_);
    recovered = std::exchange(failing_, false);
  }
  // Recovered: every resource reads again.
  if (recovered) return tell(nullptr);
  if (changes.empty()) return;
  // Every resource a change touches: the list, and the entry's own.
  std::set<std::string> touched{std::string(kQueuesURI)};
  for (const Change& c : changes) touched.insert(std::string(kEntryURIPrefix) + std::to_string(c.id));
  tell(&touched);
}

void Resources::failed() {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(failing_, true)) return;
  }
  // Each resource now reads as the failure: a listener reads it and hears why.
  tell(nullptr);
}

void Resources::tell(const std::set<std::string>* touched) {
  std::vector<Value> notices;
  {
    std::lock_guard lock(mutex_);
    auto hears = [&](const std::string& uri) { return touched == nullptr || touched->contains(uri); };
    for (const std::string& uri : subscribed_)
      if (hears(uri)) notices.push_back(Object{{"uri", uri}});
    for (const auto& [idText, stream] : streams_)
      for (const std::string& uri : stream.uris)
        if (hears(uri)) notices.push_back(Object{{"uri", uri}, {"_meta", Object{{std::string(kSubscriptionIdKey), stream.id}}}});
  }
  for (Value& notice : notices) send_("notifications/resources/updated", std::move(notice));
}

}  // namespace tablora::mcp
