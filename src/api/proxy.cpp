#include "api/proxy.hpp"

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <utility>

namespace tablora::api {
namespace {

constexpr int kDefaultProxyPort = 1080;

// The first variable of `names` that is set and not empty, with its name.
std::optional<std::pair<const char*, std::string>> firstSet(const Environment& env, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (std::optional<std::string> value = env(name); value && !value->empty()) return std::pair{name, *value};
  return std::nullopt;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = base::hexDigitValue(s[i + 1])) >= 0 &&
        (lo = base::hexDigitValue(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An address as 16 bytes (IPv4 mapped into IPv6), or nothing when the text is none.
std::optional<std::array<unsigned char, 16>> address(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> a{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool inRange(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[static_cast<std::size_t>(i)] & mask) != (net[static_cast<std::size_t>(i)] & mask)) return false;
  }
  return true;
}

// A decimal number of at most `max`, leading zeros allowed, or nothing when the text is
// anything else (empty, signed, with other characters, or larger).
std::optional<int> decimal(std::string_view text, int max) {
  if (text.empty()) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

// One no_proxy entry: a host name (with its subdomains), an address or a CIDR range,
// with an optional port.
struct Exception {
  std::string name;  // lower case, without leading or trailing dot; empty for an address
  std::array<unsigned char, 16> network{};
  int bits = 128;
  std::optional<int> port;
};

// The entry read, or nothing when it is malformed: such an entry exempts nothing, so the
// proxy the user set is still used.
std::optional<Exception> readException(std::string_view entry) {
  Exception e;
  std::string_view host = entry;
  if (host.starts_with('[')) {
    // "[2001:db8::5]" or "[2001:db8::5]:443"
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      e.port = decimal(after.substr(1), 65535);
      if (!e.port) return std::nullopt;
    }
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos && colon == host.rfind(':')) {
    // "host:443"; a bare IPv6 address has colons of its own.
    e.port = decimal(host.substr(colon + 1), 65535);
    if (!e.port) return std::nullopt;
    host = host.substr(0, colon);
  }
  std::size_t slash = host.find('/');
  std::string_view addressText = host.substr(0, slash);
  if (std::optional<std::array<unsigned char, 16>> net = address(addressText)) {
    e.network = *net;
    if (slash == std::string_view::npos) return e;
    const bool v4 = addressText.find(':') == std::string_view::npos;
    std::optional<int> bits = decimal(host.substr(slash + 1), v4 ? 32 : 128);
    if (!bits) return std::nullopt;
    e.bits = *bits + (v4 ? 96 : 0);
    return e;
  }
  if (slash != std::string_view::npos) return std::nullopt;
  std::string_view name = withoutTrailingDot(host);
  if (name.starts_with('.')) name.remove_prefix(1);
  if (name.empty() || name.starts_with('.')) return std::nullopt;
  e.name = base::lowered(name);
  return e;
}

bool covers(const Exception& e, const Endpoint& target) {
  if (e.port && *e.port != target.port) return false;
  std::optional<std::array<unsigned char, 16>> targetAddress = address(target.host);
  // Names never match addresses: nothing is resolved.
  if (e.name.empty()) return targetAddress && inRange(*targetAddress, e.network, e.bits);
  if (targetAddress) return false;
  std::string_view host = withoutTrailingDot(target.host);
  return host == e.name || (host.size() > e.name.size() && host.ends_with(e.name) && host[host.size() - e.name.size() - 1] == '.');
}

bool exceptedByNoProxy(const Environment& env, const Endpoint& target) {
  auto list = firstSet(env, {"no_proxy", "NO_PROXY"});
  if (!list) return false;
  std::string_view rest = list->second;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (std::optional<Exception> e = readException(entry); e && covers(*e, target)) return true;
  }
  return false;
}

// Why a proxy URL cannot be read, naming the part that is wrong but never quoting it: the
// text may hold a password.
std::string proxyURLProblem(std::string_view text) {
  std::size_t start = text.find("://");
  std::string_view rest = start == std::string_view::npos ? text : text.substr(start + 3);
  std::string_view authority = rest;
  // Reserved characters in a password end the authority early; the last "@" before the
  // path tells where credentials were meant to end.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    for (std::size_t i = 0; i < info.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(info[i]);
      bool escaped = c == '%' && i + 2 < info.size() && base::hexDigitValue(info[i + 1]) >= 0 &&
                     base::hexDigitValue(info[i + 2]) >= 0;
      if (!escaped && (c <= ' ' || c >= 0x7F || std::string_view("/?#[]@%\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos))
        return "the user name or password is not valid in a URL (percent-encode its reserved characters)";
    }
    authority = rest.substr(at + 1);
  }
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "its host is not valid";
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return "its host is not valid";
      port = authority.substr(close + 2);
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "it has no host";
  if (port && port->find_first_not_of("0123456789") != std::string_view::npos) return "its port is not a number";
  if (port && !port->empty() && !decimal(*port, 65535)) return "its port is out of range";
  return "its host, path or query is not valid";
}

Result<Proxy> readProxy(const char* variable, const std::string& value) {
  // A proxy named without a scheme is an http proxy.
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  std::optional<base::URLParts> u = base::parseURL(text);
  auto refuse = [&](std::string why) { return failPlain(std::string(variable) + ": " + why); };
  if (!u || !u->hasAuthority || u->host.empty()) return refuse("not a proxy URL: " + proxyURLProblem(text));
  Proxy p{base::lowered(u->scheme), base::lowered(u->hostAddress), kDefaultProxyPort, {}, {}};
  if (p.scheme != "http" && p.scheme != "socks5" && p.scheme != "socks5h")
    return refuse("unsupported proxy scheme \"" + p.scheme + "\" (use http, socks5 or socks5h)");
  if (std::optional<int> port = u->portNumber()) {
    if (*port == base::kPortOutOfRange) return refuse("not a proxy URL: its port is out of range");
    p.port = *port;
  }
  if (u->host.starts_with('[') && p.host.starts_with('v')) return refuse("not a proxy URL: its host is not valid");
  if (p.host.find('%') != std::string::npos) return refuse("not a proxy URL: its host is percent-encoded");
  if (u->userinfo) {
    std::string_view info = *u->userinfo;
    std::size_t colon = info.find(':');
    p.user = percentDecoded(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecoded(info.substr(colon + 1));
  }
  return p;
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::optional<Proxy>> proxyFor(const Endpoint& target, const Environment& env) {
  if (isLoopbackHost(withoutTrailingDot(target.host))) return std::nullopt;
  auto setting = target.scheme == "https" ? firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                          : firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!setting || exceptedByNoProxy(env, target)) return std::nullopt;
  auto proxy = readProxy(setting->first, setting->second);
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace tablora::api
