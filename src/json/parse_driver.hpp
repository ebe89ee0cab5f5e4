#pragma once
// Runs Boost.JSON's push parser over a whole text with the reader's options, and turns
// its failures into the reader's messages. Shared by the tree reader and the document
// checker; a handler reports a number too large for a double through outOfRange().

#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>

#include "json/reader.hpp"

namespace tablora::json {

// What every handler shares: no limits beyond the reader's depth, no use for document and
// comment events, and the literal of a number too large for a double, when that stopped
// the reading.
struct HandlerBase {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
  const std::string& outOfRange() const { return outOfRange_; }

 protected:
  std::string outOfRange_;
};

inline boost::json::parse_options readerOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

template <typename Handler>
std::expected<void, std::string> drive(boost::json::basic_parser<Handler>& parser, std::string_view text) {
  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec == boost::json::error::incomplete || (!ec && !parser.done()))
    return std::unexpected(std::string("unexpected end of JSON input"));
  if (ec == boost::json::error::too_deep)
    return std::unexpected("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  if (!parser.handler().outOfRange().empty())
    return std::unexpected("JSON number " + parser.handler().outOfRange() + " is out of range");
  if (ec) return std::unexpected("invalid JSON at byte " + std::to_string(used) + ": " + ec.message());
  return {};
}

// A literal that boost reads as a double although it has no fraction or exponent is an
// integer too large for 64 bits.
inline bool isIntegerLiteral(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

}  // namespace tablora::json
