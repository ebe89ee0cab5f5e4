#include "mcp/server.hpp"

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
// Lists change only with the program, so a client may keep them for a day.
constexpr std::int64_t kListTtlMs = 24 * 60 * 60 * 1000;
// Once the client's input has ended, how long the calls under way have to answer before
// they are cancelled: the server ends within a second whatever is pending.
constexpr auto kClosingGrace = std::chrono::milliseconds(500);

Value serverInfo() { return Object{{"name", "tablora-mcp"}, {"title", "Tablora"}, {"version", kVersion}}; }

// What the server can do, in the revision agreed: tasks only where it has them.
Value capabilities(const Revision& revision) {
  Object c{{"tools", Object{{"listChanged", false}}}, {"resources", Object{{"subscribe", true}, {"listChanged", false}}}};
  if (revision.tasks)
    c.set("tasks", Object{{"list", Object{}}, {"cancel", Object{}}, {"requests", Object{{"tools", Object{{"call", Object{}}}}}}});
  if (revision.tasksExtension) c.set("extensions", Object{{std::string(kTasksExtension), Object{}}});
  return c;
}

// A client that asks for the tasks of the extension without declaring it.
constexpr int kMissingCapability = -32021;
// The most listen streams open at once.
constexpr std::size_t kMaxListens = 64;

// What the model is told at the start. A client that cannot ask its user leaves the
// user's yes to the model, and is told so plainly.
std::string instructions(bool canAsk, bool requirePerson) {
  const std::string start = toolOf(ToolKind::signInStart).name, wait = toolOf(ToolKind::signInWait).name;
  const std::string preview = toolOf("queues.join", schema::Step::preview).name;
  const std::string confirm = toolOf("queues.join", schema::Step::confirm).name;
  const std::string leave = toolOf("queues.leave").name;
  const std::string list = toolOf("queues.list").name, watch = toolOf(ToolKind::watch).name;
  const bool changes = canAsk || !requirePerson;
  std::string text =
      "Tools for the Tablora reservation-queue service: each runs a tablora command for the user signed in on "
      "this machine and answers its JSON. When a tool fails with error.code authentication_required, sign in: call " +
      start + ", give the user the verification URL and code, then call " + wait + " until it is no longer pending. " +
      watch + " waits for a booking: pass it the state that " + list + (changes ? " or " + confirm : std::string()) +
      " answered (or the entry_id), and call it again with the state it answers to go on waiting. ";
  // A client that may not make changes is not told how to make them.
  if (changes)
    text += "Joining queues takes two steps: " + preview + ", then, once the user has seen the preview and agreed, " +
            confirm + " with its data.confirmation_token. " + leave + " takes the IDs from " + list +
            " (data.queues.data[].id) and confirm: true. ";
  if (canAsk)
    text += "The user confirms each change through the client before it is made; a change the user declines fails "
            "with error.code declined_by_user and changes nothing. ";
  else if (requirePerson)
    text += "This client cannot ask the user, so this server offers it no tool that makes a change: to join or "
            "leave queues, the user must use a client that can ask them (elicitation) or the tablora command line; " +
            preview + " still shows what joining would make. ";
  else
    text += "This client cannot ask the user for you, so the user's yes is yours to get: before " + confirm + " or " +
            leave + ", show the user the preview or the entries it will change and wait for the user to say yes. "
            "Never make a change the user has not agreed to. ";
  return text + "A failed call reports error.code, error.message, error.retryable and the command's exit_status.";
}

std::string keyOf(const Value& id) {
  auto text = json::toText(id);
  return text ? *text : "";
}

}  // namespace

// A call under way, as the tool calls see it.
class Server::Running : public Call {
 public:
  Running(Server& server, Request request, const Context& context, bool asTask = false)
      : server_(server), request_(std::move(request)), context_(context), asTask_(asTask) {
    if (const Value* token = member(request_.params.find("_meta"), "progressToken"); token && (token->string() || token->integer()))
      progressToken_ = *token;
  }

  const base::Cancel& cancel() const override { return cancel_; }
  const Revision& revision() const override { return *context_.revision; }
  Modes modes() const override { return context_.modes; }
  bool asTask() const override { return asTask_; }
  const Object& params() const override { return request_.params; }
  void waitingFor(std::string message) override {
    std::lock_guard lock(server_.mutex_);
    waiting_ = std::move(message);
  }
  std::optional<Value> ask(std::string_view method, Value params) override {
    return server_.askClient(*this, method, std::move(params));
  }

