#pragma once
// The application object: global options, the origin check, dispatch through the command
// table to the handlers, and the output of what they answer.

#include "api/client.hpp"
#include "base/failure.hpp"
#include "cli/command_context.hpp"
#include "cli/command_table.hpp"
#include "cli/flags.hpp"
#include "cli/global_options.hpp"
#include "cli/output.hpp"
#include "cli/program.hpp"
#include "cli/session.hpp"
#include "cli/writer.hpp"
#include "credentials/store.hpp"
#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tablora {

// What extractGlobals leaves for dispatch.
struct Globals {
  std::vector<std::string> words;
  bool noBrowser = false;
};

class App {
 public:
  // The process's App: standard output and error, the origin from TABLORA_API_URL or
  // the default, the human output mode.
  explicit App(credentials::Store& store);
  // An App over given writers and origin, for tests.
  App(credentials::Store& store, Writer& out, Writer& err, std::string apiURL);

  // Runs one command line (without the program name) and answers the exit status.
  int Run(const std::vector<std::string>& args);
  // The same, its requests going through `client` (a long-lived process's, with kept
  // connections) when the run's origin is the client's.
  int Run(const std::vector<std::string>& args, api::Client& client);

  // Removes the global options from `args`, applying them to Output and APIURL.
  Result<Globals> extractGlobals(const std::vector<std::string>& args);

  // Writes a result to Stdout; fails with the writer's reason.
  std::expected<void, std::string> print(const json::Value& result);
  // Reports a failure where the output mode says and answers its exit status.
  int fail(const Failure& failure);
  void usage();

  // The session of this run's origin.
  Session session() { return Session(Store, APIURL); }

  credentials::Store& Store;
  Writer& Stdout;
  Writer& Stderr;
  std::string APIURL;
  OutputMode Output = OutputMode::human;

 private:
  int run(const std::vector<std::string>& args, api::Client* given);
  Outcome dispatch(api::Client& client, const Globals& globals);
};

// Refuses an origin that is not https (or loopback http), or that has credentials, a
// path, a query or a fragment.
Result<void> validateAPIURL(std::string_view origin);

}  // namespace tablora
