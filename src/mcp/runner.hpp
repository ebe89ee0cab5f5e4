#pragma once
// The commands run inside the server through the one typed entry the command line uses,
// their answers the tool results `tablora --json` would print: through one client whose
// connections are kept between calls (TLS context and trust store made once), and one
// session read from the keyring once and kept in memory until a refresh is due; when the
// service refuses it, the keyring is read again and the command run once more with the
// session found there, if it is another (the person signed out and in elsewhere). At most
// kMaxWorkers commands run at once.

#include "api/client.hpp"
#include "base/cancel.hpp"
#include "cli/command_table.hpp"
#include "cli/sign_in_prompt.hpp"
#include "credentials/cached_store.hpp"
#include "credentials/keyring_store.hpp"
#include "json/value.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tablora::mcp {

inline constexpr int kMaxWorkers = 16;

class Runner {
 public:
  // The service's origin, from TABLORA_API_URL or the default; the session in `store`, or
  // in the desktop keyring when none is given.
  explicit Runner(credentials::Store* store = nullptr);
  const std::string& origin() const { return origin_; }
  // Makes what needs no person and no answer of the service ahead of the first call: the
  // transport with its TLS context and trust store, and the connection to the bus. The
  // keyring is not read: a locked one would ask the person when the host starts.
  void prepare();

  // Runs `command` with a tool's arguments (checked against its schema) on this thread
  // once one of the kMaxWorkers is free, `waiting` telling what it waits for meanwhile,
  // and answers its tool result; nothing when `cancel` came first. `cancel` ends the
  // command's requests at once.
  std::optional<json::Value> run(const CommandSpec& command, const json::Object& arguments, const base::Cancel& cancel,
                                 const std::function<void(std::string)>& waiting);
  // The sign-in, which waits for a person and holds no worker: `shown` hears its page and
  // code as soon as they are shown. Answers its tool result.
  json::Value runSignIn(const base::Cancel& cancel, std::function<void(const SignInCode&)> shown);

  // The user's queue entries as queues_list answers them, read through the kept client
  // and session as `tablora queues list` reads them; or its failure, the service's error
  // with the wait it asked for (RetryAfter) when it said. Holds no worker.
  Result<json::Value> readQueues(const base::Cancel& cancel);

  // The tool result of a failure, as the command that met it reports it with --json; a
  // keyring that cannot be reached as keyring_unavailable with what to do.
  json::Value reportOf(const Failure& failure);

  // keyring_unavailable with what to do, when the keyring cannot be reached; nothing when it can.
  std::optional<Error> unreachableKeyring();
  std::optional<json::Value> keyringUnreachable();

 private:
  static credentials::KeyringOptions keyringOptions();
  // The command through the typed entry, on this thread.
  Outcome runNow(const CommandSpec& command, const json::Object& arguments, const base::Cancel& cancel,
                 std::function<void(const SignInCode&)> shown = {});
  // The service refused the session in memory: it is read again from the keyring, and
  // answers whether the keyring holds another one now (signed in again elsewhere), with
  // which the command is worth running once more.
  bool takeUpStoredSession();

  const std::string origin_;
  credentials::KeyringStore keyring_{keyringOptions()};
  credentials::Store& beneath_;
  credentials::CachedStore store_{beneath_};
  api::Client client_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int busy_ = 0;
};

// The tool result of what a command answered, as `tablora --json` prints it: its JSON as
// structuredContent and as text; a failure as a tool error that carries the command's
// error report and exit status.
json::Value toolResult(const Outcome& outcome);
// A tool error of the server's own, with the exit status the command line gives its code.
json::Value failureResult(std::string_view code, std::string message);
// The error code a tool result reports, if it failed.
std::string errorCode(const json::Value& result);

}  // namespace tablora::mcp
