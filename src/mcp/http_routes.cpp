/*
 * Pairs each HTTP answer with the server messages that belong to it. Route::request files a
 * Pending under the id the server will see and hands the line over; what the server writes comes
 * back through Route::route, which picks that request's Outbox or else the session's own stream.
 * An Outbox may be filled on one thread and emptied on another: put queues and raises an eventfd,
 * which the reader polls before calling take. Route's mutex_ guards the maps and is released
 * before each call into the server, since a message written during that call locks it again in
 * route.
 */
#include "mcp/http_routes.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/revisions.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace tablora::mcp {
namespace {

using json::Object;
using json::Value;

// Gives JSON text, not bare content: a string keeps its quotes, so it can't be taken for a number
// with the same digits. The keys of pending_ and progress_ have the same form.
std::string textOf(const Value& v) { return json::toText(v).value_or(""); }

// The subscription a listen stream's message names, in its params' or result's _meta.
const Value* subscriptionOf(const Object& message) {
  for (const char* part : {"params", "result"})
    if (const Value* id = json::member(json::member(message.find(part), "_meta"), kSubscriptionIdKey)) return id;
  return nullptr;
}

// `message` with `value` as the member `key` of its member `part`'s member `inner`, when
// it has one.
void replaceIn(Object& message, std::string_view part, std::string_view inner, std::string_view key, const Value& value) {
  const Value* outer = message.find(part);
  const Value* middle = inner.empty() ? outer : json::member(outer, inner);
  if (middle == nullptr || !middle->object() || middle->object()->find(key) == nullptr) return;
  // Values are reached through const pointers, so each level is copied, changed and set back from
  // the inside out: two copies with an `inner`, one without.
  Object changed = *middle->object();
  changed.set(std::string(key), value);
  if (inner.empty()) {
    message.set(std::string(part), std::move(changed));
    return;
  }
  Object around = *outer->object();
  around.set(std::string(inner), std::move(changed));
  message.set(std::string(part), std::move(around));
}

}  // namespace

Outbox::Outbox() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Outbox::~Outbox() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void Outbox::put(std::string line, bool last) {
  {
    std::lock_guard lock(mutex_);
    // Nothing is queued after the last message, so a response can't be the one pushed out at the
    // bound.
    if (ended_) return;
    if (lines_.size() >= kMostWaiting) lines_.pop_front();
    if (!line.empty()) lines_.push_back(std::move(line));
    ended_ = last;
  }
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

std::vector<std::string> Outbox::take(bool& ended) {
  std::uint64_t count = 0;
  // Cleared before the queue is emptied: a later put raises it again and at worst causes a look
  // that finds nothing. The other way round, a message queued between the two steps would lose its
  // wake-up.
  if (wakeFd_ >= 0) (void)!read(wakeFd_, &count, sizeof count);
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  ended = ended_;
  return out;
}

Route::Route(ServerOptions options, bool shared)
    : shared_(shared),
      server_(std::make_unique<Server>(
          Server::Write([this](const std::string& line, std::string_view related) { route(line, related); }), options)) {}

Route::~Route() { close(); }

std::shared_ptr<Outbox> Route::request(const Request& request) {
  auto outbox = std::make_shared<Outbox>();
  std::string line, key;
  {
    std::lock_guard lock(mutex_);
    lastUsed_ = std::chrono::steady_clock::now();
    Pending pending{.outbox = outbox, .clientId = request.id};
    Object params = request.params;
    const Value* meta = params.find("_meta");
    const Value* token = meta != nullptr && meta->object() ? meta->object()->find("progressToken") : nullptr;
    if (shared_) {
      // The route's own id and token: clients of the shared server pick theirs alone.
      const std::string n = std::to_string(++next_);
      // With next_ at 0, the first request gets the id "h1" and, if it sent a token, the token
      // "p1", quotes included to match the text that route looks up.
      key = "\"h" + n + "\"";
      if (token != nullptr) {
        pending.clientProgress = *token;
        pending.progressKey = "\"p" + n + "\"";
        Object mine = *meta->object();
        mine.set("progressToken", "p" + n);
        params.set("_meta", std::move(mine));
      }
    } else {
      key = request.idText;
      if (token != nullptr) pending.progressKey = textOf(*token);
    }
    line = requestLine(key, request.method, Value(std::move(params)));
    if (!pending.progressKey.empty()) progress_[pending.progressKey] = key;
    // Filed before the server sees the line, because the answer may come before handle returns.
    pending_[key] = std::move(pending);
  }
  server_->handle(line);
  return outbox;
}

void Route::post(std::string_view body) {
  {
    std::lock_guard lock(mutex_);
    lastUsed_ = std::chrono::steady_clock::now();
  }
  server_->handle(body);
}

void Route::abandon(const std::shared_ptr<Outbox>& outbox, bool cancel) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    // Found by its outbox, as the caller knows no id. Once the response has been routed the entry
    // is gone, `key` stays empty and nothing is cancelled.
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->second.outbox == outbox) {
        key = it->first;
        progress_.erase(it->second.progressKey);
        pending_.erase(it);
        break;
      }
  }
  if (!key.empty() && cancel)
    server_->handle(notificationLine("notifications/cancelled", Object{{"requestId", json::parse(key).value_or(Value())}}));
}

