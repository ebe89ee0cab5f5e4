// Each step runs as a coroutine on a private io_context; a timer at the deadline closes
// the connection, so whatever step is waiting then fails at once.
#include "transport/exchange.hpp"

#include "transport/http_proxy.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

namespace tablora::transport {
namespace {

using Clock = std::chrono::steady_clock;

// "timed out after 30 s", or in milliseconds when the limit is no whole number of seconds.
std::string timedOut(std::int64_t limitMs) {
  if (limitMs > 0 && limitMs % 1000 == 0) return "timed out after " + std::to_string(limitMs / 1000) + " s";
  return "timed out after " + std::to_string(limitMs) + " ms";
}

std::string connectionKey(const tablora_request& r) {
  std::string key = std::string(r.scheme) + "://" + authority(r.host, r.port);
  if (r.proxy_scheme != nullptr)
    key += " via " + std::string(r.proxy_scheme) + "://" + authority(r.proxy_host, r.proxy_port) + " as " +
           (r.proxy_user != nullptr ? r.proxy_user : "");
  return key;
}

}  // namespace

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

std::string requestHead(const tablora_request& r) {
  const std::string_view method = r.method;
  const bool viaHttpProxy = r.proxy_scheme != nullptr && std::string_view(r.proxy_scheme) == "http";
  const bool https = std::string_view(r.scheme) == "https";
  const std::string host = r.port == (https ? 443u : 80u)
                               ? (std::string_view(r.host).find(':') != std::string_view::npos ? "[" + std::string(r.host) + "]"
                                                                                             : std::string(r.host))
                               : authority(r.host, r.port);
  // Through an http proxy, a plain request names the whole URL; a tunnel carries the usual one.
  std::string head(method);
  head += ' ';
  if (viaHttpProxy && !https) head += std::string(r.scheme) + "://" + host;
  head += r.target;
  head += " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (std::string_view rest = r.headers; !rest.empty();) {
    std::size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head.append(field.substr(0, colon)).append(": ").append(value).append("\r\n");
  }
  if (viaHttpProxy && !https && r.proxy_user != nullptr) head += "Proxy-Authorization: " + proxyAuthorization(r) + "\r\n";
  if (r.body != nullptr) head += "Content-Length: " + std::to_string(r.body_size) + "\r\n";
  else if (method == "POST" || method == "PUT" || method == "PATCH") head += "Content-Length: 0\r\n";
  head += "\r\n";
  return head;
}

Transport::Transport(std::unique_ptr<Dialer> dialer, AnswerLimits limits) : dialer_(std::move(dialer)), limits_(limits) {}

Transport::~Transport() {
  // The connection's sockets belong to the io_context: they go first.
  connection_.reset();
}

void Transport::close() {
  if (connection_) connection_->close();
  connection_.reset();
  key_.clear();
}

const char* Transport::exchange(const tablora_request& r, const tablora_sink& sink) {
  if (r.host == nullptr || *r.host == '\0') {
    error_ = "no host to connect to";
    return error_.c_str();
  }
  if (!ioc_) ioc_ = std::make_unique<asio::io_context>(1);
  const Clock::time_point deadline{std::chrono::nanoseconds(r.deadline_ns)};
  timedOut_ = false;
  std::optional<std::string> result;
  asio::steady_timer timer(*ioc_, deadline);
  timer.async_wait([this](error_code ec) {
    if (ec) return;
    timedOut_ = true;
    if (connection_) connection_->close();
  });
  asio::co_spawn(*ioc_, run(r, sink), [&](std::exception_ptr failed, std::string why) {
    result = failed ? "internal failure of the transport" : std::move(why);
    timer.cancel();
  });
  ioc_->restart();
  // A name lookup cannot be interrupted: past the deadline it is left to finish alone.
  ioc_->run_until(deadline + std::chrono::milliseconds(100));
  // A step that ran long (making the TLS context on a busy machine) can end past that
  // grace with the timer and its consequences still queued: they run now, without waiting.
  if (!result) ioc_->poll();
  if (!result) {
    // Whatever the lookup still holds is left to it, and the process ends soon after.
    (void)connection_.release();
    (void)ioc_.release();
    key_.clear();
    error_ = timedOut(r.limit_ms);
    return error_.c_str();
  }
  if (!result->empty()) {
    close();
    error_ = timedOut_ ? timedOut(r.limit_ms) : *result;
    return error_.c_str();
  }
  if (!reusable_) close();
  return nullptr;
}

asio::awaitable<std::string> Transport::run(const tablora_request& r, const tablora_sink& sink) {
  const std::string key = connectionKey(r);
  // A kept connection that the server closed meanwhile, or that holds bytes nobody asked
  // for, is not used again.
  const bool kept = key == key_ && connection_ && connection_->quiet();
  // (GCC 12 miscompiles co_await inside conditional expressions and if-initialisers, so
  // each one stands in a statement of its own.)
  if (!kept) {
    close();
    std::string why = co_await open(r);
    if (!why.empty()) co_return why;
    key_ = key;
  }
  Attempt done = co_await talk(r, sink);
  // The server may still close a kept connection just as the request goes out. The
  // request goes out once more, on a new connection, only when the server cannot have
  // acted on it: it is idempotent, or none of it was sent.
  if (!done.why.empty() && kept && !done.received && !timedOut_ && (isIdempotent(r.method) || !done.sentAny)) {
    close();
    std::string why = co_await open(r);
    if (!why.empty()) co_return why;
    key_ = key;
    done = co_await talk(r, sink);
  }
  co_return done.why;
}

asio::awaitable<std::string> Transport::open(const tablora_request& r) {
  std::string why = co_await dialer_->open(*ioc_, r, connection_);
  co_return why;
}

asio::awaitable<Transport::Attempt> Transport::talk(const tablora_request& r, const tablora_sink& sink) {
  const std::string from = r.host;
  reusable_ = false;
  const std::string head = requestHead(r);
  const std::array parts{asio::const_buffer(head.data(), head.size()),
                         asio::const_buffer(r.body, r.body != nullptr ? r.body_size : 0)};
  auto [unsent, sent] = co_await connection_->write(parts);
  if (unsent) co_return Attempt{"send the request to " + from + ": " + sentence(unsent), sent > 0, false};

  AnswerReader reader(sink, std::string_view(r.method) == "HEAD", limits_);
  for (;;) {
    AnswerReader::Outcome step = reader.parse();
    if (!step) co_return Attempt{"read the answer from " + from + ": " + step.error(), true, reader.receivedAny()};
    if (*step == AnswerReader::Step::Done) break;
    auto [failed, got] = co_await connection_->readSome(reader.space());
    peak_ = std::max(peak_, reader.peakBytes());
    reader.received(got);
    if (failed == asio::error::eof) {
      step = reader.parse();
      if (step && *step == AnswerReader::Step::More) step = reader.ended();
      if (!step) co_return Attempt{"read the answer from " + from + ": " + step.error(), true, reader.receivedAny()};
      break;
    }
    if (failed) co_return Attempt{"read the answer from " + from + ": " + sentence(failed), true, reader.receivedAny()};
  }
  reusable_ = reader.reusable();
  co_return Attempt{"", true, true};
}

}  // namespace tablora::transport
