#pragma once
// A call under way inside the server, shared by the JSON-RPC layer (server.cpp) and the
// answers of its methods (server_methods.cpp): not for any other room.

#include "json/writer.hpp"
#include "mcp/server.hpp"

namespace tablora::mcp {

// The text of a request's id, as the server keys what is under way by it.
inline std::string keyOf(const json::Value& id) {
  auto text = json::toText(id);
  return text ? *text : "";
}

// A call under way, as the tool calls see it.
class Server::Running : public Call {
 public:
  Running(Server& server, Request request, const Context& context, bool asTask = false)
      : server_(server), request_(std::move(request)), context_(context), asTask_(asTask) {
    if (const json::Value* token = json::member(request_.params.find("_meta"), "progressToken"); token && (token->string() || token->integer()))
      progressToken_ = *token;
  }

  const base::Cancel& cancel() const override { return cancel_; }
  const Revision& revision() const override { return *context_.revision; }
  Modes modes() const override { return context_.modes; }
  bool asTask() const override { return asTask_; }
  const json::Object& params() const override { return request_.params; }
  void waitingFor(std::string message) override {
    std::lock_guard lock(server_.mutex_);
    waiting_ = std::move(message);
  }
  std::optional<json::Value> ask(std::string_view method, json::Value params) override {
    return server_.askClient(*this, method, std::move(params));
  }
  void notify(std::string_view method, json::Value params) override {
    server_.send(notificationLine(method, std::move(params)), request_.idText);
  }

  void stop() { cancel_.cancel(); }
  const Request& request() const { return request_; }
  const Context& context() const { return context_; }
  // The progress line it is due, when it waits and its client asked to hear; with the lock.
  std::optional<std::string> progressLine() {
    if (!progressToken_ || waiting_.empty() || cancel_.cancelled()) return std::nullopt;
    return notificationLine("notifications/progress",
                            json::Object{{"progressToken", *progressToken_}, {"progress", ++progressCount_}, {"message", waiting_}});
  }

 private:
  Server& server_;
  const Request request_;
  const Context context_;
  const bool asTask_;
  base::Cancel cancel_;
  std::optional<json::Value> progressToken_;
  std::int64_t progressCount_ = 0;
  std::string waiting_;  // with the server's lock
};

}  // namespace tablora::mcp
