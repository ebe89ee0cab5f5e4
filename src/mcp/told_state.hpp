#pragma once
// What the person was told of their queue entries, per account, kept in the user's state
// folder ($XDG_STATE_HOME/tablora/notified.json, or ~/.local/state/…) and shared by every
// process that tells them, so that each booking and each ending is told once, however
// many servers watch and however often they start again. Each change of it is made whole
// under a lock file and written to a new file that replaces the old, so that a reader
// never sees half of it.

#include "base/failure.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tablora::mcp {

// One account's record.
struct Told {
  // By entry ID: "waiting DESCRIPTION" (seen waiting, nothing told), "booked KEY" (its
  // booking told, KEY naming the reservation), or "ended" (its ending told, or it was seen
  // only once it had ended).
  std::map<std::int64_t, std::string> entries;
  bool watchLost = false;  // the person was told that bookings are no longer watched
};

// The records of every account, as the file holds them; nothing of what does not read.
std::map<std::string, Told> decodeTold(std::string_view text);
std::string encodeTold(const std::map<std::string, Told>& accounts);

// The most entries kept per account, and accounts per file.
inline constexpr std::size_t kMostToldEntries = 4096, kMostToldAccounts = 64;
// The most the file is read of: a larger one is taken as empty.
inline constexpr std::size_t kLongestToldFile = 4u << 20;

class ToldState {
 public:
  // The file of the user's state folder, for `account` (the API origin); without a folder
  // (no XDG_STATE_HOME and no HOME) the record lives in memory for this process only.
  // `name` names the file (NAME.json, locked by NAME.lock): what was told, or another
  // record kept the same way.
  explicit ToldState(std::string account, std::string name = "notified");
  // For the tests: the folder to keep the file in.
  ToldState(std::string account, std::string folder, std::string name);

  // Runs `change` over the account's record under the lock, and keeps what it made of it.
  // Fails when the folder or the file cannot be written: the record then lives in memory
  // from there on, so that this process still tells each thing once.
  Result<void> update(const std::function<void(Told&)>& change);

 private:
  std::string account_, folder_, name_;
  Told memory_;  // without a folder, or when it fails
};

}  // namespace tablora::mcp
