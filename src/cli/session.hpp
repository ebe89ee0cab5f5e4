#pragma once
// The session layer: the record kept in the credential store for an origin, and
// accessToken, the one way a command obtains its bearer token.

#include "api/client.hpp"
#include "base/failure.hpp"
#include "base/time.hpp"
#include "credentials/store.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tablora {

// The session record as stored: compact JSON, members in this order.
struct savedCredential {
  std::string AccessToken;
  std::string RefreshToken;
  std::optional<base::Instant> AccessExpiry;
};

// Fails for an expiry whose year is outside 0 to 9999.
Result<std::string> encodeCredential(const savedCredential& c);

// Decodes what the store held. The record starts as a bare refresh token (the whole text)
// and takes each well-typed member; `complete` is false when the text is not a JSON object
// or a member has the wrong type (reading stops at a faulty expiry).
struct DecodedCredential {
  savedCredential record;
  bool complete = false;
};
DecodedCredential decodeCredential(const std::string& stored);

// The session of one API origin in one credential store.
class Session {
 public:
  Session(credentials::Store& store, std::string origin) : store_(store), origin_(std::move(origin)) {}

  // The bearer token for this run: the stored one while it has more than 30 seconds
  // left, otherwise a refreshed one, saved before it is answered. Parallel processes make
  // one refresh between them (see the definition).
  Result<std::string> accessToken(api::Client& client);

  // Stores a token answer as the session record, its expiry counted from now.
  Result<void> saveTokens(const api::Tokens& tokens);

 private:
  Result<savedCredential> storedCredential();

  credentials::Store& store_;
  std::string origin_;
};

}  // namespace tablora
