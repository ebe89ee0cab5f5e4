// The CONNECT and SOCKS5 steps over a scripted proxy whose replies the fuzzer writes:
// each step ends, with the tunnel open or a failure that names the proxy.
//
// Input: a byte for the proxy (CONNECT, socks5h, socks5h with a password) and the read
// size, then the proxy's replies to each write, separated by "\xff\xfe".
#include "fuzz/fuzz.hpp"
#include "support/memory_transport.hpp"
#include "transport/http_proxy.hpp"
#include "transport/socks5.hpp"

#include <string>
#include <string_view>

using namespace tablora;
using tablora::fuzz::require;
namespace asio = transport::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 3;
  const std::size_t piece = 1 + data[0] / 3;
  std::vector<std::string> replies;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t mark; (mark = rest.find("\xff\xfe")) != std::string_view::npos; rest.remove_prefix(mark + 2))
    replies.emplace_back(rest.substr(0, mark));
  replies.emplace_back(rest);

  const bool credentials = kind == 2;
  transport::Proxy proxy{.kind = kind == 0 ? transport::Proxy::Kind::http : transport::Proxy::Kind::socks5h,
                         .host = "proxy.local", .port = 1080};
  if (credentials) proxy.credentials = std::pair<std::string, std::string>{"u", "p"};
  const transport::Request r{.scheme = transport::Scheme::https, .host = "api.example.com", .port = 443, .method = "GET",
                             .target = "/", .proxy = proxy};
  testing::WireRecord wire;
  testing::MemoryConnection c(testing::ServerScript{replies}, wire, [piece] { return piece; });
  asio::io_context ioc;
  std::optional<std::string> why;
  transport::LookUp none;
  if (kind == 0) {
    asio::co_spawn(ioc, transport::openTunnel(c, r), [&](std::exception_ptr, transport::Step s) { why = s ? "" : s.error(); });
  } else {
    asio::co_spawn(ioc, transport::openSocks5(c, r, none), [&](std::exception_ptr, transport::Step s) { why = s ? "" : s.error(); });
  }
  ioc.run();
  require(why.has_value(), "the step ends");
  require(why->empty() || why->find("proxy.local:1080") != std::string::npos, "a failure names the proxy");
  return 0;
}
