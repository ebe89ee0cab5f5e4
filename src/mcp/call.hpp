#pragma once
// One tool call as the parts that answer it see it: what the JSON-RPC layer gives them and
// lets them do, without their knowing that layer (it implements this).

#include "base/cancel.hpp"
#include "json/value.hpp"
#include "mcp/protocol.hpp"
#include "mcp/revisions.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tablora::mcp {

// What a call answers: a result, or a JSON-RPC error.
using Answer = std::variant<json::Value, RpcError>;

class Call {
 public:
  virtual ~Call() = default;

  // Triggered when the client cancels the call or the server closes.
  virtual const base::Cancel& cancel() const = 0;
  virtual const Revision& revision() const = 0;
  // What the client can do for its user, for this call.
  virtual Modes modes() const = 0;
  // It runs as a task the client polls, rather than a call the client holds open.
  virtual bool asTask() const = 0;
  // The request's params: arguments, requestState, inputResponses.
  virtual const json::Object& params() const = 0;
  // What the call waits for now (empty: nothing); a client that asked to hear (a progress
  // token) is told every few seconds while it waits.
  virtual void waitingFor(std::string message) = 0;
  // In a revision with a handshake: a request of the server's to the client, and its
  // answer (its result, or {"error": …}); nothing when the call ends meanwhile.
  virtual std::optional<json::Value> ask(std::string_view method, json::Value params) = 0;
  // A notification of the server's that belongs to this call (its log, its progress).
  virtual void notify(std::string_view method, json::Value params) = 0;
};

}  // namespace tablora::mcp
