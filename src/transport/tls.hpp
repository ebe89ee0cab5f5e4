#pragma once
// TLS 1.2 or later over a connected socket, the peer verified against the configured
// trust and the host it was asked for. The plain build of the transport has none: making
// a context then answers why.

#include "transport/tcp.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tablora::transport {

// A transport's TLS settings and trusted authorities.
class TlsContext;
struct TlsContextFree {
  void operator()(TlsContext* context) const;
};
using TlsContextPtr = std::unique_ptr<TlsContext, TlsContextFree>;

std::expected<TlsContextPtr, std::string> makeTlsContext();

// Takes over the socket of `plain` for a TLS connection; its handshake is the next step.
std::unique_ptr<Connection> startTls(TlsContext& context, TcpConnection& plain);

// The handshake, with the server name `host` and its certificate checked against it (a
// name without its trailing dot, or an address). Answers "" or why it failed.
asio::awaitable<std::string> handshake(Connection& tls, std::string_view host);

}  // namespace tablora::transport