  void stop() { cancel_.cancel(); }
  const Request& request() const { return request_; }
  const Context& context() const { return context_; }
  // The progress line it is due, when it waits and its client asked to hear; with the lock.
  std::optional<std::string> progressLine() {
    if (!progressToken_ || waiting_.empty() || cancel_.cancelled()) return std::nullopt;
    return notificationLine("notifications/progress",
                            Object{{"progressToken", *progressToken_}, {"progress", ++progressCount_}, {"message", waiting_}});
  }

 private:
  Server& server_;
  const Request request_;
  const Context context_;
  const bool asTask_;
  base::Cancel cancel_;
  std::optional<Value> progressToken_;
  std::int64_t progressCount_ = 0;
  std::string waiting_;  // with the server's lock
};

// Each method with the revisions it exists in: a handshake and a liveness check are gone
// from the revision where requests carry their own.
const Server::Method Server::kMethods[] = {
    {"initialize", true, false, false, &Server::initialize},
    {"ping", true, false, false, &Server::ping},
    {"server/discover", true, true, false, &Server::discover},
    {"tools/list", true, true, true, &Server::listTools},
    {"tools/call", true, true, true, &Server::startCall},
    {"resources/list", true, true, true, &Server::listResources},
    {"resources/templates/list", true, true, true, &Server::listTemplates},
    {"resources/read", true, true, true, &Server::readResource},
    // Subscriptions are requests of their own with a handshake, and a listen stream without.
    {"resources/subscribe", true, false, true, &Server::subscribe},
    {"resources/unsubscribe", true, false, true, &Server::unsubscribe},
    {"subscriptions/listen", false, true, true, &Server::listen},
    // Tasks, where the revision has them (startCall and the methods check it), and the
    // extension's, which the client polls without a blocking result or a list.
    {"tasks/get", true, true, true, &Server::getTask},
    {"tasks/result", true, false, true, &Server::taskResult},
    {"tasks/cancel", true, true, true, &Server::cancelTask},
    {"tasks/list", true, false, true, &Server::listTasks},
    {"tasks/update", false, true, true, &Server::updateTask},
};

Server::Server(std::function<void(const std::string&)> write, ServerOptions options)
    : write_(std::move(write)),
      options_(options),
      watcher_(runner_, options.watchInterval),
      resources_(runner_, watcher_, [this](std::string_view method, Value params) { send(notificationLine(method, std::move(params))); }),
      tools_(runner_, watcher_, [this](std::string_view method, Value params) { send(notificationLine(method, std::move(params))); }),
      // A wait's answer comes with a reading: looking more often than the watch reads finds nothing new.
      tasks_(std::clamp<std::chrono::milliseconds>(options.watchInterval, std::chrono::seconds(1), std::chrono::minutes(1))),
      ticker_([this] { tick(); }) {
  if (options_.notify) {
    // What the desktop cannot show is said once on standard error, which hosts keep.
    notifier_ = std::make_unique<desktop::Notifier>("Tablora", [told = false](const std::string& why) mutable {
      if (!std::exchange(told, true)) std::fprintf(stderr, "tablora-mcp: %s\n", why.c_str());
    });
    alerts_ = std::make_unique<Alerts>(watcher_, *notifier_, std::make_unique<ToldState>(runner_.origin()));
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
}

void Server::send(const std::string& line) {
  std::lock_guard lock(writing_);
  write_(line);
}

void Server::reply(const Request& request, const Context& context, Answer answer) {
  if (auto* error = std::get_if<RpcError>(&answer))
    return send(errorLine(request.idText, error->code, error->message, std::move(error->data)));
  Value& result = std::get<Value>(answer);
  if (!context.revision->handshake) {
    Object& o = *result.object();
    if (o.find("resultType") == nullptr) o.set("resultType", "complete");
    const Value* meta = o.find("_meta");
    Object withServer = meta != nullptr && meta->object() ? *meta->object() : Object{};
    withServer.set(std::string(kServerInfoKey), serverInfo());
    o.set("_meta", std::move(withServer));
  }
  send(resultLine(request.idText, std::move(result)));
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
    }
  }
  (this->*method->answer)(request, context);
}

