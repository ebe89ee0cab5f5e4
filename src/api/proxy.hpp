#pragma once
// Which proxy a request goes through, from the usual environment variables.

#include "api/origin.hpp"
#include "base/failure.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tablora::api {

// A proxy to connect through: "http" (absolute-form requests for http, CONNECT tunnels
// for https), "socks5" (the client resolves the name) or "socks5h" (the proxy does).
struct Proxy {
  std::string scheme;
  std::string host;  // IPv6 without brackets
  int port = 0;
  std::string user, password;  // from the proxy URL, decoded; sent to the proxy only
  bool operator==(const Proxy&) const = default;
};

// Reads an environment variable: its value, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnvironment(const char* name);

// The proxy for a connection to `target`, or nothing for a direct one. https targets read
// https_proxy, then HTTPS_PROXY; http targets read http_proxy alone (a web server may set
// HTTP_PROXY from a request's header); both fall back to all_proxy, then ALL_PROXY.
// no_proxy (or NO_PROXY) lists exceptions: "*", host names (matching the name and its
// subdomains, with or without a leading dot), IP addresses and CIDR ranges, each with an
// optional port. A loopback target never goes through a proxy. A proxy URL of another
// scheme, or one that cannot be read, fails with a message naming its variable.
Result<std::optional<Proxy>> proxyFor(const Endpoint& target, const Environment& env = processEnvironment);

}  // namespace tablora::api
