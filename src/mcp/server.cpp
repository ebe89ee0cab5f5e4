#include "mcp/server.hpp"

#include "mcp/server_call.hpp"
#include "mcp/server_info.hpp"

#include "base/random.hpp"
#include "cli/program.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/schema_check.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

namespace tablora::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;
using json::member;

// A call that waits tells the client so at least this often, so that a client whose
// time-out restarts on progress keeps waiting.
constexpr auto kProgressEvery = std::chrono::seconds(2);
// Once the client's input has ended, how long the calls under way have to answer before
// they are cancelled: the server ends within a second whatever is pending.
constexpr auto kClosingGrace = std::chrono::milliseconds(500);

}  // namespace

// Each method with the revisions it exists in: a handshake and a liveness check are gone
// from the revision where requests carry their own.
const Server::Method Server::kMethods[] = {
    {.name = "initialize", .withHandshake = true, .answer = &Server::initialize},
    {.name = "ping", .withHandshake = true, .answer = &Server::ping},
    {.name = "server/discover", .withHandshake = true, .withoutHandshake = true, .answer = &Server::discover},
    {.name = "tools/list", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true, .answer = &Server::listTools},
    {.name = "tools/call", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true, .answer = &Server::startCall},
    {.name = "resources/list", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true,
     .answer = &Server::listResources},
    {.name = "resources/templates/list", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true,
     .answer = &Server::listTemplates},
    {.name = "resources/read", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true,
     .answer = &Server::readResource},
    {.name = "prompts/list", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true,
     .answer = &Server::listPrompts},
    {.name = "prompts/get", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true,
     .answer = &Server::getPrompt},
    {.name = "completion/complete", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true,
     .answer = &Server::completeArgument},
    // Subscriptions are requests of their own with a handshake, and a listen stream without.
    {.name = "resources/subscribe", .withHandshake = true, .afterHandshake = true, .answer = &Server::subscribe},
    {.name = "resources/unsubscribe", .withHandshake = true, .afterHandshake = true, .answer = &Server::unsubscribe},
    {.name = "subscriptions/listen", .withoutHandshake = true, .afterHandshake = true, .answer = &Server::listen},
    // Tasks, where the revision has them (startCall and the methods check it), and the
    // extension's, which the client polls without a blocking result or a list.
    {.name = "tasks/get", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true, .answer = &Server::getTask},
    {.name = "tasks/result", .withHandshake = true, .afterHandshake = true, .answer = &Server::taskResult},
    {.name = "tasks/cancel", .withHandshake = true, .withoutHandshake = true, .afterHandshake = true,
     .answer = &Server::cancelTask},
    {.name = "tasks/list", .withHandshake = true, .afterHandshake = true, .answer = &Server::listTasks},
    {.name = "tasks/update", .withoutHandshake = true, .afterHandshake = true, .answer = &Server::updateTask},
};

Server::Server(std::function<void(const std::string&)> write, ServerOptions options)
    : Server(Write([write = std::move(write)](const std::string& line, std::string_view) { write(line); }), options) {}

Server::Server(Write write, ServerOptions options)
    : write_(std::move(write)),
      options_(options),
      watcher_(runner_, options.watchInterval),
      resources_(runner_, watcher_, calendar_,
                 [this](std::string_view method, Value params) { send(notificationLine(method, std::move(params))); }),
      tools_(runner_, watcher_, calendar_,
             [this](std::string_view method, Value params) { send(notificationLine(method, std::move(params))); }),
      // A wait's answer comes with a reading: looking more often than the watch reads finds nothing new.
      tasks_(std::clamp<std::chrono::milliseconds>(options.watchInterval, std::chrono::seconds(1), std::chrono::minutes(1))),
      ticker_([this] { tick(); }),
      warming_([this] { runner_.prepare(); }) {
  if (options_.notify) {
    // What the desktop cannot show is said once on standard error, which hosts keep.
    notifier_ = std::make_unique<desktop::Notifier>("Tablora", [told = false](const std::string& why) mutable {
      if (!std::exchange(told, true)) std::fprintf(stderr, "tablora-mcp: %s\n", why.c_str());
    });
    alerts_ = std::make_unique<Alerts>(watcher_, *notifier_, std::make_unique<ToldState>(runner_.origin()), calendar_);
  }
}

