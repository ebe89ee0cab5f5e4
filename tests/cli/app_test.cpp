#include "cli/app.hpp"
#include "json/writer.hpp"
#include "support/memory_store.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace tablora {
namespace {

const std::string kCompactVersion = "{\"version\":\"" + std::string(kVersion) + "\"}\n";
const std::string kIndentedVersion = "{\n  \"version\": \"" + std::string(kVersion) + "\"\n}\n";

// One run of the front end over string writers, as the process would do it.
struct Invocation {
  explicit Invocation(std::vector<std::string> args, std::string origin = std::string(kDefaultAPIURL))
      : app(store, out, err, std::move(origin)) {
    status = app.Run(args);
  }
  testing::MemoryStore store;
  StringWriter out, err;
  App app;
  int status = -1;
};

TEST(ValidateAPIURL, AcceptsHttpsAndLoopbackHttpOnly) {
  const std::string shape = "--api-url must be an HTTPS origin without credentials, a path, query, or fragment";
  const std::string scheme = "--api-url must use HTTPS; HTTP is allowed only for loopback development";
  struct Case {
    std::string origin, error;
  };
  const Case cases[] = {
      {"https://api.example.com", ""},
      {"https://api.example.com/", ""},
      {"HTTPS://api.example.com:8443", ""},
      {"http://localhost", ""},
      {"http://localhost:8000", ""},
      {"HTTP://LOCALHOST:8000", ""},
      {"http://127.0.0.1:8000", ""},
      {"http://127.9.9.9", ""},
      {"http://[::1]:8000", ""},
      {"http://[::ffff:127.0.0.1]", ""},
      // Names that begin like an IPv4 address are names, so never loopback.
      {"https://1.2.3.4.example.com", ""},
      {"https://10.0.0.1.sslip.io:8443/", ""},
      {"http://127.0.0.1.nip.io", scheme},
      {"https://api.example.com//", shape},
      {"https://api.example.com/v1", shape},
      {"https://user:pw@api.example.com", shape},
      {"https://@api.example.com", shape},
      {"https://api.example.com?x=1", shape},
      {"https://api.example.com#top", shape},
      {"https://api.example.com?", shape},
      {"", shape},
      {"api.example.com", shape},
      {"localhost:8000", shape},
      {"https://", shape},
      {"https://exa mple.com", shape},
      {"http://example.com", scheme},
      {"ftp://localhost", scheme},
      {"http://localhost.example.com", scheme},
      {"http://localhostx", scheme},
      {"http://0.0.0.0", scheme},
      {"http://128.0.0.1", scheme},
      {"http://[::2]", scheme},
      {"http://[::ffff:10.0.0.1]", scheme},
      {"http://127.1", scheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = validateAPIURL(c.origin);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ExtractGlobals, RemovesGlobalOptionsAnywhere) {
  testing::MemoryStore store;
  StringWriter out, err;
  App app(store, out, err, std::string(kDefaultAPIURL));
  auto g = app.extractGlobals({"--no-input", "venues", "--json", "search", "--no-browser", "--api-url",
                               "http://localhost:9/", "pizza", "--json=x", "-json", "--output=human"});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->words, (std::vector<std::string>{"venues", "search", "pizza", "--json=x", "-json"}));
  EXPECT_TRUE(g->noBrowser);
  EXPECT_EQ(app.Output, OutputMode::human);
  EXPECT_EQ(app.APIURL, "http://localhost:9");
}

TEST(Run, ReportsGlobalOptionErrorsInTheModeInForce) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--output"}, "", "Error [invalid_arguments]: --output requires a value\n"},
      {{"--json", "--output"},
       R"({"error":{"code":"invalid_arguments","message":"--output requires a value","retryable":false},"version":1})"
       "\n",
       ""},
      {{"--json", "version", "--api-url"},
       R"({"error":{"code":"invalid_arguments","message":"--api-url requires a value","retryable":false},"version":1})"
       "\n",
       ""},
      {{"--output", "xml", "version"}, "", "Error [invalid_arguments]: --output must be human or json\n"},
      {{"--output", "--json", "version"}, "", "Error [invalid_arguments]: --output must be human or json\n"},
      {{"--api-url=", "help"}, "",
       "Error [invalid_arguments]: --api-url must be an HTTPS origin without credentials, a path, query, or "
       "fragment\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Invocation r(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.text(), c.out);
    EXPECT_EQ(r.err.text(), c.err);
  }
}

TEST(Run, LastOutputSettingWins) {
  Invocation r({"--output", "xml", "--json", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.text(), kCompactVersion);
}

TEST(Run, AnswersHelpVersionAndUnknownWords) {
  const std::string usage =
      "Usage: tablora [--output json] [--api-url URL] <command>\n"
      "Commands: auth, account, venues, queues, commands, schema, version\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"--json"}, 2, "", usage},
      {{"help"}, 0, "", usage},
      {{"-h", "x"}, 0, "", usage},
      {{"--help", "--json"}, 0, "", usage},
      {{"-help"}, 2, "", "Error [invalid_arguments]: unknown command: -help\n"},
      {{""}, 2, "", "Error [invalid_arguments]: unknown command: \n"},
      {{"Version"}, 2, "", "Error [invalid_arguments]: unknown command: Version\n"},
      {{"version", "extra", "words"}, 0, kIndentedVersion, ""},
      {{"--version", "--json"}, 0, kCompactVersion, ""},
      {{"schema"}, 2, "", "Error [invalid_arguments]: usage: tablora schema <command>\n"},
      {{"schema", "a", "b"}, 2, "", "Error [invalid_arguments]: usage: tablora schema <command>\n"},
      {{"schema", "queues.list"}, 1, "", "Error [not_found]: unknown command schema\n"},
      {{"schema", "Queues.join"}, 1, "", "Error [not_found]: unknown command schema\n"},
      {{"schema", "queues join"}, 1, "", "Error [not_found]: unknown command schema\n"},
      {{"--json", "schema"},
       2,
       R"({"error":{"code":"invalid_arguments","message":"usage: tablora schema \u003ccommand\u003e","retryable":false},"version":1})"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Invocation r(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.text(), c.out);
    EXPECT_EQ(r.err.text(), c.err);
  }
}

// Libraries are loaded by the store and the client that need them: a command that never
// reaches the service, over a store that is not the keyring, loads neither.
TEST(Run, LoadsNoLibraryWithoutARequestOverAMemoryStore) {
  auto loaded = [](const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_NOLOAD) != nullptr; };
  if (loaded(TABLORA_TRANSPORT) || loaded(TABLORA_TRANSPORT_PLAIN) || loaded("libsystemd.so.0"))
    GTEST_SKIP() << "another test in this process loaded them already; run this test alone";
  for (std::vector<std::string> args : {std::vector<std::string>{"queues", "list"}, {"auth", "status"}, {"venues", "x"}}) {
    Invocation r(args);
    EXPECT_EQ(r.status, 3) << r.err.text();
  }
  EXPECT_FALSE(loaded(TABLORA_TRANSPORT));
  EXPECT_FALSE(loaded(TABLORA_TRANSPORT_PLAIN));
  EXPECT_FALSE(loaded("libsystemd.so.0"));
}

TEST(Run, PrintsSchemasAndCatalogByteForByte) {
  Invocation leave({"--json", "schema", "queues.leave"});
  EXPECT_EQ(leave.out.text(),
            R"({"arguments":{"confirm":{"const":true,"flag":"--confirm","required":true,"type":"boolean"},"queue_entry_ids":{"items":{"type":"integer"},"required":true,"type":"array"}},"command":"queues leave","read_only":false,"requires_confirmation":true,"version":1})"
            "\n");
  Invocation calendar({"schema", "venues.calendar", "--output=json"});
  EXPECT_EQ(calendar.out.text(),
            R"({"arguments":{"end_date":{"flag":"--end-date","format":"date","type":"string"},"start_date":{"flag":"--start-date","format":"date","type":"string"},"venue_id":{"minimum":1,"required":true,"type":"integer"}},"command":"venues calendar","read_only":true,"version":1})"
            "\n");
  Invocation join({"--json", "schema", "queues.join"});
  EXPECT_NE(join.out.text().find(
                R"("confirmation_token":{"exclusive_with":["--venue","--dates","--start","--end"],"flag":"--confirm","type":"string"})"),
            std::string::npos);
  EXPECT_NE(join.out.text().find(R"("party_size":{"default":2,"flag":"--party-size","maximum":20,"minimum":1,"type":"integer"})"),
            std::string::npos);

  Invocation catalog({"commands", "extra", "--json"});
  EXPECT_TRUE(catalog.out.text().starts_with(
      R"({"commands":[{"description":"Authorize this CLI through a browser.","name":"auth.login","read_only":false},)"));
  EXPECT_NE(catalog.out.text().find(
                R"({"description":"Preview or confirm joining reservation queues that may auto-book.","name":"queues.join","read_only":false,"requires_preview":true})"),
            std::string::npos);
  EXPECT_TRUE(catalog.out.text().ends_with("],\"version\":1}\n"));
}

TEST(Fail, ReportsTheFirstErrorInTheChainOrInternalError) {
  struct Case {
    Failure failure;
    std::string human;
    std::string json;
    int status;
  };
  Error service{.Code = "temporarily_unavailable", .Message = "try <later> & again", .Retryable = true, .StatusCode = 500};
  const Case cases[] = {
      {Failure::plain("dial tcp: refused").wrap("read credentials"), "Error [internal_error]: read credentials: dial tcp: refused\n",
       R"({"error":{"code":"internal_error","message":"read credentials: dial tcp: refused","retryable":false},"version":1})", 1},
      {Failure::structured(service).wrap("outer").wrap("outermost"), "Error [temporarily_unavailable]: try <later> & again\n",
       R"({"error":{"code":"temporarily_unavailable","message":"try \u003clater\u003e \u0026 again","retryable":true},"version":1})", 7},
      {Failure::structured({.Code = "Rate_limited", .Message = "m"}), "Error [Rate_limited]: m\n",
       R"({"error":{"code":"Rate_limited","message":"m","retryable":false},"version":1})", 1},
      // Text from the service reaches a terminal with its control characters escaped.
      {Failure::structured({.Code = "x\x1b[2J", .Message = "\x1b]0;title\x07 one\r\ntwo\t\xc2\x9b" "31m \x7f\xff é"}),
       "Error [x\\x1b[2J]: \\x1b]0;title\\x07 one\\r\\ntwo\\t\\u009b31m \\x7f\\xff é\n",
       R"({"error":{"code":"x\u001b[2J","message":"\u001b]0;title\u0007 one\r\ntwo\t)"
       "\xc2\x9b" R"(31m )" "\x7f" R"(\ufffd é","retryable":false},"version":1})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.human);
    testing::MemoryStore store;
    StringWriter out, err;
    App app(store, out, err, std::string(kDefaultAPIURL));
    EXPECT_EQ(app.fail(c.failure), c.status);
    EXPECT_EQ(err.text(), c.human);
    EXPECT_EQ(out.text(), "");
    StringWriter jsonOut, jsonErr;
    App jsonApp(store, jsonOut, jsonErr, std::string(kDefaultAPIURL));
    jsonApp.Output = OutputMode::json;
    EXPECT_EQ(jsonApp.fail(c.failure), c.status);
    EXPECT_EQ(jsonOut.text(), c.json + "\n");
    EXPECT_EQ(jsonErr.text(), "");
  }
}

TEST(DecodeJSON, DecodesAndWrapsServiceBodies) {
  auto wrapped = wrapRaw("queues", "[]");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*json::toText(**wrapped), R"({"data":{"queues":[]},"version":1})");
  auto wrappedNull = wrapRaw("queues", " null ");
  ASSERT_TRUE(wrappedNull);
  EXPECT_EQ(*json::toText(**wrappedNull), R"({"data":{"queues":null},"version":1})");
  auto decodedNull = decodeJSON("null");
  ASSERT_TRUE(decodedNull);
  EXPECT_FALSE(decodedNull->has_value());
  auto empty = wrapRaw("venues", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
  EXPECT_EQ(empty.error().findError(), nullptr);
}

}  // namespace
}  // namespace tablora