std::shared_ptr<Outbox> Route::standalone() {
  auto outbox = std::make_shared<Outbox>();
  std::lock_guard lock(mutex_);
  lastUsed_ = std::chrono::steady_clock::now();
  if (auto before = standalone_.lock()) before->put({}, true);
  standalone_ = outbox;
  return outbox;
}

void Route::close() {
  // Comes first, so that what the server still writes while closing finds its outbox; requests
  // left after that get an end without a response.
  if (server_) server_->close(true);
  std::lock_guard lock(mutex_);
  for (auto& [key, pending] : pending_) pending.outbox->put({}, true);
  pending_.clear();
  progress_.clear();
  if (auto outbox = standalone_.lock()) outbox->put({}, true);
}

bool Route::busy() const {
  std::lock_guard lock(mutex_);
  // A GET stream alone is a session at rest: it may make room for a new one.
  return !pending_.empty();
}

std::chrono::steady_clock::time_point Route::lastUsed() const {
  std::lock_guard lock(mutex_);
  return lastUsed_;
}

void Route::route(const std::string& line, std::string_view related) {
  auto message = json::parse(line);
  if (!message || !message->object()) return;
  const Object& o = *message->object();
  const Value* method = o.find("method");
  std::string key;
  // A question from the server has both an id and a method, so it is no response and leaves the
  // request it belongs to open.
  const bool response = o.find("id") != nullptr && method == nullptr;
  if (response) {
    key = std::string(rawMember(line, "id").value_or(""));
  } else if (method != nullptr && method->string() && *method->string() == "notifications/progress") {
    if (const Value* token = json::member(o.find("params"), "progressToken")) {
      std::lock_guard lock(mutex_);
      if (auto found = progress_.find(textOf(*token)); found != progress_.end()) key = found->second;
    }
  } else if (const Value* subscription = subscriptionOf(o)) {
    key = textOf(*subscription);
  } else {
    key = std::string(related);
  }
  std::lock_guard lock(mutex_);
  auto pending = pending_.find(key);
  if (pending == pending_.end()) {
    // What belongs to no request still under way: the session's own stream, if open.
    if (auto outbox = standalone_.lock(); outbox && !shared_) outbox->put(line, false);
    return;
  }
  pending->second.outbox->put(shared_ ? forClient(std::move(*message), pending->second) : line, response);
  if (response) {
    progress_.erase(pending->second.progressKey);
    pending_.erase(pending);
  }
}

std::string Route::forClient(Value message, const Pending& pending) const {
  Object o = *message.object();
  if (o.find("id") != nullptr && o.find("method") == nullptr) o.set("id", pending.clientId);
  for (const char* part : {"params", "result"}) replaceIn(o, part, "_meta", kSubscriptionIdKey, pending.clientId);
  replaceIn(o, "params", "", "progressToken", pending.clientProgress);
  return textOf(Value(std::move(o)));
}

}  // namespace tablora::mcp