void Server::initialize(const Request& request, const Context&) {
  const Value* asked = request.params.find("protocolVersion");
  const Revision& revision = handshakeRevision(asked != nullptr && asked->string() ? *asked->string() : "");
  Modes modes;
  {
    std::lock_guard lock(mutex_);
    // What a client declared holds for the session: a second handshake cannot take it back.
    if (sessionRevision_ != nullptr)
      return send(errorLine(request.idText, kInvalidRequest, "invalid request: the session is already initialized"));
    sessionRevision_ = &revision;
    sessionModes_ = modes = declaredModes(request.params.find("capabilities"), revision);
  }
  reply(request, Context{&revision, modes},
        Object{{"protocolVersion", revision.name},
               {"capabilities", capabilities(revision)},
               {"serverInfo", serverInfo()},
               {"instructions", instructions(modes.form, options_.requirePerson)}});
}

void Server::ping(const Request& request, const Context& context) { reply(request, context, Object{}); }

void Server::discover(const Request& request, const Context& context) {
  reply(request, context,
        Object{{"supportedVersions", revisionNames()},
               {"capabilities", capabilities(*context.revision)},
               {"serverInfo", serverInfo()},
               {"instructions", instructions(context.modes.form, options_.requirePerson)},
               {"ttlMs", kListTtlMs},
               // What it says depends on the client's capabilities.
               {"cacheScope", "private"}});
}

bool Server::offered(const Tool& tool, bool canAsk) const { return canAsk || !tool.asksPerson || !options_.requirePerson; }

void Server::listTools(const Request& request, const Context& context) {
  // The list comes whole: no cursor was ever handed out.
  if (request.params.find("cursor") != nullptr)
    return send(errorLine(request.idText, kInvalidParams, "invalid params: unknown cursor"));
  const bool canAsk = context.modes.form;
  Array list;
  for (const Tool& t : tools())
    if (offered(t, canAsk)) list.push_back(canAsk ? t.definition : t.plainDefinition);
  Object result{{"tools", std::move(list)}};
  if (!context.revision->handshake) {
    result.set("ttlMs", kListTtlMs);
    result.set("cacheScope", "private");
  }
  reply(request, context, std::move(result));
}

