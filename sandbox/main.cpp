// tablora-sandbox: a local stand-in for the Tablora service, for development, demos,
// agents rehearsing bookings, and the end-to-end tests. It serves on a loopback port and
// prints its origin as the first line of standard output.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "cli/flags.hpp"
#include "service.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tablora-sandbox [--port N] [--token-ttl SECONDS] [--device-ttl SECONDS] [--interval SECONDS]\n"
    "                       [--confirmation-ttl SECONDS] [--rate-limit PER-MINUTE] [--auto-approve]\n"
    "                       [--tls-cert PEM --tls-key PEM] [--search-answer FILE]\n";

}  // namespace

int main(int argc, char** argv) {
  using tablora::FlagSet;
  tablora::FdWriter err(2, "/dev/stderr");
  FlagSet flags("tablora-sandbox", err);
  std::int64_t& port = flags.intFlag("port", 0, "loopback port to listen on; 0 picks a free one");
  tablora::sandbox::Options o;
  std::int64_t& tokenTTL = flags.intFlag("token-ttl", o.tokenTTL, "seconds an access token lives");
  std::int64_t& deviceTTL = flags.intFlag("device-ttl", o.deviceTTL, "seconds a device code lives");
  std::int64_t& interval = flags.intFlag("interval", o.interval, "seconds between device polls");
  std::int64_t& confirmationTTL = flags.intFlag("confirmation-ttl", o.confirmationTTL, "seconds a join confirmation lives");
  std::int64_t& rateLimit = flags.intFlag("rate-limit", 0, "API requests allowed per minute; 0 for no limit");
  bool& autoApprove = flags.boolFlag("auto-approve", false, "approve every device sign-in at once");
  std::string& tlsCert = flags.stringFlag("tls-cert", "", "serve HTTPS with this PEM certificate (with --tls-key)");
  std::string& tlsKey = flags.stringFlag("tls-key", "", "the PEM private key of --tls-cert");
  std::string& searchAnswer = flags.stringFlag("search-answer", "", "answer every venue search with this file's bytes");
  if (!flags.parse(std::vector<std::string>(argv + 1, argv + argc)) || !flags.args().empty() || port < 0 ||
      port > 65535 || tokenTTL < 0 || deviceTTL < 0 || interval < 0 || confirmationTTL < 0 || rateLimit < 0 ||
      tlsCert.empty() != tlsKey.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  o = {tokenTTL, deviceTTL, interval, confirmationTTL, static_cast<int>(rateLimit), autoApprove, !tlsCert.empty(), {}};
  if (!searchAnswer.empty()) {
    std::ifstream in(searchAnswer, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tablora-sandbox: cannot read %s\n", searchAnswer.c_str());
      return 1;
    }
    o.searchAnswer.assign(std::istreambuf_iterator<char>(in), {});
  }

  // Stop on SIGINT or SIGTERM: block them here and wait for them on a thread of their own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<httplib::Server> owned;
  if (tlsCert.empty()) owned = std::make_unique<httplib::Server>();
  else owned = std::make_unique<httplib::SSLServer>(tlsCert.c_str(), tlsKey.c_str());
  if (!owned->is_valid()) {
    std::fprintf(stderr, "tablora-sandbox: cannot load the TLS certificate or key\n");
    return 1;
  }
  httplib::Server& server = *owned;
  server.set_payload_max_length(64 * 1024);
  // Answers go out in more than one write; without this, TLS answers wait for delayed ACKs.
  server.set_tcp_nodelay(true);
  // Failures the routes never see (an unknown path, a body over the limit) get an
  // envelope too.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    bool missing = res.status == 404, tooLarge = res.status == 413;
    std::string code = missing ? "not_found" : tooLarge ? "payload_too_large" : "invalid_request";
    std::string message = missing ? "no such endpoint" : tooLarge ? "the request body is too large" : "request refused";
    res.set_content(R"({"data":null,"error":{"code":")" + code + R"(","details":null,"message":")" + message +
                        R"(","retryable":false},"version":1})",
                    "application/json");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // Paths carry no secrets; headers and bodies, which do, are never logged.
    std::fprintf(stderr, "sandbox: %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
  });
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "tablora-sandbox: cannot listen on 127.0.0.1:%lld: %s\n", static_cast<long long>(port), std::strerror(errno));
    return 1;
  }
  std::string origin = (tlsCert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(bound);
  tablora::sandbox::Service service(o);
  service.route(server, origin);
  std::printf("%s\n", origin.c_str());
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  server.listen_after_bind();
  stopper.detach();
  return 0;
}
