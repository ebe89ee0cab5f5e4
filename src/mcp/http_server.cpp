/*
 * Accepts connections and answers the HTTP requests that carry MCP messages. serve gives each
 * connection it admits a thread, where connection reads requests and answer checks them before
 * post, get or remove takes over. post picks a Route, the shared one or a session's, waits on the
 * Outbox it gets back, and sends one JSON value or passes on to stream, which get uses as well.
 * mutex_ guards the connections, the sessions, shared_ and stopping_; handlers copy a shared_ptr
 * out under it and call the Route's slower work after releasing it.
 */
#include "mcp/http_server.hpp"

#include "base/random.hpp"
#include "json/reader.hpp"
#include "mcp/http_wire.hpp"
#include "mcp/protocol.hpp"
#include "mcp/revisions.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tablora::mcp {

namespace http = boost::beast::http;
using json::Object;
using json::Value;

struct HttpServer::Exchange : HttpRequest {};

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr int kHeaderMismatch = -32020, kMissingCapability = -32021;

// Reads errno, so it must be called before anything else, such as close, can change it.
std::unexpected<Failure> systemFailure(std::string doing) {
  return failPlain(std::move(doing) + ": " + std::strerror(errno));
}

// A missing header reads the same as an empty one, and callers take both as not sent.
std::string headerOf(const http::request<http::string_body>& r, std::string_view name) {
  auto found = r.find(name);
  return found == r.end() ? std::string() : std::string(found->value());
}

// For a request of the revision without a handshake: its headers must say what its body
// says, so that whatever routes by the headers routes what is run.
std::optional<std::string> headerMismatch(const http::request<http::string_body>& r, const Request& request) {
  if (headerOf(r, "MCP-Protocol-Version") != request.revision.value_or(""))
    return "Header mismatch: MCP-Protocol-Version must be the request's protocol version";
  if (headerOf(r, "Mcp-Method") != request.method) return "Header mismatch: Mcp-Method must be the request's method";
  // Only these methods act on something named, so only they need Mcp-Name: resources/read is
  // compared by its uri, tools/call and prompts/get by their name. A header that can't be decoded
  // counts as a mismatch.
  const char* named = request.method == "resources/read" ? "uri"
                      : request.method == "tools/call" || request.method == "prompts/get" ? "name"
                                                                                          : nullptr;
  if (named == nullptr) return std::nullopt;
  const Value* inBody = request.params.find(named);
  std::optional<std::string> inHeader = decodedHeaderValue(headerOf(r, "Mcp-Name"));
  if (inBody == nullptr || !inBody->string() || !inHeader || *inHeader != *inBody->string())
    return std::string("Header mismatch: Mcp-Name must be the request's ") + named;
  return std::nullopt;
}

// The HTTP status of a whole JSON answer in the revision without a handshake.
int statusOf(std::string_view line, bool modern) {
  // With a session, errors too travel as 200 and are told by the body alone. Otherwise -32020
  // gives 400 and an unknown method 404, while a result or any other error stays 200.
  if (!modern) return 200;
  auto v = json::parse(line);
  const Value* code = v ? json::member(json::member(&*v, "error"), "code") : nullptr;
  if (code == nullptr || !code->integer()) return 200;
  if (*code->integer() == kMethodNotFound) return 404;
  if (*code->integer() == kUnsupportedProtocolVersion || *code->integer() == kHeaderMismatch ||
      *code->integer() == kMissingCapability)
    return 400;
  return 200;
}

}  // namespace