void Server::startCall(const Request& request, const Context& context) {
  const Value* name = request.params.find("name");
  if (name == nullptr || !name->string())
    return send(errorLine(request.idText, kInvalidParams, "invalid params: name must be the name of a tool"));
  const Tool* tool = findTool(*name->string());
  if (tool == nullptr) return send(errorLine(request.idText, kInvalidParams, "unknown tool: " + *name->string()));
  if (!offered(*tool, context.modes.form))
    return send(errorLine(request.idText, kInvalidParams,
                          "unknown tool: " + tool->name + " (this server makes changes only for a client that can ask its user)"));
  Object arguments;
  if (const Value* a = request.params.find("arguments"); a && !a->isNull()) {
    if (!a->object()) return send(errorLine(request.idText, kInvalidParams, "invalid params: arguments must be an object"));
    arguments = *a->object();
  }
  // A tool's arguments that break its schema are the model's to correct: a tool error
  // that says what is wrong, as the command line's own invalid_arguments would.
  if (auto bad = firstViolation(tool->input, arguments))
    return reply(request, context, failureResult("invalid_arguments", "invalid arguments: " + *bad));
  if (auto misread = misreadArgument(*tool, arguments))
    return reply(request, context, failureResult("invalid_arguments", "invalid arguments: " + *misread));
  if (const Value* task = request.params.find("task"); task != nullptr) {
    if (!context.revision->tasks || !task->object())
      return send(errorLine(request.idText, kInvalidParams, "invalid params: task is not a task's parameters in this revision"));
    if (!tool->asTask) return send(errorLine(request.idText, kInvalidParams, "invalid params: " + tool->name + " does not run as a task"));
    return startTask(request, context, *tool, std::move(arguments));
  }
  // A client of the extension leaves it to the server: a call that waits becomes a task.
  if (context.modes.tasks && tool->asTask) return startTask(request, context, *tool, std::move(arguments));
  // A retry that answers what an earlier round asked: it must be that round's call again.
  std::optional<Round> resumed;
  if (const Value* state = request.params.find("requestState")) {
    if (state->string()) resumed = tools_.resume(*state->string(), *tool, arguments);
    if (!resumed) return send(errorLine(request.idText, kInvalidParams, "invalid params: requestState answers no round of this call"));
  }

  spawn(request, context, [this, tool, arguments = std::move(arguments), resumed = std::move(resumed)](Running& call) mutable {
    return tools_.call(call, *tool, arguments, std::move(resumed));
  });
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

void Server::listResources(const Request& request, const Context& context) {
  Object result = *resources_.list().object();
  cacheable(result, context, kListTtlMs);
  reply(request, context, std::move(result));
}

void Server::listTemplates(const Request& request, const Context& context) {
  Object result = *resources_.templates().object();
  cacheable(result, context, kListTtlMs);
  reply(request, context, std::move(result));
}

std::optional<std::string> Server::uriParam(const Request& request) {
  const Value* uri = request.params.find("uri");
  if (uri != nullptr && uri->string()) return *uri->string();
  send(errorLine(request.idText, kInvalidParams, "invalid params: uri must be a string"));
  return std::nullopt;
}

void Server::readResource(const Request& request, const Context& context) {
  std::optional<std::string> uri = uriParam(request);
  if (!uri) return;
  // Read from the service: on a thread of its own, as a call.
  spawn(request, context, [this, uri = *uri](Running& call) -> std::optional<Answer> {
    call.waitingFor("Reading " + uri);
    std::variant<Value, RpcError> read = resources_.read(uri, call.cancel(), call.revision().resourceNotFound);
    call.waitingFor("");
    if (auto* error = std::get_if<RpcError>(&read)) return Answer(std::move(*error));
    Object result = *std::get<Value>(read).object();
    // The user's queues change while nobody looks: never kept.
    cacheable(result, call.context(), 0);
    return Answer(Value(std::move(result)));
  });
}

void Server::subscribe(const Request& request, const Context& context) {
  std::optional<std::string> uri = uriParam(request);
  if (!uri) return;
  // It looks at the keyring first (which may ask the person to unlock it): as a call.
  spawn(request, context, [this, uri = *uri](Running& call) -> std::optional<Answer> {
    std::optional<RpcError> refused = resources_.subscribe(uri, call.revision().resourceNotFound);
    if (call.cancel().cancelled()) return std::nullopt;
    if (refused) return Answer(std::move(*refused));
    return Answer(Value(Object{}));
  });
}

void Server::unsubscribe(const Request& request, const Context& context) {
  std::optional<std::string> uri = uriParam(request);
  if (!uri) return;
  (void)resources_.unsubscribe(*uri);
  reply(request, context, Object{});
}

void Server::listen(const Request& request, const Context&) {
  const Value* notifications = request.params.find("notifications");
  const Value* filter = member(notifications, "resourceSubscriptions");
  if ((notifications != nullptr && !notifications->object()) || (filter != nullptr && !filter->array()))
    return send(errorLine(request.idText, kInvalidParams,
                          "invalid params: notifications.resourceSubscriptions must be an array of resource URIs"));
  std::vector<std::string> uris;
  if (filter != nullptr)
    for (const Value& uri : *filter->array()) {
      if (!uri.string())
        return send(errorLine(request.idText, kInvalidParams, "invalid params: a resource URI must be a string"));
      uris.push_back(*uri.string());
    }
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    if (listens_.size() >= kMaxListens)
      return send(errorLine(request.idText, kServerBusy,
                            "server busy: " + std::to_string(kMaxListens) + " listen streams are open; close one first"));
    listens_[keyOf(request.id)] = request.idText;
  }
  // Answered only when the server ends it; the client ends it with notifications/cancelled.
  resources_.listen(keyOf(request.id), request.id, uris);
}