Server::~Server() {
  close(true);
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
  if (warming_.joinable()) warming_.join();
}

void Server::send(const std::string& line, std::string_view related) {
  std::lock_guard lock(writing_);
  write_(line, related);
}

void Server::reply(const Request& request, const Context& context, Answer answer) {
  if (auto* error = std::get_if<RpcError>(&answer))
    return send(errorLine(request.idText, error->code, error->message, std::move(error->data)), request.idText);
  Value& result = std::get<Value>(answer);
  if (!context.revision->handshake) {
    Object& o = *result.object();
    if (o.find("resultType") == nullptr) o.set("resultType", "complete");
    const Value* meta = o.find("_meta");
    Object withServer = meta != nullptr && meta->object() ? *meta->object() : Object{};
    withServer.set(std::string(kServerInfoKey), serverInfo());
    o.set("_meta", std::move(withServer));
  }
  send(resultLine(request.idText, std::move(result)), request.idText);
}

void Server::handle(std::string_view line) {
  Message message = readMessage(line);
  if (auto* answer = std::get_if<Reply>(&message)) {
    if (answer->line) send(*answer->line);
  } else if (auto* notification = std::get_if<Notification>(&message)) {
    notify(*notification);
  } else if (auto* response = std::get_if<Response>(&message)) {
    deliver(std::move(*response));
  } else {
    dispatch(std::get<Request>(message));
  }
}

void Server::notify(const Notification& notification) {
  if (notification.method != "notifications/cancelled") return;
  const Value* id = notification.params.find("requestId");
  if (id == nullptr) return;
  std::shared_ptr<Running> call;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(keyOf(*id));
    if (found != calls_.end()) call = found->second;
    else if (listens_.erase(keyOf(*id)) == 0) return;
  }
  // A listen stream the client ends: never answered.
  if (!call) {
    resources_.endListen(keyOf(*id));
    return;
  }
  // Without the lock: what the call registered to end itself may take locks of its own.
  call->stop();
}

void Server::deliver(Response response) {
  std::lock_guard lock(mutex_);
  auto asked = asked_.find(response.idText);
  if (asked == asked_.end() || asked->second.response) return;
  asked->second.response = std::move(response);
  changed_.notify_all();
}

void Server::dispatch(const Request& request) {
  Context context{findRevision(kLatestHandshakeRevision), {}};
  if (request.revision) {
    context.revision = findRevision(*request.revision);
    if (context.revision == nullptr)
      return send(errorLine(request.idText, kUnsupportedProtocolVersion, "unsupported protocol version: " + *request.revision,
                            Object{{"supported", revisionNames()}, {"requested", *request.revision}}));
  }
  const bool perRequest = !context.revision->handshake;
  const Value* declared = member(request.params.find("_meta"), kCapabilitiesKey);
  if (perRequest && (declared == nullptr || !declared->object()))
    return send(errorLine(request.idText, kInvalidParams,
                          "invalid params: _meta needs the client's capabilities (" + std::string(kCapabilitiesKey) + ")"));
  const Method* method = nullptr;
  for (const Method& m : kMethods)
    if (m.name == request.method && (perRequest ? m.withoutHandshake : m.withHandshake)) method = &m;
  if (method == nullptr && options_.additions != nullptr && !perRequest) {
    // A method of the program built on the server: answered as a call.
    spawn(request, context, [this, name = request.method](Running& call) -> std::optional<Answer> {
      if (std::optional<Answer> answer = options_.additions->method(call, name)) return answer;
      return Answer(RpcError{kMethodNotFound, "method not found: " + name, Value()});
    });
    return;
  }
  if (method == nullptr) return send(errorLine(request.idText, kMethodNotFound, "method not found: " + request.method));
  {
    std::lock_guard lock(mutex_);
    if (!perRequest && method->afterHandshake && sessionRevision_ == nullptr)
      return send(errorLine(request.idText, kInvalidRequest, "invalid request: initialize first"));
    if (perRequest) context.modes = declaredModes(declared, *context.revision);
    // What a session declared in its handshake, no request of it lowers.
    if (sessionRevision_ != nullptr) {
      if (!perRequest) context.revision = sessionRevision_;
      context.modes.form = context.modes.form || sessionModes_.form;
      context.modes.url = context.modes.url || (sessionModes_.url && context.revision->urlElicitation);
      context.modes.ui = context.modes.ui || sessionModes_.ui;
    }
  }
  (this->*method->answer)(request, context);
}

