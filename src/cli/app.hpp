#pragma once
// The application object: global options, the origin check, dispatch through the command
// table, and the operations that every command handler shares.

#include "api/client.hpp"
#include "base/failure.hpp"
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

  // Removes the global options from `args`, applying them to Output and APIURL.
  Result<Globals> extractGlobals(const std::vector<std::string>& args);

  // Writes a result to Stdout; fails with the writer's reason.
  std::expected<void, std::string> print(const json::Value& result);
  // Reports a failure where the output mode says and answers its exit status.
  int fail(const Failure& failure);
  void usage();

  // The session of this run's origin.
  Session session() { return Session(Store, APIURL); }

  // A flag set whose messages go to Stderr.
  FlagSet newFlagSet(std::string name) { return FlagSet(std::move(name), Stderr); }

  // The handlers of the command table.
  Outcome login(CommandCall& call);
  Outcome logout(CommandCall& call);
  Outcome showAccount(CommandCall& call);
  Outcome searchVenues(CommandCall& call);
  Outcome readCalendar(CommandCall& call);
  Outcome listQueues(CommandCall& call);
  Outcome joinQueues(CommandCall& call);
  Outcome leaveQueues(CommandCall& call);
  Outcome describeCommands(const std::vector<std::string>& words);
  Outcome describeCommand(const std::vector<std::string>& words);
  Outcome showVersion(const std::vector<std::string>& words);
  Outcome showUsage(const std::vector<std::string>& words);

  credentials::Store& Store;
  Writer& Stdout;
  Writer& Stderr;
  std::string APIURL;
  OutputMode Output = OutputMode::human;

 private:
  Outcome dispatch(api::Client& client, const Globals& globals);
  Outcome runGroup(const GroupSpec& group, api::Client& client, const std::vector<std::string>& words, bool noBrowser);
  // Sends the call's request with its token and turns the 2xx body into the result:
  // as decoded, or wrapped under `key` when one is given.
  Outcome send(CommandCall& call, std::string_view method, const std::string& path, const json::Value* body,
               std::string_view key = {}, const api::Headers& extra = {});
  Result<void> openVerificationPage(const std::string& url);
};

// Refuses an origin that is not https (or loopback http), or that has credentials, a
// path, a query or a fragment.
Result<void> validateAPIURL(std::string_view origin);

}  // namespace tablora
