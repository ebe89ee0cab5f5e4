// The commands run inside the MCP server from a tool's JSON arguments against the same
// calls made as `tablora --json` command lines, over every tool, its flags and its errors,
// against the sandbox: each tool result is the same, byte for byte, but for what the
// service makes anew at each call (confirmation tokens, queue-entry IDs). And a cancel
// ends a command's request at once.
#include "mcp/runner.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/tools.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

namespace tablora::testing {
namespace {

using json::Object;
using json::Value;

// What the service makes anew at each call, masked: the rest must be equal.
Value masked(const Value& v) {
  if (const json::Array* a = v.array()) {
    json::Array out;
    for (const Value& item : *a) out.push_back(masked(item));
    return out;
  }
  const Object* o = v.object();
  if (o == nullptr) return v;
  Object out;
  for (const json::Member& m : o->members()) {
    // The text copy, as the JSON it is.
    if (m.key == "text" && m.value.string()) out.set(m.key, masked(json::parse(*m.value.string()).value_or(m.value)));
    else if (m.key == "confirmation_token" && m.value.string()) out.set(m.key, "(token)");
    else if ((m.key == "id" || m.key == "left" || m.key == "expires_in") && !m.value.object()) out.set(m.key, "(new)");
    else out.set(m.key, masked(m.value));
  }
  return out;
}

std::string text(const Value& v) { return json::toText(v).value_or("?"); }

// The command line that makes the same call as a tool with these arguments: every flag as
// NAME=VALUE, the positional words after "--".
std::vector<std::string> cliWords(const mcp::Tool& tool, const Object& arguments) {
  auto word = [](const Value& v) -> std::string {
    if (const std::string* s = v.string()) return *s;
    if (const bool* b = v.boolean()) return *b ? "true" : "false";
    return text(v);
  };
  const CommandSpec& c = *tool.command;
  std::vector<std::string> words{"--json", std::string(c.group), std::string(c.verb)};
  for (const FlagSpec& f : c.flags)
    if (const Value* v = arguments.find(f.argument)) words.push_back("--" + std::string(f.name) + "=" + word(*v));
  if (c.positionals.empty()) return words;
  words.emplace_back("--");
  for (const PositionalSpec& p : c.positionals)
    if (const Value* v = arguments.find(p.argument)) {
      if (const json::Array* items = v->array())
        for (const Value& item : *items) words.push_back(word(item));
      else words.push_back(word(*v));
    }
  return words;
}

// What `tablora --json` printed, as a tool result: its JSON as structuredContent and as
// text; a failure with its exit status, its message in the tools' words.
Value cliResult(const ProcessResult& r) {
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto parsed = json::parse(out);
  auto content = [](std::string t) { return json::Array{Object{{"type", "text"}, {"text", std::move(t)}}}; };
  if (r.status == 0) {
    if (parsed && parsed->object()) return Object{{"content", content(out)}, {"structuredContent", *parsed}};
    return Object{{"content", content(out)}};
  }
  if (!parsed || !parsed->object()) return Value("no report: " + r.err);
  Object failure = *parsed->object();
  Object e = *failure.find("error")->object();
  e.set("message", mcp::inToolWords(*e.find("message")->string()));
  failure.set("error", std::move(e));
  failure.set("exit_status", r.status);
  return Object{{"content", content(text(Value(failure)))}, {"structuredContent", std::move(failure)}, {"isError", true}};
}

class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TABLORA_TEST_KEYRING") == nullptr)
      GTEST_SKIP() << "needs a private Secret Service: run under scripts/with-keyring.sh";
    sandbox_ = std::make_unique<BackgroundProcess>(TABLORA_SANDBOX, std::vector<std::string>{"--port", "0", "--auto-approve",
                                                                                            "--interval", "0"});
    origin_ = sandbox_->readLine();
    ASSERT_TRUE(origin_.starts_with("http://127.0.0.1:")) << origin_;
    setenv("TABLORA_API_URL", origin_.c_str(), 1);
    signIn();
    runner_ = std::make_unique<mcp::Runner>();
  }
  void TearDown() override {
    runner_.reset();
    if (!origin_.empty()) (void)runTablora({"auth", "logout"}, {{"TABLORA_API_URL", origin_}});
    unsetenv("TABLORA_API_URL");
  }
  void signIn() {
    ProcessResult login = runTablora({"auth", "login", "--no-browser"}, {{"TABLORA_API_URL", origin_}});
    ASSERT_EQ(login.status, 0) << login.err;
  }

