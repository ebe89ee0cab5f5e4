#include "transport/answer_reader.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tablora::transport {
namespace {

namespace http = boost::beast::http;
using BeastText = boost::beast::string_view;

// A read asks for this much room at least: about what a loopback socket delivers at once.
constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

// Beast's parser with the callbacks that hand the final answer to the sink: interim
// answers are read and dropped, trailers are read and ignored.
class AnswerReader::Parser : public http::basic_parser<false> {
 public:
  explicit Parser(AnswerReader& reader) : reader_(reader) {}
  bool interim() const { return interim_; }

 private:
  void on_request_impl(http::verb, BeastText, BeastText, int, error_code&) override {}

  void on_response_impl(int code, BeastText, int, error_code& ec) override {
    interim_ = code / 100 == 1;
    // Nothing here asks to switch protocols, so there is no protocol to switch to.
    if (code == 101) return refuse("the server switched protocols unasked (101)", ec);
    if (!interim_) reader_.sink_.status(code, line_);
  }

  void on_field_impl(http::field name, BeastText nameText, BeastText value, error_code& ec) override {
    if (headerDone_ || interim_) return;
    if (name == http::field::transfer_encoding) {
      for (BeastText coding : http::token_list(value))
        if (boost::beast::iequals(coding, "chunked")) ++reader_.chunked_;
      // Beast takes "chunked, chunked" for a body delimited by the close.
      if (reader_.chunked_ > 1) return refuse("the answer is chunked more than once", ec);
    }
    reader_.sink_.header(std::string_view(nameText.data(), nameText.size()), std::string_view(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(BeastText body, error_code& ec) override { return deliver(body, ec); }
  void on_chunk_header_impl(std::uint64_t, BeastText, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, BeastText body, error_code& ec) override {
    return deliver(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t deliver(BeastText body, error_code& ec) {
    if (body.empty()) return 0;
    if (!reader_.sink_.body(std::string_view(body.data(), body.size()))) {
      // The sink has what it wants; any error ends the parse, and the reader knows why.
      reader_.stopped_ = true;
      ec = http::error::body_limit;
    }
    return body.size();
  }

  void refuse(std::string why, error_code& ec) {
    reader_.refusal_ = std::move(why);
    ec = http::error::bad_value;
  }

 public:
  std::string line_;  // the status line as received

 private:
  AnswerReader& reader_;
  bool interim_ = false, headerDone_ = false;
};

AnswerReader::AnswerReader(const Sink& sink, bool bodiless, AnswerLimits limits)
    : sink_(sink), bodiless_(bodiless), limits_(limits) {}

AnswerReader::~AnswerReader() = default;

asio::mutable_buffer AnswerReader::space() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (capacity_ - end_ < kReadBytes && begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < kReadBytes) {
    // What is held stays within the limits (parse checks it), so this stays bounded too.
    std::size_t grown = std::max(capacity_ * 2, end_ + kReadBytes);
    auto bigger = std::unique_ptr<char[]>(new char[grown]);
    if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
    data_ = std::move(bigger);
    capacity_ = grown;
  }
  return asio::mutable_buffer(data_.get() + end_, capacity_ - end_);
}

void AnswerReader::received(std::size_t n) {
  end_ += n;
  receivedAny_ = receivedAny_ || n > 0;
}

// Takes the status line of the next answer once it is whole, before Beast parses it: the
// sink gets the line as received, and a line without a blank after the code is lent one,
// which Beast insists on.
void AnswerReader::startAnswer() {
  std::string_view pending(data_.get() + begin_, end_ - begin_);
  std::size_t eol = pending.find("\r\n");
  if (eol == std::string_view::npos) return;
  parser_ = std::make_unique<Parser>(*this);
  parser_->header_limit(static_cast<std::uint32_t>(limits_.head));
  parser_->body_limit(boost::none);
  if (bodiless_) parser_->skip(true);
  parser_->line_.assign(pending.substr(0, eol));
  if (eol == 12 && pending.starts_with("HTTP/")) {
    if (end_ == capacity_) (void)space();
    std::memmove(data_.get() + begin_ + 13, data_.get() + begin_ + 12, end_ - begin_ - 12);
    data_[begin_ + 12] = ' ';
    ++end_;
  }
}

// What waits unparsed after the header is a chunk-size line or the last chunk with its
// trailers: each stays within its bound.
std::optional<std::string> AnswerReader::checkPending() const {
  std::string_view pending(data_.get() + begin_, end_ - begin_);
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the chunk before
  std::size_t eol = pending.find("\r\n");
  if (eol == std::string_view::npos ? pending.size() > limits_.chunkLine : eol > limits_.chunkLine)
    return "a chunk-size line over " + std::to_string(limits_.chunkLine) + " bytes";
  if (eol != std::string_view::npos && headBytes_ + pending.size() - eol > limits_.head)
    return "header fields and trailers over " + std::to_string(limits_.head) + " bytes";
  return std::nullopt;
}

AnswerReader::Outcome AnswerReader::parse() {
  if (finished_) return Step::Done;
  for (;;) {
    if (!parser_) {
      startAnswer();
      if (parser_) {
        headBytes_ = 0;
      } else if (end_ - begin_ > limits_.head) {
        return std::unexpected("a status line over " + std::to_string(limits_.head) + " bytes");
      } else {
        return Step::More;
      }
    }
    // The header is parsed on its own, so that its size is known; the body then as far
    // as it has arrived.
    const bool inHeader = !parser_->is_header_done();
    parser_->eager(!inHeader);
    error_code ec;
    std::size_t used = parser_->put(asio::const_buffer(data_.get() + begin_, end_ - begin_), ec);
    begin_ += used;
    if (inHeader) headBytes_ += used;
    if (stopped_) {
      finished_ = true;
      return Step::Done;
    }
    if (!refusal_.empty()) return std::unexpected(refusal_);
    if (ec == http::error::header_limit)
      return std::unexpected("a header section over " + std::to_string(limits_.head) + " bytes");
    if (ec == http::error::need_more) {
      if (!parser_->is_header_done()) return Step::More;
      if (auto why = checkPending()) return std::unexpected(*why);
      return Step::More;
    }
    if (ec) return std::unexpected(sentence(ec));
    if (!parser_->is_done()) {
      // The header just ended, and the body may have come with it; or all is consumed.
      if (inHeader && begin_ < end_) continue;
      return Step::More;
    }
    if (!parser_->interim()) {
      finished_ = true;
      return Step::Done;
    }
    // An interim answer (100 Continue, 103 Early Hints…): the final one follows.
    parser_.reset();
    if (++interim_ > limits_.interim)
      return std::unexpected("more than " + std::to_string(limits_.interim) + " interim answers");
  }
}

AnswerReader::Outcome AnswerReader::ended() {
  if (finished_) return Step::Done;
  if (!parser_ || !parser_->got_some()) return std::unexpected(sentence(asio::error::eof));
  error_code ec;
  parser_->put_eof(ec);
  if (ec) return std::unexpected(sentence(ec));
  if (parser_->interim()) return std::unexpected(sentence(asio::error::eof));
  finished_ = true;
  return Step::Done;
}

bool AnswerReader::reusable() const {
  return finished_ && !stopped_ && parser_ && parser_->keep_alive() && begin_ == end_;
}

asio::awaitable<std::optional<std::string>> AnswerReader::readFrom(Connection& c) {
  for (;;) {
    Outcome step = parse();
    if (!step) co_return step.error();
    if (*step == Step::Done) co_return std::nullopt;
    auto [broken, got] = co_await c.readSome(space());
    received(got);
    if (broken == asio::error::eof) {
      step = parse();
      if (step && *step == Step::More) step = ended();
      if (!step) co_return step.error();
      co_return std::nullopt;
    }
    if (broken) co_return sentence(broken);
  }
}

}  // namespace tablora::transport
