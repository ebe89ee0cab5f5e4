#pragma once
// The user's queue entries as MCP resources: tablora://queues (as queues_list answers
// them) and tablora://queues/{id} (one entry), read from the service when asked, and who
// listens to them: the subscriptions of the revisions with a handshake (resources/subscribe,
// notifications/resources/updated) and the listen streams of the revision without one
// (subscriptions/listen, each notification stamped with its stream's id). While anybody
// listens, the watcher reads the service; each change tells each listener of every
// resource it touches, once; and when the watch fails, and again when it recovers, every
// listener hears of every resource it listens to (a read then says why, with the code and
// message a tool would answer).

#include "json/value.hpp"
#include "mcp/calendar.hpp"
#include "mcp/protocol.hpp"
#include "mcp/runner.hpp"
#include "mcp/watcher.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tablora::mcp {

inline constexpr std::string_view kQueuesURI = "tablora://queues";
inline constexpr std::string_view kEntryURIPrefix = "tablora://queues/";
inline constexpr std::string_view kEntryURITemplate = "tablora://queues/{id}";
inline constexpr std::string_view kCalendarURITemplate = "tablora://queues/{id}/calendar";

class Resources {
 public:
  // SEND writes a notification to the client: its method and params.
  using Send = std::function<void(std::string_view method, json::Value params)>;
  Resources(Runner& runner, Watcher& watcher, CalendarBook& calendar, Send send);

  // The resources (the view among them for a client that shows views), and the templates.
  json::Value list(bool apps) const;
  json::Value templates() const;
  // The resource's contents, read from the service now; an error when there is no such
  // resource (NOT_FOUND, the code of the revision) or the service cannot say.
  std::variant<json::Value, RpcError> read(const std::string& uri, const base::Cancel& cancel, int notFound);

  // The calendar text of a queue entry as it stands (`entry`: nothing once it is gone).
  std::optional<std::string> calendarOf(std::int64_t id, const json::Value* entry);

  struct Reading;

  // The revisions with a handshake: the client's subscriptions. A subscription to what
  // cannot be read (no keyring) is refused with why.
  std::optional<RpcError> subscribe(const std::string& uri, int notFound);
  std::optional<RpcError> unsubscribe(const std::string& uri);
  // The revision without one: a listen stream opened by the request `idText` (`id`), for
  // the resources `uris`; it is acknowledged at once, with the ones it will hear of.
  void listen(const std::string& idText, const json::Value& id, const std::vector<std::string>& uris);
  // The stream ends: the client cancelled it. Answers whether there was one.
  bool endListen(const std::string& idText);
  // Every stream, ended: the ids of their requests, for the answer that closes each.
  std::vector<std::string> endAll();

 private:
  // Watches while anybody listens; with the lock. When nobody does, answers the handle to
  // end once the lock is let go (ending it waits for a call to heard, which takes the lock).
  std::unique_ptr<Watcher::Listening> watchAsNeeded();
  void heard(const std::vector<Change>& changes);
  void failed();
  // Tells every listener of each resource in `touched` (every resource listened to, when
  // nothing is named).
  void tell(const std::set<std::string>* touched);
  // A failure as a resource request's error: the code and message a tool would answer.
  RpcError errorOf(const json::Value& report, const std::string& uri) const;

  Runner& runner_;
  Watcher& watcher_;
  const Send send_;
  std::mutex mutex_;
  std::set<std::string> subscribed_;
  struct Stream {
    json::Value id;
    std::set<std::string> uris;
  };
  std::map<std::string, Stream> streams_;  // by the text of the listen request's id
  bool failing_ = false;  // the watch's last reading failed
  CalendarBook& calendar_;
  std::unique_ptr<Watcher::Listening> listening_;
};

// Whether a URI names one of the resources: tablora://queues or tablora://queues/ID.
bool knownResource(std::string_view uri);

}  // namespace tablora::mcp
