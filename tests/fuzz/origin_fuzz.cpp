// Origins and URLs: the parts of a URL put together again give its text, and an origin
// that passes the check is https or loopback http, with a keyring account.
#include "api/origin.hpp"
#include "base/url.hpp"
#include "cli/app.hpp"
#include "credentials/keyring_store.hpp"
#include "fuzz/fuzz.hpp"

#include <string>

using namespace tablora;
using tablora::fuzz::require;

namespace {

std::string assembled(const base::URLParts& u) {
  std::string out = std::string(u.scheme) + ":";
  if (u.hasAuthority) {
    out += "//";
    if (u.userinfo) out += std::string(*u.userinfo) + "@";
    out += u.host;
    if (u.port) out += ":" + std::string(*u.port);
  }
  out += u.path;
  if (u.query) out += "?" + std::string(*u.query);
  if (u.fragment) out += "#" + std::string(*u.fragment);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<base::URLParts> u = base::parseURL(text);
  if (u) require(assembled(*u) == text, "the parts of a URL give back its text");
  if (!validateAPIURL(text)) return 0;
  // An accepted origin may still name no host a request can go to (a port above 65535):
  // requests then fail with the reason. One that names a host is https or loopback http.
  if (std::optional<api::Endpoint> e = api::endpointOf(text))
    require(e->scheme == "https" || (e->scheme == "http" && api::isLoopbackHost(e->host)),
            "an accepted http origin is loopback");
  require(!credentials::account(text).empty(), "an accepted origin has a keyring account");
  return 0;
}
