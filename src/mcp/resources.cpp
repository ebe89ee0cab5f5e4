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

Value contents(const std::string& uri, const Value& value) {
  return Object{{"contents", Array{Object{{"uri", uri}, {"mimeType", kJson}, {"text", json::toText(value).value_or("")}}}}};
}

}  // namespace

bool knownResource(std::string_view uri) { return uri == kQueuesURI || entryId(uri).has_value(); }

Value Resources::list() const {
  return Object{{"resources", Array{Object{{"uri", kQueuesURI},
                                           {"name", "queues"},
                                           {"title", "Your reservation queues"},
                                           {"description", "The user's queue entries with their status, as " +
                                                               toolOf("queues.list").name +
                                                               " answers them; a booked entry carries its reservation."},
                                           {"mimeType", kJson}}}}};
}

Value Resources::templates() const {
  return Object{{"resourceTemplates",
                 Array{Object{{"uriTemplate", std::string(kEntryURIPrefix) + "{id}"},
                              {"name", "queue-entry"},
                              {"title", "One of your queue entries"},
                              {"description", "One queue entry by its ID, with its status and, once booked, its reservation."},
                              {"mimeType", kJson}}}}};
}

std::variant<Value, RpcError> Resources::read(const std::string& uri, const base::Cancel& cancel, int notFound) {
  if (!knownResource(uri)) return RpcError{notFound, "resource not found: " + uri, Object{{"uri", uri}}};
  Result<Value> read = runner_.readQueues(cancel);
  if (!read) return errorOf(runner_.reportOf(read.error()), uri);
  std::optional<std::int64_t> id = entryId(uri);
  if (!id) return contents(uri, *read);
  const Value* entries = member(member(member(&*read, "data"), kQueuesKey), "data");
  if (entries != nullptr && entries->array())
    for (const Value& entry : *entries->array())
      if (const Value* found = member(&entry, kEntryIdKey); found && found->integer() && *found->integer() == *id)
        return contents(uri, entry);
  return RpcError{notFound, "no queue entry " + std::to_string(*id) + ": it is not among the user's", Object{{"uri", uri}}};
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
