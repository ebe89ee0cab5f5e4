// The sign-in and renewal calls: device authorization, its poll, and the token refresh.
#include "api/device_auth.hpp"

#include "api/envelope.hpp"
#include "json/reader.hpp"

namespace tablora::api {
namespace {

// Reads the body as an envelope whose data (null or absent: an empty object) goes to
// `read`. Every member is decoded, and its type checked, before an envelope error is
// looked at: a body that is not what it claims to be must not pass for a refusal such as
// invalid_grant, nor for authorization_pending. The error then becomes an Error with no
// status.
template <typename Record, typename Read>
Result<Record> decodeEnvelope(const std::string& body, Read read) {
  auto decoded = json::parse(body);
  if (!decoded) return failPlain(decoded.error());
  auto env = readEnvelope(*decoded);
  if (!env) return failPlain(env.error());
  static const json::Object kEmpty;
  const json::Object* data = env->data.isNull() ? &kEmpty : env->data.object();
  if (data == nullptr) return failPlain(wrongType("data", "an object"));
  Record record;
  if (auto r = read(*data, record); !r) return failPlain(r.error());
  if (env->error) return failWith(std::move(*env->error));
  return record;
}

// Assigns a typed member, or answers its type error.
template <typename T, typename Member>
std::expected<void, std::string> take(T& field, const json::Object& o, std::string_view key, Member member) {
  auto v = member(o, key);
  if (!v) return std::unexpected(v.error());
  field = std::move(*v);
  return {};
}

std::expected<void, std::string> readTokens(const json::Object& o, Tokens& t) {
  for (auto r : {take(t.AccessToken, o, "access_token", stringMember), take(t.RefreshToken, o, "refresh_token", stringMember),
                 take(t.TokenType, o, "token_type", stringMember), take(t.ExpiresIn, o, "expires_in", integerMember),
                 take(t.Scope, o, "scope", stringMember)})
    if (!r) return r;
  return {};
}

std::expected<void, std::string> readDeviceAuthorization(const json::Object& o, DeviceAuthorization& d) {
  for (auto r : {take(d.DeviceCode, o, "device_code", stringMember), take(d.UserCode, o, "user_code", stringMember),
                 take(d.VerificationURI, o, "verification_uri", stringMember),
                 take(d.VerificationURIComplete, o, "verification_uri_complete", stringMember),
                 take(d.ExpiresIn, o, "expires_in", integerMember), take(d.Interval, o, "interval", integerMember)})
    if (!r) return r;
  return {};
}

}  // namespace

Result<DeviceAuthorization> decodeDeviceAuthorization(const std::string& body) {
  return decodeEnvelope<DeviceAuthorization>(body, readDeviceAuthorization);
}

Result<Tokens> decodeTokens(const std::string& body) { return decodeEnvelope<Tokens>(body, readTokens); }

}  // namespace tablora::api
