#pragma once
// One HTTP/1.1 exchange at a time within one deadline, over a connection kept between
// exchanges that go to the same place the same way.

#include "transport/answer_reader.hpp"
#include "transport/connection.hpp"
#include "transport/transport.h"

#include <memory>
#include <string>
#include <string_view>

namespace tablora::transport {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection for `r`, directly or through its proxy, with TLS for https. The
  // connection goes into `into` as soon as it exists, so that the deadline can close it
  // whatever step it is in. Answers "" or why it failed.
  virtual asio::awaitable<std::string> open(asio::io_context& ioc, const tablora_request& r,
                                            std::unique_ptr<Connection>& into) = 0;
};

// Real connections over TCP (with TLS in the build that has it).
std::unique_ptr<Dialer> networkDialer();

class Transport {
 public:
  explicit Transport(std::unique_ptr<Dialer> dialer, AnswerLimits limits = {});
  ~Transport();

  // Performs one exchange: answers nullptr, or why it failed (valid until the next call).
  const char* exchange(const tablora_request& r, const tablora_sink& sink);
  // The most bytes an answer's reader has held.
  std::size_t peakAnswerBytes() const { return peak_; }

 private:
  // How far a request got: why it failed, whether any of it went out, and whether any
  // of an answer came back.
  struct Attempt {
    std::string why;
    bool sentAny = false;
    bool received = false;
  };
  asio::awaitable<std::string> run(const tablora_request& r, const tablora_sink& sink);
  asio::awaitable<std::string> open(const tablora_request& r);
  asio::awaitable<Attempt> talk(const tablora_request& r, const tablora_sink& sink);
  void close();

  std::unique_ptr<Dialer> dialer_;
  const AnswerLimits limits_;
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<Connection> connection_;
  std::string key_;  // where the open connection goes and how; empty when there is none
  bool reusable_ = false;
  bool timedOut_ = false;
  std::size_t peak_ = 0;
  std::string error_;
};

// The head of the request as it goes out: the request line (the whole URL through an http
// proxy), Host, the caller's fields, the proxy's credentials there, and the body's length.
std::string requestHead(const tablora_request& r);

// Whether a request may be sent again after any of it may have reached the server: only
// when repeating it changes nothing there (RFC 9110 section 9.2.2).
bool isIdempotent(std::string_view method);

}  // namespace tablora::transport
