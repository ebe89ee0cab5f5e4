#pragma once
// Where the server's messages go over HTTP. Each request the client POSTs is answered on
// its own HTTP answer (an outbox): the final response, and before it what belongs to that
// request (its progress, the questions its call asks, a listen stream's notifications).
// What belongs to no request goes to the session's GET stream, when one is open. A route
// is one server: a session's (2025-11-25, opened by initialize), or the one shared by every
// request that carries its revision (2026-07-28), whose ids and progress tokens are made
// the route's own on the way in, so that clients that pick the same ones never meet.

#include "json/value.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tablora::mcp {

// The messages of one HTTP answer, as they come; its writer waits on wakeFd().
class Outbox {
 public:
  Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  // A message for the client; `last` ends the answer (the request's response).
  void put(std::string line, bool last);
  // What came since the last look; `ended` once the last came.
  std::vector<std::string> take(bool& ended);
  // Readable while something waits to be taken.
  int wakeFd() const { return wakeFd_; }
  // At most this many messages wait; beyond, the oldest that is not the last is dropped.
  static constexpr std::size_t kMostWaiting = 1024;

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  int wakeFd_ = -1;
};

class Route {
 public:
  // `shared`: the route of the revision without a handshake, whose ids are rewritten.
  Route(ServerOptions options, bool shared);
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  // Hands a request (the body as the client sent it, read into `request`) to the server:
  // its answer comes to the outbox returned.
  std::shared_ptr<Outbox> request(const Request& request);
  // Hands a notification or a response to the server.
  void post(std::string_view body);
  // The answer for `outbox` is no longer wanted (its stream closed): the call is cancelled
  // where the revision says a closed stream cancels (`cancel`), and forgotten.
  void abandon(const std::shared_ptr<Outbox>& outbox, bool cancel);
  // The session's stream for what belongs to no request; one at a time, the latest wins.
  std::shared_ptr<Outbox> standalone();
  // Ends the server: calls are cancelled, streams ended.
  void close();

  // Whether a request of this route is under way, and when it was last used.
  bool busy() const;
  std::chrono::steady_clock::time_point lastUsed() const;

 private:
  struct Pending {
    std::shared_ptr<Outbox> outbox;
    json::Value clientId;          // the id as the client wrote it (shared route)
    std::string progressKey;       // the progress token as the server knows it, or empty
    json::Value clientProgress;    // ... and as the client wrote it
  };
  void route(const std::string& line, std::string_view related);
  // The line as the client must see it: ids and tokens given back (shared route).
  std::string forClient(json::Value message, const Pending& pending) const;

  const bool shared_;
  mutable std::mutex mutex_;
  std::map<std::string, Pending> pending_;           // by the request's id text, as the server knows it
  std::map<std::string, std::string> progress_;      // progress token text -> request id text
  std::weak_ptr<Outbox> standalone_;
  std::uint64_t next_ = 0;
  std::chrono::steady_clock::time_point lastUsed_ = std::chrono::steady_clock::now();
  std::unique_ptr<Server> server_;  // last: made after what its messages reach, ended first
};

}  // namespace tablora::mcp