void Server::startTask(const Request& request, const Context& context, const Tool& tool, Object arguments) {
  std::optional<std::int64_t> ttl;
  if (const Value* t = member(request.params.find("task"), "ttl"); t && t->integer()) ttl = *t->integer();
  auto call = std::make_shared<Running>(*this, request, context, true);
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
  }
  auto created = tasks_.create(ttl, [call] { call->stop(); });
  if (auto* refused = std::get_if<RpcError>(&created)) return send(errorLine(request.idText, refused->code, refused->message));
  const std::string id = std::get<std::string>(created);
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  const bool extension = context.revision->tasksExtension;
  Value shown = tasks_.describe(id, extension).value_or(Value(Object{}));
  if (extension) {
    shown.object()->set("resultType", "task");
    reply(request, context, std::move(shown));
  } else {
    reply(request, context, Object{{"task", std::move(shown)}});
  }
  std::thread([this, id, call, &tool, arguments = std::move(arguments)] {
    base::Cancel::Scope scope(call->cancel());
    std::optional<Answer> answer;
    // Nothing a task does may end the server: whatever it throws is its own failure.
    try {
      answer = tools_.call(*call, tool, arguments, std::nullopt);
    } catch (const std::exception& e) {
      answer = Answer(failureResult("internal_error", e.what()));
    } catch (...) {
      answer = Answer(failureResult("internal_error", "the call failed"));
    }
    tasks_.finish(id, std::move(answer));
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }).detach();
}

std::optional<std::string> Server::taskId(const Request& request, const Context& context) {
  // The extension's methods are for a client that declared it.
  if (context.revision->tasksExtension && !context.modes.tasks) {
    send(errorLine(request.idText, kMissingCapability,
                   "missing client capability: declare " + std::string(kTasksExtension) + " to use its tasks"));
    return std::nullopt;
  }
  const Value* id = request.params.find("taskId");
  if (id != nullptr && id->string()) return *id->string();
  send(errorLine(request.idText, kInvalidParams, "invalid params: no such task"));
  return std::nullopt;
}

void Server::getTask(const Request& request, const Context& context) {
  std::optional<std::string> id = taskId(request, context);
  if (!id) return;
  std::optional<Value> shown = tasks_.describe(*id, context.revision->tasksExtension);
  if (!shown) return send(errorLine(request.idText, kInvalidParams, "invalid params: no such task"));
  reply(request, context, std::move(*shown));
}

void Server::listTasks(const Request& request, const Context& context) {
  send(resultLine(request.idText, tasks_.list(context.revision->tasksExtension)));
}

void Server::updateTask(const Request& request, const Context& context) {
  std::optional<std::string> id = taskId(request, context);
  if (!id) return;
  const Value* responses = request.params.find("inputResponses");
  if (responses == nullptr || !responses->object())
    return send(errorLine(request.idText, kInvalidParams, "invalid params: inputResponses must be an object"));
  if (!tasks_.contains(*id)) return send(errorLine(request.idText, kInvalidParams, "invalid params: no such task"));
  // No task of this server asks for input: what comes answers nothing and changes nothing.
  reply(request, context, Object{});
}

void Server::cancelTask(const Request& request, const Context& context) {
  std::optional<std::string> id = taskId(request, context);
  if (!id) return;
  auto cancelled = tasks_.cancel(*id, context.revision->tasksExtension);
  if (auto* refused = std::get_if<RpcError>(&cancelled)) return send(errorLine(request.idText, refused->code, refused->message));
  reply(request, context, std::move(std::get<Value>(cancelled)));
}

void Server::taskResult(const Request& request, const Context& context) {
  std::optional<std::string> id = taskId(request, context);
  if (!id) return;
  // It waits for the task's end: on a thread of its own, as a call.
  spawn(request, context, [this, id = *id](Running& call) { return tasks_.result(id, call.cancel()); });
}

std::optional<Value> Server::askClient(Running& call, std::string_view method, Value params) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return std::nullopt;
    id = "\"tablora-" + std::to_string(++asks_) + "\"";
    asked_[id] = Asked{};
  }
  send(requestLine(id, method, std::move(params)));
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
    send(notificationLine("notifications/cancelled", Object{{"requestId", json::parse(id).value_or(Value())}}));
    return std::nullopt;
  }
  if (response->error) return Object{{"error", *response->error}};
  return response->result.value_or(Value(Object{}));
}

void Server::tick() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (changed_.wait_for(lock, kProgressEvery, [&] { return closing_ && running_ == 0; })) return;
    std::vector<std::string> lines;
    for (auto& [key, call] : calls_)
      if (std::optional<std::string> line = call->progressLine()) lines.push_back(std::move(*line));
    lock.unlock();
    for (const std::string& line : lines) send(line);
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
