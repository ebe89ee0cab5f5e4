// The answers of the JSON-RPC layer's methods: the handshake and discovery, the tools, the
// resources, the prompts and their completion, and the tasks, each as the request's
// revision has it.
#include "mcp/server.hpp"

#include "cli/command_table.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/schema_check.hpp"
#include "mcp/server_call.hpp"
#include "mcp/server_info.hpp"

#include <set>
#include <thread>

namespace tablora::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;
using json::member;

// Lists change only with the program, so a client may keep them for a day.
constexpr std::int64_t kListTtlMs = 24 * 60 * 60 * 1000;
// A client that asks for the tasks of the extension without declaring it, told which
// capability it lacks.
constexpr int kMissingCapability = -32021;
// The most listen streams open at once.
constexpr std::size_t kMaxListens = 64;

}  // namespace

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
               {"capabilities", withAdditions(capabilities(revision))},
               {"serverInfo", serverInfo()},
               {"instructions", instructions(modes, options_.requirePerson)}});
}

void Server::ping(const Request& request, const Context& context) { reply(request, context, Object{}); }

void Server::discover(const Request& request, const Context& context) {
  reply(request, context,
        Object{{"supportedVersions", revisionNames()},
               {"capabilities", withAdditions(capabilities(*context.revision))},
               {"serverInfo", serverInfo()},
               {"instructions", instructions(context.modes, options_.requirePerson)},
               {"ttlMs", kListTtlMs},
               // What it says depends on the client's capabilities.
               {"cacheScope", "private"}});
}

Value Server::withAdditions(Value capabilities) const {
  if (options_.additions != nullptr) options_.additions->capabilities(*capabilities.object());
  return capabilities;
}

// The entries of `list` and then those the program built on the server adds.
Array Server::added(Array list, Array (Additions::*more)() const) const {
  if (options_.additions != nullptr)
    for (Value& v : (options_.additions->*more)()) list.push_back(std::move(v));
  return list;
}

bool Server::offered(const Tool& tool, const Modes& modes) const {
  if (tool.appOnly) return modes.ui;
  // Where the person says yes in the client's question or in its view, the model is not
  // the one to confirm when --require-person says so.
  return modes.form || !tool.asksPerson || !options_.requirePerson;
}

