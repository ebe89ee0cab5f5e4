#pragma once
// Reads one HTTP/1.1 answer as its bytes arrive and hands its status line, header fields
// and body to a sink. Beast's parser reads the framing; this class owns the bytes and
// bounds what a server can make it hold: the header section and trailers together, each
// chunk-size line with its extensions, and the number of interim (1xx) answers skipped
// before the final one. The body is handed on as it arrives and never held.

#include "transport/connection.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tablora::transport {

// Where an answer goes as it is read: its status code and line, each header field, and
// the body's pieces (false: no more is wanted, and the rest is never read).
struct Sink {
  std::function<void(int code, std::string_view line)> status = [](int, std::string_view) {};
  std::function<void(std::string_view name, std::string_view value)> header = [](std::string_view, std::string_view) {};
  std::function<bool(std::string_view piece)> body = [](std::string_view) { return true; };
};

struct AnswerLimits {
  std::size_t head = std::size_t{1} << 20;  // the header section and the trailers together
  std::size_t chunkLine = 4096;             // one chunk-size line, extensions included
  int interim = 20;                         // interim (1xx) answers before the final one
};

class AnswerReader {
 public:
  enum class Step { More, Done };
  using Outcome = std::expected<Step, std::string>;

  // `bodiless`: the answer to a HEAD or a CONNECT, read up to the end of its header.
  AnswerReader(const Sink& sink, bool bodiless, AnswerLimits limits = {});
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Room for the next read, then how many bytes landed in it.
  asio::mutable_buffer space();
  void received(std::size_t n);
  // Parses what has arrived: More while the answer is incomplete, Done once it is whole
  // (or the sink wanted no more of the body), or why it is not a readable answer.
  Outcome parse();
  // The server closed the stream: Done when that ends the answer (a body delimited by
  // the close), otherwise why the answer is cut short.
  Outcome ended();

  // Reads from `c` until the answer is whole, or the server's closing ends it: nothing, or
  // why the answer is not a readable one (what the reader refused, or the stream's error).
  asio::awaitable<std::optional<std::string>> readFrom(Connection& c);

  bool receivedAny() const { return receivedAny_; }
  // Whether the connection may carry another exchange: the whole answer was read, the
  // server keeps the connection, and nothing came after the answer.
  bool reusable() const;
  // Whether bytes arrived after the answer.
  bool hasLeftover() const { return begin_ != end_; }
  // The bytes the reader held at most, read room included.
  std::size_t peakBytes() const { return capacity_; }

 private:
  class Parser;
  friend class Parser;

  void startAnswer();
  std::optional<std::string> checkPending() const;

  const Sink sink_;
  const bool bodiless_;
  const AnswerLimits limits_;
  std::unique_ptr<char[]> data_;  // not zeroed: only what arrives is touched
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
  std::unique_ptr<Parser> parser_;  // of the answer being read; none between answers
  std::size_t headBytes_ = 0;       // the final answer's header section
  int interim_ = 0;
  int chunked_ = 0;  // how often "chunked" was named in Transfer-Encoding
  bool receivedAny_ = false, stopped_ = false, finished_ = false;
  std::string refusal_;  // set by the parser's callbacks
};

}  // namespace tablora::transport
