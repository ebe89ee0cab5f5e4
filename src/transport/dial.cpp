// Real connections: TCP to the server or its proxy, the proxy's own protocol, then TLS
// for https.
#include "transport/exchange.hpp"

#include "transport/http_proxy.hpp"
#include "transport/socks5.hpp"
#include "transport/tcp.hpp"
#include "transport/tls.hpp"

#include <string_view>

namespace tablora::transport {
namespace {

class NetworkDialer : public Dialer {
 public:
  asio::awaitable<std::string> open(asio::io_context& ioc, const tablora_request& r,
                                    std::unique_ptr<Connection>& into) override {
    const bool https = std::string_view(r.scheme) == "https";
    if (https && !tls_) {
      auto made = makeTlsContext();
      if (!made) co_return made.error();
      tls_ = std::move(*made);
    }
    auto made = std::make_unique<TcpConnection>(ioc);
    TcpConnection& tcp = *made;
    into = std::move(made);
    const std::string_view proxy = r.proxy_scheme != nullptr ? r.proxy_scheme : "";
    std::string why;
    if (proxy.empty()) why = co_await tcp.connect(r.host, r.port, false);
    else why = co_await tcp.connect(r.proxy_host, r.proxy_port, true);
    if (!why.empty()) co_return why;
    if (proxy == "http" && https) {
      why = co_await openTunnel(tcp, r);
    } else if (proxy.starts_with("socks5")) {
      LookUp lookUp = [&tcp](const std::string& host, unsigned port) { return tcp.lookUp(host, port); };
      why = co_await openSocks5(tcp, r, lookUp);
    }
    if (!why.empty() || !https) co_return why;
    // The TLS connection takes over the socket; the TCP one goes with its resolver.
    into = startTls(*tls_, tcp);
    why = co_await handshake(*into, r.host);
    co_return why;
  }

 private:
  TlsContextPtr tls_;
};

}  // namespace

std::unique_ptr<Dialer> networkDialer() { return std::make_unique<NetworkDialer>(); }

}  // namespace tablora::transport
