// tablora-sandbox: a local stand-in for the Tablora service, for development, demos,
// agents rehearsing bookings, and the end-to-end tests. It serves on a loopback port and
// prints its origin as the first line of standard output.
#include "service.hpp"

#include <httplib.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: tablora-sandbox [--port N] [--token-ttl SECONDS] [--device-ttl SECONDS] [--interval SECONDS]\n"
    "                       [--confirmation-ttl SECONDS] [--rate-limit PER-MINUTE] [--auto-approve]\n"
    "                       [--tls-cert PEM --tls-key PEM] [--search-answer FILE] [--book-after SECONDS]\n"
    "                       [--queue-entries N]\n";

// For --help alone: where a person approves a sign-in.
constexpr const char* kApproving =
    "\nIt prints its origin, e.g. http://127.0.0.1:40123. A sign-in is approved on its page\n"
    "/device, the code typed in any case, with or without its dash; the sign-in prompt's page\n"
    "with the code filled in:\n"
    "  http://127.0.0.1:40123/device?user_code=ABCD-EFGH\n"
    "or from a shell: curl -d user_code=ABCD-EFGH -d action=approve http://127.0.0.1:40123/device\n";

// Options as "--name value" or "--name=value" (one dash will do), numbers in decimal.
struct OptionReader {
  std::map<std::string, std::int64_t*> numbers;
  std::map<std::string, std::string*> texts;
  std::map<std::string, bool*> switches;

  // Fails, naming the option, on anything it does not know or cannot read.
  bool read(const std::vector<std::string>& args) const {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string word = args[i];
      if (!word.starts_with('-')) return refuse(word);
      std::string name = word.substr(word.starts_with("--") ? 2 : 1);
      std::optional<std::string> value;
      if (std::size_t eq = name.find('='); eq != std::string::npos) value = name.substr(eq + 1), name.resize(eq);
      if (auto s = switches.find(name); s != switches.end() && !value) {
        *s->second = true;
        continue;
      }
      if (!value && i + 1 < args.size()) value = args[++i];
      if (!value) return refuse(word);
      if (auto t = texts.find(name); t != texts.end()) {
        *t->second = *value;
      } else if (auto n = numbers.find(name); n != numbers.end()) {
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), *n->second);
        if (ec != std::errc() || end != value->data() + value->size()) return refuse(word);
      } else {
        return refuse(word);
      }
    }
    return true;
  }
  static bool refuse(const std::string& word) {
    std::fprintf(stderr, "tablora-sandbox: cannot read %s\n", word.c_str());
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  tablora::sandbox::Options o;
  std::int64_t port = 0, tokenTTL = o.tokenTTL, deviceTTL = o.deviceTTL, interval = o.interval,
               confirmationTTL = o.confirmationTTL, rateLimit = 0, queueEntries = 0;
  bool autoApprove = false;
  std::string tlsCert, tlsKey, searchAnswer, bookAfter;
  const OptionReader options{
      .numbers = {{"port", &port}, {"token-ttl", &tokenTTL}, {"device-ttl", &deviceTTL}, {"interval", &interval},
                  {"confirmation-ttl", &confirmationTTL}, {"rate-limit", &rateLimit}, {"queue-entries", &queueEntries}},
      .texts = {{"tls-cert", &tlsCert}, {"tls-key", &tlsKey}, {"search-answer", &searchAnswer}, {"book-after", &bookAfter}},
      .switches = {{"auto-approve", &autoApprove}},
  };
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    std::fputs(kApproving, stdout);
    return 0;
  }
  if (!options.read(args) || port < 0 || port > 65535 || tokenTTL < 0 ||
      deviceTTL < 0 || interval < 0 || confirmationTTL < 0 || rateLimit < 0 || queueEntries < 0 || queueEntries > 1000000 ||
      tlsCert.empty() != tlsKey.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  o = {tokenTTL, deviceTTL, interval, confirmationTTL, static_cast<int>(rateLimit), autoApprove, !tlsCert.empty(), {}};
  o.queueEntries = queueEntries;
  if (!bookAfter.empty()) {
    // Seconds, fractions allowed: the tests book within a fraction of a second.
    char* end = nullptr;
    o.bookAfter = std::strtod(bookAfter.c_str(), &end);
    if (end == bookAfter.c_str() || *end != '\0' || !(o.bookAfter >= 0) || o.bookAfter > 1e9) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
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
  // A kept connection holds a thread: room for a server's 16 at once and a few clients more.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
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
