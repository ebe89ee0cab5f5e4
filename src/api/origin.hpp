#pragma once
// Small facts about URLs that both the origin check and the redirect policy need.

#include <optional>
#include <string>
#include <string_view>

namespace tablora::api {

// Scheme (lower case), host as written (IPv6 without brackets) and the port in force.
struct Endpoint {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The endpoint of an absolute http or https URL, or nothing when it is neither.
std::optional<Endpoint> endpointOf(std::string_view url);

// "localhost" in any case, an IPv4 address in 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
bool isLoopbackHost(std::string_view hostName);

}  // namespace tablora::api
