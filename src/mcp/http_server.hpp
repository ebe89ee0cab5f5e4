#pragma once
// tablora-mcp over streamable HTTP, on loopback: one endpoint (/mcp) that takes each
// message as a POST and answers a request with one JSON value or an SSE stream of what
// belongs to it. A client of 2025-11-25 opens a session with initialize (Mcp-Session-Id),
// may hear the rest on a GET stream and ends it with DELETE; a client of 2026-07-28 names
// its revision in each request, and its subscriptions/listen is a stream of its own.
// Every connection is served on a thread of its own, within bounds on connections,
// sessions, head and body sizes and the time a client may take to send a request.

#include "base/failure.hpp"
#include "mcp/http_access.hpp"
#include "mcp/http_routes.hpp"
#include "mcp/server.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tablora::mcp {

struct HttpOptions {
  ListenAddress listen;
  std::string token;     // every request carries it (Authorization: Bearer)
  ServerOptions server;  // for the servers of the sessions
};

// Serves at `listen` with the token of `tokenFile` until `stopFd` is readable: the
// endpoint's URL first on standard output, a failure to start said on standard error as
// "PROGRAM: why". Answers the exit status: 0 served, 1 could not start.
int serveHttp(const char* program, const ListenAddress& listen, const std::string& tokenFile, const ServerOptions& options,
              int stopFd);

class HttpServer {
 public:
  // Listens at the address; fails with why.
  static Result<std::unique_ptr<HttpServer>> start(HttpOptions options);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // The endpoint's URL, with the port bound.
  std::string url() const;
  // Serves until `stopFd` is readable, then ends every session, stream and connection.
  void serve(int stopFd);

  static constexpr std::size_t kMostConnections = 32, kMostSessions = 16;
  // A stream says it is alive this often while nothing else comes.
  static constexpr auto kKeepAlive = std::chrono::seconds(15);
  // A session nobody used for this long, with nothing under way, is ended.
  static constexpr auto kSessionIdle = std::chrono::minutes(30);

  struct Exchange;

 private:
  explicit HttpServer(HttpOptions options, int listenFd, unsigned port);
  void connection(int fd);
  // Answers one request; false when the connection must close after it.
  bool answer(int fd, Exchange& exchange);
  bool post(int fd, Exchange& exchange);
  bool get(int fd, Exchange& exchange);
  bool remove(int fd, Exchange& exchange);
  // Writes the outbox's messages as the answer to one request (`taken` first, the last
  // already among them when `ended`), until its response, or, for a stream, until it ends
  // or the client goes; false when the client went.
  bool stream(int fd, Route& route, const std::shared_ptr<Outbox>& outbox, bool cancelOnClose,
              std::vector<std::string> taken, bool ended);

  std::shared_ptr<Route> sharedRoute();
  std::shared_ptr<Route> findSession(const std::string& id);
  // A new session, or nothing when every place is taken by one under way.
  std::pair<std::string, std::shared_ptr<Route>> openSession();
  void endSession(const std::string& id);

  const HttpOptions options_;
  const int listenFd_;
  const unsigned port_;
  std::mutex mutex_;
  std::condition_variable ended_;       // a connection ended
  std::set<int> connections_;           // the descriptors of connections being served
  std::map<std::string, std::shared_ptr<Route>> sessions_;
  std::shared_ptr<Route> shared_;
  bool stopping_ = false;
};

}  // namespace tablora::mcp
