#pragma once
// The saved session: its record in the credential store and the clock it is judged by.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.hpp"

namespace tablora {

// A point in time as seconds and nanoseconds since the Unix epoch.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

Instant now();

// RFC 3339 in the machine's local zone, seconds with trimmed fractional digits, "Z" for a
// zero offset. Fails for a year outside 0 to 9999.
Result<std::string> formatLocalTime(Instant t);

// Reads an RFC 3339 date-time; nothing when the text is not one.
std::optional<Instant> parseRFC3339(std::string_view text);

// The session record as stored: compact JSON, members in this order.
struct savedCredential {
  std::string AccessToken;
  std::string RefreshToken;
  std::optional<Instant> AccessExpiry;
};

Result<std::string> encodeCredential(const savedCredential& c);

// Decodes what the store held. The record starts as a bare refresh token (the whole text)
// and takes each well-typed member; `complete` is false when the text is not a JSON object
// or a member has the wrong type (reading stops at a faulty expiry).
struct DecodedCredential {
  savedCredential record;
  bool complete = false;
};
DecodedCredential decodeCredential(const std::string& stored);

}  // namespace tablora
