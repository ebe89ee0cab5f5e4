// The exchange over scripted connections: when a request goes out again, when a kept
// connection is used, and what a hostile answer costs.
#include "transport/exchange.hpp"

#include "support/memory_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tablora::testing {
namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Got {
  int status = 0;
  std::string body;
};

// One exchange: "" when it succeeded, otherwise why not.
std::string exchange(transport::Transport& t, const char* method, Got& got) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const bool withBody = std::string_view(method) != "GET";
  transport::Request r{.host = "api.example.com", .port = 80, .method = method, .target = "/x/",
                        .headers = "Accept: application/json\r\n", .deadline = deadline};
  if (withBody) r.body = "{}";
  transport::Sink sink{.status = [&got](int code, std::string_view) { got.status = code; },
                       .body = [&got](std::string_view piece) {
                         got.body.append(piece);
                         return true;
                       }};
  transport::Step done = t.exchange(r, sink);
  return done ? "" : done.error();
}

// A server that read the request on a kept connection and closed it without a word: the
// request may have been acted on, so only an idempotent one goes out again.
TEST(Exchange, SendsARequestAgainOnlyWhenRepeatingItChangesNothing) {
  struct Case {
    const char* method;
    std::string why;
    int sent;
  };
  const Case cases[] = {
      {"GET", "", 2}, {"PUT", "", 2}, {"DELETE", "", 2},
      {"POST", "read the answer from api.example.com: end of file", 1},
      {"PATCH", "read the answer from api.example.com: end of file", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    WireRecord wire;
    transport::Transport t(std::make_unique<MemoryDialer>(std::deque<ServerScript>{{{kOk}}, {{kOk}}}, wire));
    Got first, second;
    ASSERT_EQ(exchange(t, "GET", first), "");
    EXPECT_EQ(exchange(t, c.method, second), c.why);
    EXPECT_EQ(wire.requestsStartingWith(c.method) - (std::string_view(c.method) == "GET"), c.sent);
    EXPECT_EQ(wire.dialled, c.sent);
    if (c.why.empty()) {
      EXPECT_EQ(second.body, "ok");
    }
  }
}

// A kept connection that the server closed while it was idle is not used: the request
// goes out once, on a new connection, whatever its method.
TEST(Exchange, LeavesAKeptConnectionThatTheServerClosed) {
  WireRecord wire;
  transport::Transport t(
      std::make_unique<MemoryDialer>(std::deque<ServerScript>{{{kOk}, true}, {{kOk}}}, wire));
  Got first, second;
  ASSERT_EQ(exchange(t, "POST", first), "");
  ASSERT_EQ(exchange(t, "POST", second), "");
  EXPECT_EQ(second.body, "ok");
  ASSERT_EQ(wire.writes.size(), 2u);
  EXPECT_EQ(wire.writes[0].size(), 1u);
  EXPECT_EQ(wire.writes[1].size(), 1u);
}

TEST(Exchange, KeepsAConnectionOnlyForWholeAnswersWithNothingAfter) {
  struct Case {
    std::string name, reply;
    int dialled;
  };
  const Case cases[] = {
      {"kept", kOk, 1},
      {"bytes after the answer", kOk + "HTTP/1.1 200 OK\r\n\r\n", 2},
      {"closed by the server", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 2},
      {"delimited by the close", "HTTP/1.1 200 OK\r\n\r\nok", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireRecord wire;
    transport::Transport t(std::make_unique<MemoryDialer>(std::deque<ServerScript>{{{c.reply, kOk}}, {{kOk}}}, wire));
    Got first, second;
    ASSERT_EQ(exchange(t, "GET", first), "");
    ASSERT_EQ(exchange(t, "POST", second), "");
    EXPECT_EQ(second.body, "ok");
    EXPECT_EQ(wire.dialled, c.dialled);
  }
}

TEST(Exchange, SendsTheHeadAndBodyAsTheRequestDescribes) {
  WireRecord wire;
  transport::Transport t(std::make_unique<MemoryDialer>(std::deque<ServerScript>{{{kOk}}}, wire));
  Got got;
  ASSERT_EQ(exchange(t, "POST", got), "");
  EXPECT_EQ(wire.writes.at(0).at(0),
            "POST /x/ HTTP/1.1\r\nHost: api.example.com\r\nAccept: application/json\r\nContent-Length: 2\r\n\r\n{}");
}

}  // namespace
}  // namespace tablora::testing
