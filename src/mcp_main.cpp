// tablora-mcp: the MCP server over standard input and output, for agent hosts.
#include "base/utf8.hpp"
#include "cli/program.hpp"
#include "cli/writer.hpp"
#include "hosts/install.hpp"
#include "mcp/http_server.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/server.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Both ends stay -1 unless main creates the pipe. The signal handler writes to the second; the
// first is polled by the stdio loop or handed to serveHttp, so one signal path ends either mode.
int stopPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed: write is one, and the
// real shutdown happens in whoever reads the pipe.
void onStopSignal(int) {
  char byte = 0;
  (void)!write(stopPipe[1], &byte, 1);
}

// Serves streamable HTTP until a stop signal: the endpoint's URL first on standard output.
int serveOverHttp(const std::string& address, const std::string& tokenFile, const tablora::mcp::ServerOptions& options) {
  auto listen = tablora::mcp::readListenAddress(address);
  if (!listen) {
    std::fprintf(stderr, "tablora-mcp: --http %s: %s\n", tablora::base::escapeControls(address).c_str(), listen.error().c_str());
    return 2;
  }
  // A non-zero status returns through main as usual; only a clean end goes on to the abrupt exit
  // below.
  if (int status = tablora::mcp::serveHttp("tablora-mcp", *listen, tokenFile, options, stopPipe[0]); status != 0) return status;
  // Every session has ended; a connection's thread that has not yet let go of its stream
  // must not meet the program's static objects being torn down.
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, hence the flush
  // just before it.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view usage =
      "Usage: tablora-mcp [--require-person] [--watch-interval SECONDS] [--notify]\n"
      "                   [--http ADDRESS:PORT [--token-file PATH]]\n"
      "       tablora-mcp install|uninstall HOST [--scope user|project] [--dry-run] [--force] ...\n"
      "Serves the tablora commands as MCP tools over standard input and output, one JSON-RPC\n"
      "message per line, or over streamable HTTP on loopback. Agent hosts start it; see tablora-mcp(1).\n"
      "  --require-person          offer the tools that make a change only to a client that can ask its user\n"
      "  --watch-interval SECONDS  how often the queues are read while anybody listens (30; fractions allowed)\n"
      "  --notify                  a desktop notification when a table is booked or a queue entry ends\n"
      "  --http ADDRESS:PORT       serve streamable HTTP at a loopback address (port 0 for a free one);\n"
      "                            the endpoint's URL is the first line on standard output\n"
      "  --token-file PATH         the token every HTTP request must carry (Authorization: Bearer);\n"
      "                            a new one is written there when the file does not exist\n"
      "                            (default $XDG_STATE_HOME/tablora/http-token)\n"
      "  install HOST              write tablora-mcp into the host's configuration (tablora-mcp install --help)\n";
  // Installing into a host's configuration, or taking it out, is a command of its own.
  if (argc >= 2 && (std::string_view(argv[1]) == "install" || std::string_view(argv[1]) == "uninstall")) {
    char self[PATH_MAX];
    // The resolved link gives the absolute path of the running binary, whereas argv[0] may be
    // relative or a bare name found through PATH; it serves only as the fallback.
    const bool found = realpath("/proc/self/exe", self) != nullptr;
    return tablora::hosts::runInstall(std::string_view(argv[1]) == "install", std::vector<std::string>(argv + 2, argv + argc),
                                      found ? self : argv[0]);
  }
  tablora::mcp::ServerOptions options;
  std::optional<std::string> httpAddress, tokenFile;
  // Arguments take effect in order, so a bad option before --help or --version ends the run first;
  // when a value option is repeated, the last one wins.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "version") {
      std::printf("tablora-mcp %s\n", std::string(tablora::kVersion).c_str());
      return 0;
    }
    if (arg == "--require-person") {
      options.requirePerson = true;
      continue;
    }
    if (arg == "--notify") {
      options.notify = true;
      continue;
    }
    if (arg == "--watch-interval" || arg.starts_with("--watch-interval=")) {
      // 17 is the length of "--watch-interval=". A missing value becomes the empty string, which
      // the check below rejects with the same message as a malformed one.
      std::string value = arg.starts_with("--watch-interval=") ? std::string(arg.substr(17)) : i + 1 < argc ? argv[++i] : "";
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // From a millisecond to a day.
      if (!value.empty() && *end == '\0' && seconds >= 0.001 && seconds <= 86400) {
        // The fraction is kept down to whole milliseconds: 2.5 becomes 2500. The lower bound of
        // 0.001 keeps the result from being cut to zero.
        options.watchInterval = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
        continue;
      }
      std::fprintf(stderr, "tablora-mcp: --watch-interval takes seconds, from 0.001 to 86400\n");
      return 2;
    }
    if (arg == "--http" || arg == "--token-file" || arg.starts_with("--http=") || arg.starts_with("--token-file=")) {
      const bool http = arg.starts_with("--http");
      // Only the first equals sign separates, so --token-file=/a=b yields /a=b. Without one, the
      // next argument is consumed as the value, whatever it looks like.
      const std::size_t eq = arg.find('=');
      if (eq == std::string_view::npos && i + 1 >= argc) {
        std::fprintf(stderr, "tablora-mcp: %s needs a value\n", std::string(arg).c_str());
        return 2;
      }
      (http ? httpAddress : tokenFile) = eq != std::string_view::npos ? std::string(arg.substr(eq + 1)) : std::string(argv[++i]);
      continue;
    }
    bool help = arg == "--help" || arg == "-h" || arg == "help";
    if (!help) std::fprintf(stderr, "tablora-mcp: unknown option %s\n", tablora::base::escapeControls(arg).c_str());
    std::fputs(usage.data(), help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // A client that goes away must not end the server before it has ended its children.
  std::signal(SIGPIPE, SIG_IGN);
  // The handlers are installed only once the pipe exists, since they write to it; if it cannot be
  // made, the signals keep the disposition they had.
  if (pipe(stopPipe) == 0) {
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  }

  // The server holds the session's tokens: no core dump or ptrace by others may read them.
  prctl(PR_SET_DUMPABLE, 0);
  // Checked after the loop because the two options may come in either order.
  if (tokenFile && !httpAddress) {
    std::fprintf(stderr, "tablora-mcp: --token-file goes with --http\n");
    return 2;
  }
  if (httpAddress) return serveOverHttp(*httpAddress, tokenFile.value_or(tablora::mcp::defaultTokenFile()), options);

  // Declared before the server, whose callback holds a reference to it, and so destroyed after it.
  tablora::FdWriter out(STDOUT_FILENO, "standard output");
  tablora::mcp::Server server([&out](const std::string& line) { (void)out.write(line + "\n"); }, options);

  tablora::mcp::LineReader lines([&server](std::string_view line) { server.handle(line); });
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    // Without a stop pipe only standard input is polled, and the second entry's revents stays 0.
    if (poll(fds, stopPipe[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the input, so that a client that keeps sending cannot delay the stop.
    if (stopPipe[0] >= 0 && fds[1].revents != 0) {
      server.close(true);
      return 0;
    }
    // Any event counts, not just POLLIN: a hang-up must reach read, whose 0 ends the loop.
    if (fds[0].revents == 0) continue;
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  // The line reader is ended while the server is still open, so that a line it may hand over now
  // can still be handled.
  lines.end();
  server.close(false);
  return 0;
}
