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

std::string connectionKey(const Request& r) {
  std::string key = std::string(r.https() ? "https" : "http") + "://" + authority(r.host, r.port);
  if (r.proxy) {
    static constexpr const char* kKinds[] = {"http", "socks5", "socks5h"};
    key += " via " + std::string(kKinds[static_cast<int>(r.proxy->kind)]) + "://" + authority(r.proxy->host, r.proxy->port) +
           " as " + (r.proxy->credentials ? r.proxy->credentials->first : "");
  }
  return key;
}

}  // namespace

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

std::string requestHead(const Request& r) {
  const std::string_view method = r.method;
  const bool viaHttpProxy = r.proxy && r.proxy->kind == Proxy::Kind::http;
  const std::string host = r.port == (r.https() ? 443u : 80u)
                               ? (r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host)
                               : authority(r.host, r.port);
  // Through an http proxy, a plain request names the whole URL; a tunnel carries the usual one.
  std::string head(method);
  head += ' ';
  if (viaHttpProxy && !r.https()) head += "http://" + host;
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
  if (viaHttpProxy && !r.https() && r.proxy->credentials)
    head += "Proxy-Authorization: " + proxyAuthorization(*r.proxy) + "\r\n";
  if (r.body) head += "Content-Length: " + std::to_string(r.body->size()) + "\r\n";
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

void Transport::cancel() {
  cancelled_ = true;
  std::lock_guard lock(iocUse_);
  // Run by the exchange's own thread, which owns the connection.
  if (ioc_) asio::post(*ioc_, [this] {
      if (connection_) connection_->close();
    });
}

Step Transport::exchange(const Request& r, const Sink& sink) {
  {
    std::lock_guard lock(iocUse_);
    if (!ioc_) ioc_ = std::make_unique<asio::io_context>(1);
  }
  if (cancelled_) {
    close();
    return failed(std::string(kCancelled));
  }
  const Clock::time_point deadline = r.deadline;
  timedOut_ = false;
  std::optional<Step> result;
  asio::steady_timer timer(*ioc_, deadline);
  timer.async_wait([this](error_code ec) {
    if (ec) return;
    timedOut_ = true;
    if (connection_) connection_->close();
  });
  asio::co_spawn(*ioc_, run(r, sink), [&](std::exception_ptr thrown, Step step) {
    result = thrown ? failed("internal failure of the transport") : std::move(step);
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
    std::lock_guard lock(iocUse_);
    (void)connection_.release();
    (void)ioc_.release();
    key_.clear();
    return failed(std::string(cancelled_ ? kCancelled : kTimedOut));
  }
  if (!*result || cancelled_) {
    close();
    return failed(cancelled_ ? std::string(kCancelled) : timedOut_ ? std::string(kTimedOut) : result->error());
  }
  if (!reusable_) close();
  return {};
}

asio::awaitable<Step> Transport::run(const Request& r, const Sink& sink) {
  const std::string key = connectionKey(r);
  // A kept connection that the server closed meanwhile, or that holds bytes nobody asked
  // for, is not used again.
  const bool kept = key == key_ && connection_ && connection_->quiet();
  // (GCC 12 miscompiles co_await inside conditional expressions and if-initialisers, so
  // each one stands in a statement of its own.)
  if (!kept) {
    close();
    Step opened = co_await open(r);
    if (!opened) co_return opened;
    key_ = key;
  }
  if (cancelled_) co_return failed(std::string(kCancelled));
  Attempt done = co_await talk(r, sink);
  // The server may still close a kept connection just as the request goes out. The
  // request goes out once more, on a new connection, only when the server cannot have
  // acted on it: it is idempotent, or none of it was sent.
  if (!done.step && kept && !done.received && !timedOut_ && !cancelled_ && (isIdempotent(r.method) || !done.sentAny)) {
    close();
    Step opened = co_await open(r);
    if (!opened) co_return opened;
    key_ = key;
    done = co_await talk(r, sink);
  }
  co_return done.step;
}

asio::awaitable<Step> Transport::open(const Request& r) {
  // A cancel that came before the connection existed closed nothing: it is seen here.
  if (cancelled_) co_return failed(std::string(kCancelled));
  Step opened = co_await dialer_->open(*ioc_, r, connection_);
  if (opened && cancelled_) co_return failed(std::string(kCancelled));
  co_return opened;
}

asio::awaitable<Transport::Attempt> Transport::talk(const Request& r, const Sink& sink) {
  const std::string& from = r.host;
  reusable_ = false;
  const std::string head = requestHead(r);
  const std::array parts{asio::const_buffer(head.data(), head.size()),
                         asio::const_buffer(r.body ? r.body->data() : nullptr, r.body ? r.body->size() : 0)};
  auto [unsent, sent] = co_await connection_->write(parts);
  if (unsent) co_return Attempt{failed("send the request to " + from + ": " + sentence(unsent)), sent > 0, false};

  AnswerReader reader(sink, r.method == "HEAD", limits_);
  std::optional<std::string> unread = co_await reader.readFrom(*connection_);
  peak_ = std::max(peak_, reader.peakBytes());
  if (unread) co_return Attempt{failed("read the answer from " + from + ": " + *unread), true, reader.receivedAny()};
  reusable_ = reader.reusable();
  co_return Attempt{Step{}, true, true};
}

}  // namespace tablora::transport
