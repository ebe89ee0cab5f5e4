#pragma once
// What a command answers, and how a service body becomes that answer.

#include "base/failure.hpp"
#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tablora {

// A handler's answer: a value to print, no value (a service body of null), or a failure.
using Outcome = Result<std::optional<json::Value>>;

// The decoded body; JSON null is no value. A body that is not one JSON value fails
// with the reader's message as plain text. The body is kept, not copied, for printing.
Outcome decodeJSON(std::string body);

// {"data":{key: decoded body},"version":1}
Outcome wrapRaw(std::string_view key, std::string body);

// The exit status for an error code.
int exitStatusFor(std::string_view code);

}  // namespace tablora