bool Server::spawn(const Request& request, const Context& context, std::function<std::optional<Answer>(Running& call)> work) {
  auto call = std::make_shared<Running>(*this, request, context);
  const std::string key = keyOf(request.id);
  {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    if (calls_.contains(key)) {
      send(errorLine(request.idText, kInvalidRequest, "invalid request: a call with this id is still running"));
      return false;
    }
    if (calls_.size() >= kMaxCalls) {
      send(errorLine(request.idText, kServerBusy,
                     "server busy: " + std::to_string(kMaxCalls) + " calls are under way; call again once one has ended"));
      return false;
    }
    calls_.emplace(key, call);
    ++running_;
  }
  std::thread([this, call, key, work = std::move(work)] {
    base::Cancel::Scope scope(call->cancel());
    std::optional<Answer> answer;
    // Nothing a call does may end the server: whatever it throws is its own failure.
    try {
      answer = work(*call);
    } catch (const std::exception& e) {
      answer = Answer(failureResult("internal_error", e.what()));
    } catch (...) {
      answer = Answer(failureResult("internal_error", "the call failed"));
    }
    // The id is free before its answer is out: a client may use it again as soon as it reads it.
    {
      std::lock_guard lock(mutex_);
      calls_.erase(key);
    }
    // A cancelled call goes unanswered, whatever it came to meanwhile.
    if (answer && !call->cancel().cancelled()) reply(call->request(), call->context(), std::move(*answer));
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }).detach();
  return true;
}

void Server::cacheable(Object& result, const Context& context, std::int64_t ttlMs) {
  if (context.revision->handshake) return;
  result.set("ttlMs", ttlMs);
  // What it holds is this user's.
  result.set("cacheScope", "private");
}

std::optional<Value> Server::askClient(Running& call, std::string_view method, Value params) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return std::nullopt;
    id = "\"tablora-" + std::to_string(++asks_) + "\"";
    asked_[id] = Asked{};
  }
  send(requestLine(id, method, std::move(params)), call.request().idText);
  base::Cancel::Registration wake(&call.cancel(), [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return asked_[id].response.has_value() || call.cancel().cancelled() || closing_; });
  std::optional<Response> response = std::move(asked_[id].response);
  asked_.erase(id);
  lock.unlock();
  if (!response || call.cancel().cancelled()) {
    // The question is moot: the client may take it back from its user.
    send(notificationLine("notifications/cancelled", Object{{"requestId", json::parse(id).value_or(Value())}}),
         call.request().idText);
    return std::nullopt;
  }
  if (response->error) return Object{{"error", *response->error}};
  return response->result.value_or(Value(Object{}));
}

void Server::tick() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (changed_.wait_for(lock, kProgressEvery, [&] { return closing_ && running_ == 0; })) return;
    std::vector<std::pair<std::string, std::string>> lines;  // and the call each is of
    for (auto& [key, call] : calls_)
      if (std::optional<std::string> line = call->progressLine()) lines.emplace_back(std::move(*line), call->request().idText);
    lock.unlock();
    for (const auto& [line, related] : lines) send(line, related);
    lock.lock();
  }
}

void Server::close(bool now) {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    // The client sent its last line: what is about to answer may still answer.
    if (!now) changed_.wait_for(lock, kClosingGrace, [&] { return running_ == 0; });
  }
  std::vector<std::shared_ptr<Running>> cancelled;
  std::map<std::string, std::string> listens;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, call] : calls_) cancelled.push_back(call);
    listens.swap(listens_);
  }
  // Whatever still waits (for the service, the keyring, a person or a change) ends now.
  for (auto& call : cancelled) call->stop();
  tasks_.stopAll();
  // The listen streams end gracefully: each is answered, stamped with its id.
  (void)resources_.endAll();
  for (const auto& [key, idText] : listens)
    send(resultLine(idText, Object{{"_meta", Object{{std::string(kSubscriptionIdKey), json::parse(key).value_or(Value())},
                                                    {std::string(kServerInfoKey), serverInfo()}}},
                                   {"resultType", "complete"}}));
  watcher_.stop();
  // A sign-in waits for a person who has no one left to tell.
  tools_.close();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
  changed_.notify_all();
}

}  // namespace tablora::mcp
