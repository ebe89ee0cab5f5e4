/*
 * Checks how a stored credential record is turned into an access token. A test puts a JSON record
 * into a memory store under the service's origin, scripts the answer of a loopback service, and
 * calls accessToken; it then looks at the token, the store and the recorded requests. A token with
 * more than 30 seconds left is returned at once, otherwise the refresh token is spent and the new
 * pair saved, provided the store still holds the session that was refreshed. The last test covers
 * the time and record formats on which the stored text depends.
 */
#include "cli/session.hpp"
#include "json/reader.hpp"
#include "support/fake_service.hpp"
#include "support/memory_store.hpp"

#include <gtest/gtest.h>

namespace tablora {
namespace {

using testing::FakeService;
using testing::MemoryStore;

// Tokens are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
std::string tokensEnvelope(const std::string& access, const std::string& refresh, long long expiresIn) {
  return R"({"version":1,"data":{"access_token":")" + access + R"(","refresh_token":")" + refresh +
         R"(","token_type":"Bearer","expires_in":)" + std::to_string(expiresIn) + R"(,"scope":"account:read"},"error":null})";
}

// The sub-second part of the current time is kept, so a limit tested with whole seconds is not
// shifted by rounding. The result is dereferenced unchecked, which suits the near offsets used
// here.
std::string expiryIn(std::int64_t seconds) {
  base::Instant t = base::now();
  t.seconds += seconds;
  return *base::formatLocalTime(t);
}

// The expiry comes last on purpose: reading a record stops at a faulty expiry, and the refresh
// token has to be read before that.
std::string record(const std::string& access, const std::string& refresh, const std::string& expiry) {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","access_expiry":")" + expiry + R"("})";
}

// A session layer over a memory store and a loopback token endpoint.
struct SessionFixture : ::testing::Test {
  // The order of these members matters: session is built from store and the service's origin, and
  // client from the origin, so service and store must exist first and be destroyed last.
  FakeService service;
  MemoryStore store;
  Session session{store, service.origin()};
  api::Client client{service.origin()};

  // Returns the tokens in order of arrival since the start of the test, not since the last call.
  // Requests to other paths are skipped; a refresh request must carry a string refresh_token,
  // because the lookup is followed unchecked.
  std::vector<std::string> refreshTokensSent() {
    std::vector<std::string> sent;
    for (const auto& r : service.requests()) {
      auto body = json::parse(r.body);
      if (r.target == "/api/cli/auth/refresh/" && body && body->object())
        sent.push_back(*body->object()->find("refresh_token")->string());
    }
    return sent;
  }
};

TEST_F(SessionFixture, AnswersAFreshTokenWithoutARequest) {
  // One second above the 30-second limit leaves room for the time that passes between writing the
  // record and reading it.
  store.items[service.origin()] = record("acc", "ref", expiryIn(31));
  auto token = session.accessToken(client);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "acc");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SessionFixture, RefreshesADueSessionAndStoresTheRotatedTokens) {
  // Every row must lead to a refresh. At 30 seconds the token is already due, and an expiry that
  // is missing or unreadable counts as due as well; "ref" is still found in those rows because it
  // precedes the expiry.
  const std::pair<std::string, std::string> due[] = {
      {"expiring in 30 s", record("acc", "ref", expiryIn(30))},
      {"expired", record("acc", "ref", expiryIn(-3600))},
      {"no access token", record("", "ref", expiryIn(3600))},
      {"damaged expiry", R"({"access_token":"acc","refresh_token":"ref","access_expiry":"soon"})"},
      {"expiry of the wrong type", R"({"access_token":"acc","refresh_token":"ref","access_expiry":5})"},
      {"no expiry", R"({"access_token":"acc","refresh_token":"ref"})"},
  };
  service.answer(200, tokensEnvelope("new-acc", "new-ref", 3600));
  for (const auto& [name, stored] : due) {
    SCOPED_TRACE(name);
    store.items[service.origin()] = stored;
    auto token = session.accessToken(client);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, "new-acc");
    DecodedCredential saved = decodeCredential(store.items[service.origin()]);
    EXPECT_TRUE(saved.complete);
    EXPECT_EQ(saved.record.AccessToken, "new-acc");
    EXPECT_EQ(saved.record.RefreshToken, "new-ref");
    ASSERT_TRUE(saved.record.AccessExpiry);
    // The expiry is computed from the clock when the answer is saved, so a few seconds of drift
    // are allowed around now + 3600.
    EXPECT_NEAR(static_cast<double>(saved.record.AccessExpiry->seconds - base::now().seconds), 3600, 5);
  }
  // The record is reset in each round, so six rows give six requests that all send "ref"; a
  // rotated "new-ref" here would mean that a round used the previous one's result.
  EXPECT_EQ(refreshTokensSent(), std::vector<std::string>(std::size(due), "ref"));
}

