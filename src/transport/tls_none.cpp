// The plain build of the transport: no TLS library is loaded, and https is refused.
#include "transport/tls.hpp"

namespace tablora::transport {

class TlsContext {};

void TlsContextFree::operator()(TlsContext* context) const { delete context; }

std::expected<TlsContextPtr, std::string> makeTlsContext() {
  return std::unexpected("this transport speaks plain http only");
}

std::unique_ptr<Connection> startTls(TlsContext&, TcpConnection&) { return nullptr; }

asio::awaitable<std::string> handshake(Connection&, std::string_view) { co_return "this transport speaks plain http only"; }

}  // namespace tablora::transport
