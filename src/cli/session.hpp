#pragma once
// The session layer: the record kept in the credential store for an origin, and
// accessToken, the one way a command obtains its bearer token.

#include "api/client.hpp"
#include "base/failure.hpp"
#include "base/time.hpp"
#include "credentials/store.hpp"

#include <memory>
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

// The session of one API origin in one credential store. A refresh, a sign-in's save and
// a sign-out each hold the origin's lock, so that none of them writes over what another
// has just stored, in this process or any other.
class Session {
 public:
  Session(credentials::Store& store, std::string origin) : store_(store), origin_(std::move(origin)) {}

  // The bearer token for this run: the stored one while it has more than 30 seconds
  // left, otherwise a refreshed one, saved before it is answered. Parallel processes make
  // one refresh between them (see the definition).
  Result<std::string> accessToken(api::Client& client);

  // Stores a token answer as the session record, its expiry counted from now.
  Result<void> saveTokens(const api::Tokens& tokens);
  // saveTokens for a new sign-in, once no refresh or sign-out of the origin is under way.
  Result<void> saveSignIn(const api::Tokens& tokens);

  // A session held for a sign-out: the lock, and the token and refresh token revoked.
  struct Held {
    std::unique_ptr<credentials::RefreshLock> lock;
    std::string accessToken, refreshToken;
  };
  // Takes the lock and the token to revoke (refreshed first when due), as accessToken.
  Result<Held> hold(api::Client& client);
  // Removes the session the sign-out revoked; one stored since (by a sign-in that did not
  // wait for the lock) stays.
  Result<void> forget(const Held& held);

 private:
  Result<savedCredential> storedCredential();
  // accessToken's work once the lock is held: the refresh, saved only over the session it
  // refreshed. `seen` is the record read before the lock was taken.
  Result<savedCredential> refreshHeld(api::Client& client, const savedCredential& seen);

  credentials::Store& store_;
  std::string origin_;
};

}  // namespace tablora
