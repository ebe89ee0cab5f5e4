#pragma once
// The records of the sign-in and renewal calls, and how they are read from the envelope
// of a 2xx answer.

#include "base/failure.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tablora::api {

// The answer that starts a device sign-in.
struct DeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  std::int64_t ExpiresIn = 0;  // seconds until the device code expires
  std::int64_t Interval = 0;   // seconds to wait between polls
};

// The answer of an approved poll or a refresh.
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;  // seconds of validity from receipt
  std::string Scope;
};

// The scopes every sign-in asks for, in this order.
inline constexpr std::string_view kScopes[] = {"account:read", "venues:read", "queues:read", "queues:write"};

// The data of a 2xx envelope as the record, or the service's Error when the envelope
// holds one (with no status), or a plain failure when the body is not JSON or any member
// has the wrong type; types are checked before the error is looked at.
Result<DeviceAuthorization> decodeDeviceAuthorization(const std::string& body);
Result<Tokens> decodeTokens(const std::string& body);

}  // namespace tablora::api
