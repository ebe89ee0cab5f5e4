#pragma once
// A loopback TCP service that answers every request with the same raw bytes, for answers
// an ordinary HTTP server will not write, such as a status line without a reason phrase.

#include "support/scripted_server.hpp"

#include <string>

namespace tablora::testing {

class RawService {
 public:
  explicit RawService(std::string response)
      : server_([response = std::move(response)](Peer& p) { p.readRequest() && p.send(response); }) {}

  std::string origin() const { return server_.origin(); }

 private:
  ScriptedServer server_;
};

}  // namespace tablora::testing
