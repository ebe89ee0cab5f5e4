#include "api/origin.hpp"

#include "base/ascii.hpp"
#include "base/url.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tablora::api {

bool Endpoint::operator==(const Endpoint& other) const {
  return scheme == other.scheme && port == other.port && withoutTrailingDot(host) == withoutTrailingDot(other.host);
}

std::expected<Endpoint, std::string> endpointFor(std::string_view url) {
  std::optional<base::URLParts> u = base::parseURL(url);
  if (!u) return std::unexpected("not a valid URL");
  Endpoint e{base::lowered(u->scheme), base::lowered(u->hostAddress), 0};
  if (e.scheme != "http" && e.scheme != "https") return std::unexpected("unsupported protocol scheme");
  // Without a host the connection would go to this machine, and TLS would check no name.
  if (!u->hasAuthority || e.host.empty()) return std::unexpected("the URL has no host");
  std::optional<int> port = u->portNumber();
  if (port == base::kPortOutOfRange) return std::unexpected("port " + std::string(*u->port) + " is out of range");
  e.port = port.value_or(e.scheme == "https" ? 443 : 80);
  if (u->host.starts_with('[') && e.host.starts_with('v'))
    return std::unexpected("the address " + std::string(u->host) + " is of an unknown IP version");
  // A resolver would take the escapes for part of the name.
  if (e.host.find('%') != std::string::npos)
    return std::unexpected("the host name " + std::string(u->host) + " is percent-encoded");
  return e;
}

std::optional<Endpoint> endpointOf(std::string_view url) {
  auto e = endpointFor(url);
  if (!e) return std::nullopt;
  return std::move(*e);
}

bool isLoopbackHost(std::string_view hostName) {
  if (base::equalsIgnoringCase(hostName, "localhost")) return true;
  std::string host(hostName);
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr) != 1) return false;
  static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr, loopback, 16) == 0) return true;
  return std::memcmp(addr, mappedPrefix, 12) == 0 && addr[12] == 127;
}

bool mayConnect(const Endpoint& target, const Endpoint& origin) {
  if (target.scheme == "https") return true;
  return target.scheme == "http" && origin.scheme == "http" && isLoopbackHost(target.host);
}

std::string_view withoutTrailingDot(std::string_view host) {
  if (host.size() > 1 && host.ends_with('.')) host.remove_suffix(1);
  return host;
}

std::string withoutTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace tablora::api
