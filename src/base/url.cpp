// A parser for the grammar of RFC 3986, section 3 and appendix A, for absolute URIs.
#include "base/url.hpp"

#include "base/hex.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace tablora::base {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return base::hexDigitValue(c) >= 0; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Whether every character of `s` is unreserved, a sub-delimiter, one of `extra`, or part
// of a percent-encoding.
bool allOf(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0') || std::stoi(std::string(s.substr(0, n))) > 255) return false;
    s.remove_prefix(n);
    if (++parts == 4) return s.empty();
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
  }
}

// h16 and ls32 groups with at most one "::", as RFC 3986 gives them.
bool isIPv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  if (s.starts_with("::")) {
    elided = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && isHex(s[n])) ++n;
    // The last 32 bits may be written as an IPv4 address.
    if (n < s.size() && s[n] == '.') return isIPv4(s) && (elided ? groups <= 5 : groups == 6);
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) return elided ? groups <= 7 : groups == 8;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (s.starts_with(":")) {
      if (elided) return false;
      elided = true;
      s.remove_prefix(1);
      if (s.empty()) return groups <= 7;
    }
  }
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] | 0x20) != 'v') return false;
  std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
  for (char c : s.substr(1, dot - 1))
    if (!isHex(c)) return false;
  for (char c : s.substr(dot + 1))
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  return true;
}

bool parseAuthority(std::string_view authority, URLParts& u) {
  if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    if (!allOf(*u.userinfo, ":")) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    u.host = authority.substr(0, close + 1);
    u.hostAddress = authority.substr(1, close - 1);
    if (!isIPv6(u.hostAddress) && !isIPvFuture(u.hostAddress)) return false;
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    u.host = u.hostAddress = authority.substr(0, colon);
    // An IPv4address or a reg-name: both are made of characters a reg-name allows.
    if (!isIPv4(u.host) && !allOf(u.host, "")) return false;
    rest = colon == std::string_view::npos ? "" : authority.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  u.port = rest.substr(1);
  for (char c : *u.port)
    if (!isDigit(c)) return false;
  return true;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', in.starts_with('/') ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

bool hasScheme(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return false;
  for (char c : s.substr(0, colon))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
  std::optional<URLParts> b = parseURL(base);
  if (!b || !isURIReference(reference)) return std::nullopt;
  std::string_view ref = reference.substr(0, reference.find('#'));
  std::optional<std::string_view> query;
  if (std::size_t q = ref.find('?'); q != std::string_view::npos) query = ref.substr(q + 1), ref = ref.substr(0, q);
  std::string target;
  if (hasScheme(ref)) {
    std::size_t colon = ref.find(':');
    std::string_view rest = ref.substr(colon + 1);
    std::size_t pathStart = rest.starts_with("//") ? std::min(rest.find('/', 2), rest.size()) : 0;
    target = std::string(ref.substr(0, colon + 1)) + std::string(rest.substr(0, pathStart)) +
             removeDotSegments(rest.substr(pathStart));
  } else {
    std::string prefix = std::string(b->scheme) + ":";
    if (ref.starts_with("//")) {
      std::size_t pathStart = std::min(ref.find('/', 2), ref.size());
      target = prefix + std::string(ref.substr(0, pathStart)) + removeDotSegments(ref.substr(pathStart));
    } else {
      prefix += "//" + std::string(b->userinfo ? std::string(*b->userinfo) + "@" : "") + std::string(b->hostAndPort());
      if (ref.empty()) {
        target = prefix + std::string(b->path);
        if (!query && b->query) query = *b->query;
      } else if (ref.starts_with('/')) {
        target = prefix + removeDotSegments(ref);
      } else {
        std::string merged = b->path.empty() ? "/" + std::string(ref)
                                             : std::string(b->path.substr(0, b->path.rfind('/') + 1)) + std::string(ref);
        target = prefix + removeDotSegments(merged);
      }
    }
  }
  if (query) target += "?" + std::string(*query);
  if (!parseURL(target)) return std::nullopt;
  return target;
}

std::string_view URLParts::hostAndPort() const {
  if (!port) return host;
  return std::string_view(host.data(), static_cast<std::size_t>(port->data() + port->size() - host.data()));
}

std::optional<int> URLParts::portNumber() const {
  if (!port || port->empty()) return std::nullopt;
  std::string_view digits = *port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 5) return kPortOutOfRange;
  int n = std::stoi(std::string(digits));
  return n <= 65535 ? n : kPortOutOfRange;
}

bool isURIReference(std::string_view text) {
  if (hasScheme(text)) return parseURL(text).has_value();
  // A relative path may not hold a colon in its first segment: it would read as a scheme.
  std::string_view first = text.substr(0, text.find_first_of("/?#"));
  if (first.find(':') != std::string_view::npos) return false;
  // A relative reference reads as the rest of an absolute URI after a scheme.
  return parseURL("x:" + std::string(text)).has_value();
}

std::optional<URLParts> parseURL(std::string_view text) {
  URLParts u;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  u.scheme = text.substr(0, colon);
  for (char c : u.scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(colon + 1);

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!allOf(*u.fragment, ":@/?")) return std::nullopt;
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    u.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    if (!allOf(*u.query, ":@/?")) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    std::size_t slash = rest.find('/', 2);
    if (!parseAuthority(rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2), u))
      return std::nullopt;
    rest = slash == std::string_view::npos ? "" : rest.substr(slash);
  }
  // Without an authority the path may not begin with "//", which is then impossible.
  u.path = rest;
  if (!allOf(u.path, ":@/")) return std::nullopt;
  return u;
}

}  // namespace tablora::base
