// Tasks kept for their ttl, and room made by the oldest that has ended.
#include "mcp/tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tablora::mcp {
namespace {

using json::Value;

// A forgotten id reads as "gone", so expiry and eviction can be compared like any other status.
std::string status(Tasks& tasks, const std::string& id) {
  std::optional<Value> shown = tasks.describe(id, false);
  if (!shown) return "gone";
  return *json::member(&*shown, "status")->string();
}

TEST(Tasks, EndAndAreForgottenAsTheirTtlSays) {
  Tasks tasks(std::chrono::seconds(30));
  int stopped = 0;
  // Both tasks with a ttl of 200 ms share one counter, which shows whose stop callback ran.
  std::string done = std::get<std::string>(tasks.create(200, [&] { ++stopped; }));
  std::string working = std::get<std::string>(tasks.create(200, [&] { ++stopped; }));
  std::string kept = std::get<std::string>(tasks.create(std::nullopt, [] {}));
  tasks.finish(done, Answer(Value(json::Object{})));
  EXPECT_EQ(status(tasks, done), "completed");
  std::optional<Value> shown = tasks.describe(done, false);
  // The 30 seconds given to the constructor, in milliseconds.
  EXPECT_EQ(*json::member(&*shown, "pollInterval")->integer(), 30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status(tasks, done), "gone");
  // One still working past its ttl is cancelled as it goes.
  EXPECT_EQ(status(tasks, working), "gone");
  // Only the working task's callback ran: a finished task has nothing left to stop when its ttl
  // passes.
  EXPECT_EQ(stopped, 1);
  // Without a ttl a task outlives the 300 ms wait.
  EXPECT_EQ(status(tasks, kept), "working");
}

TEST(Tasks, MakeRoomWithTheOldestThatHasEnded) {
  Tasks tasks(std::chrono::seconds(1));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < Tasks::kMaxTasks; ++i) ids.push_back(std::get<std::string>(tasks.create(std::nullopt, [] {})));
  // Every slot holds a working task, and none of those is dropped to make room, so create returns
  // an error instead of an id.
  auto refused = tasks.create(std::nullopt, [] {});
  ASSERT_TRUE(std::holds_alternative<RpcError>(refused));
  EXPECT_EQ(std::get<RpcError>(refused).code, kServerBusy);
  // Ended in another order than they were made: the one made first goes first.
  for (std::size_t i = Tasks::kMaxTasks; i-- > 0;) tasks.finish(ids[i], std::nullopt);
  // One new task needs one slot, so only ids[0] is forgotten; ids[1] stays, and having been
  // finished without an answer it reads as "cancelled".
  ASSERT_TRUE(std::holds_alternative<std::string>(tasks.create(std::nullopt, [] {})));
  EXPECT_EQ(status(tasks, ids[0]), "gone");
  EXPECT_EQ(status(tasks, ids[1]), "cancelled");
}

TEST(Tasks, ACancelledTaskStaysCancelled) {
  Tasks tasks(std::chrono::seconds(1));
  bool stopped = false;
  std::string id = std::get<std::string>(tasks.create(std::nullopt, [&] { stopped = true; }));
  ASSERT_TRUE(std::holds_alternative<Value>(tasks.cancel(id, true)));
  EXPECT_TRUE(stopped);
  // A command may still answer after its task was cancelled; that late answer must not turn the
  // status into "completed".
  tasks.finish(id, Answer(Value(json::Object{})));
  EXPECT_EQ(status(tasks, id), "cancelled");
  // Cancelling a task that has already ended is an error, not a silent success.
  EXPECT_TRUE(std::holds_alternative<RpcError>(tasks.cancel(id, true)));
}

}  // namespace
}  // namespace tablora::mcp
