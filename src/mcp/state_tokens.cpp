#include "mcp/state_tokens.hpp"

#include "base/random.hpp"

namespace tablora::mcp {

std::size_t StateTokens::bytesHeld() const {
  std::set<const Snapshot*> counted;
  std::size_t bytes = 0;
  for (const Kept& k : kept_)
    if (k.seen.snapshot && counted.insert(k.seen.snapshot.get()).second) bytes += k.seen.snapshot->bytes;
  return bytes;
}

std::string StateTokens::mint(Seen seen) {
  // Not a secret, but never one a caller could mean for another.
  std::string token = "q" + base::randomHex(12).value_or("0");
  std::lock_guard lock(mutex_);
  // Consecutive answers of the same reading share one token.
  if (!kept_.empty() && kept_.back().seen.snapshot == seen.snapshot && kept_.back().seen.only == seen.only)
    return kept_.back().token;
  kept_.push_back(Kept{token, std::move(seen)});
  while (kept_.size() > 1 && (kept_.size() > kMostTokens || bytesHeld() > kMostBytes)) kept_.pop_front();
  return token;
}

std::optional<Seen> StateTokens::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  for (const Kept& k : kept_)
    if (k.token == token) return k.seen;
  return std::nullopt;
}

}  // namespace tablora::mcp
