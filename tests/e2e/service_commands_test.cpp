// venues and queues through the real binary, a loopback service and the keyring.
#include "json/writer.hpp"
#include "support/session_fixture.hpp"

#include <regex>
#include <set>

namespace tablora::testing {
namespace {

// The compact, key-sorted text of a JSON body, so that bodies compare as JSON.
std::string canonical(const std::string& body) {
  auto v = json::parse(body);
  return v ? *json::toText(*v) : "not JSON: " + body;
}

class ServiceCommands : public KeyringSession {
 protected:
  void SetUp() override {
    KeyringSession::SetUp();
    if (IsSkipped()) return;
    signIn();
    service.answer(200, R"({"ok":true})");
  }
  // Every request the service received: the session is fresh, so none of them is a refresh.
  std::vector<RecordedRequest> sent() { return service.requests(); }
};

TEST_F(ServiceCommands, SendsThePathsAndQueriesTyped) {
  struct Case {
    std::vector<std::string> words;
    std::string target;
  };
  const Case cases[] = {
      {{"venues", "search", "sushi bar", "--city", "San Jose"}, "/api/venues/?city=San+Jose&search=sushi+bar"},
      {{"venues", "search", "--city=San Jose", "sushi bar"}, "/api/venues/?city=San+Jose&search=sushi+bar"},
      {{"venues", "search", ""}, "/api/venues/?search="},
      {{"venues", "search", "a&b=c", "-state", "N=Y", "--market", "caf\xC3\xA9~_.-"},
       "/api/venues/?market=caf%C3%A9~_.-&search=a%26b%3Dc&state=N%3DY"},
      {{"venues", "calendar", "42", "--end-date", "2025-07-01"}, "/api/venues/42/calendar/?end_date=2025-07-01"},
      {{"venues", "calendar", "--start-date=not a date", "+7", "--end-date", "x"},
       "/api/venues/7/calendar/?end_date=x&start_date=not+a+date"},
      {{"venues", "calendar", "007"}, "/api/venues/7/calendar/"},
      {{"queues", "list"}, "/api/venues/queue/status/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::size_t before = sent().size();
    ProcessResult r = run(c.words);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back().method, "GET");
    EXPECT_EQ(sent().back().target, c.target);
    EXPECT_EQ(sent().back().header("authorization"), "Bearer acc");
  }
}

TEST_F(ServiceCommands, WrapsVenueAndQueueReadsAndPassesChangesThrough) {
  struct Case {
    std::vector<std::string> words;
    std::string answer, out;
  };
  const Case cases[] = {
      {{"--json", "venues", "search", "x"}, R"({"b":1,"a":{"d":true,"c":[]}})",
       R"({"data":{"venues":{"a":{"c":[],"d":true},"b":1}},"version":1})"},
      {{"--json", "venues", "calendar", "1"}, R"("text")", R"({"data":{"calendar":"text"},"version":1})"},
      {{"--json", "venues", "search", "x"}, "null", R"({"data":{"venues":null},"version":1})"},
      {{"--json", "queues", "list"}, "[]", R"({"data":{"queues":[]},"version":1})"},
      {{"--json", "queues", "list"}, "null", R"({"data":{"queues":null},"version":1})"},
      {{"--json", "queues", "leave", "1", "--confirm"}, R"({"left":[1]})", R"({"left":[1]})"},
      {{"queues", "join", "--confirm", "tok"}, "[1.50,12345678901234567890]", "[\n  1.5,\n  12345678901234567890\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    service.answer(200, c.answer);
    ProcessResult r = run(c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
  }
  service.answer(200, "null");
  ProcessResult nothing = run({"queues", "leave", "--confirm", "5"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "");
  service.answer(204, "", "application/json");
  ProcessResult empty = run({"queues", "list"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error [internal_error]: unexpected end of JSON input\n");
}

TEST_F(ServiceCommands, SendsLeaveAndJoinBodies) {
  struct Case {
    std::vector<std::string> words;
    std::string target, body;
  };
  const Case cases[] = {
      {{"queues", "leave", "12", "--confirm", "34"}, "/api/cli/queues/leave/", R"({"queue_entry_ids":[12,34]})"},
      {{"queues", "leave", "--confirm", "+7", "007", "7"}, "/api/cli/queues/leave/", R"({"queue_entry_ids":[7,7,7]})"},
      {{"queues", "join", "--venue", "12", "--dates", "2025-06-01", "--start", "19:00", "--end", "21:30"},
       "/api/cli/queues/join/preview/",
       R"({"allow_same_day":true,"auto_cancel":false,"dates":["2025-06-01"],"end_hour":21,"end_minute":30,"party_size":2,"priority":0,"start_hour":19,"start_minute":0,"venue_id":12})"},
      {{"queues", "join", "-venue=0x10", "--dates=2025-06-01,,2025-06-02,", "--start", "9:30", "--end", "7:00",
        "--party-size", "25", "--priority", "-1", "--auto-cancel", "--allow-same-day=false"},
       "/api/cli/queues/join/preview/",
       R"({"allow_same_day":false,"auto_cancel":true,"dates":["2025-06-01","","2025-06-02",""],"end_hour":7,"end_minute":0,"party_size":25,"priority":-1,"start_hour":9,"start_minute":30,"venue_id":16})"},
      {{"queues", "join", "--dates", "a, b", "--venue", "1", "--start", "1:00", "--end", "2:00"},
       "/api/cli/queues/join/preview/",
       R"({"allow_same_day":true,"auto_cancel":false,"dates":["a"," b"],"end_hour":2,"end_minute":0,"party_size":2,"priority":0,"start_hour":1,"start_minute":0,"venue_id":1})"},
      {{"queues", "join", "--confirm", "tok<&>", "--venue", "0"}, "/api/cli/queues/join/execute/",
       R"({"confirmation_token":"tok<&>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProcessResult r = run(c.words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent().back().method, "POST");
    EXPECT_EQ(sent().back().target, c.target);
    EXPECT_EQ(canonical(sent().back().body), c.body);
    EXPECT_EQ(sent().back().header("content-type"), "application/json");
  }
}

TEST_F(ServiceCommands, DrawsAFreshIdempotencyKeyForEveryLeave) {
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run({"queues", "leave", "--confirm", "1"}).status, 0);
    std::string key = sent().back().header("idempotency-key");
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 3u);
}

TEST_F(ServiceCommands, RefusesBadArgumentsWithoutSendingAnything) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"venues", "nope"}, 2, "unknown venues command"},
      {{"venues", "search"}, 2, "venues search requires one query"},
      {{"venues", "search", "a", "b"}, 2, "venues search requires one query"},
      {{"venues", "search", "--help"}, 2, "flag: help requested"},
      {{"venues", "search", "--cty", "x", "pizza"}, 2, "flag provided but not defined: -cty"},
      {{"venues", "calendar"}, 2, "venues calendar requires a venue ID"},
      {{"venues", "calendar", "0"}, 2, "venue ID must be a positive integer"},
      {{"venues", "calendar", "12a"}, 2, "venue ID must be a positive integer"},
      {{"venues", "calendar", "9223372036854775808"}, 2, "venue ID must be a positive integer"},
      {{"venues", "calendar", "-5"}, 2, "flag provided but not defined: -5"},
      {{"venues", "calendar", "--", "-5"}, 2, "venue ID must be a positive integer"},
      {{"queues", "nope"}, 2, "unknown queues command"},
      {{"queues", "list", "extra"}, 2, "queues list accepts no arguments"},
      {{"queues", "leave", "12"}, 6, "queues leave requires --confirm"},
      {{"queues", "leave"}, 6, "queues leave requires --confirm"},
      {{"queues", "leave", "12", "--confirm=false"}, 6, "queues leave requires --confirm"},
      {{"queues", "leave", "--confirm"}, 2, "queues leave requires at least one queue-entry ID"},
      {{"queues", "leave", "--confirm", "12", "0"}, 2, "invalid queue-entry ID: 0"},
      {{"queues", "leave", "--confirm", "12", "abc", "0"}, 2, "invalid queue-entry ID: abc"},
      {{"queues", "leave", "--confirm", "12", "-3"}, 2, "invalid queue-entry ID: -3"},
      {{"queues", "leave", "--confirm", "-3"}, 2, "flag provided but not defined: -3"},
      {{"queues", "leave", "--confirm", "true", "12"}, 2, "invalid queue-entry ID: true"},
      {{"queues", "leave", "--confirm=no", "12"}, 2, "invalid boolean value \"no\" for -confirm: parse error"},
      {{"queues", "join"}, 2, "start: use HH:MM"},
      {{"queues", "join", "--start", "19:15"}, 2, "start: minutes must be 00 or 30"},
      {{"queues", "join", "--start", "19:00", "--end", "7pm"}, 2, "end: use HH:MM"},
      {{"queues", "join", "--start", "24:00"}, 2, "start: use HH:MM"},
      {{"queues", "join", "--start", "1:00", "--end", "2:00", "--dates", "d"}, 2,
       "--venue, --dates, --start, --end, and a positive --party-size are required"},
      {{"queues", "join", "--start", "1:00", "--end", "2:00", "--dates", "d", "--venue", "1", "--party-size", "0"}, 2,
       "--venue, --dates, --start, --end, and a positive --party-size are required"},
      {{"queues", "join", "--venue", "1", "--start", "1:00", "--end", "2:00"}, 2,
       "--venue, --dates, --start, --end, and a positive --party-size are required"},
      {{"queues", "join", "--allow-same-day", "false"}, 2, "unexpected positional argument"},
      {{"queues", "join", "5", "--venue", "12"}, 2, "unexpected positional argument"},
      {{"queues", "join", "--confirm", "tok", "word"}, 2, "unexpected positional argument"},
      {{"queues", "join", "--confirm", "tok", "--venue", "x"}, 2, "invalid value \"x\" for flag -venue: parse error"},
      {{"queues", "join", "--venue=08"}, 2, "invalid value \"08\" for flag -venue: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ProcessResult r = run(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.ends_with(c.message + "\n")) << r.err;
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(ServiceCommands, ParserMessagesGoToStandardErrorInBothModes) {
  ProcessResult r = run({"--json", "venues", "search", "--city"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "flag needs an argument: -city\nUsage of venues search:\n  -city string\n    \tcity\n"
            "  -market string\n    \tmarket code\n  -state string\n    \tstate\n");
  EXPECT_EQ(r.out, R"({"error":{"code":"invalid_arguments","message":"flag needs an argument: -city","retryable":false},"version":1})" "\n");
  ProcessResult help = run({"queues", "leave", "-h"});
  EXPECT_EQ(help.err,
            "Usage of queues leave:\n  -confirm\n    \tconfirm leaving the queues\n"
            "Error [invalid_arguments]: flag: help requested\n");
}

TEST_F(ServiceCommands, PassesServiceRefusalsThrough) {
  struct Case {
    int status;
    std::string code;
    bool retryable;
    int exitStatus;
  };
  // Every code of the exit-status table, as a caller sees it, and codes beside it.
  const Case cases[] = {
      {410, "confirmation_expired", false, 6},   {409, "confirmation_stale", false, 6},
      {409, "idempotency_conflict", false, 6},   {409, "conflict", false, 6},
      {400, "confirmation_required", false, 6},  {403, "platform_account_required", false, 5},
      {429, "rate_limited", true, 7},            {503, "service_unavailable", true, 7},
      {500, "temporarily_unavailable", true, 7}, {401, "authentication_required", false, 3},
      {401, "authorization_expired", false, 3},  {400, "invalid_arguments", false, 2},
      {400, "something_new", true, 1},           {409, "Conflict", false, 1},
      {409, "conflict_", false, 1},              {500, "internal_error", false, 1},
      {404, "not_found", false, 1},              {400, "", false, 1},
  };
  for (const Case& c : cases) {
    service.answer(c.status, R"({"version":1,"data":null,"error":{"code":")" + c.code + R"(","message":"m <1>","retryable":)" +
                                 (c.retryable ? "true" : "false") + "}}");
    ProcessResult r = run({"--json", "queues", "join", "--confirm", "t"});
    EXPECT_EQ(r.status, c.exitStatus) << c.code;
    EXPECT_EQ(r.out, R"({"error":{"code":")" + c.code + R"(","message":"m \u003c1\u003e","retryable":)" +
                         (c.retryable ? "true" : "false") + "},\"version\":1}\n");
  }
  service.answer(404, R"({"detail":"no venue"})");
  ProcessResult missing = run({"venues", "calendar", "9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error [not_found]: no venue\n");
}

TEST_F(ServiceCommands, AsksForTheSessionBeforeLookingAtTheSubcommand) {
  ASSERT_TRUE(store.Delete(service.origin()));
  for (auto words : {std::vector<std::string>{"venues", "nope"}, {"venues", "search", "--help"}, {"queues", "nope"},
                     {"queues", "leave", "12"}, {"queues", "join", "--venue=x"}}) {
    ProcessResult r = run(words);
    EXPECT_EQ(r.status, 3) << ::testing::PrintToString(words);
    EXPECT_EQ(r.err, "Error [authentication_required]: run `tablora auth login` first\n");
  }
  EXPECT_EQ(run({"venues"}).err, "Error [invalid_arguments]: usage: tablora venues <search|calendar>\n");
  EXPECT_EQ(run({"queues"}).err, "Error [invalid_arguments]: usage: tablora queues <list|join|leave>\n");

  // A due session is refreshed and saved even when the command then fails on its words.
  signIn("old", "ref", 1);
  service.answer(200, R"({"version":1,"data":{"access_token":"new","refresh_token":"ref2","expires_in":3600}})");
  EXPECT_EQ(run({"queues", "nope"}).status, 2);
  EXPECT_EQ(stored().record.AccessToken, "new");
}

}  // namespace
}  // namespace tablora::testing
