#include "support/scripted_server.hpp"

#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tablora::testing {

bool Peer::readRequest(std::string* head) {
  char buf[4096];
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string h = pending_.substr(0, end + 4);
  std::size_t length = 0;
  if (std::size_t at = h.find("Content-Length: "); at != std::string::npos) length = std::strtoul(h.c_str() + at + 16, nullptr, 10);
  while (pending_.size() < h.size() + length) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  pending_.erase(0, h.size() + length);
  ++server_.requests_;
  if (head != nullptr) *head = std::move(h);
  return true;
}

bool Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Peer::flood(std::string_view bytes, std::size_t limit) {
  for (std::size_t sent = 0; sent < limit && send(bytes); sent += bytes.size()) {
  }
}

void Peer::reset() {
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void Peer::relayTo(unsigned port) {
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(other);
    return;
  }
  if (!pending_.empty() && ::send(other, pending_.data(), pending_.size(), MSG_NOSIGNAL) < 0) pending_.clear();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {other, POLLIN, 0}};
  char buf[16384];
  for (bool open = true; open && poll(fds, 2, 10000) > 0;) {
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
  }
  close(other);
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listener_ = bindLoopback(port_, 64);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  thread_.join();
  for (std::thread& worker : workers_) worker.join();
  close(listener_);
}

void ScriptedServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      Peer peer(fd, *this);
      script_(peer);
      close(fd);
    });
  }
}

}  // namespace tablora::testing