TEST_F(SessionFixture, ReadsDamagedRecordsAsFarAsTheyGo) {
  struct Case {
    std::string stored, sentRefreshToken;
  };
  // When no refresh token can be read, the whole stored text is sent as the token. So
  // {"access_token":"acc"} is sent literally, while the last row yields "first", which was read
  // before the bad expiry.
  const Case cases[] = {
      {"not json at all", "not json at all"},
      {"[1,2]", "[1,2]"},
      {R"({"access_token":"acc"})", R"({"access_token":"acc"})"},
      {R"({"refresh_token":7,"access_token":"acc"})", R"({"refresh_token":7,"access_token":"acc"})"},
      // Reading stops at a faulty expiry: the refresh token written after it is not read.
      {R"({"access_expiry":"bad","refresh_token":"later"})", R"({"access_expiry":"bad","refresh_token":"later"})"},
      {R"({"refresh_token":"first","access_expiry":"bad"})", "first"},
  };
  service.answer(200, tokensEnvelope("a", "r", 60));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store.items[service.origin()] = c.stored;
    ASSERT_TRUE(session.accessToken(client));
  }
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.sentRefreshToken);
  EXPECT_EQ(refreshTokensSent(), want);
}

// Nothing stored gives an Error with a code. A refresh token that is present but empty gives a
// plain failure without one, even though the access token has an hour left. Neither case reaches
// the service.
TEST_F(SessionFixture, FailsWithoutASessionOrWithAnEmptyRefreshToken) {
  auto missing = session.accessToken(client);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().findError(), nullptr);
  EXPECT_EQ(missing.error().findError()->Code, "authentication_required");
  EXPECT_EQ(missing.error().text(), "run `tablora auth login` first");

  store.items[service.origin()] = record("acc", "", expiryIn(3600));
  auto invalid = session.accessToken(client);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().findError(), nullptr);
  EXPECT_EQ(invalid.error().text(), "operating-system keychain contains invalid Tablora credentials");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SessionFixture, ForgetsARevokedSessionButKeepsItOnOtherFailures) {
  store.items[service.origin()] = record("acc", "ref", expiryIn(0));
  // A temporary failure must leave the record in place, so that the next call can try the same
  // refresh token again.
  service.answer(503, R"({"version":1,"error":{"code":"service_unavailable","message":"down","retryable":true}})");
  auto down = session.accessToken(client);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().findError()->Code, "service_unavailable");
  EXPECT_EQ(store.items.count(service.origin()), 1u);

  // Only the code and message are replaced for the user; the status and details of the service's
  // answer are kept. The record is deleted, so the third call below fails on the empty store.
  service.answer(400, R"({"version":1,"error":{"code":"invalid_grant","message":"spent","retryable":false,"details":{"x":1}}})");
  auto revoked = session.accessToken(client);
  ASSERT_FALSE(revoked);
  Error* e = revoked.error().findError();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "authentication_required");
  EXPECT_EQ(e->Message, "the CLI session expired or was revoked; run `tablora auth login`");
  EXPECT_EQ(e->StatusCode, 400);
  EXPECT_EQ(e->Details, R"({"x":1})");
  EXPECT_EQ(store.items.count(service.origin()), 0u);

  auto again = session.accessToken(client);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "run `tablora auth login` first");
}

// A sign-in or sign-out elsewhere while the refresh answer travels has the last word: the
// refreshed tokens are dropped and the command goes on with what the store holds now.
TEST_F(SessionFixture, ARefreshSavesOnlyOverTheSessionItRefreshed) {
  struct Case {
    std::string name;
    // An empty optional stands for a sign-out: the handler erases the item.
    std::optional<std::string> meanwhile;  // what the store holds when the answer comes
    std::string wantToken, wantError;
  };
  // In the last row the tokens equal those stored before the refresh, but the expiry was computed
  // at another moment and its text can differ. The check for an unchanged session must therefore
  // not depend on the whole record being identical.
  const Case cases[] = {
      {"signed in again", record("signed-in", "ref-new", expiryIn(3600)), "signed-in", ""},
      {"signed out", std::nullopt, "", "run `tablora auth login` first"},
      {"nothing changed", record("acc", "ref", expiryIn(0)), "refreshed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.items[service.origin()] = record("acc", "ref", expiryIn(0));
    // The handler runs while accessToken waits for its answer, which places the change between the
    // session's read and its save.
    service.answer([&](const httplib::Request&, httplib::Response& res) {
      if (c.meanwhile) store.items[service.origin()] = *c.meanwhile;
      else store.items.erase(service.origin());
      res.set_content(tokensEnvelope("refreshed", "ref-2", 3600), "application/json");
    });
    auto token = session.accessToken(client);
    if (c.wantError.empty()) {
      ASSERT_TRUE(token) << token.error().text();
      EXPECT_EQ(*token, c.wantToken);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().text(), c.wantError);
    }
    // A returned "refreshed" token means the save went through, so "ref-2" must be stored;
    // otherwise the other sign-in's "ref-new" must have survived.
    const bool kept = c.wantToken == "refreshed";
    if (c.meanwhile) EXPECT_EQ(decodeCredential(store.items[service.origin()]).record.RefreshToken, kept ? "ref-2" : "ref-new");
    else EXPECT_EQ(store.items.count(service.origin()), 0u);
  }
}

