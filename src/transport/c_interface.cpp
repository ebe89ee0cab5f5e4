// The transport's C interface, as the program loads it: the one place where the C types
// of the boundary meet the transport's own.
#include "transport/transport.h"

#include "transport/exchange.hpp"
#include "transport/tls.hpp"

namespace tablora::transport {
namespace {

// The C request as a Request: read once, here.
std::expected<Request, std::string> readRequest(const tablora_request& c) {
  auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  Request r;
  r.host = text(c.host);
  r.port = c.port;
  r.method = text(c.method);
  r.target = text(c.target);
  r.headers = text(c.headers);
  if (c.body != nullptr) r.body = std::string_view(c.body, c.body_size);
  r.deadline = Clock::time_point(std::chrono::nanoseconds(c.deadline_ns));
  if (c.proxy_scheme != nullptr) {
    Proxy proxy;
    proxy.host = text(c.proxy_host);
    proxy.port = c.proxy_port;
    if (c.proxy_user != nullptr) proxy.credentials = std::pair{text(c.proxy_user), text(c.proxy_password)};
    r.proxy = std::move(proxy);
  }
  return checkedRequest(std::move(r), text(c.scheme), text(c.proxy_scheme));
}

// The C sink as a Sink.
Sink sinkOf(const tablora_sink& c) {
  return Sink{.status = [c](int code, std::string_view line) { c.status(c.user, code, line.data(), line.size()); },
              .header = [c](std::string_view name, std::string_view value) {
                c.header(c.user, name.data(), name.size(), value.data(), value.size());
              },
              .body = [c](std::string_view piece) { return c.body(c.user, piece.data(), piece.size()) != 0; }};
}

}  // namespace
}  // namespace tablora::transport

struct tablora_transport {
  tablora::transport::Transport transport{tablora::transport::networkDialer()};
  std::string error;  // why the last exchange failed, for as long as the C text is read
};

extern "C" {

__attribute__((visibility("default"))) tablora_transport* tablora_transport_new(void) { return new tablora_transport; }

__attribute__((visibility("default"))) void tablora_transport_free(tablora_transport* transport) { delete transport; }

__attribute__((visibility("default"))) const char* tablora_transport_exchange(tablora_transport* transport,
                                                                                const tablora_request* request,
                                                                                const tablora_sink* sink) {
  auto r = tablora::transport::readRequest(*request);
  tablora::transport::Step done = r ? transport->transport.exchange(*r, tablora::transport::sinkOf(*sink))
                                     : tablora::transport::Step(std::unexpected(r.error()));
  if (done) return nullptr;
  transport->error = done.error();
  return transport->error.c_str();
}

__attribute__((visibility("default"))) void tablora_transport_prepare(void) { (void)tablora::transport::sharedTlsContext(); }

__attribute__((visibility("default"))) void tablora_transport_cancel(tablora_transport* transport) {
  transport->transport.cancel();
}

}  // extern "C"
