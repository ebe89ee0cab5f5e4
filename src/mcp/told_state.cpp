#include "mcp/told_state.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tablora::mcp {
namespace {

using json::Object;
using json::Value;

constexpr const char* kFile = "notified.json";
constexpr const char* kLockFile = "notified.lock";
// Another process holds the lock only while it reads and writes the file.
constexpr auto kLockWait = std::chrono::seconds(5);

std::unexpected<Failure> systemFailure(std::string doing) {
  return failPlain(std::move(doing) + ": " + std::strerror(errno));
}

std::string stateFolder() {
  // The base folder must be absolute, or it is ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    return std::string(state) + "/tablora";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/.local/state/tablora";
  return {};
}

// Makes the folder and any missing parent, for the user alone.
Result<void> makeFolder(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return systemFailure("make " + part);
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> lockWithin(int fd, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return systemFailure("lock " + path);
    if (std::chrono::steady_clock::now() >= until) return failPlain("lock " + path + ": another process holds it");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// The file's text; empty when there is none yet, or it is too large to be ours.
std::string readAll(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kLongestToldFile)
    return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

Result<void> writeWhole(const std::string& folder, const std::string& text) {
  const std::string path = folder + "/" + kFile, fresh = path + ".new";
  {
    Fd fd(open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return systemFailure("write " + fresh);
    for (std::size_t put = 0; put < text.size();) {
      ssize_t n = write(fd.get(), text.data() + put, text.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemFailure("write " + fresh);
      put += static_cast<std::size_t>(n);
    }
  }
  if (rename(fresh.c_str(), path.c_str()) != 0) return systemFailure("write " + path);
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
    Told told;
    if (const Value* lost = json::member(&account.value, "watch_lost"); lost && lost->boolean()) told.watchLost = *lost->boolean();
    if (const Value* entries = json::member(&account.value, "entries"); entries && entries->object())
      for (const json::Member& e : entries->object()->members()) {
        std::int64_t id = 0;
        auto [end, ec] = std::from_chars(e.key.data(), e.key.data() + e.key.size(), id);
        if (ec == std::errc() && end == e.key.data() + e.key.size() && e.value.string()) told.entries[id] = *e.value.string();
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

ToldState::ToldState(std::string account) : ToldState(std::move(account), stateFolder()) {}

ToldState::ToldState(std::string account, std::string folder) : account_(std::move(account)), folder_(std::move(folder)) {}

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
  if (auto made = makeFolder(folder_); !made) {
    inMemory();
    return made;
  }
  const std::string lockPath = folder_ + "/" + kLockFile;
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    inMemory();
    return systemFailure("open " + lockPath);
  }
  if (auto locked = lockWithin(lock.get(), lockPath); !locked) {
    inMemory();
    return locked;
  }
  std::map<std::string, Told> accounts = decodeTold(readAll(folder_ + "/" + kFile));
  // A full file makes room for this account by letting another go.
  if (!accounts.contains(account_) && accounts.size() >= kMostToldAccounts) accounts.erase(accounts.begin());
  Told& told = accounts[account_];
  change(told);
  bound(told);
  memory_ = told;
  if (auto written = writeWhole(folder_, encodeTold(accounts)); !written) {
    folder_.clear();
    return written;
  }
  return {};
}

}  // namespace tablora::mcp
