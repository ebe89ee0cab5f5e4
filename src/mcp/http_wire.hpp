#pragma once
// HTTP/1.1 as tablora-mcp's HTTP server speaks it on a socket: a request read within its
// bounds (head, body, the time to send it, the time a kept connection may idle), whole
// answers and refusals written before a deadline, and whether the client has gone.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tablora::mcp {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kLongestHead = 16u << 10, kLongestBody = 4u << 20;
// A client has this long to send a request once it began; a kept connection may idle
// this long between requests.
inline constexpr auto kRequestLimit = std::chrono::seconds(30), kIdleLimit = std::chrono::seconds(60);

// A request read from a connection, and the bytes read past it (the next one's start).
struct HttpRequest {
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::string pending;
};

// Milliseconds until `deadline`, for poll: 0 once it passed, at most a minute.
int millisecondsUntil(Clock::time_point deadline);
// Writes all of `data` before the deadline; false when the client went or did not read.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline = Clock::now() + kRequestLimit);
// A whole answer: its status, its extra header lines ("Name: value\r\n" each) and a JSON
// body; with `close`, the connection ends after it (what the client still sends is read
// and dropped for a while, so that it sees the answer). False when the connection must close.
bool respond(int fd, int status, std::string_view body, std::string_view headers = {}, bool close = false);
// A refusal of the transport's: the status and a JSON-RPC error that answers no request.
bool refuse(int fd, int status, int code, std::string_view message, std::string_view headers = {}, bool close = false);
// Reads one request into `exchange`; false when the connection ended or broke the rules
// (then answered: 408, 413, 431 or 400).
bool readRequest(int fd, HttpRequest& exchange);
// Whether the client is gone: the connection closed or broke.
bool clientGone(int fd);

}  // namespace tablora::mcp
