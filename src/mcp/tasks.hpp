#pragma once
// Tool calls run as tasks the client polls: 2025-11-25's tasks (tasks/get, tasks/result,
// tasks/list, tasks/cancel) and the 2026-07-28 tasks extension's (tasks/get carrying the
// outcome, tasks/cancel, tasks/update). A task is kept until its ttl has passed since it was
// made (one still working is then cancelled); at most kMaxTasks are kept, and when a new
// one finds them all taken, the oldest that has ended makes room.

#include "base/cancel.hpp"
#include "json/value.hpp"
#include "mcp/call.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tablora::mcp {

enum class TaskStatus { working, completed, failed, cancelled };
std::string_view statusName(TaskStatus status);

class Tasks {
 public:
  static constexpr std::int64_t kDefaultTtlMs = 60 * 60 * 1000, kLongestTtlMs = 24 * kDefaultTtlMs;
  static constexpr std::size_t kMaxTasks = 256;

  // POLL is how often a client is asked to look (the watch's interval: a wait's answer
  // comes with a reading, never between two).
  explicit Tasks(std::chrono::milliseconds poll) : poll_(poll) {}

  // A new working task with the client's ttl (milliseconds; the default when it asks for
  // none or a bad one), which STOP ends; or the error that refuses it.
  std::variant<std::string, RpcError> create(std::optional<std::int64_t> ttlMs, std::function<void()> stop);
  // The task's call ended with `answer`, or nothing when it was cancelled. A task cancelled
  // meanwhile stays cancelled.
  void finish(const std::string& id, std::optional<Answer> answer);
  // The task as a revision shows it (`extension`: the extension's shape, which carries the
  // outcome); nothing when there is no such task.
  std::optional<json::Value> describe(const std::string& id, bool extension);
  json::Value list(bool extension);
  // Cancels a working task: its description after, or the error (no such task, or ended).
  std::variant<json::Value, RpcError> cancel(const std::string& id, bool extension);
  bool contains(const std::string& id);
  // Waits until the task has ended and answers its outcome (tasks/result), the task named
  // in its _meta; nothing when `cancel` came first.
  std::optional<Answer> result(const std::string& id, const base::Cancel& cancel);
  // Ends every working task (the server closes): their stops run.
  void stopAll();

 private:
  struct Task {
    std::string id;
    std::uint64_t sequence;
    std::string createdAt, updatedAt;
    std::int64_t ttlMs;
    std::chrono::steady_clock::time_point expires;
    TaskStatus status = TaskStatus::working;
    std::function<void()> stop;
    std::optional<Answer> answer;
  };
  json::Value shown(const Task& task, bool extension) const;
  // Forgets the tasks past their ttl (cancelling those still working); with the lock.
  // Answers the stops to run once the lock is let go.
  std::vector<std::function<void()>> expire();
  void ended(Task& task, TaskStatus status);

  const std::chrono::milliseconds poll_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Task> tasks_;
  std::uint64_t sequence_ = 0;
  bool closing_ = false;
};

}  // namespace tablora::mcp
