#include "transport/http_proxy.hpp"

#include "transport/answer_reader.hpp"

#include <array>
#include <string_view>

namespace tablora::transport {
namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The proxy's final answer: its status code and line.
struct Reply {
  int code = 0;
  std::string line;
};

}  // namespace

std::string proxyAuthorization(const Proxy& proxy) {
  const auto& [user, password] = proxy.credentials.value_or(std::pair<std::string, std::string>{});
  return "Basic " + base64(user + ":" + password);
}

asio::awaitable<Step> openTunnel(Connection& c, const Request& r) {
  const std::string target = authority(r.host, r.port);
  const std::string proxy = authority(r.proxy->host, r.proxy->port);
  std::string ask = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (r.proxy->credentials) ask += "Proxy-Authorization: " + proxyAuthorization(*r.proxy) + "\r\n";
  ask += "\r\n";
  const std::array parts{asio::const_buffer(ask.data(), ask.size())};
  auto [sent, n] = co_await c.write(parts);
  if (sent) co_return failed("ask proxy " + proxy + " for a tunnel: " + sentence(sent));

  Reply reply;
  // Only the status matters; a tunnel's answer has no body to read.
  Sink sink{.status = [&reply](int code, std::string_view line) {
              reply.code = code;
              reply.line = line;
            },
            .body = [](std::string_view) { return false; }};
  // A tunnel's answer ends with its header: what follows belongs to the tunnel.
  AnswerReader reader(sink, true);
  if (std::optional<std::string> unread = co_await reader.readFrom(c))
    co_return failed("ask proxy " + proxy + " for a tunnel: " + *unread);
  if (reply.code / 100 != 2) {
    std::string_view status = reply.line;
    status.remove_prefix(std::min(status.find(' ') + 1, status.size()));
    co_return failed("proxy " + proxy + " refused a tunnel to " + target + ": " + std::string(status));
  }
  // TLS speaks first in the tunnel, so a proxy has nothing to relay yet.
  if (reader.hasLeftover()) co_return failed("proxy " + proxy + " sent more than a tunnel's answer");
  co_return Step{};
}

}  // namespace tablora::transport
