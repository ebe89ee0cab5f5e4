#pragma once
// The JSON-RPC layer of the MCP server: a table of the methods and the revisions each
// exists in, the session a handshake opens, and the life of a call: read, checked,
// answered on a thread of its own so that other requests are answered meanwhile, told of
// progress while it waits, cancelled by the client. What a tool call does is the tool
// calls' (tool_calls), which this layer hands each call to.

#include "desktop/notifier.hpp"
#include "json/value.hpp"
#include "mcp/additions.hpp"
#include "mcp/alerts.hpp"
#include "mcp/calendar.hpp"
#include "mcp/call.hpp"
#include "mcp/prompts.hpp"
#include "mcp/protocol.hpp"
#include "mcp/resources.hpp"
#include "mcp/revisions.hpp"
#include "mcp/runner.hpp"
#include "mcp/tasks.hpp"
#include "mcp/tool_calls.hpp"
#include "mcp/tools.hpp"
#include "mcp/watcher.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tablora::mcp {

// At most this many calls are under way at once; a call beyond is refused (the client
// may send it again once one has ended).
inline constexpr std::size_t kMaxCalls = 256;

struct ServerOptions {
  // Tools that make a change are offered only to a client that can ask its user.
  bool requirePerson = false;
  // How often the queues are read while anybody listens.
  std::chrono::milliseconds watchInterval = Watcher::kDefaultInterval;
  // The desktop hears when a table is booked or a queue entry ends.
  bool notify = false;
  // Where the session is kept: the desktop keyring when none is given.
  credentials::Store* store = nullptr;
  // What a program built on the server adds to it (a test server's fixtures).
  Additions* additions = nullptr;
};

class Server {
 public:
  // WRITE sends one line (without its newline) to the client, with the id text of the
  // request it belongs to (an answer, a call's progress and questions), or empty; it is
  // called from any thread, one call at a time. A transport of one stream may ignore
  // `related`; one with a stream per request routes by it.
  using Write = std::function<void(const std::string& line, std::string_view related)>;
  explicit Server(Write write, ServerOptions options = {});
  explicit Server(std::function<void(const std::string&)> write, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // One line of the client's.
  void handle(std::string_view line);
  // No more messages: questions to the client and the sign-in end, the calls under way
  // have half a second to answer (none, NOW) and are then cancelled unanswered, tasks
  // included, and their threads end.
  void close(bool now);

 private:
  class Running;
  // A request of the server's to the client, and the client's answer once it came.
  struct Asked {
    std::optional<Response> response;
  };
  // The session of a request: its revision, and what the client can do for its user.
  struct Context {
    const Revision* revision;
    Modes modes;
  };
  // A method, the revisions it exists in, whether it needs the handshake first (in the
  // revisions that have one), and what answers it.
  struct Method {
    std::string_view name;
    bool withHandshake = false;     // it exists in the revisions that begin with initialize
    bool withoutHandshake = false;  // ... and in the one where every request names its revision
    bool afterHandshake = false;    // in the first, only once initialize has come
    void (Server::*answer)(const Request& request, const Context& context) = nullptr;
  };
  static const Method kMethods[];

  void send(const std::string& line, std::string_view related = {});
  void reply(const Request& request, const Context& context, Answer answer);
  void dispatch(const Request& request);
  void notify(const Notification& notification);
  void deliver(Response response);

  void initialize(const Request& request, const Context& context);
  void ping(const Request& request, const Context& context);
  void discover(const Request& request, const Context& context);
  void listTools(const Request& request, const Context& context);
  void startCall(const Request& request, const Context& context);
  void listResources(const Request& request, const Context& context);
  void listTemplates(const Request& request, const Context& context);
  void listPrompts(const Request& request, const Context& context);
  void getPrompt(const Request& request, const Context& context);
  void completeArgument(const Request& request, const Context& context);
  // The restaurants' cities the service lists, kept a while: completion asks as the person types.
  std::vector<std::string> cities(const base::Cancel& cancel);
  void readResource(const Request& request, const Context& context);
  void subscribe(const Request& request, const Context& context);
  void unsubscribe(const Request& request, const Context& context);
  void listen(const Request& request, const Context& context);
  void getTask(const Request& request, const Context& context);
  void taskResult(const Request& request, const Context& context);
  void cancelTask(const Request& request, const Context& context);
  void listTasks(const Request& request, const Context& context);
  void updateTask(const Request& request, const Context& context);
  // A tool call that runs as a task: answered at once with the task, polled by the client.
  void startTask(const Request& request, const Context& context, const Tool& tool, json::Object arguments);
  // The resource a request names, or nothing when it has been answered (refused).
  std::optional<std::string> uriParam(const Request& request);
  // The task a tasks/ request names, or nothing when it has been answered (refused).
  std::optional<std::string> taskId(const Request& request, const Context& context);
  // Answers a request on a thread of its own, as a call the client may cancel; false when
  // the server is closing, busy or already running a call with that id (then answered).
  bool spawn(const Request& request, const Context& context, std::function<std::optional<Answer>(Running& call)> work);
  // What a cacheable result of the revision without a handshake carries: how long it keeps.
  static void cacheable(json::Object& result, const Context& context, std::int64_t ttlMs);

  bool offered(const Tool& tool, const Modes& modes) const;
  json::Value withAdditions(json::Value capabilities) const;
  json::Array added(json::Array list, json::Array (Additions::*more)() const) const;
  std::optional<json::Value> askClient(Running& call, std::string_view method, json::Value params);
  void tick();

  const Write write_;
  const ServerOptions options_;
  std::mutex writing_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a call ended, the client answered, or the server closes
  std::map<std::string, std::shared_ptr<Running>> calls_;  // by the text of the request's id
  std::map<std::string, Asked> asked_;  // by the text of the request's id
  std::map<std::string, std::string> listens_;  // the listen streams' ids as written, by their JSON text
  // The session a handshake opened: its revision and what the client declared there.
  const Revision* sessionRevision_ = nullptr;
  Modes sessionModes_;
  long asks_ = 0;
  std::vector<std::string> cities_;
  std::chrono::steady_clock::time_point citiesRead_;
  std::size_t running_ = 0;  // call threads not yet ended
  bool closing_ = false;
  // Declared last: made after what it uses, ended before it.
  Runner runner_{options_.store};
  Watcher watcher_;
  CalendarBook calendar_{runner_.origin()};
  Resources resources_;
  ToolCalls tools_;
  Tasks tasks_;
  std::unique_ptr<desktop::Notifier> notifier_;
  std::unique_ptr<Alerts> alerts_;
  std::thread ticker_;  // tells waiting calls' clients every few seconds that they wait
  std::thread warming_;  // prepares the first call's transport while the host starts
};

}  // namespace tablora::mcp