int serveHttp(const char* program, const ListenAddress& listen, const std::string& tokenFile, const ServerOptions& options,
              int stopFd) {
  Result<std::string> token = loadOrCreateToken(tokenFile);
  // A token failure is passed on as the server's failure, so one branch reports both.
  Result<std::unique_ptr<HttpServer>> server =
      token ? HttpServer::start({.listen = listen, .token = *token, .server = options}) : std::unexpected(token.error());
  if (!server) {
    std::fprintf(stderr, "%s: %s\n", program, server.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->url().c_str());
  // Standard output is buffered when it is a pipe, and serve does not return until the end:
  // without the flush, a program waiting for the URL would not get it.
  std::fflush(stdout);
  (*server)->serve(stopFd);
  return 0;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpOptions options) {
  const int family = options.listen.v6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemFailure("listen");
  int one = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (options.listen.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(options.listen.port));
    inet_pton(AF_INET6, options.listen.address.c_str(), &a->sin6_addr);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(options.listen.port));
    inet_pton(AF_INET, options.listen.address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  const std::string where = options.listen.address + " port " + std::to_string(options.listen.port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
    // Taken before close, which may overwrite errno.
    auto failed = systemFailure("listen on " + where);
    close(fd);
    return std::unexpected(failed.error());
  }
  length = sizeof address;
  // Asked for port 0, the system picks a free one; the number read back here is what url() shows
  // and what the Host and Origin checks compare with.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const unsigned port = ntohs(options.listen.v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // From here the descriptor belongs to the object, whose destructor closes it. The constructor is
  // private, which rules out make_unique.
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(options), fd, port));
}

HttpServer::HttpServer(HttpOptions options, int listenFd, unsigned port)
    : options_(std::move(options)), listenFd_(listenFd), port_(port) {
  // The shared server runs from the start: the desktop hears bookings whoever connects.
  shared_ = std::make_shared<Route>(options_.server, true);
}

HttpServer::~HttpServer() {
  if (listenFd_ >= 0) close(listenFd_);
}

std::string HttpServer::url() const { return endpointURL(options_.listen, port_); }

void HttpServer::serve(int stopFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // A negative `stopFd` leaves the second entry out, and the loop then runs until poll fails.
    if (poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopFd >= 0 && fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::unique_lock lock(mutex_);
    if (connections_.size() >= kMostConnections) {
      lock.unlock();
      // Said at once, without waiting for what the client sends: this thread accepts.
      (void)sendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n",
                    Clock::now() + std::chrono::milliseconds(100));
      close(fd);
      continue;
    }
    // Entered under the same lock as the count, so the bound holds, and before the thread starts,
    // so the thread finds its own entry to erase.
    connections_.insert(fd);
    lock.unlock();
    std::thread([this, fd] { connection(fd); }).detach();
  }
  // The end: sessions end their calls, connections are cut, and their threads end.
  std::map<std::string, std::shared_ptr<Route>> sessions;
  std::shared_ptr<Route> shared;
  {
    std::lock_guard lock(mutex_);
    // Set in the step that empties the sessions, so openSession refuses from then on and
    // sharedRoute gives null. The routes are closed after the lock is released, which lets
    // connection threads go on meanwhile.
    stopping_ = true;
    sessions.swap(sessions_);
    shared = std::move(shared_);
  }
  for (auto& [id, route] : sessions) route->close();
  if (shared) shared->close();
  std::unique_lock lock(mutex_);
  // Only shut down, not closed: that wakes a thread waiting on the socket, and the thread closes
  // its own descriptor. Under the lock, each number in the set still belongs to its connection.
  for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  // Waiting releases mutex_, which every connection needs in order to erase itself; after two
  // seconds serve returns even if some remain.
  ended_.wait_for(lock, std::chrono::seconds(2), [&] { return connections_.empty(); });
}

void HttpServer::connection(int fd) {
  Exchange exchange;
  // One exchange serves all requests of a kept-open connection; the loop ends when reading fails
  // or a handler says the connection can't go on.
  while (readRequest(fd, exchange) && answer(fd, exchange)) {
  }
  // Closed under the lock: accept may hand the same number to a new connection only after.
  std::lock_guard lock(mutex_);
  connections_.erase(fd);
  close(fd);
  ended_.notify_all();
}

