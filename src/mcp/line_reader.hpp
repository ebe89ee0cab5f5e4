#pragma once
// The client's messages as they come in on standard input: one per line, a carriage return
// before the line break dropped, blank lines skipped, and a line longer than any client
// sends read to its end and handed on as a parse error rather than held.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tablora::mcp {

class LineReader {
 public:
  // A line longer than this is not a message any client sends.
  static constexpr std::size_t kLongestLine = 64u << 20;
  // A line as it stands in place of one too long: the parse error it is.
  static constexpr std::string_view kOverlong = "\x01";

  // `line` hears each whole line, without its break; `most` bounds a line.
  explicit LineReader(std::function<void(std::string_view)> line, std::size_t most = kLongestLine)
      : line_(std::move(line)), most_(most) {}

  // Bytes as they were read.
  void feed(std::string_view chunk);
  // The input ended: a last line without its break is a line too.
  void end();

 private:
  void done();

  std::function<void(std::string_view)> line_;
  const std::size_t most_;
  std::string pending_;
  bool overlong_ = false;
};

}  // namespace tablora::mcp
