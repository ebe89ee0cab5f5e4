// The transport's C interface, as the program loads it.
#include "transport/transport.h"

#include "transport/exchange.hpp"
#include "transport/tls.hpp"

struct tablora_transport {
  tablora::transport::Transport transport{tablora::transport::networkDialer()};
};

extern "C" {

__attribute__((visibility("default"))) tablora_transport* tablora_transport_new(void) { return new tablora_transport; }

__attribute__((visibility("default"))) void tablora_transport_free(tablora_transport* transport) { delete transport; }

__attribute__((visibility("default"))) const char* tablora_transport_exchange(tablora_transport* transport,
                                                                                const tablora_request* request,
                                                                                const tablora_sink* sink) {
  return transport->transport.exchange(*request, *sink);
}

__attribute__((visibility("default"))) void tablora_transport_prepare(void) { (void)tablora::transport::sharedTlsContext(); }

__attribute__((visibility("default"))) void tablora_transport_cancel(tablora_transport* transport) {
  transport->transport.cancel();
}

}  // extern "C"
