#include "mcp/watcher.hpp"

#include "cli/command_table.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <malloc.h>

#include <algorithm>

namespace tablora::mcp {
namespace {

using json::Value;
using json::member;

// However long the service stays down, it is asked again at least this often.
constexpr std::chrono::milliseconds kLongestBackOff = std::chrono::minutes(15);
constexpr int kDoublings = 5;
// What a map node costs beside its text, roughly.
constexpr std::size_t kEntryOverhead = 96;
// A reading this large leaves its tree's memory free but held; it is given back.
constexpr std::size_t kLargeReading = 1u << 20;

void put(Snapshot& s, std::int64_t id, std::string text) {
  auto [at, added] = s.entries.try_emplace(id);
  if (!added) s.bytes -= at->second.size() + kEntryOverhead;
  s.bytes += text.size() + kEntryOverhead;
  at->second = std::move(text);
}

void putAll(Snapshot& s, const json::Array& entries) {
  for (const Value& entry : entries)
    if (const Value* id = member(&entry, kEntryIdKey); id && id->integer()) put(s, *id->integer(), json::toText(entry).value_or("null"));
}

}  // namespace

SnapshotPtr snapshotOfEntries(const json::Array& entries) {
  auto s = std::make_shared<Snapshot>();
  putAll(*s, entries);
  return s;
}

SnapshotPtr snapshotOf(const Value& result) {
  const Value* list = member(member(member(&result, "data"), kQueuesKey), "data");
  return snapshotOfEntries(list != nullptr && list->array() ? *list->array() : json::Array{});
}

SnapshotPtr amended(const SnapshotPtr& base, const json::Array& entries, const std::vector<std::int64_t>& gone) {
  auto s = std::make_shared<Snapshot>(base ? *base : Snapshot{});
  putAll(*s, entries);
  for (std::int64_t id : gone)
    if (auto at = s->entries.find(id); at != s->entries.end()) {
      s->bytes -= at->second.size() + kEntryOverhead;
      s->entries.erase(at);
    }
  return s;
}

std::vector<Change> changesBetween(const Snapshot& before, const Snapshot& after, const std::set<std::int64_t>& only) {
  std::vector<Change> changes;
  auto parsed = [](const std::string& text) { return json::parse(text).value_or(Value()); };
  auto counted = [&](std::int64_t id) { return only.empty() || only.contains(id); };
  // Both in the order of their IDs: one pass over the two, texts compared as written (the
  // writer puts every object's keys in one order).
  auto b = before.entries.begin(), a = after.entries.begin();
  while (b != before.entries.end() || a != after.entries.end()) {
    if (a == after.entries.end() || (b != before.entries.end() && b->first < a->first)) {
      if (counted(b->first)) changes.push_back(Change{b->first, parsed(b->second), Value()});
      ++b;
    } else if (b == before.entries.end() || a->first < b->first) {
      if (counted(a->first)) changes.push_back(Change{a->first, Value(), parsed(a->second)});
      ++a;
    } else {
      if (b->second != a->second && counted(a->first)) changes.push_back(Change{a->first, parsed(b->second), parsed(a->second)});
      ++a;
      ++b;
    }
  }
  return changes;
}

bool needsPerson(const Failure& failure) {
  const Error* e = failure.findError();
  return e != nullptr && (e->Code == "authentication_required" || e->Code == "keyring_unavailable");
}

Watcher::Watcher(Runner& runner, std::chrono::milliseconds interval)
    : runner_(runner), interval_(interval), thread_([this] { run(); }) {}

Watcher::~Watcher() { stop(); }

void Watcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  reading_.cancel();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Watcher::readings() const {
  std::lock_guard lock(mutex_);
  return readings_;
}

SnapshotPtr Watcher::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void Watcher::learned(SnapshotPtr now) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(now);
}

std::optional<Failure> Watcher::failing() const {
  std::lock_guard lock(mutex_);
  return failing_;
}

void Watcher::hurry() {
  std::lock_guard lock(mutex_);
  hurried_ = true;
  changed_.notify_all();
}

