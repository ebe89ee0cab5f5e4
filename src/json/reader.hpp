#pragma once
// Reads JSON text into a Value. Integer literals keep every digit; other numbers are doubles.
// Its failures, and the writer's, are the reader's or writer's message as plain text: a JSON
// failure is never structured, so callers make it a Failure (failPlain) where they wrap it.

#include "json/value.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tablora::json {

// Deepest nesting accepted; deeper text is refused rather than read.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses the whole text as one JSON value, surrounded by nothing but white space.
// Bytes that are not valid UTF-8 are kept as they are; of repeated keys the last wins.
// An empty or cut-off text fails with "unexpected end of JSON input".
std::expected<Value, std::string> parse(std::string_view text);

// Like parse, but objects keep their members in the order of the text, repeats included,
// for records whose reading depends on that order. Object::find does not work on them.
std::expected<Value, std::string> parseInTextOrder(std::string_view text);

}  // namespace tablora::json
