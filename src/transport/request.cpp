#include "transport/request.hpp"

namespace tablora::transport {

std::expected<Request, std::string> checkedRequest(Request r, std::string_view scheme, std::string_view proxyScheme) {
  if (scheme == "https") r.scheme = Scheme::https;
  else if (scheme != "http") return std::unexpected("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  if (r.host.empty()) return std::unexpected(std::string("no host to connect to"));
  if (!r.proxy) return r;
  if (proxyScheme == "http") r.proxy->kind = Proxy::Kind::http;
  else if (proxyScheme == "socks5") r.proxy->kind = Proxy::Kind::socks5;
  else if (proxyScheme == "socks5h") r.proxy->kind = Proxy::Kind::socks5h;
  else return std::unexpected("unsupported proxy scheme \"" + std::string(proxyScheme) + "\"");
  if (r.proxy->host.empty()) return std::unexpected(std::string("no proxy host to connect to"));
  return r;
}

}  // namespace tablora::transport