TEST_F(SessionFixture, KeepsTheSessionWhenARefusalComesWithBadlyTypedData) {
  store.items[service.origin()] = record("acc", "ref", expiryIn(0));
  // The wrongly typed data makes the answer undecodable, so the failure carries no Error and its
  // invalid_grant must not be taken as a revocation that deletes the session.
  service.answer(200, R"({"version":1,"data":"x","error":{"code":"invalid_grant","message":"spent"}})");
  auto token = session.accessToken(client);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().findError(), nullptr);
  EXPECT_EQ(store.items.count(service.origin()), 1u);
}

TEST_F(SessionFixture, SavesAnyExpiresInWithoutOverflow) {
  api::Tokens tokens{.AccessToken = "a", .RefreshToken = "r"};
  // The two extremes would overflow if simply added to the current time. 400'000'000'000 seconds
  // is roughly 12,700 years, which fits in 64 bits but passes year 9999, so it reaches the year
  // check without any overflow.
  for (std::int64_t huge : {INT64_MAX, INT64_MIN, std::int64_t{400'000'000'000}}) {
    tokens.ExpiresIn = huge;
    auto saved = session.saveTokens(tokens);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "encode the session expiry: year outside of range [0,9999]");
  }
  tokens.ExpiresIn = -86400;
  ASSERT_TRUE(session.saveTokens(tokens));
  // Zero is saved as an expiry of now, so the session is due at once and the next accessToken
  // refreshes it.
  tokens.ExpiresIn = 0;
  ASSERT_TRUE(session.saveTokens(tokens));
  service.answer(200, tokensEnvelope("refreshed", "r2", 60));
  auto token = session.accessToken(client);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "refreshed");
}

TEST(SessionRecord, WritesLocalRfc3339WithTrimmedFractions) {
  // TZ applies to the whole process and takes effect through tzset, so it is unset again further
  // down for the sake of later tests. Paris is one hour ahead of UTC on this date, which turns
  // 13:05:09 into 14:05:09.
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  // 2026-03-01T13:05:09.5Z
  base::Instant t{1772370309, 500000000};
  EXPECT_EQ(*base::formatLocalTime(t), "2026-03-01T14:05:09.5+01:00");
  EXPECT_EQ(*base::formatLocalTime({1772370309, 0}), "2026-03-01T14:05:09+01:00");
  EXPECT_EQ(*base::formatLocalTime({1772370309, 123456789}), "2026-03-01T14:05:09.123456789+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
  // Ten nanoseconds are .000000010, written without the trailing zero. A zero offset is written as
  // Z.
  EXPECT_EQ(*base::formatLocalTime({1772370309, 10}), "2026-03-01T13:05:09.00000001Z");
  EXPECT_EQ(*encodeCredential({"a<b", "r&", base::Instant{0, 0}}),
            R"({"access_token":"a\u003cb","refresh_token":"r\u0026","access_expiry":"1970-01-01T00:00:00Z"})");
  unsetenv("TZ");
  tzset();

  EXPECT_EQ(base::parseRFC3339("2026-03-01T14:05:09.5+01:00"), (base::Instant{1772370309, 500000000}));
  // Digits after the ninth are cut, not rounded: the nanoseconds stay 123456789 although the next
  // digit is 9.
  EXPECT_EQ(base::parseRFC3339("2026-03-01T13:05:09.123456789987654321Z"), (base::Instant{1772370309, 123456789}));
  for (std::string_view bad : {"2026-02-30T00:00:00Z", "2026-03-01 14:05:09Z", "2026-03-01T14:05:09", "soon",
                               "2026-03-01T24:00:00Z", "2026-03-01T14:05:09.Z", "2026-03-01T14:05:09+0100"})
    EXPECT_FALSE(base::parseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace tablora
