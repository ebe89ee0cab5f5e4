#pragma once
// Absolute http(s) URLs split by the grammar of RFC 3986. A host is an IPv4 address only
// when the whole host is one: "1.2.3.4.example.com" is a registered name.

#include <optional>
#include <string_view>

namespace tablora::base {

// The parts of an absolute URL, as views into its text, exactly as written.
struct URLParts {
  std::string_view scheme;
  bool hasAuthority = false;
  std::optional<std::string_view> userinfo;
  std::string_view host;         // brackets included for an IP literal
  std::string_view hostAddress;  // the host without the brackets of an IP literal
  std::optional<std::string_view> port;  // the digits after ":", possibly none
  std::string_view path;
  std::optional<std::string_view> query, fragment;

  // The host and, when one is written, ":" and the port.
  std::string_view hostAndPort() const;
  // The port written, as a number (leading zeros allowed): nothing when none is written,
  // kPortOutOfRange when it is above 65535.
  std::optional<int> portNumber() const;
};

inline constexpr int kPortOutOfRange = -1;

// The parts of `text` when it is an absolute URI (any scheme), or nothing.
std::optional<URLParts> parseURL(std::string_view text);

// Whether `text` is a URI reference (RFC 3986 section 4.1): an absolute URI, or a
// relative reference with a valid authority, path, query and fragment.
bool isURIReference(std::string_view text);

// The absolute URL that `reference` (a redirect's Location, say) names when read against
// the absolute URL `base`, by RFC 3986 section 5.2, without its fragment; nothing when
// the result is not a valid URL.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

}  // namespace tablora::base