bool HttpServer::answer(int fd, Exchange& exchange) {
  const auto& r = exchange.request;
  // A page the person visits may reach loopback by a name of its own (DNS rebinding), or
  // send the person's browser here: neither names this server as its host and origin.
  if (!hostAllowed(headerOf(r, "Host"), port_))
    return refuse(fd, 403, kInvalidRequest, "forbidden: the Host is not this server");
  if (std::string origin = headerOf(r, "Origin"); !origin.empty() && !originAllowed(origin, port_))
    return refuse(fd, 403, kInvalidRequest, "forbidden: the Origin is not this server's");
  if (!carriesToken(headerOf(r, "Authorization"), options_.token))
    return refuse(fd, 401, kInvalidRequest, "unauthorized: send Authorization: Bearer with the server's token",
                  "WWW-Authenticate: Bearer\r\n");
  // The query is cut off first: /mcp?x=1 is compared as /mcp. With no question mark, find gives
  // npos and the whole target is kept.
  std::string_view target(r.target().data(), r.target().size());
  if (target.substr(0, target.find('?')) != kEndpointPath)
    return refuse(fd, 404, kInvalidRequest, "not found: the MCP endpoint is " + std::string(kEndpointPath));
  switch (r.method()) {
    case http::verb::post: return post(fd, exchange);
    case http::verb::get: return get(fd, exchange);
    case http::verb::delete_: return remove(fd, exchange);
    default: return refuse(fd, 405, kInvalidRequest, "method not allowed", "Allow: GET, POST, DELETE\r\n");
  }
}

bool HttpServer::post(int fd, Exchange& exchange) {
  const auto& r = exchange.request;
  const std::string type = headerOf(r, "Content-Type");
  // Parameters are ignored, so "application/json; charset=utf-8" passes.
  if (type.substr(0, type.find(';')) != "application/json")
    return refuse(fd, 415, kInvalidRequest, "a message is sent as application/json");
  Message message = readMessage(r.body());
  // A Reply means that reading the message already settled the answer: an error line goes out as
  // 400, and nothing to say as 202.
  if (auto* reply = std::get_if<Reply>(&message)) {
    if (reply->line) return respond(fd, 400, *reply->line);
    return respond(fd, 202, {});
  }
  const std::string sessionId = headerOf(r, kSessionHeader);
  // Null for a notification or a response. Those are never `modern`, so they need a session, and
  // they end below with 202 and no outbox.
  const Request* request = std::get_if<Request>(&message);
  const Revision* named = request && request->revision ? findRevision(*request->revision) : nullptr;
  const Revision* inHeader = findRevision(headerOf(r, "MCP-Protocol-Version"));
  // A request that names its revision, other than one with a handshake, goes to the shared
  // server whatever session it names; so does one whose header names such a revision,
  // which must then say so in its body too.
  const bool modern = request != nullptr && ((request->revision && (named == nullptr || !named->handshake)) ||
                                             (inHeader != nullptr && !inHeader->handshake));
  // Reached without a revision in the body when only the header named one; headerMismatch would
  // otherwise compare against an empty revision.
  if (modern && (!request->revision || !json::member(request->params.find("_meta"), kCapabilitiesKey)))
    return respond(fd, 400, errorLine(request->idText, kInvalidParams,
                                      "invalid params: _meta needs the protocol version and the client's capabilities"));
  std::shared_ptr<Route> route;
  std::string opened;
  if (modern) {
    if (auto mismatch = headerMismatch(r, *request)) return respond(fd, 400, errorLine(request->idText, kHeaderMismatch, *mismatch));
    route = sharedRoute();
  } else if (!sessionId.empty()) {
    route = findSession(sessionId);
    if (!route) return refuse(fd, 404, kInvalidRequest, "no such session: it ended; send initialize again");
    if (std::string version = headerOf(r, "MCP-Protocol-Version"); !version.empty() && findRevision(version) == nullptr)
      return refuse(fd, 400, kInvalidRequest, "unsupported MCP-Protocol-Version: " + version);
  } else if (request != nullptr && request->method == "initialize") {
    std::tie(opened, route) = openSession();
    if (!route) return refuse(fd, 503, kServerBusy, "too many sessions under way: end one (DELETE) and try again");
  } else {
    return refuse(fd, 400, kInvalidRequest, "a session is needed: send initialize first, then its Mcp-Session-Id");
  }
  // Only the shared route can still be null here, once serve has taken it away; the other branches
  // have returned already.
  if (!route) return refuse(fd, 503, kServerBusy, "the server is ending");
  if (request == nullptr) {
    route->post(r.body());
    return respond(fd, 202, {});
  }
  std::shared_ptr<Outbox> outbox = route->request(*request);
  // The answer to initialize names the session it opened, unless initialize failed.
  std::string headers = opened.empty() ? std::string() : std::string(kSessionHeader) + ": " + opened + "\r\n";
  bool ended = false;
  std::vector<std::string> lines;
  // The status line is held back for up to 15 seconds, so that a lone response can be plain JSON
  // with a status of its own. At the first message that is not the last, or when the time is up,
  // the answer becomes a stream.
  const Clock::time_point until = Clock::now() + kKeepAlive;
  while (!ended && lines.empty()) {
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {outbox->wakeFd(), POLLIN, 0}};
    if (poll(fds, 2, millisecondsUntil(until)) < 0 && errno != EINTR) break;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) || clientGone(fd)) {
      // In the revision without a handshake, a closed connection cancels the call. In a session
      // the call goes on, and since its Pending is gone, Route::route sends its response to the
      // GET stream, if one is open.
      route->abandon(outbox, modern);
      // The client never learned this session's id, so nobody could use it or end it.
      if (!opened.empty()) endSession(opened);
      return false;
    }
    if (fds[1].revents != 0) lines = outbox->take(ended);
    if (Clock::now() >= until) break;
  }
  // A quick answer is one JSON value; anything longer, or with messages before it, a stream.
  if (ended && lines.size() == 1) {
    // A failed initialize leaves no session behind, and its answer must not name one.
    if (!opened.empty() && rawMember(lines.front(), "error")) {
      endSession(opened);
      headers.clear();
    }
    return respond(fd, statusOf(lines.front(), modern), lines.front(), headers);
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n";
  if (!sendAll(fd, head)) {
    route->abandon(outbox, modern);
    return false;
  }
  return stream(fd, *route, outbox, modern, std::move(lines), ended);
}

