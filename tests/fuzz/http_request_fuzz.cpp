// What a client sends tablora-mcp over HTTP: any bytes are read by the request parser
// within its bounds, and the checks of who may speak hold for any header: a Host or Origin
// allowed is a loopback name of the server's port, a token is carried only when equal,
// and a header value decodes without harm (a plain one unchanged).
#include "api/origin.hpp"
#include "base/ascii.hpp"
#include "fuzz/fuzz.hpp"
#include "mcp/http_access.hpp"
#include "mcp/http_wire.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

using namespace tablora;
using tablora::fuzz::require;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::string_body> parser;
  parser.header_limit(mcp::kLongestHead);
  parser.body_limit(mcp::kLongestBody);
  boost::system::error_code ec;
  (void)parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (parser.is_header_done()) require(parser.get().body().size() <= mcp::kLongestBody, "the body is bounded");

  // The same bytes as a Host, an Origin, an Authorization and an Mcp-Name.
  constexpr unsigned kPort = 8765;
  if (mcp::hostAllowed(text, kPort)) {
    auto e = api::endpointOf("http://" + std::string(text) + "/");
    require(e && api::isLoopbackHost(api::withoutTrailingDot(e->host)) && e->port == static_cast<int>(kPort),
            "an allowed Host is loopback at the port");
  }
  if (mcp::originAllowed(text, kPort)) {
    auto e = api::endpointOf(text);
    require(e && e->scheme == "http" && api::isLoopbackHost(api::withoutTrailingDot(e->host)), "an allowed Origin is loopback http");
  }
  const std::string_view token = "0123456789abcdef";
  if (mcp::carriesToken(text, token)) {
    require(text.size() > 7 && base::equalsIgnoringCase(text.substr(0, 7), "bearer "), "a token comes after Bearer");
    std::string_view rest = text.substr(7);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    require(rest == token, "a token is carried only when it is the token");
  }
  std::optional<std::string> decoded = mcp::decodedHeaderValue(text);
  if (!text.starts_with("=?base64?")) require(decoded && *decoded == text, "a plain value is itself");
  return 0;
}
