// The floor of a signed-in `queues list`: what any program must do for it and no more.
// Three keyring round trips on the session bus (open a session, find the item, read its
// secret), then one GET of the queue list over loopback with the token, printed as it
// came. Built with FLOOR_TLS, the GET goes over TLS, verified against the trust OpenSSL
// finds by default (SSL_CERT_FILE and SSL_CERT_DIR included) and the host's name.
//   floor ORIGIN ACCOUNT      (ORIGIN "http://127.0.0.1:PORT" or "https://localhost:PORT")
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#ifdef FLOOR_TLS
#include <openssl/ssl.h>
#endif

static void die(const char* what) {
  fprintf(stderr, "floor: %s\n", what);
  exit(1);
}

// The session record's access token, read from the keyring in three round trips.
static char* token(const char* account) {
  sd_bus* bus = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = NULL;
  const char *session, *item;
  if (sd_bus_open_user(&bus) < 0) die("no session bus");
  if (sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "OpenSession", &error, &reply, "sv", "plain", "s", "") < 0)
    die("OpenSession");
  sd_bus_message_skip(reply, "v");
  sd_bus_message_read(reply, "o", &session);
  char* sessionPath = strdup(session);
  sd_bus_message_unref(reply);
  if (sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "SearchItems", &error, &reply, "a{ss}", 2, "service", "com.tablora.cli", "username", account) < 0)
    die("SearchItems");
  if (sd_bus_message_enter_container(reply, 'a', "o") < 0 || sd_bus_message_read(reply, "o", &item) <= 0) die("no item");
  char* itemPath = strdup(item);
  sd_bus_message_unref(reply);
  if (sd_bus_call_method(bus, "org.freedesktop.secrets", itemPath, "org.freedesktop.Secret.Item", "GetSecret", &error,
                         &reply, "o", sessionPath) < 0)
    die("GetSecret");
  const void* secret;
  size_t size;
  sd_bus_message_enter_container(reply, 'r', "oayays");
  sd_bus_message_skip(reply, "oay");
  sd_bus_message_read_array(reply, 'y', &secret, &size);
  char* text = strndup(secret, size);
  char* start = strstr(text, "\"access_token\":\"");
  if (start == NULL) die("no access token");
  start += 16;
  *strchr(start, '"') = '\0';
  return start;
}

int main(int argc, char** argv) {
  if (argc != 3) die("usage: floor ORIGIN ACCOUNT");
  char* bearer = token(argv[2]);
  char host[256];
  int port;
  const char* rest = strstr(argv[1], "://");
  if (rest == NULL || sscanf(rest + 3, "%255[^:]:%d", host, &port) != 2) die("not an origin");
  struct addrinfo hints = {.ai_socktype = SOCK_STREAM}, *found;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  if (getaddrinfo(host, service, &hints, &found) != 0) die("resolve");
  int fd = socket(found->ai_family, SOCK_STREAM, 0);
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) die("connect");
  char request[4096];
  int n = snprintf(request, sizeof request,
                   "GET /api/venues/queue/status/ HTTP/1.1\r\nHost: %s:%d\r\nAccept: application/json\r\n"
                   "Authorization: Bearer %s\r\nConnection: close\r\n\r\n",
                   host, port, bearer);
  char buffer[65536];
  ssize_t got;
#ifdef FLOOR_TLS
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL* ssl = SSL_new(ctx);
  unsigned char address[16];
  if (inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
  } else {
    SSL_set_tlsext_host_name(ssl, host);
    SSL_set1_host(ssl, host);
  }
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("TLS handshake");
  SSL_write(ssl, request, n);
  while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) fwrite(buffer, 1, (size_t)got, stdout);
#else
  if (write(fd, request, (size_t)n) != n) die("send");
  while ((got = read(fd, buffer, sizeof buffer)) > 0) fwrite(buffer, 1, (size_t)got, stdout);
#endif
  return 0;
}
