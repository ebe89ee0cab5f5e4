#include "mcp/http_wire.hpp"

#include "mcp/protocol.hpp"

#include <boost/beast/http/parser.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tablora::mcp {

namespace http = boost::beast::http;

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Writes all of `data` before the deadline; false when the client went or did not read.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, millisecondsUntil(deadline)) <= 0) return false;
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

// Ends a connection whose client may still be sending: it is read and dropped for a while,
// so that the client reads the answer before the connection closes instead of a reset.
namespace {

void linger(int fd) {
  shutdown(fd, SHUT_WR);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  char buffer[16384];
  for (std::size_t dropped = 0; dropped < (16u << 20);) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, millisecondsUntil(until)) <= 0) return;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

// A whole answer: its status, its extra header lines ("Name: value\r\n" each) and a body.
bool respond(int fd, int status, std::string_view body, std::string_view headers, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!body.empty()) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n";
  if (close) out += "Connection: close\r\n";
  out += headers;
  out += "\r\n";
  out += body;
  const bool sent = sendAll(fd, out);
  if (close && sent) linger(fd);
  return sent && !close;
}

// A transport's refusal: the status and a JSON-RPC error that answers no request.
bool refuse(int fd, int status, int code, std::string_view message, std::string_view headers, bool close) {
  return respond(fd, status, errorLine("null", code, message), headers, close);
}

// Reads one request; false when the connection ended or broke the rules (then answered).
bool readRequest(int fd, HttpRequest& exchange) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kLongestHead);
  parser.body_limit(kLongestBody);
  parser.eager(true);
  Clock::time_point deadline = Clock::now() + kIdleLimit;
  bool begun = !exchange.pending.empty();
  if (begun) deadline = Clock::now() + kRequestLimit;
  char buffer[16384];
  for (;;) {
    if (!exchange.pending.empty()) {
      boost::system::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(exchange.pending), ec);
      exchange.pending.erase(0, used);
      if (ec == http::error::body_limit) return refuse(fd, 413, kInvalidRequest, "the request's body is too large", {}, true);
      if (ec == http::error::header_limit) return refuse(fd, 431, kInvalidRequest, "the request's head is too large", {}, true);
      if (ec && ec != http::error::need_more) return refuse(fd, 400, kInvalidRequest, "not an HTTP request", {}, true);
      if (parser.is_done()) break;
      if (used > 0 && !exchange.pending.empty()) continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, millisecondsUntil(deadline)) <= 0) {
      if (begun) (void)refuse(fd, 408, kInvalidRequest, "the request did not come in time", {}, true);
      return false;
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!begun) deadline = Clock::now() + kRequestLimit;
    begun = true;
    exchange.pending.append(buffer, static_cast<std::size_t>(n));
  }
  exchange.request = parser.release();
  return true;
}

// Whether the client is gone: the connection closed or broke.
bool clientGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace tablora::mcp
