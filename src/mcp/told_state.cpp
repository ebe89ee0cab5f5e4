/*
 * Keeps a record per account in a JSON file that several processes share, and falls back to memory
 * when the disk fails. An update takes the lock file, decodes all the accounts, lets the caller
 * change its own, trims that one and writes everything back while the lock is held. Once the
 * folder fails, folder_ is emptied, and later updates work on memory_ alone and succeed, so the
 * failure is reported once.
 */
#include "mcp/told_state.hpp"

#include "base/user_files.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace tablora::mcp {
namespace {

using json::Object;
using json::Value;
using base::Fd;

// Another process holds the lock only while it reads and writes the file.
constexpr auto kLockWait = std::chrono::seconds(5);

std::unexpected<Failure> systemFailure(std::string doing) {
  return failPlain(std::move(doing) + ": " + std::strerror(errno));
}

// Polls every 10 ms, since flock itself takes no time-out; the first try comes before the deadline
// is looked at. A lock held elsewhere and an interrupting signal are retried, while other errors
// fail at once.
Result<void> lockWithin(int fd, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return systemFailure("lock " + path);
    if (std::chrono::steady_clock::now() >= until) return failPlain("lock " + path + ": another process holds it");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Keeps an account's record within its bound: the lowest IDs, the oldest entries, go first.
void bound(Told& told) {
  while (told.entries.size() > kMostToldEntries) told.entries.erase(told.entries.begin());
}

}  // namespace

std::map<std::string, Told> decodeTold(std::string_view text) {
  std::map<std::string, Told> accounts;
  auto value = json::parse(text);
  const Value* all = value ? json::member(&*value, "accounts") : nullptr;
  if (all == nullptr || !all->object()) return accounts;
  for (const json::Member& account : all->object()->members()) {
    if (accounts.size() >= kMostToldAccounts) break;
    // Only what this program writes: text it would write back otherwise.
    if (!base::isUTF8(account.key)) continue;
    Told told;
    if (const Value* lost = json::member(&account.value, "watch_lost"); lost && lost->boolean()) told.watchLost = *lost->boolean();
    if (const Value* entries = json::member(&account.value, "entries"); entries && entries->object())
      for (const json::Member& e : entries->object()->members()) {
        std::int64_t id = 0;
        // The whole key must be a number: 12x parses as 12 but stops short of the end, so it is
        // skipped, as an empty or overflowing key is.
        auto [end, ec] = std::from_chars(e.key.data(), e.key.data() + e.key.size(), id);
        if (ec == std::errc() && end == e.key.data() + e.key.size() && e.value.string() && base::isUTF8(*e.value.string()))
          told.entries[id] = *e.value.string();
      }
    bound(told);
    accounts[account.key] = std::move(told);
  }
  return accounts;
}

std::string encodeTold(const std::map<std::string, Told>& accounts) {
  Object all;
  for (const auto& [account, told] : accounts) {
    Object entries;
    for (const auto& [id, what] : told.entries) entries.set(std::to_string(id), what);
    all.set(account, Object{{"entries", std::move(entries)}, {"watch_lost", told.watchLost}});
  }
  return json::toText(Value(Object{{"accounts", std::move(all)}, {"version", 1}})).value_or("{}") + "\n";
}

ToldState::ToldState(std::string account, std::string name)
    : ToldState(std::move(account), base::userFolder("XDG_STATE_HOME", ".local/state"), std::move(name)) {}

ToldState::ToldState(std::string account, std::string folder, std::string name)
    : account_(std::move(account)), folder_(std::move(folder)), name_(std::move(name)) {}

Result<void> ToldState::update(const std::function<void(Told&)>& change) {
  // A folder that fails once is given up for this process: the record in memory then
  // still tells each thing once.
  auto inMemory = [&] {
    folder_.clear();
    change(memory_);
    bound(memory_);
  };
  if (folder_.empty()) {
    inMemory();
    return {};
  }
  if (auto made = base::makeFolder(folder_); !made) {
    inMemory();
    return made;
  }
  // A separate file is locked because the JSON file is replaced at each write: a lock on that one
  // would stay with the old file, and a process opening the new one would not be held back.
  const std::string lockPath = folder_ + "/" + name_ + ".lock";
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    inMemory();
    return systemFailure("open " + lockPath);
  }
  if (auto locked = lockWithin(lock.get(), lockPath); !locked) {
    inMemory();
    return locked;
  }
  std::map<std::string, Told> accounts = decodeTold(base::readSmallFile(folder_ + "/" + name_ + ".json", kLongestToldFile));
  // A full file makes room for this account by letting another go.
  if (!accounts.contains(account_) && accounts.size() >= kMostToldAccounts) accounts.erase(accounts.begin());
  // With 64 accounts kept and this one new, the erase above leaves 63 and this line adds an empty
  // record, which makes 64 again.
  Told& told = accounts[account_];
  change(told);
  bound(told);
  // Copied before the write, so that a failed write need not run change a second time: memory_
  // already holds its outcome. After a good write, it is the record that a later failure goes on
  // from.
  memory_ = told;
  if (auto written = base::writeWhole(folder_ + "/" + name_ + ".json", encodeTold(accounts)); !written) {
    folder_.clear();
    return written;
  }
  return {};
}

}  // namespace tablora::mcp