bool HttpServer::stream(int fd, Route& route, const std::shared_ptr<Outbox>& outbox, bool cancelOnClose,
                        std::vector<std::string> taken, bool ended) {
  // Frames data as one HTTP chunk, its size in hex: 26 bytes go out after "1a". Sixteen digits,
  // the line end and the terminator need 19 bytes, so `size` holds any length. Empty data must not
  // be passed, as a chunk of size 0 ends the body.
  auto chunk = [fd](std::string_view data) {
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return sendAll(fd, std::string(size, static_cast<std::size_t>(n)) + std::string(data) + "\r\n");
  };
  for (bool first = true;; first = false) {
    // The first pass sends what post has already taken; taking again at once could lose those
    // lines and overwrite `ended`.
    if (!first) taken = outbox->take(ended);
    // Each message becomes one event with a single data field, which relies on its text holding no
    // raw line break.
    for (const std::string& line : taken)
      if (!chunk("event: message\ndata: " + line + "\n\n")) {
        route.abandon(outbox, cancelOnClose);
        return false;
      }
    // The zero chunk completes the body, so the connection can carry another request; every other
    // way out of here returns false and closes it.
    if (ended) return sendAll(fd, "0\r\n\r\n");
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {outbox->wakeFd(), POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kKeepAlive).count()));
    if (ready < 0 && errno != EINTR) break;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) || clientGone(fd)) break;
    // Quiet for a while: a comment keeps whatever lies between from closing the stream.
    if (ready == 0 && !chunk(": keep-alive\n\n")) break;
  }
  // Forgets the request, so that later messages stop piling up in an outbox nobody reads. For a
  // GET stream no Pending matches and nothing happens.
  route.abandon(outbox, cancelOnClose);
  return false;
}

