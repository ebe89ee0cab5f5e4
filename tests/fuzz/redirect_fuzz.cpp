// Redirect targets from Locations the fuzzer writes: a resolved target is an absolute URL
// without a fragment that resolves to itself again; a Location that is no URI reference
// resolves to nothing; and each redirect either is refused, naming the request, or keeps
// the token and the body at the origin and never leaves https.
//
// Input: a byte choosing the request URL, the status and the method, then the Location.
#include "api/client.hpp"
#include "base/url.hpp"
#include "fuzz/fuzz.hpp"

#include <string>

using namespace tablora;
using tablora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const kBases[] = {"http://a/b/c/d;p?q", "https://api.example.com/a/", "http://127.0.0.1:8000/x",
                                       "https://API.example.com.:0443/"};
  static constexpr int kStatuses[] = {301, 302, 303, 307, 308};
  const std::string base = kBases[data[0] % 4];
  const int status = kStatuses[(data[0] >> 2) % 5];
  const std::string method = (data[0] & 0x80) ? "POST" : "GET";
  const std::string location(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::optional<std::string> resolved = base::resolveReference(base, location);
  if (!base::isURIReference(location)) require(!resolved, "what is no URI reference resolves to nothing");
  if (resolved) {
    auto parts = base::parseURL(*resolved);
    require(parts.has_value(), "a resolved target is an absolute URL");
    require(!parts->fragment, "a resolved target has no fragment");
    require(base::resolveReference(base, *resolved) == resolved, "a resolved target resolves to itself");
  }

  auto origin = api::endpointOf(base);
  if (!origin) return 0;
  api::Hop hop{base, method, method == "POST", true, 0};
  auto next = api::nextHop(*origin, api::Answer{status, "", location, ""}, hop);
  if (!next) {
    require(next.error().starts_with(method + " " + base + ": refusing "), "a refusal names the request");
    return 0;
  }
  require(next->has_value() == !location.empty(), "a redirect with a Location is followed or refused");
  if (!*next) return 0;
  const api::Hop& to = **next;
  require(resolved && to.url == *resolved, "the next hop goes to the resolved target");
  auto target = api::endpointOf(to.url);
  require(target.has_value() && !target->host.empty(), "the next hop has a host");
  require(api::mayConnect(*target, *origin), "a redirect never leaves https");
  require(!to.withToken || *target == *origin, "the token stays with the origin");
  require(!to.withBody || *target == *origin, "the body stays with the origin");
  return 0;
}