  // The tool's command inside the server, and as a process.
  Value inside(const mcp::Tool& tool, const Object& arguments) {
    base::Cancel never;
    auto ran = runner_->run(*tool.command, arguments, never, [](std::string) {});
    return ran ? *ran : Value("cancelled");
  }
  Value outside(const mcp::Tool& tool, const Object& arguments) {
    return cliResult(runTablora(cliWords(tool, arguments), {{"TABLORA_API_URL", origin_}}));
  }
  // Both, from the same state, compared.
  void same(const std::string& name, const Object& arguments) {
    SCOPED_TRACE(name + " " + text(Value(arguments)));
    const mcp::Tool* tool = mcp::findTool(name);
    ASSERT_NE(tool, nullptr);
    Value a = inside(*tool, arguments), b = outside(*tool, arguments);
    EXPECT_EQ(text(masked(a)), text(masked(b)));
    covered_.insert(name);
  }
  std::int64_t firstVenue() {
    Value r = outside(*mcp::findTool("venues_search"), Object{{"query", "sushi"}});
    return *r.object()->find("structuredContent")->object()->find("data")->object()->find("venues")->object()->find("data")
                ->array()->front().object()->find("id")->integer();
  }

  std::unique_ptr<BackgroundProcess> sandbox_;
  std::string origin_;
  std::unique_ptr<mcp::Runner> runner_;
  std::set<std::string> covered_;
};

TEST_F(Differential, EveryToolAnswersAsTheCommandLineDoes) {
  const std::int64_t venue = firstVenue();
  const std::string day = "2027-03-0" + std::to_string(1 + (getpid() % 8));
  const Object preview{{"venue", venue}, {"dates", day}, {"start", "18:00"}, {"end", "20:00"}};
  struct Case {
    std::string tool;
    Object arguments;
  };
  const Case reads[] = {
      {"auth_status", {}},
      {"account_show", {}},
      {"venues_search", {{"query", "sushi"}}},
      {"venues_search", {{"query", "sushi"}, {"city", "New York"}, {"state", "NY"}}},
      {"venues_search", {{"query", ""}, {"market", "zz"}}},
      {"venues_search", {{"query", "no such restaurant anywhere"}}},
      // A query that begins with a dash is a query, as JSON says.
      {"venues_search", {{"query", "-x"}}},
      {"venues_calendar", {{"venue_id", venue}}},
      {"venues_calendar", {{"venue_id", venue}, {"start_date", day}, {"end_date", day}}},
      {"venues_calendar", {{"venue_id", venue}, {"start_date", "2027-03-09"}, {"end_date", "2027-03-01"}}},
      {"venues_calendar", {{"venue_id", 987654321}}},
      {"queues_list", {}},
      {"queues_join_preview", preview},
      {"queues_join_preview", {{"venue", venue}, {"dates", day + "," + day}, {"start", "18:00"}, {"end", "20:00"},
                               {"party_size", 6}, {"priority", 2}, {"auto_cancel", true}, {"allow_same_day", false}}},
      {"queues_join_preview", {{"venue", 987654321}, {"dates", day}, {"start", "18:00"}, {"end", "20:00"}}},
      {"queues_join_preview", {{"venue", venue}, {"dates", "not-a-date"}, {"start", "20:00"}, {"end", "18:00"}}},
      {"queues_join_confirm", {{"confirmation_token", "no-such-token"}}},
      {"queues_leave", {{"queue_entry_ids", json::Array{987654321}}, {"confirm", true}}},
  };
  for (const Case& c : reads) same(c.tool, c.arguments);

  // A change, made once by each side from its own preview: the answers and what the
  // service then lists agree.
  auto token = [&](const Value& r) {
    return *r.object()->find("structuredContent")->object()->find("data")->object()->find("confirmation_token")->string();
  };
  const mcp::Tool& previewTool = *mcp::findTool("queues_join_preview");
  const mcp::Tool& confirmTool = *mcp::findTool("queues_join_confirm");
  Value joinedInside = inside(confirmTool, Object{{"confirmation_token", token(inside(previewTool, preview))}});
  Value joinedOutside = outside(confirmTool, Object{{"confirmation_token", token(outside(previewTool, preview))}});
  EXPECT_EQ(text(masked(joinedInside)), text(masked(joinedOutside)));
  same("queues_list", {});
  auto joinedId = [](const Value& r) {
    return *r.object()->find("structuredContent")->object()->find("data")->object()->find("joined")->array()->front()
                .object()->find("id")->integer();
  };
  const mcp::Tool& leave = *mcp::findTool("queues_leave");
  EXPECT_EQ(text(masked(inside(leave, Object{{"queue_entry_ids", json::Array{joinedId(joinedInside)}}, {"confirm", true}}))),
            text(masked(outside(leave, Object{{"queue_entry_ids", json::Array{joinedId(joinedOutside)}}, {"confirm", true}}))));
  same("queues_list", {});

  // The person signs out and in again at the command line while the server holds the old
  // session in memory: the server's very next call works with the new one.
  const mcp::Tool& list = *mcp::findTool("queues_list");
  ASSERT_EQ(mcp::errorCode(inside(list, {})), "");
  ASSERT_EQ(runTablora({"auth", "logout"}, {{"TABLORA_API_URL", origin_}}).status, 0);
  signIn();
  EXPECT_EQ(text(masked(inside(list, {}))), text(masked(outside(list, {}))));
  EXPECT_EQ(mcp::errorCode(inside(list, {})), "");

  // Signing out, from a signed-in state each; then what a signed-out user is told.
  const mcp::Tool& logout = *mcp::findTool("auth_logout");
  Value outInside = inside(logout, {});
  signIn();
  Value outOutside = outside(logout, {});
  EXPECT_EQ(text(outInside), text(outOutside));
  for (const char* name : {"auth_status", "account_show", "queues_list", "auth_logout"}) same(name, {});
  same("venues_search", {{"query", "sushi"}});

  // The view's buttons run the very command of the model's tool they stand beside.
  for (const mcp::Tool& t : mcp::tools())
    if (t.kind == mcp::ToolKind::command && !t.appOnly) {
      EXPECT_TRUE(covered_.contains(t.name) || &t == &confirmTool) << t.name;
    } else if (t.appOnly) {
      const mcp::Tool* model = mcp::findTool(t.name.substr(0, t.name.size() - mcp::kPersonSuffix.size()));
      ASSERT_NE(model, nullptr) << t.name;
      EXPECT_EQ(model->command, t.command) << t.name;
      EXPECT_EQ(model->step, t.step) << t.name;
    }
}