bool HttpServer::get(int fd, Exchange& exchange) {
  const std::string sessionId = headerOf(exchange.request, kSessionHeader);
  if (sessionId.empty())
    return refuse(fd, 405, kInvalidRequest, "no stream without a session: a listen stream is a POST of subscriptions/listen",
                  "Allow: POST\r\n");
  std::shared_ptr<Route> route = findSession(sessionId);
  if (!route) return refuse(fd, 404, kInvalidRequest, "no such session: it ended; send initialize again");
  if (headerOf(exchange.request, "Accept").find("text/event-stream") == std::string::npos)
    return refuse(fd, 406, kInvalidRequest, "the session's stream is text/event-stream");
  // An earlier GET stream of the session is ended by this call: its thread wakes, sees `ended` and
  // finishes its answer.
  std::shared_ptr<Outbox> outbox = route->standalone();
  if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                   "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n\r\n"))
    return false;
  return stream(fd, *route, outbox, false, {}, false);
}

bool HttpServer::remove(int fd, Exchange& exchange) {
  const std::string sessionId = headerOf(exchange.request, kSessionHeader);
  if (sessionId.empty()) return refuse(fd, 405, kInvalidRequest, "nothing to end without a session", "Allow: POST\r\n");
  if (!findSession(sessionId)) return refuse(fd, 404, kInvalidRequest, "no such session");
  // The session may have ended since the look above; endSession does nothing for an id it can't
  // find.
  endSession(sessionId);
  return respond(fd, 200, {});
}

std::shared_ptr<Route> HttpServer::sharedRoute() {
  std::lock_guard lock(mutex_);
  return shared_;
}

std::shared_ptr<Route> HttpServer::findSession(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  // The caller's copy keeps the Route alive even if the session is ended while a request still
  // uses it.
  return found == sessions_.end() ? nullptr : found->second;
}

std::pair<std::string, std::shared_ptr<Route>> HttpServer::openSession() {
  Result<std::string> id = base::randomHex(16);
  if (!id) return {};
  std::shared_ptr<Route> idle;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return {};
    // Sessions nobody used for long, with nothing under way, end; at the bound, the one
    // unused the longest makes room.
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      // busy and lastUsed take the route's mutex while mutex_ is held. The order is always this
      // one, so a Route must not call back into the server with its own lock held.
      if (it->second->busy()) continue;
      if (oldest == sessions_.end() || it->second->lastUsed() < oldest->second->lastUsed()) oldest = it;
    }
    // At most one session ends per call. With 16 open and three at rest, the one unused longest
    // goes and the new one fits; with all 16 busy, `oldest` stays at the end and nothing is
    // opened. Below the bound, one unused for 31 minutes goes and one unused for 29 stays.
    if (oldest != sessions_.end() &&
        (sessions_.size() >= kMostSessions || Clock::now() - oldest->second->lastUsed() > kSessionIdle)) {
      idle = oldest->second;
      sessions_.erase(oldest);
    }
    if (sessions_.size() >= kMostSessions) return {};
  }
  // Closed outside the lock, as ending a server's calls may take time and other connections need
  // the sessions meanwhile.
  if (idle) idle->close();
  ServerOptions options = options_.server;
  options.notify = false;  // the shared server tells the desktop
  auto route = std::make_shared<Route>(options, false);
  std::lock_guard lock(mutex_);
  sessions_[*id] = route;
  return {*id, route};
}

void HttpServer::endSession(const std::string& id) {
  std::shared_ptr<Route> route;
  {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    route = std::move(found->second);
    // Taken out of the map before it is closed, so new requests no longer find it and of two
    // callers with the same id only one closes it.
    sessions_.erase(found);
  }
  route->close();
}

}  // namespace tablora::mcp