void Server::listTools(const Request& request, const Context& context) {
  // The list comes whole: no cursor was ever handed out.
  if (request.params.find("cursor") != nullptr)
    return send(errorLine(request.idText, kInvalidParams, "invalid params: unknown cursor"));
  const bool canAsk = context.modes.form;
  Array list;
  for (const Tool& t : tools()) {
    if (!offered(t, context.modes)) continue;
    Value shown = canAsk ? t.definition : t.plainDefinition;
    // A client that shows views shows the answer in the queue view.
    if (context.modes.ui && t.showsView) shown.object()->set("_meta", Object{{"ui", Object{{"resourceUri", kViewURI}}}});
    list.push_back(std::move(shown));
  }
  Object result{{"tools", added(std::move(list), &Additions::tools)}};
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
  if (tool == nullptr && options_.additions != nullptr) {
    spawn(request, context, [this, name = *name->string()](Running& call) -> std::optional<Answer> {
      const Value* a = call.params().find("arguments");
      if (auto answer = options_.additions->callTool(call, name, a && a->object() ? *a->object() : Object{})) return answer;
      return Answer(RpcError{kInvalidParams, "unknown tool: " + name, Value()});
    });
    return;
  }
  if (tool == nullptr) return send(errorLine(request.idText, kInvalidParams, "unknown tool: " + *name->string()));
  if (!offered(*tool, context.modes))
    return send(errorLine(request.idText, kInvalidParams,
                          "unknown tool: " + tool->name +
                              (tool->appOnly ? " (only the queue view of a client that shows views calls it)"
                                             : " (this server makes changes only for a client that can ask its user)")));
  Object arguments;
  if (const Value* a = request.params.find("arguments"); a && !a->isNull()) {
    if (!a->object()) return send(errorLine(request.idText, kInvalidParams, "invalid params: arguments must be an object"));
    arguments = *a->object();
  }
  // A tool's arguments that break its schema are the model's to correct: a tool error
  // that says what is wrong, as the command line's own invalid_arguments would.
  if (auto bad = firstViolation(tool->input, arguments))
    return reply(request, context, failureResult("invalid_arguments", "invalid arguments: " + *bad));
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

void Server::listResources(const Request& request, const Context& context) {
  Object result = *resources_.list(context.modes.ui).object();
  result.set("resources", added(*result.find("resources")->array(), &Additions::resources));
  cacheable(result, context, kListTtlMs);
  reply(request, context, std::move(result));
}

void Server::listTemplates(const Request& request, const Context& context) {
  Object result = *resources_.templates().object();
  result.set("resourceTemplates", added(*result.find("resourceTemplates")->array(), &Additions::templates));
  cacheable(result, context, kListTtlMs);
  reply(request, context, std::move(result));
}

void Server::listPrompts(const Request& request, const Context& context) {
  Object result{{"prompts", added(*promptList().object()->find("prompts")->array(), &Additions::prompts)}};
  cacheable(result, context, kListTtlMs);
  reply(request, context, std::move(result));
}

void Server::getPrompt(const Request& request, const Context& context) {
  const Value* name = request.params.find("name");
  if (options_.additions != nullptr && name != nullptr && name->string() && !findPrompt(*name->string())) {
    spawn(request, context, [this, name = *name->string()](Running& call) -> std::optional<Answer> {
      const Value* a = call.params().find("arguments");
      if (auto answer = options_.additions->getPrompt(call, name, a && a->object() ? *a->object() : Object{})) return answer;
      return mcp::getPrompt(call.params());
    });
    return;
  }
  reply(request, context, mcp::getPrompt(request.params));
}

void Server::completeArgument(const Request& request, const Context& context) {
  // The values may come from the service: on a thread of its own, as a call.
  spawn(request, context, [this](Running& call) -> std::optional<Answer> {
    Completions sources{
        .cities = [this](const base::Cancel& cancel) { return cities(cancel); },
        .entryIds = [this](const base::Cancel& cancel) {
          std::vector<std::string> ids;
          Result<Value> queues = runner_.readQueues(cancel);
          const Value* entries = queues ? json::member(json::member(json::member(&*queues, "data"), kQueuesKey), "data") : nullptr;
          if (entries != nullptr && entries->array())
            for (const Value& e : *entries->array())
              if (const Value* id = json::member(&e, kEntryIdKey); id && id->integer()) ids.push_back(std::to_string(*id->integer()));
          return ids;
        }};
    if (options_.additions != nullptr)
      if (std::optional<Answer> answer = options_.additions->complete(call.params())) return answer;
    return mcp::complete(call.params(), sources, call.cancel());
  });
}

std::vector<std::string> Server::cities(const base::Cancel& cancel) {
  constexpr auto kKept = std::chrono::minutes(10);
  {
    std::lock_guard lock(mutex_);
    if (!cities_.empty() && std::chrono::steady_clock::now() - citiesRead_ < kKept) return cities_;
  }
  const CommandSpec* search = findCommand("venues", "search");
  std::optional<Value> found = search ? runner_.run(*search, Object{{"query", ""}}, cancel, [](std::string) {}) : std::nullopt;
  const Value* venues = found ? json::member(json::member(json::member(json::member(&*found, "structuredContent"), "data"),
                                                          "venues"), "data")
                              : nullptr;
  std::set<std::string> distinct;
  if (venues != nullptr && venues->array())
    for (const Value& v : *venues->array())
      if (const Value* city = json::member(&v, "city"); city && city->string() && !city->string()->empty())
        distinct.insert(*city->string());
  std::lock_guard lock(mutex_);
  if (!distinct.empty()) {
    cities_.assign(distinct.begin(), distinct.end());
    citiesRead_ = std::chrono::steady_clock::now();
  }
  return cities_;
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
    std::optional<Answer> theirs = options_.additions != nullptr && !knownResource(uri) ? options_.additions->readResource(uri)
                                                                                       : std::nullopt;
    std::variant<Value, RpcError> read = theirs ? std::move(*theirs) : resources_.read(uri, call.cancel(), call.revision().resourceNotFound);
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
  if (options_.additions != nullptr && options_.additions->subscribable(*uri)) return reply(request, context, Object{});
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
                   "missing client capability: declare " + std::string(kTasksExtension) + " to use its tasks",
                   Value(Object{{"requiredCapabilities",
                                 Object{{"extensions", Object{{std::string(kTasksExtension), Object{}}}}}}})));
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

}  // namespace tablora::mcp
