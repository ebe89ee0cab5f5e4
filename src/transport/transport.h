#pragma once
// The boundary between the program and its transport, a shared object of its own that
// the program loads when it first talks to the service: plain C types only, so that the
// two sides share no C++ runtime state.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One connection cache: an exchange reuses the connection the last one left open when
// it goes to the same place the same way.
typedef struct tablora_transport tablora_transport;

typedef struct {
  const char* scheme;  // "http" or "https"
  const char* host;    // a name or an address, IPv6 without brackets
  unsigned port;
  const char* method;
  const char* target;   // path and query
  const char* headers;  // "Name: value\r\n" lines; Host and Content-Length are the transport's
  const char* body;     // NULL: no body
  size_t body_size;
  int64_t deadline_ns;  // CLOCK_MONOTONIC, in nanoseconds, for the whole exchange
  const char* proxy_scheme;  // NULL: a direct connection; "http", "socks5" or "socks5h"
  const char* proxy_host;
  unsigned proxy_port;
  const char* proxy_user;  // NULL: no credentials
  const char* proxy_password;
} tablora_request;

typedef struct {
  void* user;
  // The status code and the status line as received, without its line break.
  void (*status)(void* user, int code, const char* line, size_t size);
  // Each header field of the answer.
  void (*header)(void* user, const char* name, size_t name_size, const char* value, size_t value_size);
  // A piece of the body; answers 0 when no more is wanted: the rest is then never read.
  int (*body)(void* user, const char* data, size_t size);
} tablora_sink;

tablora_transport* tablora_transport_new(void);
void tablora_transport_free(tablora_transport* transport);

// Performs one exchange. Answers NULL, or why it failed ("connect to api.example.com:443:
// connection refused"), valid until the next call: plain C text, as nothing of the C++
// runtime crosses this boundary; the client makes it a Failure. The deadline ends it with
// "timed out", a cancel with "cancelled": the caller words them for a person.
const char* tablora_transport_exchange(tablora_transport* transport, const tablora_request* request,
                                       const tablora_sink* sink);

// Makes ahead of need what the first exchange of the process would make: the TLS build's
// context and trust store, shared by every connection; nothing in the plain build.
void tablora_transport_prepare(void);

// From any thread: ends the exchange under way at once, its connection closed, and fails
// every later exchange of this transport.
void tablora_transport_cancel(tablora_transport* transport);

#ifdef __cplusplus
}
#endif
