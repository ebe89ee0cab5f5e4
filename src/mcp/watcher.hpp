#pragma once
// The watch over the user's queue entries: while anybody listens, the service's queue
// status is read once per interval, one request whatever the number of listeners or how
// often they come and go, through the server's kept client and session; it never sends a
// change. A rate limit is honoured (its Retry-After, or a back-off), a service that is
// down, slow or refusing the session is asked less and less often and then again as
// usual, and nothing is read while nobody listens.
//
// Each reading is one Snapshot, shared by everyone who holds it; listeners keep a pointer
// to the one they saw last, so that a listener costs the same whatever the size of the
// list, and the changes from one snapshot to the next are computed once per reading for
// every listener that saw the same one.

#include "json/value.hpp"
#include "mcp/runner.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tablora::mcp {

// The user's entries as one reading (or this server's own answer) showed them: each
// entry's JSON text by its ID.
struct Snapshot {
  std::map<std::int64_t, std::string> entries;
  std::size_t bytes = 0;  // roughly what it holds in memory
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The entries of a queues_list result, or of a list of entries.
SnapshotPtr snapshotOf(const json::Value& queuesResult);
SnapshotPtr snapshotOfEntries(const json::Array& entries);
// A snapshot with `entries` put in (replacing those of the same ID) and `gone` taken out.
SnapshotPtr amended(const SnapshotPtr& base, const json::Array& entries, const std::vector<std::int64_t>& gone);

// One queue entry's change between two snapshots: as it was and as it is (null when it
// was not there, or is not any more).
struct Change {
  std::int64_t id;
  json::Value before, after;
};

// The changes from one snapshot's entries to another's, in the order of their IDs; among
// `only` when it is not empty.
std::vector<Change> changesBetween(const Snapshot& before, const Snapshot& after, const std::set<std::int64_t>& only = {});

// Whether a failure of the watch needs the person (a sign-in, the keyring), rather than
// time: a wait can only end with it.
bool needsPerson(const Failure& failure);

class Watcher {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{30000};

  Watcher(Runner& runner, std::chrono::milliseconds interval);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  std::chrono::milliseconds interval() const { return interval_; }

  // What a listener is told, on the watcher's thread and without its lock: each reading
  // that succeeded, with the changes since the snapshot the listener saw last (none for its
  // first, which becomes its baseline when it had none); or why a reading failed (the watch
  // goes on).
  struct Heard {
    std::function<void(const std::vector<Change>& changes, const SnapshotPtr& now)> read;
    std::function<void(const Failure& failure)> failed = [](const Failure&) {};
  };
  // While the handle lives, the service is read and the listener told. Its baseline is
  // `baseline`, or the latest snapshot when none is given, or the first reading when there
  // is none yet. Ending the handle waits for a call to it under way: never end it from
  // within one.
  class Listening {
   public:
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    friend class Watcher;
    Listening(Watcher& watcher, std::uint64_t id) : watcher_(watcher), id_(id) {}
    Watcher& watcher_;
    std::uint64_t id_;
  };
  std::unique_ptr<Listening> listen(Heard heard, SnapshotPtr baseline = nullptr);

  // The latest the server knows of the entries: the last reading, amended by what its own
  // tools have answered since; nothing before the first.
  SnapshotPtr latest() const;
  // What a tool answered of the entries (a list read whole, an entry joined or left): the
  // latest becomes it, without telling anyone (the next reading tells each listener what
  // changed since what it saw).
  void learned(SnapshotPtr now);
  // The failure of the last reading, while the watch fails.
  std::optional<Failure> failing() const;
  // Asks for a reading sooner than the interval (a wait names an entry the latest reading
  // does not know, or the session may have come back): at most one per kHurrySpacing, and
  // never before a Retry-After; nothing while nobody listens.
  void hurry();

  // Readings made, for the bench and the tests.
  std::uint64_t readings() const;
  // Ends the watch: a reading under way is cancelled.
  void stop();

  static constexpr auto kHurrySpacing = std::chrono::seconds(5);

 private:
  using Clock = std::chrono::steady_clock;
  struct Listener {
    Heard heard;
    SnapshotPtr seen;  // its baseline, then the last reading it was told of
  };
  void run();
  // Waits until the next reading is due; false when the watch stops first.
  bool waitForTurn(std::unique_lock<std::mutex>& lock);
  // Tells each listener still there, one at a time and without the lock.
  void tell(std::unique_lock<std::mutex>& lock, std::vector<std::pair<std::uint64_t, std::function<void()>>> calls);
  // How long to wait before the next reading after one that failed with `failure`.
  std::chrono::milliseconds backOff(const Failure& failure);

  Runner& runner_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t calling_ = 0;  // the listener being told, without the lock
  std::uint64_t nextId_ = 0;
  std::uint64_t readings_ = 0;
  int failures_ = 0;  // in a row
  SnapshotPtr latest_;
  std::optional<Failure> failing_;
  // When the next reading is due, and the earliest a hurried one may be (a Retry-After or
  // back-off, or the spacing of hurried readings).
  Clock::time_point due_{}, earliest_{};
  Clock::time_point lastStart_{};  // when the last reading began
  bool hurried_ = false;
  bool stopping_ = false;
  base::Cancel reading_;  // ends a reading under way when the watch stops
  std::thread thread_;
};

}  // namespace tablora::mcp
