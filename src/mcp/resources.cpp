#include "mcp/resources.hpp"

#include "cli/command_table.hpp"
#include "json/writer.hpp"
#include "mcp/revisions.hpp"
#include "mcp/queue_view.hpp"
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

// The entries of a queues_list answer.
const json::Array* entriesOf(const Value& queues) {
  const Value* entries = member(member(member(&queues, "data"), kQueuesKey), "data");
  return entries != nullptr ? entries->array() : nullptr;
}

const Value* findEntry(const Value& queues, std::int64_t id) {
  if (const json::Array* entries = entriesOf(queues))
    for (const Value& entry : *entries)
      if (const Value* found = member(&entry, kEntryIdKey); found && found->integer() && *found->integer() == id) return &entry;
  return nullptr;
}

std::optional<std::int64_t> calendarId(std::string_view uri) {
  constexpr std::string_view kSuffix = "/calendar";
  if (!uri.ends_with(kSuffix)) return std::nullopt;
  return entryId(uri.substr(0, uri.size() - kSuffix.size()));
}

}  // namespace

// What a row reads from: the user's queues, read once when a row first needs them, and
// the calendar.
struct Resources::Reading {
  Resources& resources;
  const base::Cancel& cancel;
  std::optional<Result<Value>> read;
  const Result<Value>& queues() {
    if (!read) read = resources.runner_.readQueues(cancel);
    return *read;
  }
};

namespace {

// What a resource holds: its text, nothing when the URI names nothing there, or the
// failure of the reading.
using Held = Result<std::optional<std::string>>;

Held fromQueues(Resources::Reading& from, const std::function<std::optional<Value>(const Value&)>& pick) {
  const Result<Value>& queues = from.queues();
  if (!queues) return std::unexpected(queues.error());
  std::optional<Value> picked = pick(*queues);
  if (!picked) return std::optional<std::string>();
  return std::optional<std::string>(json::toText(*picked).value_or(""));
}

// The resources and templates, one row each: what lists them, what matches a URI, and
// what reads it.
struct ResourceRow {
  std::string_view uri;  // the URI, or the template's
  bool isTemplate = false;
  bool forApps = false;  // listed only to a client that shows views
  std::string_view name, title;
  std::string (*description)() = nullptr;
  std::string_view mimeType = kJson;
  bool (*matches)(std::string_view uri) = nullptr;
  Held (*read)(Resources::Reading& from, CalendarBook& calendar, std::string_view uri) = nullptr;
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
     .read = [](Resources::Reading& from, CalendarBook&, std::string_view) {
       return fromQueues(from, [](const Value& queues) { return std::optional<Value>(queues); });
     }},
    {.uri = kEntryURITemplate,
     .isTemplate = true,
     .name = "queue-entry",
     .title = "One of your queue entries",
     .description = [] { return std::string("One queue entry by its ID, with its status and, once booked, its reservation."); },
     .matches = [](std::string_view uri) { return entryId(uri).has_value(); },
     .read = [](Resources::Reading& from, CalendarBook&, std::string_view uri) {
       return fromQueues(from, [id = *entryId(uri)](const Value& queues) -> std::optional<Value> {
         const Value* entry = findEntry(queues, id);
         return entry != nullptr ? std::optional<Value>(*entry) : std::nullopt;
       });
     }},
    {.uri = kCalendarURITemplate,
     .isTemplate = true,
     .name = "queue-entry-calendar",
     .title = "A booked table in your calendar",
     .description = [] {
       return std::string("A booked queue entry as a calendar event (iCalendar), its UID the same for the entry's whole "
                          "life; once the entry is left or ends, the same event cancelled.");
     },
     .mimeType = kCalendarMimeType,
     .matches = [](std::string_view uri) { return calendarId(uri).has_value(); },
     .read = [](Resources::Reading& from, CalendarBook& calendar, std::string_view uri) -> Held {
       const Result<Value>& queues = from.queues();
       if (!queues) return std::unexpected(queues.error());
       const std::int64_t id = *calendarId(uri);
       return calendar.eventOf(id, findEntry(*queues, id));
     }},
    {.uri = kViewURI,
     .forApps = true,
     .name = "queue-view",
     .title = "Your reservation queues, with your buttons",
     .description = [] {
       return std::string("The queue view: a join's preview with Confirm and Cancel, then the entries as they change, "
                          "with Leave and Add to calendar.");
     },
     .mimeType = kAppMimeType,
     .matches = [](std::string_view uri) { return uri == kViewURI; },
     .read = [](Resources::Reading&, CalendarBook&, std::string_view) -> Held {
       return std::optional<std::string>(std::string(queueView()));
     }},
};

const ResourceRow* rowOf(std::string_view uri) {
  for (const ResourceRow& row : kResources)
    if (row.matches(uri)) return &row;
  return nullptr;
}

Value listed(bool templates, bool apps) {
  Array out;
  for (const ResourceRow& row : kResources)
    if (row.isTemplate == templates && (apps || !row.forApps))
      out.push_back(Object{{templates ? "uriTemplate" : "uri", row.uri},
                           {"name", row.name},
                           {"title", row.title},
                           {"description", row.description()},
                           {"mimeType", row.mimeType}});
  return Object{{templates ? "resourceTemplates" : "resources", std::move(out)}};
}

}  // namespace

bool knownResource(std::string_view uri) { return rowOf(uri) != nullptr; }

Resources::Resources(Runner& runner, Watcher& watcher, CalendarBook& calendar, Send send)
    : runner_(runner), watcher_(watcher), send_(std::move(send)), calendar_(calendar) {}

Value Resources::list(bool apps) const { return listed(false, apps); }

Value Resources::templates() const { return listed(true, false); }

std::variant<Value, RpcError> Resources::read(const std::string& uri, const base::Cancel& cancel, int notFound) {
  const ResourceRow* row = rowOf(uri);
  if (row == nullptr) return RpcError{notFound, "resource not found: " + uri, Object{{"uri", uri}}};
  Reading from{*this, cancel, std::nullopt};
  Held held = row->read(from, calendar_, uri);
  if (!held) return errorOf(runner_.reportOf(held.error()), uri);
  if (!*held)
    return RpcError{notFound, "resource not found: " + uri + " is not among the user's queue entries", Object{{"uri", uri}}};
  Object content{{"uri", uri}, {"mimeType", row->mimeType}, {"text", std::move(**held)}};
  // The view loads nothing from anywhere: the host's strictest policy holds.
  if (row->forApps) content.set("_meta", Object{{"ui", Object{{"csp", Object{}}, {"prefersBorder", true}}}});
  return Object{{"contents", Array{std::move(content)}}};
}

std::optional<std::string> Resources::calendarOf(std::int64_t id, const Value* entry) {
  auto event = calendar_.eventOf(id, entry);
  return event ? *event : std::nullopt;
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
