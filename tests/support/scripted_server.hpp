#pragma once
// A loopback TCP server that runs a script on each connection it accepts, for the services
// and proxies no ordinary server would be: floods, resets, interim answers, hostile
// redirects, tunnels that answer oddly before they relay.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tablora::testing {

class ScriptedServer;

// One accepted connection, as a script sees it.
class Peer {
 public:
  Peer(int fd, ScriptedServer& server) : fd_(fd), server_(server) {}
  // Reads one request's head and its body (by Content-Length); false at the end of the
  // stream. Each request read counts for the server.
  bool readRequest(std::string* head = nullptr);
  // Writes all of `bytes`; false once the client has gone.
  bool send(std::string_view bytes);
  // Writes `bytes` again and again until the client goes or `limit` bytes went out.
  void flood(std::string_view bytes, std::size_t limit);
  // Ends the connection with a reset instead of an orderly close.
  void reset();
  // Relays bytes both ways between this connection and a new one to 127.0.0.1:`port`
  // until either side closes.
  void relayTo(unsigned port);

 private:
  int fd_;
  ScriptedServer& server_;
  std::string pending_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;
  explicit ScriptedServer(Script script);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  unsigned port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  friend class Peer;
  void serve();

  Script script_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<int> connections_{0}, requests_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace tablora::testing
