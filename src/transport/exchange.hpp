#pragma once
// One HTTP/1.1 exchange at a time within one deadline, over a connection kept between
// exchanges that go to the same place the same way.

#include "transport/answer_reader.hpp"
#include "transport/connection.hpp"
#include "transport/request.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tablora::transport {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection for `r`, directly or through its proxy, with TLS for https. The
  // connection goes into `into` as soon as it exists, so that the deadline can close it
  // whatever step it is in. Fails saying why.
  virtual asio::awaitable<Step> open(asio::io_context& ioc, const Request& r, std::unique_ptr<Connection>& into) = 0;
};

// Real connections over TCP (with TLS in the build that has it).
std::unique_ptr<Dialer> networkDialer();

class Transport {
 public:
  explicit Transport(std::unique_ptr<Dialer> dialer, AnswerLimits limits = {});
  ~Transport();

  // Performs one exchange: nothing, or why it failed: kTimedOut when the deadline ended
  // it, kCancelled when cancel did.
  Step exchange(const Request& r, const Sink& sink);
  // From any thread: ends the exchange under way at once, closing its connection, and
  // fails every later one.
  void cancel();
  // The most bytes an answer's reader has held.
  std::size_t peakAnswerBytes() const { return peak_; }

 private:
  // How far a request got: why it failed, whether any of it went out, and whether any
  // of an answer came back.
  struct Attempt {
    Step step;
    bool sentAny = false;
    bool received = false;
  };
  asio::awaitable<Step> run(const Request& r, const Sink& sink);
  asio::awaitable<Step> open(const Request& r);
  asio::awaitable<Attempt> talk(const Request& r, const Sink& sink);
  void close();

  std::unique_ptr<Dialer> dialer_;
  const AnswerLimits limits_;
  std::mutex iocUse_;  // ioc_ is replaced by exchange and posted to by cancel
  std::unique_ptr<asio::io_context> ioc_;
  std::atomic<bool> cancelled_ = false;
  std::unique_ptr<Connection> connection_;
  std::string key_;  // where the open connection goes and how; empty when there is none
  bool reusable_ = false;
  bool timedOut_ = false;
  std::size_t peak_ = 0;
};

// The head of the request as it goes out: the request line (the whole URL through an http
// proxy), Host, the caller's fields, the proxy's credentials there, and the body's length.
std::string requestHead(const Request& r);

// Whether a request may be sent again after any of it may have reached the server: only
// when repeating it changes nothing there (RFC 9110 section 9.2.2).
bool isIdempotent(std::string_view method);

}  // namespace tablora::transport