std::unique_ptr<Watcher::Listening> Watcher::listen(Heard heard, SnapshotPtr baseline) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++nextId_;
  listeners_.emplace(id, Listener{std::move(heard), baseline ? std::move(baseline) : latest_});
  changed_.notify_all();
  return std::unique_ptr<Listening>(new Listening(*this, id));
}

Watcher::Listening::~Listening() {
  std::unique_lock lock(watcher_.mutex_);
  watcher_.listeners_.erase(id_);
  watcher_.changed_.notify_all();
  // What it is being told may use what the listener owns: that ends first.
  watcher_.changed_.wait(lock, [&] { return watcher_.calling_ != id_; });
}

void Watcher::tell(std::unique_lock<std::mutex>& lock, std::vector<std::pair<std::uint64_t, std::function<void()>>> calls) {
  for (auto& [id, call] : calls) {
    if (!listeners_.contains(id)) continue;
    calling_ = id;
    lock.unlock();
    call();
    lock.lock();
    calling_ = 0;
    changed_.notify_all();
  }
}

std::chrono::milliseconds Watcher::backOff(const Failure& failure) {
  const Error* e = failure.findError();
  if (e != nullptr && e->RetryAfter >= 0) {
    // The service said when: that, and never sooner than usual.
    failures_ = 0;
    return std::max(interval_, std::chrono::milliseconds(std::min<std::int64_t>(e->RetryAfter, 86400) * 1000));
  }
  // Down, slow, refusing the session or limiting the rate without saying when: less and
  // less often, then again as usual once a reading succeeds.
  failures_ = std::min(failures_ + 1, kDoublings);
  return std::max(interval_, std::min(interval_ * (1 << failures_), kLongestBackOff));
}

bool Watcher::waitForTurn(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !listeners_.empty(); });
    if (stopping_) return false;
    // Listeners that come and go never bring a reading forward: it is due an interval (or
    // a back-off) after the last one, or sooner when hurried, but never before `earliest_`.
    Clock::time_point due = hurried_ ? std::max(earliest_, std::min(due_, lastStart_ + kHurrySpacing)) : due_;
    if (Clock::now() >= due) return true;
    const bool wasHurried = hurried_;
    changed_.wait_until(lock, due, [&] { return stopping_ || listeners_.empty() || hurried_ != wasHurried; });
  }
}

void Watcher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!waitForTurn(lock)) return;
    hurried_ = false;
    lastStart_ = Clock::now();
    lock.unlock();
    Result<Value> read = runner_.readQueues(reading_);
    lock.lock();
    if (stopping_) return;
    ++readings_;
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<std::uint64_t, std::function<void()>>> calls;
    bool trim = false;
    if (read) {
      failures_ = 0;
      failing_.reset();
      SnapshotPtr snapshot = snapshotOf(*read);
      due_ = now + interval_;
      earliest_ = now;
      // One comparison for every listener that saw the same snapshot.
      std::map<const Snapshot*, std::shared_ptr<const std::vector<Change>>> compared;
      for (auto& [id, listener] : listeners_) {
        auto& changes = compared[listener.seen.get()];
        if (!changes)
          changes = std::make_shared<const std::vector<Change>>(
              listener.seen ? changesBetween(*listener.seen, *snapshot) : std::vector<Change>{});
        calls.emplace_back(id, [read = listener.heard.read, changes, snapshot] { read(*changes, snapshot); });
        listener.seen = snapshot;
      }
      trim = snapshot->bytes > kLargeReading;
      latest_ = std::move(snapshot);
    } else {
      failing_ = read.error();
      due_ = earliest_ = now + backOff(read.error());
      // A failure that needs the person ends when the person acts: a hurried reading may
      // look sooner (it costs no request while nobody is signed in).
      if (needsPerson(read.error())) earliest_ = now;
      for (auto& [id, listener] : listeners_)
        calls.emplace_back(id, [failed = listener.heard.failed, failure = read.error()] { failed(failure); });
    }
    tell(lock, std::move(calls));
    if (stopping_) return;
    if (trim) {
      lock.unlock();
      read = Value();
      malloc_trim(0);
      lock.lock();
    }
  }
}

}  // namespace tablora::mcp
