#pragma once
// What a program built on the server may add to it: tools, resources and prompts of its
// own, the answers to methods the server lacks, and what that adds to its capabilities.
// tablora-mcp adds nothing; the conformance suite's test server adds the suite's
// fixtures. The server's own come first: an addition never shadows one of them.

#include "json/value.hpp"
#include "mcp/call.hpp"

#include <optional>
#include <string>

namespace tablora::mcp {

class Additions {
 public:
  virtual ~Additions() = default;

  // Their entries in tools/list, resources/list, resources/templates/list and prompts/list.
  virtual json::Array tools() const { return {}; }
  virtual json::Array resources() const { return {}; }
  virtual json::Array templates() const { return {}; }
  virtual json::Array prompts() const { return {}; }

  // The answer to a call of a tool of theirs, to a read of a resource of theirs, to a
  // prompt of theirs, to a completion; nothing when the name or URI is not theirs.
  virtual std::optional<Answer> callTool(Call&, const std::string& /*name*/, const json::Object& /*arguments*/) {
    return std::nullopt;
  }
  virtual std::optional<Answer> readResource(const std::string& /*uri*/) { return std::nullopt; }
  virtual std::optional<Answer> getPrompt(Call&, const std::string& /*name*/, const json::Object& /*arguments*/) {
    return std::nullopt;
  }
  virtual std::optional<Answer> complete(const json::Object& /*params*/) { return std::nullopt; }
  // Whether a subscription to `uri` is theirs to take.
  virtual bool subscribable(const std::string& /*uri*/) const { return false; }
  // A method the server does not have, in the revisions with a handshake.
  virtual std::optional<Answer> method(Call&, const std::string& /*method*/) { return std::nullopt; }

  // What they add to the server's capabilities.
  virtual void capabilities(json::Object&) const {}
};

}  // namespace tablora::mcp
