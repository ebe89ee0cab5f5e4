// The session layer: the record in the store, and accessToken, which answers a fresh
// access token or refreshes a due session under a per-origin lock, so that parallel
// commands make one refresh between them and none of them loses the rotated tokens.
#include "cli/session.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tablora {
namespace {

constexpr std::int64_t kRefreshMargin = 30;  // seconds
// Refreshes one command makes at most when the session is replaced under each of them.
constexpr int kMostRefreshes = 3;

std::unexpected<Failure> yearOutOfRange() {
  return failPlain("encode the session expiry: year outside of range [0,9999]");
}

const std::string kLoginFirst = "run `tablora auth login` first";

bool fresh(const savedCredential& c) {
  base::Instant limit = base::now();
  limit.seconds += kRefreshMargin;
  return !c.AccessToken.empty() && c.AccessExpiry && *c.AccessExpiry > limit;
}

bool refreshedMeanwhile(const savedCredential& before, const savedCredential& after) {
  bool changed = after.AccessToken != before.AccessToken || after.RefreshToken != before.RefreshToken;
  return changed && !after.AccessToken.empty() && after.AccessExpiry && *after.AccessExpiry > base::now();
}

}  // namespace

Result<std::string> encodeCredential(const savedCredential& c) {
  std::string out = "{\"access_token\":";
  json::writeString(out, c.AccessToken, true);
  out += ",\"refresh_token\":";
  json::writeString(out, c.RefreshToken, true);
  out += ",\"access_expiry\":";
  std::optional<std::string> expiry = base::formatLocalTime(c.AccessExpiry.value_or(base::Instant{}));
  if (!expiry) return yearOutOfRange();
  json::writeString(out, *expiry, true);
  return out + "}";
}

DecodedCredential decodeCredential(const std::string& stored) {
  DecodedCredential d{savedCredential{.RefreshToken = stored}, false};
  auto value = json::parseInTextOrder(stored);
  if (!value || value->object() == nullptr) return d;
  d.complete = true;
  // Members are taken in the order written; a faulty expiry ends the reading there.
  for (const json::Member& m : value->object()->members()) {
    std::string* text = m.key == "access_token" ? &d.record.AccessToken
                        : m.key == "refresh_token" ? &d.record.RefreshToken
                                                    : nullptr;
    if (m.value.isNull() || (text == nullptr && m.key != "access_expiry")) continue;
    if (text != nullptr) {
      if (const std::string* s = m.value.string()) *text = *s;
      else d.complete = false;
      continue;
    }
    std::optional<base::Instant> expiry = m.value.string() ? base::parseRFC3339(*m.value.string()) : std::nullopt;
    if (!expiry) {
      d.complete = false;
      break;
    }
    d.record.AccessExpiry = expiry;
  }
  return d;
}

// The stored record, or the failure that ends the command: not signed in, an unreadable
// keyring, or a record without a refresh token.
Result<savedCredential> Session::storedCredential() {
  auto stored = store_.Get(origin_);
  if (!stored && stored.error().is(credentials::ErrCredentialsNotFound))
    return failWith(Error{.Code = "authentication_required", .Message = kLoginFirst});
  if (!stored) return failWith(stored.error().wrap("read credentials from the operating-system keychain"));
  DecodedCredential decoded = decodeCredential(*stored);
  if (decoded.complete && decoded.record.RefreshToken.empty())
    return failPlain("operating-system keychain contains invalid Tablora credentials");
  return std::move(decoded.record);
}

Result<std::string> Session::accessToken(api::Client& client) {
  auto record = storedCredential();
  if (!record) return std::unexpected(record.error());
  if (fresh(*record)) return record->AccessToken;

  // Another process may be refreshing the same session; wait for it, then look again:
  // its rotated tokens are in the store and the old refresh token is spent.
  auto lock = store_.LockRefresh(origin_);
  if (!lock) return failWith(lock.error().wrap("serialise the session refresh"));
  auto used = refreshHeld(client, *record);
  if (!used) return std::unexpected(used.error());
  return used->AccessToken;
}

Result<savedCredential> Session::refreshHeld(api::Client& client, const savedCredential& seen) {
  auto latest = storedCredential();
  if (!latest) return std::unexpected(latest.error());
  savedCredential before = seen;
  for (int round = 0; round < kMostRefreshes; ++round) {
    if (fresh(*latest)) return latest;
    // A session refreshed while this process waited is used while it lasts, even when the
    // service issues tokens that live no longer than the margin: refreshing it again would
    // revoke the token the other process is about to send.
    if (refreshedMeanwhile(before, *latest)) return latest;

    const std::string spent = latest->RefreshToken;
    auto tokens = client.Refresh(spent);
    if (!tokens) {
      Error* e = tokens.error().findError();
      if (e == nullptr || e->Code != "invalid_grant") return std::unexpected(tokens.error());
      // Forget the session only if it still holds the token that was refused.
      if (auto current = store_.Get(origin_); current && decodeCredential(*current).record.RefreshToken == spent)
        (void)store_.Delete(origin_);
      e->Code = "authentication_required";
      e->Message = "the CLI session expired or was revoked; run `tablora auth login`";
      return std::unexpected(tokens.error());
    }
    // Saved only over the session it refreshed: a sign-in or sign-out that did not wait
    // for the lock has the last word, and the refreshed tokens are dropped.
    auto now = storedCredential();
    if (!now) return std::unexpected(now.error());
    if (now->RefreshToken == spent) {
      if (auto saved = saveTokens(*tokens); !saved) return std::unexpected(saved.error());
      return savedCredential{tokens->AccessToken, tokens->RefreshToken, std::nullopt};
    }
    before = *latest;
    latest = std::move(now);
  }
  return failPlain("refresh the session: it was replaced during every refresh");
}

Result<void> Session::saveSignIn(const api::Tokens& tokens) {
  auto lock = store_.LockRefresh(origin_);
  if (!lock) return failWith(lock.error().wrap("store credentials in the operating-system keychain"));
  return saveTokens(tokens);
}

Result<Session::Held> Session::hold(api::Client& client) {
  // Read before the lock is taken, so that a missing or unreadable session fails as it
  // does for every other command.
  auto record = storedCredential();
  if (!record) return std::unexpected(record.error());
  auto lock = store_.LockRefresh(origin_);
  if (!lock) return failWith(lock.error().wrap("serialise the session refresh"));
  auto used = refreshHeld(client, *record);
  if (!used) return std::unexpected(used.error());
  return Held{std::move(*lock), used->AccessToken, used->RefreshToken};
}

Result<void> Session::forget(const Held& held) {
  auto current = store_.Get(origin_);
  if (!current && current.error().is(credentials::ErrCredentialsNotFound)) return {};
  if (!current) return std::unexpected(current.error());
  if (decodeCredential(*current).record.RefreshToken != held.refreshToken) return {};
  return store_.Delete(origin_);
}

Result<void> Session::saveTokens(const api::Tokens& tokens) {
  base::Instant expiry = base::now();
  if (__builtin_add_overflow(expiry.seconds, tokens.ExpiresIn, &expiry.seconds)) return yearOutOfRange();
  auto text = encodeCredential({tokens.AccessToken, tokens.RefreshToken, expiry});
  if (!text) return std::unexpected(text.error());
  if (auto set = store_.Set(origin_, *text); !set)
    return failWith(set.error().wrap("store credentials in the operating-system keychain"));
  return {};
}

}  // namespace tablora
