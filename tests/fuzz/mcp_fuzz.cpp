// The MCP server's reading of a client's line: whatever the bytes, a request, a
// notification, a response or an error reply that is one well-formed JSON-RPC message; any
// answer to the question before a change lets it go on only when it is a yes, asked in a
// session or in a round whose retry declares nothing; and a line as the arguments of every
// tool, checked against its schema, typed and run inside the server, is answered. The
// questions are asked against a service of the target's own, which lists the entry they
// are about.
#include "base/utf8.hpp"
#include "fuzz/fuzz.hpp"
#include "json/writer.hpp"
#include "json/reader.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "support/memory_store.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tablora;
using tablora::fuzz::require;

namespace {

void checkReply(const std::string& line) {
  auto reply = json::parse(line);
  require(reply && reply->object(), "an error reply is a JSON object");
  const json::Object& o = *reply->object();
  require(o.find("jsonrpc") && o.find("jsonrpc")->string() && *o.find("jsonrpc")->string() == "2.0", "it says 2.0");
  const json::Value* id = o.find("id");
  require(id && (id->isNull() || id->string() || id->integer()), "its id is null, a string or an integer");
  const json::Value* error = o.find("error");
  const json::Value* code = error && error->object() ? error->object()->find("code") : nullptr;
  require(code && code->integer() && *code->integer() <= -32000, "it carries a JSON-RPC error code");
  require(line.find('\n') == std::string::npos, "it is one line");
}

}  // namespace

// The service the commands run against: a closed port of this machine, so that no change
// is ever made here and nothing leaves it.
const bool kNoService = [] {
  setenv("TABLORA_API_URL", "http://127.0.0.1:9", 1);
  return true;
}();

// Collects what a server writes, and finds the line that holds a text once it is written.
struct Written {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;

  std::function<void(const std::string&)> writer() {
    return [this](const std::string& out) {
      std::lock_guard lock(m);
      lines.push_back(out);
      cv.notify_all();
    };
  }
  std::string seen(std::string_view what) {
    std::unique_lock lock(m);
    std::string found;
    cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const std::string& w : lines)
        if (w.find(what) != std::string::npos) found = w;
      return !found.empty();
    });
    return found;
  }
};

// The line as the arguments of every tool, run inside the server: each call is answered
// with one JSON-RPC message, and the server goes on.
void checkCalls(const std::string& line) {
  Written written;
  {
    mcp::Server server(written.writer());
    server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                  R"("capabilities":{},"clientInfo":{"name":"f","version":"1"}}})");
    int id = 0;
    for (const mcp::Tool& tool : mcp::tools())
      server.handle(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"tools/call","params":{"name":")" +
                    tool.name + R"(","arguments":)" + line + "}}");
    for (int i = 1; i <= id; ++i) {
      std::string answered = written.seen("\"id\":" + std::to_string(i) + ",");
      require(!answered.empty(), "every call is answered");
      auto parsed = json::parse(answered);
      require(parsed && parsed->object(), "each answer is one JSON object");
    }
    server.close(true);
  }
}

// The line as the params of the other methods that read what the client sends: each is
// answered (a listen stream is acknowledged), and the server goes on.
void checkMethods(const std::string& line) {
  Written written;
  mcp::Server server(written.writer());
  server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                R"("capabilities":{},"clientInfo":{"name":"f","version":"1"}}})");
  const char* methods[] = {"resources/read", "resources/subscribe", "resources/unsubscribe", "tasks/get",
                           "tasks/cancel",   "tasks/result",        "tasks/list",            "prompts/get",
                           "completion/complete"};
  int id = 0;
  for (const char* method : methods)
    server.handle(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","params":)" + line + "}");
  for (int i = 1; i <= id; ++i) require(!written.seen("\"id\":" + std::to_string(i) + ",").empty(), "every request is answered");
  // A listen stream of the revision without a handshake, its params the line (an object)
  // with the revision's _meta: acknowledged at once, or refused.
  auto params = json::parse(line);
  if (params && params->object() && params->object()->find("_meta") == nullptr) {
    params->object()->set("_meta", json::Object{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                                                {"io.modelcontextprotocol/clientCapabilities", json::Object{}}});
    server.handle(R"({"jsonrpc":"2.0","id":"listen","method":"subscriptions/listen","params":)" +
                  json::toText(*params).value_or("{}") + "}");
    require(!written.seen("acknowledged").empty() || !written.seen("\"id\":\"listen\"").empty(), "a listen stream is acknowledged or refused");
    // The tasks extension's methods, from a client that declares it.
    params->object()->set("_meta", json::Object{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                                                {"io.modelcontextprotocol/clientCapabilities",
                                                 json::Object{{"extensions", json::Object{{"io.modelcontextprotocol/tasks", json::Object{}}}}}}});
    const std::string withExtension = json::toText(*params).value_or("{}");
    for (const char* method : {"tasks/get", "tasks/update", "tasks/cancel"}) {
      const std::string tag = std::string("ext-") + method;
      server.handle(R"({"jsonrpc":"2.0","id":")" + tag + R"(","method":")" + method + R"(","params":)" + withExtension + "}");
      require(!written.seen("\"" + tag + "\"").empty(), "every request of the extension is answered");
    }
  }
  server.close(true);
}

// A service of this process's own for the questions before a change: it lists the one
// queue entry 7 (the server asks about no entry it never listed) and lets it be left; and a
// session for it, in memory.
struct ListingService {
  httplib::Server server;
  std::thread thread;
  std::string origin;
  testing::MemoryStore store;

