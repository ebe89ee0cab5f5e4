#pragma once
// The application object: global options, the origin check, dispatch, and the operations
// that every command handler shares.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/error.hpp"
#include "cli/flags.hpp"
#include "cli/session.hpp"
#include "cli/writer.hpp"
#include "credentials/store.hpp"
#include "json/value.hpp"

namespace tablora {

inline constexpr std::string_view kVersion = "0.1.2";
inline constexpr std::string_view kDefaultAPIURL = "https://api.tablora.com";

// A handler's answer: a value to print, no value (a service body of null), or a failure.
using Outcome = Result<std::optional<json::Value>>;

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

  // The bearer token for this run: the stored one while it has more than 30 seconds
  // left, otherwise a refreshed one, saved before it is answered.
  Result<std::string> accessToken(api::Client& client);
  // Stores a token answer as the session record, its expiry counted from now.
  Result<void> saveTokens(const api::Tokens& tokens);

  // The command groups; each answers a result to print or a failure.
  Outcome auth(api::Client& client, const std::vector<std::string>& words, bool noBrowser);
  Outcome account(api::Client& client, const std::vector<std::string>& words);
  Outcome venues(api::Client& client, const std::vector<std::string>& words);
  Outcome queues(api::Client& client, const std::vector<std::string>& words);
  // The account view shared by auth status and account show.
  Outcome getAccount(api::Client& client);

  // A flag set whose messages go to Stderr.
  FlagSet newFlagSet(std::string name) { return FlagSet(std::move(name), Stderr); }

  credentials::Store& Store;
  Writer& Stdout;
  Writer& Stderr;
  std::string APIURL;
  std::string Output = "human";

 private:
  int runCommand(const std::vector<std::string>& args);
  Outcome dispatch(api::Client& client, const Globals& globals);
  Result<savedCredential> storedCredential();
  Outcome login(api::Client& client, bool noBrowser);
  Outcome logout(api::Client& client);
  Result<void> openVerificationPage(const std::string& url);
  Outcome leaveQueues(api::Client& client, const std::string& token, const std::vector<std::string>& words);
  Outcome joinQueues(api::Client& client, const std::string& token, const std::vector<std::string>& words);
};

// Refuses an origin that is not https (or loopback http), or that has credentials, a
// path, a query or a fragment.
Result<void> validateAPIURL(std::string_view origin);

// The exit status for an error code.
int exitStatusFor(std::string_view code);

// The decoded body; JSON null is no value. A body that is not one JSON value fails
// with the reader's message as plain text. The body is kept, not copied, for printing.
Outcome decodeJSON(std::string body);

// {"data":{key: decoded body},"version":1}
Outcome wrapRaw(std::string_view key, std::string body);

}  // namespace tablora
