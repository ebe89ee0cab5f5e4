#pragma once
// Who may speak to tablora-mcp over HTTP. It listens on loopback only; every request
// carries the token of the token file (Authorization: Bearer), comes to a loopback host of
// the server's port, and, from a browser, from a loopback origin of that port, so that a
// web page the person visits (DNS rebinding) or another local user cannot drive it.

#include "base/failure.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tablora::mcp {

// Where to listen: "127.0.0.1:8080", "[::1]:0", "localhost:0" (port 0 for a free one).
struct ListenAddress {
  std::string address;  // numeric, without brackets: "127.0.0.1", "::1"
  bool v6 = false;
  unsigned port = 0;
};

// The address `text` names, or why it is refused: only loopback addresses are taken.
std::expected<ListenAddress, std::string> readListenAddress(std::string_view text);

// The endpoint URL a client is given: "http://127.0.0.1:PORT/mcp".
std::string endpointURL(const ListenAddress& address, unsigned port);
inline constexpr std::string_view kEndpointPath = "/mcp";

// The token in the file at `path`, or, when there is none, a new random one written there
// for the user alone. A file that others may read, that is not a regular file, or that
// holds no token is refused with why.
Result<std::string> loadOrCreateToken(const std::string& path);
// The default token file: $XDG_STATE_HOME/tablora/http-token.
std::string defaultTokenFile();
// Tokens are 64 hexadecimal digits when made here; one read from a file is at most this long.
inline constexpr std::size_t kLongestToken = 512;

// Whether an Authorization header value carries `token` ("Bearer TOKEN"), compared in time
// that does not depend on where they differ.
bool carriesToken(std::string_view authorization, std::string_view token);

// Whether a Host header names a loopback host and the server's port.
bool hostAllowed(std::string_view host, unsigned port);
// Whether an Origin header is the server's own: http, a loopback host, the server's port.
bool originAllowed(std::string_view origin, unsigned port);

// A header value as the client meant it: one in the Base64 sentinel ("=?base64?…?=")
// decoded; nothing when that does not decode.
std::optional<std::string> decodedHeaderValue(std::string_view value);

}  // namespace tablora::mcp
