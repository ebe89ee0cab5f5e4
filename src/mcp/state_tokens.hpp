#pragma once
// What a caller saw of the queues, handed out as a short token with queues_list, a
// confirmed join and every queues_wait answer, and handed back to queues_wait as `since`,
// which then answers exactly the changes since. The snapshots are shared with the watch;
// the tokens are bounded in number and in the memory of the snapshots they keep.

#include "mcp/watcher.hpp"

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tablora::mcp {

// What a caller saw: the entries, and which of them it asked about (all when empty).
struct Seen {
  SnapshotPtr snapshot;
  std::set<std::int64_t> only;
};

class StateTokens {
 public:
  static constexpr std::size_t kMostTokens = 1024, kMostBytes = 64u << 20;
  std::string mint(Seen seen);
  // What the token was handed out with; nothing when this server never did, or forgot it
  // (the oldest go first).
  std::optional<Seen> find(const std::string& token) const;

 private:
  struct Kept {
    std::string token;
    Seen seen;
  };
  // The bytes of the distinct snapshots the tokens keep.
  std::size_t bytesHeld() const;
  mutable std::mutex mutex_;
  std::list<Kept> kept_;  // newest last
};

}  // namespace tablora::mcp
