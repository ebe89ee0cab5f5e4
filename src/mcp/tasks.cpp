/*
 * Keeps the tool calls that a client polls as tasks in one map under one mutex. A task enters as
 * working through create and leaves that state through finish, cancel or expiry; a waiter in
 * result sleeps until then, or until its own cancel or the closing of the server. Expiry has no
 * timer: it happens when create, describe or list next runs. The stop functions are gathered under
 * the lock and run after it is released, because the mutex is not recursive and a stop may lead
 * back into this class.
 */
#include "mcp/tasks.hpp"

#include "base/random.hpp"

#include <algorithm>
#include <ctime>

namespace tablora::mcp {
namespace {

using json::Object;
using json::Value;

constexpr std::string_view kRelatedTaskKey = "io.modelcontextprotocol/related-task";

// UTC in whole seconds. Tasks made within one second share a stamp, so their order is taken from
// sequence and not from this text.
std::string nowRfc3339() {
  char text[32];
  std::time_t t = std::time(nullptr);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

RpcError noSuchTask() { return RpcError{kInvalidParams, "invalid params: no such task", Value()}; }

}  // namespace

std::string_view statusName(TaskStatus status) {
  switch (status) {
    case TaskStatus::working: return "working";
    case TaskStatus::completed: return "completed";
    case TaskStatus::failed: return "failed";
    case TaskStatus::cancelled: return "cancelled";
  }
  return "working";
}

// The caller holds mutex_, and runs the returned stops after letting it go. Waiters on an ended
// task were woken when it ended; those on a working task are woken here, find the id gone and
// answer an error.
std::vector<std::function<void()>> Tasks::expire() {
  std::vector<std::function<void()>> stops;
  const auto now = std::chrono::steady_clock::now();
  for (auto t = tasks_.begin(); t != tasks_.end();) {
    if (t->second.expires > now) {
      ++t;
      continue;
    }
    if (t->second.status == TaskStatus::working && t->second.stop) stops.push_back(std::move(t->second.stop));
    t = tasks_.erase(t);
  }
  if (!stops.empty()) changed_.notify_all();
  return stops;
}

void Tasks::ended(Task& task, TaskStatus status) {
  task.status = status;
  task.updatedAt = nowRfc3339();
  changed_.notify_all();
}

std::variant<std::string, RpcError> Tasks::create(std::optional<std::int64_t> ttlMs, std::function<void()> stop) {
  // A ttl of 0, a negative one or none gives 3600000 ms; 100000000 is cut to 86400000, which is a
  // day.
  const std::int64_t ttl = ttlMs && *ttlMs > 0 ? std::min(*ttlMs, kLongestTtlMs) : kDefaultTtlMs;
  std::string id = base::randomHex(16).value_or("");
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return RpcError{kInternalError, "the server is closing", Value()};
    stops = expire();
    if (tasks_.size() >= kMaxTasks) {
      // The oldest task that has ended makes room; with none ended, the client waits.
      auto oldest = tasks_.end();
      for (auto t = tasks_.begin(); t != tasks_.end(); ++t)
        if (t->second.status != TaskStatus::working && (oldest == tasks_.end() || t->second.sequence < oldest->second.sequence))
          oldest = t;
      // No stop is lost by returning here: the map holds at most 256 tasks, so had expire dropped
      // even one, this branch would not be entered.
      if (oldest == tasks_.end())
        return RpcError{kServerBusy, "server busy: " + std::to_string(kMaxTasks) + " tasks are under way", Value()};
      tasks_.erase(oldest);
    }
    const std::string now = nowRfc3339();
    tasks_.emplace(id, Task{id, ++sequence_, now, now, ttl, std::chrono::steady_clock::now() + std::chrono::milliseconds(ttl),
                            TaskStatus::working, std::move(stop), std::nullopt});
  }
  for (auto& s : stops) s();
  return id;
}

void Tasks::finish(const std::string& id, std::optional<Answer> answer) {
  std::lock_guard lock(mutex_);
  auto t = tasks_.find(id);
  // The first ending wins: an answer that comes after a cancel, or after the task was erased, is
  // dropped.
  if (t == tasks_.end() || t->second.status != TaskStatus::working) return;
  t->second.stop = nullptr;
  // Chosen before the answer is moved away below. A Value counts as completed even when it is a
  // tool result that reports an error.
  const TaskStatus status = !answer ? TaskStatus::cancelled
                            : std::holds_alternative<RpcError>(*answer) ? TaskStatus::failed
                                                                        : TaskStatus::completed;
  t->second.answer = std::move(answer);
  ended(t->second, status);
}

Value Tasks::shown(const Task& t, bool extension) const {
  const std::string status(statusName(t.status));
  const std::int64_t poll = poll_.count();
  if (!extension)
    return Object{{"taskId", t.id},         {"status", status},            {"ttl", t.ttlMs},
                  {"createdAt", t.createdAt}, {"lastUpdatedAt", t.updatedAt}, {"pollInterval", poll}};
  Object task{{"taskId", t.id},         {"status", status},            {"ttlMs", t.ttlMs},
              {"createdAt", t.createdAt}, {"lastUpdatedAt", t.updatedAt}, {"pollIntervalMs", poll}};
  // The extension's task carries its outcome: there is no tasks/result to wait on.
  if (t.answer) {
    if (const auto* error = std::get_if<RpcError>(&*t.answer)) {
      Object e{{"code", error->code}, {"message", error->message}};
      if (!error->data.isNull()) e.set("data", error->data);
      task.set("error", std::move(e));
    } else if (Value result = std::get<Value>(*t.answer); t.status == TaskStatus::completed && result.object()) {
      result.object()->set("resultType", "complete");
      task.set("result", std::move(result));
    }
  }
  return task;
}

std::optional<Value> Tasks::describe(const std::string& id, bool extension) {
  std::vector<std::function<void()>> stops;
  std::optional<Value> out;
  {
    std::lock_guard lock(mutex_);
    stops = expire();
    if (auto t = tasks_.find(id); t != tasks_.end()) out = shown(t->second, extension);
  }
  for (auto& s : stops) s();
  return out;
}

Value Tasks::list(bool extension) {
  std::vector<std::function<void()>> stops;
  json::Array out;
  {
    std::lock_guard lock(mutex_);
    stops = expire();
    std::vector<const Task*> ordered;
    for (const auto& [id, t] : tasks_) ordered.push_back(&t);
    // The map is ordered by random id, so sequence restores the order of creation. The pointers
    // stay valid because the lock is held and nothing is erased meanwhile.
    std::ranges::sort(ordered, {}, &Task::sequence);
    for (const Task* t : ordered) out.push_back(shown(*t, extension));
  }
  for (auto& s : stops) s();
  return Object{{"tasks", std::move(out)}};
}

bool Tasks::contains(const std::string& id) {
  std::lock_guard lock(mutex_);
  return tasks_.contains(id);
}

std::variant<Value, RpcError> Tasks::cancel(const std::string& id, bool extension) {
  std::function<void()> stop;
  Value out;
  {
    std::lock_guard lock(mutex_);
    auto t = tasks_.find(id);
    if (t == tasks_.end()) return noSuchTask();
    if (t->second.status != TaskStatus::working)
      return RpcError{kInvalidParams, "invalid params: the task has ended (" + std::string(statusName(t->second.status)) + ")",
                      Value()};
    stop = std::move(t->second.stop);
    // Marked cancelled before the stop runs: if the stopped call then reports through finish, the
    // task is no longer working and keeps this status.
    ended(t->second, TaskStatus::cancelled);
    out = extension ? Value(Object{}) : shown(t->second, extension);
  }
  if (stop) stop();
  return out;
}

std::optional<Answer> Tasks::result(const std::string& id, const base::Cancel& cancel) {
  base::Cancel::Registration wake(&cancel, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // The id is looked up again at each wake: waiting releases the mutex, and an iterator from
  // before could dangle once expire or create has erased the task.
  changed_.wait(lock, [&] {
    auto t = tasks_.find(id);
    return t == tasks_.end() || t->second.status != TaskStatus::working || cancel.cancelled() || closing_;
  });
  if (cancel.cancelled()) return std::nullopt;
  auto t = tasks_.find(id);
  if (t == tasks_.end()) return Answer(noSuchTask());
  // Still working after the wait, with no cancel, means that closing_ ended it.
  if (t->second.status == TaskStatus::working) return Answer(RpcError{kInternalError, "the server is closing", Value()});
  if (t->second.status == TaskStatus::cancelled || !t->second.answer)
    return Answer(RpcError{kInvalidParams, "invalid params: the task was cancelled", Value()});
  Answer answer = *t->second.answer;
  if (auto* result = std::get_if<Value>(&answer); result && result->object())
    result->object()->set("_meta", Object{{std::string(kRelatedTaskKey), Object{{"taskId", id}}}});
  return answer;
}

// Leaves the tasks marked working: closing_ is what ends the waits in result and makes create
// refuse. It is set in the same locked step that collects the stops, so no task can slip in
// between.
void Tasks::stopAll() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [id, t] : tasks_)
      if (t.status == TaskStatus::working && t.stop) stops.push_back(std::move(t.stop));
    changed_.notify_all();
  }
  for (auto& s : stops) s();
}

}  // namespace tablora::mcp