  ListingService() {
    server.Get("/api/venues/queue/status/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":1,"data":[{"id":7,"status":"waiting","venue_id":101,"venue_name":"Harbor","date":)"
                      R"("2027-06-01","start":"18:00","end":"20:00","party_size":2}],"error":null})",
                      "application/json");
    });
    server.Post("/api/cli/queues/leave/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":1,"data":{"left":[7]},"error":null})", "application/json");
    });
    origin = "http://127.0.0.1:" + std::to_string(server.bind_to_any_port("127.0.0.1"));
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    store.items[origin] = R"({"access_token":"a","refresh_token":"r","access_expiry":"2099-01-01T00:00:00Z"})";
  }
  ~ListingService() {
    server.stop();
    thread.join();
  }
};

// A server whose commands run against the listing service, with the session in memory.
std::unique_ptr<mcp::Server> listingServer(Written& written) {
  static ListingService service;
  setenv("TABLORA_API_URL", service.origin.c_str(), 1);
  auto server = std::make_unique<mcp::Server>(written.writer(), mcp::ServerOptions{.store = &service.store});
  setenv("TABLORA_API_URL", "http://127.0.0.1:9", 1);
  return server;
}

// The client's answer to the question before a change, of any shape: only an accepted
// answer with confirm true lets the change go on; anything else ends the call declined.
void checkConfirmation(const std::string& line) {
  Written written;
  std::unique_ptr<mcp::Server> listing = listingServer(written);
  mcp::Server& server = *listing;
  server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                R"("capabilities":{"elicitation":{}},"clientInfo":{"name":"f","version":"1"}}})");
  server.handle(R"({"jsonrpc":"2.0","id":"list","method":"tools/call","params":{"name":"queues_list","arguments":{}}})");
  require(!written.seen(R"("id":"list",)").empty(), "the entries are listed");
  server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"queues_leave",)"
                R"("arguments":{"queue_entry_ids":[7],"confirm":true}}})");
  auto seen = [&](std::string_view what) { return written.seen(what); };
  require(!seen(R"("method":"elicitation/create")").empty(), "the change is asked about first");
  auto answer = json::parse(line);
  const json::Value* action = answer && answer->object() ? answer->object()->find("action") : nullptr;
  const json::Value* content = answer && answer->object() ? answer->object()->find("content") : nullptr;
  const json::Value* confirm = content && content->object() ? content->object()->find("confirm") : nullptr;
  const bool yes = action && action->string() && *action->string() == "accept" && confirm && confirm->boolean() &&
                   *confirm->boolean();
  server.handle(answer ? R"({"jsonrpc":"2.0","id":"tablora-1","result":)" + line + "}"
                       : R"({"jsonrpc":"2.0","id":"tablora-1","error":{"code":-32603,"message":"x"}})");
  std::string answered = seen(R"("id":1,)");
  require(!answered.empty(), "the call is answered");
  require((answered.find("declined_by_user") != std::string::npos) != yes, "only an accepted yes lets the change go on");
  server.close(true);
}

// The same answer carried by a retry of the revision without a handshake, whose _meta
// declares no elicitation at all: the answer decides, not what the retry declares.
void checkRetry(const std::string& line) {
  Written written;
  std::unique_ptr<mcp::Server> listing = listingServer(written);
  mcp::Server& server = *listing;
  auto seen = [&](std::string_view what) { return written.seen(what); };
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":)";
  server.handle(R"({"jsonrpc":"2.0","id":"list","method":"tools/call","params":{"name":"queues_list","arguments":{},)" + meta +
                "{}}}}");
  require(!seen(R"("id":"list",)").empty(), "the entries are listed");
  const std::string arguments = R"("name":"queues_leave","arguments":{"queue_entry_ids":[7],"confirm":true})";
  server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{)" + arguments + "," + meta +
                R"({"elicitation":{"form":{}}}}}})");
  auto round = json::parse(seen(R"("id":1,)"));
  const json::Value* result = round && round->object() ? round->object()->find("result") : nullptr;
  const json::Value* state = result && result->object() ? result->object()->find("requestState") : nullptr;
  require(state && state->string(), "the change is asked about first");
  auto answer = json::parse(line);
  const json::Value* action = answer && answer->object() ? answer->object()->find("action") : nullptr;
  const json::Value* content = answer && answer->object() ? answer->object()->find("content") : nullptr;
  const json::Value* confirm = content && content->object() ? content->object()->find("confirm") : nullptr;
  const bool yes = action && action->string() && *action->string() == "accept" && confirm && confirm->boolean() &&
                   *confirm->boolean();
  auto stateText = json::toText(*state);
  server.handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)" + arguments + ",\"requestState\":" + *stateText +
                R"(,"inputResponses":{"confirm":)" + line + "}," + meta + "{}}}}");
  std::string answered = seen(R"("id":2,)");
  require(!answered.empty(), "the retry is answered");
  require((answered.find("declined_by_user") != std::string::npos) != yes, "only an accepted yes lets the change go on");
  server.close(true);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  mcp::Message message = mcp::readMessage(line);
  if (const auto* reply = std::get_if<mcp::Reply>(&message)) {
    if (reply->line) checkReply(*reply->line);
  } else if (const auto* request = std::get_if<mcp::Request>(&message)) {
    require(request->id.string() || request->id.integer(), "a request's id is a string or an integer");
  }
  // And as the client's answer to a question before a change.
  if (json::parse(line) && line.find('\n') == std::string::npos && base::isUTF8(line)) {
    checkConfirmation(line);
    checkRetry(line);
    if (json::parse(line)->object()) {
      checkCalls(line);
      checkMethods(line);
    }
  }
  return 0;
}
