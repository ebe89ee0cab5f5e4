// How a service body becomes a command's answer, and which exit status an error code gives.
#include "cli/output.hpp"

#include "json/document.hpp"

namespace tablora {

int exitStatusFor(std::string_view code) {
  if (code == "invalid_arguments") return 2;
  if (code == "authentication_required" || code == "authorization_expired") return 3;
  if (code == "platform_account_required") return 5;
  if (code == "conflict" || code == "confirmation_required" || code == "confirmation_expired" ||
      code == "confirmation_stale" || code == "idempotency_conflict")
    return 6;
  if (code == "rate_limited" || code == "service_unavailable" || code == "temporarily_unavailable") return 7;
  return 1;
}

Outcome decodeJSON(std::string body) {
  // Answers are only printed: keep the text and lay it out when it is written.
  auto document = json::readDocument(std::move(body));
  if (!document) return failPlain(document.error());
  if (!*document) return std::nullopt;
  return json::Value(std::move(**document));
}

Outcome wrapRaw(std::string_view key, std::string body) {
  auto decoded = decodeJSON(std::move(body));
  if (!decoded) return decoded;
  // Members are set one by one: an initializer list would copy the answer's text.
  json::Object data, envelope;
  data.set(std::string(key), decoded->has_value() ? std::move(**decoded) : json::Value());
  envelope.set("data", std::move(data));
  envelope.set("version", 1);
  return json::Value(std::move(envelope));
}

}  // namespace tablora
