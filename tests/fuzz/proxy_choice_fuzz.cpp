// Proxy choice from no_proxy lists the fuzzer writes: loopback is never proxied; a list
// exempts a target exactly when one of its entries does; and an entry exempts a target
// only when it is "*" or reads, by a plain independent reading, as that host, a domain
// above it, or an address range holding it, with the target's port if it names one.
// So a malformed entry never exempts anything.
//
// Input: the target ("host" or "host:port" for an https URL), a newline, the no_proxy list.
#include "api/proxy.hpp"
#include "fuzz/fuzz.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

using namespace tablora;
using tablora::fuzz::require;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

bool digitsOnly(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Decimal digits as their number, leading zeros and all; -1 when not digits or too large
// to be any port or prefix length.
long number(std::string_view s) {
  if (!digitsOnly(s)) return -1;
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size() - 1));
  return s.size() > 12 ? -1 : std::stol(std::string(s));
}

// The target's address as 16 bytes, IPv4 mapped, or false.
bool bytesOf(const std::string& text, unsigned char out[16]) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Whether `entry` may exempt `target`, read plainly: a generous reading, so that what the
// program exempts must lie inside it.
bool mayExempt(std::string_view entry, const api::Endpoint& target) {
  if (entry == "*") return true;
  std::string host(entry);
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty() && (after[0] != ':' || number(after.substr(1)) != target.port)) return false;
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    std::string port = host.substr(host.find(':') + 1);
    if (number(port) != target.port) return false;
    host = host.substr(0, host.find(':'));
  }
  unsigned char want[16];
  const bool targetIsAddress = bytesOf(target.host, want);
  if (std::size_t slash = host.find('/'); slash != std::string::npos) {
    unsigned char net[16];
    std::string bits = host.substr(slash + 1);
    if (!targetIsAddress || !bytesOf(host.substr(0, slash), net) || number(bits) < 0) return false;
    long max = host.substr(0, slash).find(':') == std::string::npos ? 32 : 128;
    return number(bits) <= max;
  }
  unsigned char exact[16];
  if (bytesOf(host, exact)) return targetIsAddress && std::memcmp(exact, want, 16) == 0;
  if (targetIsAddress) return false;
  std::string name = lower(host), t = lower(target.host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  while (!t.empty() && t.back() == '.') t.pop_back();
  return !name.empty() && (t == name || t.ends_with("." + name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto target = api::endpointOf("https://" + std::string(text.substr(0, newline)) + "/");
  if (!target) return 0;
  const std::string list(text.substr(newline + 1));
  const api::Proxy proxy{"http", "proxy.local", 3128, "", ""};
  auto choose = [&](const std::string& noProxy) {
    auto got = api::proxyFor(*target, [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "https_proxy") return "http://proxy.local:3128";
      if (std::string_view(name) == "no_proxy") return noProxy;
      return std::nullopt;
    });
    require(got.has_value(), "a valid proxy URL is always read");
    require(!*got || **got == proxy, "the proxy used is the one set");
    return !got->has_value();
  };
  const bool exempt = choose(list);
  if (api::isLoopbackHost(api::withoutTrailingDot(target->host))) {
    require(exempt, "loopback is never proxied");
    return 0;
  }
  bool anyEntry = false;
  for (std::string_view rest = list; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string entry(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.erase(0, 1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
    if (entry.empty() || !choose(entry)) continue;
    anyEntry = true;
    require(mayExempt(entry, *target), "an entry exempts only what it names");
  }
  require(exempt == anyEntry, "a list exempts exactly what one of its entries exempts");
  return 0;
}
