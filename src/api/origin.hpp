#pragma once
// Origins and where the client may connect: the one rule that the origin check, the
// redirects and the sign-in page all follow.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tablora::api {

// Scheme (lower case), host (lower case, IPv6 without brackets, a name as written
// otherwise) and the port in force.
struct Endpoint {
  std::string scheme;
  std::string host;
  int port = 0;
  // A name is one host with or without the dot that makes it absolute ("vm." and "vm").
  bool operator==(const Endpoint& other) const;
};

// The endpoint of an absolute http or https URL, or why a request cannot go there: another
// scheme, no host, a port above 65535, an IPvFuture address, a percent-encoded name.
std::expected<Endpoint, std::string> endpointFor(std::string_view url);
// The same, without the reason.
std::optional<Endpoint> endpointOf(std::string_view url);

// "localhost" in any case, an IPv4 address in 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
bool isLoopbackHost(std::string_view hostName);

// Whether a request for `origin` may go to `target`: over https, or over plain http to a
// loopback host when the origin itself is plain http (developing against a local
// service). So nothing ever leaves https once it was used.
bool mayConnect(const Endpoint& target, const Endpoint& origin);

// The host without the trailing dot of an absolute name.
std::string_view withoutTrailingDot(std::string_view host);

// The text without its trailing "/" characters.
std::string withoutTrailingSlashes(std::string s);

}  // namespace tablora::api
