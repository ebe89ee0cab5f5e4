#pragma once
// The service's versioned answer {"version", "data", "error"} read with strict member types.

#include "base/failure.hpp"
#include "json/value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tablora::api {

struct Envelope {
  json::Value data;            // null when absent
  std::optional<Error> error;  // set when "error" is an object
};

// Reads a decoded body as an envelope. Fails, with a readable reason, when the body is
// not an object or a listed member has the wrong JSON type; unlisted members are ignored.
std::expected<Envelope, std::string> readEnvelope(const json::Value& body);

// The decoder's failure for a member of the wrong JSON type.
std::string wrongType(std::string_view key, std::string_view want);

// Typed reads of one member of an object, for records decoded from a service answer:
// an absent or null member leaves the default; another type is a failure.
std::expected<std::string, std::string> stringMember(const json::Object& o, std::string_view key);
std::expected<std::int64_t, std::string> integerMember(const json::Object& o, std::string_view key);

// The Error of a non-2xx answer: the service's own when the body is an envelope with an
// error object, otherwise one named after the status, its message the status text or
// the body's "error" or "detail" string, its details the whole body.
Error errorFromAnswer(int status, std::string_view statusLine, std::string body);

}  // namespace tablora::api
