// What an http proxy answers to CONNECT and what a SOCKS5 proxy replies, over scripted
// connections: each answer read to its end, each malformed one refused with its reason.
#include "transport/http_proxy.hpp"
#include "transport/socks5.hpp"

#include "support/memory_transport.hpp"

#include <gtest/gtest.h>

namespace tablora::testing {
namespace {

namespace asio = transport::asio;

// Runs one proxy step over a connection whose server sends `replies`, one per write.
// Answers "" when the step succeeded, or why it failed.
template <typename Proxying>
std::string over(std::vector<std::string> replies, WireRecord& wire, Proxying step, std::size_t piece = 3) {
  asio::io_context ioc;
  MemoryConnection c(ServerScript{std::move(replies)}, wire, [piece] { return piece; });
  std::string why = "not run";
  asio::co_spawn(ioc, step(c), [&](std::exception_ptr, transport::Step s) { why = s ? "" : s.error(); });
  ioc.run();
  return why;
}

transport::Request throughProxy(const char* scheme, const char* user = nullptr) {
  transport::Request r{.host = "api.example.com", .port = 443, .method = "GET", .target = "/",
                       .proxy = transport::Proxy{.host = "proxy.local", .port = 3128}};
  if (user != nullptr) r.proxy->credentials = std::pair<std::string, std::string>{user, "p"};
  return *transport::checkedRequest(std::move(r), "https", scheme);
}

TEST(Tunnel, ReadsTheProxysAnswerToItsEnd) {
  const std::string refused = "proxy proxy.local:3128 refused a tunnel to api.example.com:443: ";
  const std::string asking = "ask proxy proxy.local:3128 for a tunnel: ";
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 Connection established\r\nProxy-Agent: x\r\n\r\n", ""},
      {"HTTP/1.1 200\r\n\r\n", ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nnope!", refused + "407 Proxy Authentication Required"},
      {"HTTP/1.1 502\r\n\r\n", refused + "502"},
      {"HTTP/1.1 200 OK\r\n\r\nearly bytes", "proxy proxy.local:3128 sent more than a tunnel's answer"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(2 << 20, 'x'), asking + "a header section over 1048576 bytes"},
      {"HTTP/1.1 200 OK\r\n", asking + "partial message"},
      {"", asking + "end of file"},
      {"garbage\r\n\r\n", asking + "bad version"},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(reply.substr(0, 60));
    WireRecord wire;
    transport::Request r = throughProxy("http", "u");
    EXPECT_EQ(over({reply}, wire, [&](transport::Connection& c) { return transport::openTunnel(c, r); }), want);
    EXPECT_EQ(wire.writes[0].at(0),
              "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  }
}

TEST(Socks5, ChecksEveryReplyOfTheProxy) {
  using namespace std::string_literals;
  const std::string proxy = "SOCKS5 proxy proxy.local:3128: ";
  const std::string connect = proxy + "connect to api.example.com:443: ";
  const std::string boundV4 = "\5\0\0\1\x7f\0\0\1\x1f\x90"s;
  struct Case {
    std::string name;
    bool credentials;
    std::vector<std::string> replies;
    std::string want;
  };
  const Case cases[] = {
      {"no sign-in", false, {"\5\0"s, boundV4}, ""},
      {"with a password", true, {"\5\2"s, "\1\0"s, boundV4}, ""},
      {"bound to a name", false, {"\5\0"s, "\5\0\0\3\5hello\0\x50"s}, ""},
      {"bound to an IPv6 address", false, {"\5\0"s, "\5\0\0\4"s + std::string(16, '\1') + "\0\x50"s}, ""},
      {"not SOCKS5", false, {"\4\0"s}, proxy + "it does not speak SOCKS5"},
      {"no way to sign in", true, {"\5\xff"s}, proxy + "it accepts none of the offered ways to sign in"},
      {"a password it was not offered", false, {"\5\2"s}, proxy + "it accepts none of the offered ways to sign in"},
      {"a sign-in reply of another version", true, {"\5\2"s, "\5\0"s}, proxy + "sign in: not a SOCKS5 sign-in reply"},
      {"a refused password", true, {"\5\2"s, "\1\1"s}, proxy + "it refused the user name and password"},
      {"a reply of another version", false, {"\5\0"s, "\4\0\0\1\0\0\0\0\0\0"s}, connect + "not a SOCKS5 reply"},
      {"an unknown address type", false, {"\5\0"s, "\5\0\0\7\0\0\0\0\0\0"s}, connect + "an unknown address type in its reply"},
      {"a refused connection", false, {"\5\0"s, "\5\5\0\1\0\0\0\0\0\0"s}, connect + "connection refused"},
      {"cut short", false, {"\5\0"s, "\5\0\0\1\0\0"s}, proxy + "connect to api.example.com:443: end of file"},
      {"silence", false, {}, proxy + "greet: end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireRecord wire;
    transport::Request r = throughProxy("socks5h", c.credentials ? "u" : nullptr);
    transport::LookUp none = [](const std::string&, unsigned) -> asio::awaitable<std::pair<transport::error_code, asio::ip::address>> {
      co_return std::pair{asio::error::host_not_found, asio::ip::address()};
    };
    EXPECT_EQ(over(c.replies, wire, [&](transport::Connection& conn) { return transport::openSocks5(conn, r, none); }, 1), c.want);
  }
  // socks5h hands the name over as it is.
  WireRecord wire;
  transport::Request r = throughProxy("socks5h");
  transport::LookUp none;
  ASSERT_EQ(over({"\5\0"s, boundV4}, wire, [&](transport::Connection& conn) { return transport::openSocks5(conn, r, none); }), "");
  EXPECT_EQ(wire.writes[0].at(1), "\5\1\0\3\x0f" "api.example.com\1\xbb"s);
}

}  // namespace
}  // namespace tablora::testing
