#pragma once
// An http proxy: the credentials it is shown, and a CONNECT tunnel through it.

#include "transport/connection.hpp"
#include "transport/transport.h"

#include <string>

namespace tablora::transport {

// "Basic …" of the proxy's user and password, for Proxy-Authorization.
std::string proxyAuthorization(const tablora_request& r);

// Asks the proxy, over `c`, for a tunnel to the request's host and port. Answers "" once
// the tunnel stands, or why not: the proxy's refusal with its status as received.
asio::awaitable<std::string> openTunnel(Connection& c, const tablora_request& r);

}  // namespace tablora::transport
