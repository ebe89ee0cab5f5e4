#pragma once
// A request as the transport works with it, read once from the C request at the boundary
// (c_interface.cpp): the scheme and the proxy's kind as enums, the proxy there or not, the
// body there or not, and the deadline of the whole exchange.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tablora::transport {

using Clock = std::chrono::steady_clock;

enum class Scheme { http, https };

struct Proxy {
  enum class Kind { http, socks5, socks5h };
  Kind kind = Kind::http;
  std::string host;
  unsigned port = 0;
  // The user name and password it is shown, when there are any.
  std::optional<std::pair<std::string, std::string>> credentials;
};

struct Request {
  Scheme scheme = Scheme::http;
  std::string host;  // a name or an address, IPv6 without brackets
  unsigned port = 0;
  std::string method;
  std::string target;   // path and query
  std::string headers;  // "Name: value\r\n" lines
  std::optional<std::string_view> body;  // the caller's bytes, for the exchange
  std::optional<Proxy> proxy;
  Clock::time_point deadline;

  bool https() const { return scheme == Scheme::https; }
};

// A request whose scheme and proxy's scheme are read from their names. Fails, saying why,
// on no host, or a scheme or a proxy's scheme it does not know.
std::expected<Request, std::string> checkedRequest(Request r, std::string_view scheme, std::string_view proxyScheme);

// What the transport answers when the deadline ended an exchange, and when the caller
// cancelled it: the caller words them for a person.
inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kCancelled = "cancelled";

}  // namespace tablora::transport
