#pragma once
// The commands run inside the server, as `tablora --json` runs them and printing what it
// prints, byte for byte: through one client whose connections are kept between calls
// (TLS context and trust store made once), and one session read from the keyring once and
// kept in memory until a refresh is due; when the service refuses it, the keyring is read
// again and the command run once more with the session found there, if it is another
// (the person signed out and in elsewhere). At most kMaxWorkers commands run at once.

#include "api/client.hpp"
#include "base/cancel.hpp"
#include "cli/writer.hpp"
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

// What a command printed, and its exit status.
struct Ran {
  int status = 0;
  std::string out, err;
};

class Runner {
 public:
  // The service's origin, from TABLORA_API_URL or the default; the session in `store`, or
  // in the desktop keyring when none is given.
  explicit Runner(credentials::Store* store = nullptr);
  const std::string& origin() const { return origin_; }

  // Runs the command line `words` (after the program's name) on this thread once one of
  // the kMaxWorkers is free, `waiting` telling what it waits for meanwhile; nothing when
  // `cancel` came first. `cancel` ends the command's requests at once.
  std::optional<Ran> run(const std::vector<std::string>& words, const base::Cancel& cancel,
                         const std::function<void(std::string)>& waiting);
  // The sign-in, which waits for a person and holds no worker: lines for the person go to
  // `err` as they are written.
  Ran runSignIn(const std::vector<std::string>& words, const base::Cancel& cancel, Writer& err);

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
  Ran runNow(const std::vector<std::string>& words, const base::Cancel& cancel, Writer* err);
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

// The tool result of a command: its JSON as structuredContent and as text; a non-zero exit
// status makes it a tool error that carries the status.
json::Value toolResult(const Ran& ran);
// A tool error of the server's own, with the exit status the command line gives its code.
json::Value failureResult(std::string_view code, std::string message);
// The error code a tool result reports, if it failed.
std::string errorCode(const json::Value& result);

}  // namespace tablora::mcp