// A service that takes the request and never answers: the cancel ends it at once, and the
// connection it was on is closed, never used again.
TEST(Runner, ACancelEndsTheCommandsRequestAtOnce) {
  if (std::getenv("TABLORA_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs a private Secret Service";
  unsigned port = 0;
  int listening = bindLoopback(port, 4);
  ASSERT_GE(listening, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  setenv("TABLORA_API_URL", origin.c_str(), 1);
  ProcessResult stored = runProgram("/bin/sh", {"-c", "printf '%s' '{\"access_token\":\"a\",\"refresh_token\":\"r\","
                                                      "\"access_expiry\":\"2099-01-01T00:00:00Z\"}' | secret-tool store "
                                                      "--label=t service com.tablora.cli username 127.0.0.1:" +
                                                          std::to_string(port)});
  ASSERT_EQ(stored.status, 0) << stored.err;
  mcp::Runner runner;
  base::Cancel cancel;
  std::thread stop([&] {
    int accepted = accept(listening, nullptr, nullptr);
    char buffer[4096];
    (void)!read(accepted, buffer, sizeof buffer);  // the request, which is never answered
    cancel.cancel();
    // The connection is closed at once: the read ends.
    (void)!read(accepted, buffer, sizeof buffer);
    close(accepted);
  });
  const auto started = std::chrono::steady_clock::now();
  auto ran = runner.run(*findCommand("queues", "list"), Object{}, cancel, [](std::string) {});
  stop.join();
  EXPECT_FALSE(ran.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  close(listening);
  (void)runProgram("/bin/sh", {"-c", "secret-tool clear service com.tablora.cli username 127.0.0.1:" + std::to_string(port)});
  unsetenv("TABLORA_API_URL");
}

}  // namespace
}  // namespace tablora::testing
