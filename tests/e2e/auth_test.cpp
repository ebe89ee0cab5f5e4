// Sign-in, status and sign-out through the real binary, a loopback service and the keyring.
#include "support/session_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tablora::testing {
namespace {

namespace fs = std::filesystem;

// The data is inserted as raw JSON, so the caller passes a complete value, quotes included.
std::string envelope(const std::string& data) { return R"({"version":1,"data":)" + data + R"(,"error":null})"; }
// The code doubles as the message, and the error is marked as not retryable.
std::string envelopeError(const std::string& code) {
  return R"({"version":1,"data":null,"error":{"code":")" + code + R"(","message":")" + code + R"(","retryable":false}})";
}

class AuthTest : public KeyringSession {
 protected:
  // A device sign-in that is pending for `pending` polls, then approved.
  void serveSignIn(int pending, std::string complete = "", std::int64_t expiresIn = 30) {
    // Without a link of its own, a test gets one on the service's origin. The link is pasted into
    // JSON as it is, so a caller can pass JSON escapes in it.
    if (complete.empty()) complete = service.origin() + "/device?code=WXYZ-1234";
    // The poll count sits behind a shared pointer because the handler captures by value and must
    // keep counting between calls. Each serveSignIn installs a new handler that starts again at
    // zero.
    service.answer([=, this, polls = std::make_shared<int>(0)](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/cli/auth/device/code/") {
        res.set_content(envelope(R"({"device_code":"dev-1","user_code":"WXYZ-1234","verification_uri":")" +
                                 service.origin() + R"(/device","verification_uri_complete":")" + complete +
                                 R"(","expires_in":)" + std::to_string(expiresIn) + R"(,"interval":0})"),
                        "application/json");
      } else if (req.path == "/api/cli/auth/device/token/") {
        // The old count is compared before it is raised: with pending = 2, polls 0 and 1 are
        // refused and the third is approved.
        if ((*polls)++ < pending) {
          res.status = 400;
          res.set_content(envelopeError("authorization_pending"), "application/json");
        } else {
          res.set_content(envelope(R"({"access_token":"acc-1","refresh_token":"ref-1","token_type":"Bearer",)"
                                   R"("expires_in":3600,"scope":"account:read venues:read queues:read queues:write"})"),
                          "application/json");
        }
      } else if (req.path == "/api/cli/account/") {
        // Account and logout answers are bare JSON, without the versioned envelope of the device
        // endpoints.
        res.set_content(R"({"email":"demo@example.com","plan":"pro"})", "application/json");
      } else if (req.path == "/api/cli/auth/logout/") {
        res.set_content(R"({"revoked":true})", "application/json");
      }
    });
  }

  // A folder with an xdg-open that records its arguments.
  fs::path fakeOpener() {
    // The process id and test name keep tests that run at the same time from sharing a folder.
    fs::path dir = fs::temp_directory_path() / ("tablora-open-" + std::to_string(getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    // Recording "$#" besides "$1" shows that the link arrived as exactly one argument. The
    // temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it.
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" > '" << (dir / "opened").string() << "'\n";
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    return dir;
  }

  // The opener may still be running after the command has ended, so this polls for up to 200 × 25
  // ms, or 5 seconds. If the file never appears the result is an empty string, which fails the
  // caller's comparison instead of hanging.
  static std::string waitForFile(const fs::path& p) {
    for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(AuthTest, SignsInOpensTheBrowserAndStoresTheSession) {
  serveSignIn(2);
  fs::path dir = fakeOpener();
  // The fake folder comes first in PATH so that its xdg-open is found before an installed one; the
  // system folders supply what the script needs.
  ProcessResult r = run({"auth", "login", "--json"}, {{"PATH", dir.string() + ":/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"authenticated":true,"scope":"account:read venues:read queues:read queues:write"})" "\n");
  EXPECT_EQ(r.err, "Open " + service.origin() + "/device\nEnter code: WXYZ-1234\n");
  // The browser gets the complete link with the code in it, while the terminal showed the plain
  // address and the code separately.
  EXPECT_EQ(waitForFile(dir / "opened"), "1:" + service.origin() + "/device?code=WXYZ-1234\n");
  fs::remove_all(dir);

  int polls = 0;
  for (const auto& req : service.requests()) {
    if (req.target == "/api/cli/auth/device/code/") {
      auto body = json::parse(req.body);
      ASSERT_TRUE(body);
      EXPECT_EQ(*body->object()->find("scopes")->array()->at(3).string(), "queues:write");
      EXPECT_NE(body->object()->find("device_name")->string(), nullptr);
      // The sign-in starts without a session, so no bearer token may be sent.
      EXPECT_FALSE(req.has("authorization"));
    }
    polls += req.target == "/api/cli/auth/device/token/";
  }
  // Two pending answers and one approval.
  EXPECT_EQ(polls, 3);
  DecodedCredential saved = stored();
  EXPECT_EQ(saved.record.AccessToken, "acc-1");
  EXPECT_EQ(saved.record.RefreshToken, "ref-1");

  ProcessResult status = run({"auth", "status", "--json"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, R"({"email":"demo@example.com","plan":"pro"})" "\n");
  // The latest request shows that status used the token which the sign-in had stored.
  EXPECT_EQ(service.requests().back().header("authorization"), "Bearer acc-1");
  ProcessResult show = run({"account", "show", "--json"});
  EXPECT_EQ(show.out, status.out);

  ProcessResult out = run({"auth", "logout", "--json"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, R"({"revoked":true})" "\n");
  EXPECT_FALSE(store.Get(service.origin()));
  // With no session left, a second sign-out still succeeds but reports that nothing was revoked.
  ProcessResult again = run({"auth", "logout", "--json"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, R"({"authenticated":false,"revoked":false})" "\n");
}

TEST_F(AuthTest, GoesOnWhenNoBrowserCanBeOpened) {
  serveSignIn(0);
  // No opener can be found in this PATH, yet the sign-in must finish: the failure is only reported
  // after the address and code, which the user can open by hand.
  ProcessResult missing = run({"auth", "login"}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.err, "Open " + service.origin() + "/device\nEnter code: WXYZ-1234\n"
                         "Could not open a browser: open browser: exec: \"xdg-open\": executable file not found in $PATH\n");

  fs::path dir = fakeOpener();
  // The fake opener is reachable here, so an ignored flag would leave the "opened" file that is
  // checked for at the end.
  ProcessResult quiet = run({"--no-browser", "auth", "login"}, {{"PATH", dir.string()}});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "Open " + service.origin() + "/device\nEnter code: WXYZ-1234\n");
  EXPECT_EQ(quiet.out, "{\n  \"authenticated\": true,\n  \"scope\": \"account:read venues:read queues:read queues:write\"\n}\n");

  // A link that is not a web address is refused before the opener runs, and the sign-in completes
  // all the same.
  serveSignIn(0, "file:///etc/passwd");
  ProcessResult unsafe = run({"auth", "login"}, {{"PATH", dir.string()}});
  EXPECT_EQ(unsafe.status, 0);
  EXPECT_NE(unsafe.err.find("Could not open a browser: open browser: refusing to open \"file:///etc/passwd\""),
            std::string::npos);
  // What the service sends reaches the terminal with its control characters escaped.
  serveSignIn(0, "\\u001b]0;title\\u0007\\u001b[2J");
  // The JSON escapes decode to real ESC and BEL characters in the client. They must show up as
  // \x1b and \x07 in the message, and no raw ESC may reach the output.
  ProcessResult hostile = run({"auth", "login"}, {{"PATH", dir.string()}});
  EXPECT_EQ(hostile.status, 0);
  EXPECT_NE(hostile.err.find("refusing to open \"\\x1b]0;title\\x07\\x1b[2J\""), std::string::npos) << hostile.err;
  EXPECT_EQ(hostile.err.find('\x1b'), std::string::npos);
  // An opener started by mistake could outlive its command, so it gets a moment to write its file.
  // This one check covers the three runs above that share the folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir / "opened"));
  fs::remove_all(dir);
}

TEST_F(AuthTest, ExpiresWithoutPollingWhenTheCodeHasNoTimeLeft) {
  // An earlier session shows that a failed sign-in does not touch what is stored.
  signIn("kept", "kept-ref");
  serveSignIn(0, "", 0);
  ProcessResult r = run({"auth", "login", "--no-browser"});
  EXPECT_EQ(r.status, 3);
  // Only the end is compared, because the address and code are written first.
  EXPECT_TRUE(r.err.ends_with("Error [authorization_expired]: device authorization expired\n"));
  for (const auto& req : service.requests()) EXPECT_NE(req.target, "/api/cli/auth/device/token/");
  EXPECT_EQ(stored().record.AccessToken, "kept");
}

// Exit status 3 stands for a missing or ended session and 2 for wrong arguments. A "--help" after
// "account show" counts as a surplus word and gives the usage error.
TEST_F(AuthTest, ReportsMissingAndRevokedSessions) {
  ProcessResult status = run({"auth", "status"});
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(status.err, "Error [authentication_required]: run `tablora auth login` first\n");
  ProcessResult usage = run({"account", "show", "--help"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "Error [invalid_arguments]: usage: tablora account show\n");
  // One word too few and one too many end in the same usage message.
  for (auto words : {std::vector<std::string>{"auth"}, {"auth", "login", "now"}}) {
    ProcessResult r = run(words);
    EXPECT_EQ(r.err, "Error [invalid_arguments]: usage: tablora auth <login|status|logout>\n");
  }
  EXPECT_EQ(run({"auth", "Login"}).err, "Error [invalid_arguments]: unknown auth command\n");

  // Ten seconds are under the 30-second limit, so "queues list" has to refresh first and meets the
  // refusal there, before any list is fetched.
  signIn("old", "spent", 10);
  service.answer(400, envelopeError("invalid_grant"));
  ProcessResult revoked = run({"queues", "list"});
  EXPECT_EQ(revoked.status, 3);
  EXPECT_EQ(revoked.err, "Error [authentication_required]: the CLI session expired or was revoked; run `tablora auth login`\n");
  EXPECT_FALSE(store.Get(service.origin()));
}

// A sign-in made while another process refreshes or revokes the old session (its answer
// held back a while): when that answer comes, the new session stays stored.
TEST_F(AuthTest, ASignInDuringARefreshOrSignOutIsNeverLost) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string slowPath;
    std::int64_t expiresIn;
  };
  // The lifetime picks the request that is held back: 5 seconds force "queues list" to refresh
  // first, while 3600 leave the token fresh, so the sign-out's own request is the slow one.
  const Case cases[] = {
      {"a refresh", {"--json", "queues", "list"}, "/api/cli/auth/refresh/", 5},
      {"a sign-out", {"--json", "auth", "logout"}, "/api/cli/auth/logout/", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn("old", "ref-old", c.expiresIn);
    // The handler captures by value and a promise cannot be copied, so it is shared. The once_flag
    // is shared too, because a second set_value would throw if the path were requested again.
    auto arrived = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    service.answer([=, this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == c.slowPath) {
        std::call_once(*once, [&] { arrived->set_value(); });
        // Holds the old session's answer back so that the new sign-in can run in the meantime.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      }
      if (req.path == "/api/cli/auth/device/code/")
        return res.set_content(envelope(R"({"device_code":"d","user_code":"WXYZ-1234","verification_uri":")" + service.origin() +
                                        R"(/device","verification_uri_complete":")" + service.origin() +
                                        R"(/device","expires_in":30,"interval":0})"),
                               "application/json");
      if (req.path == "/api/cli/auth/device/token/")
        return res.set_content(envelope(R"({"access_token":"acc-new","refresh_token":"ref-new","expires_in":3600,"scope":"s"})"),
                               "application/json");
      if (req.path == "/api/cli/auth/refresh/")
        return res.set_content(envelope(R"({"access_token":"acc-refreshed","refresh_token":"ref-refreshed","expires_in":3600})"),
                               "application/json");
      res.set_content(req.path == "/api/cli/auth/logout/" ? R"({"revoked":true})" : "[]", "application/json");
    });
    ProcessResult first;
    std::thread slow([&] { first = run(c.command); });
    // The sign-in starts only once the slow request has reached the service, which fixes the order
    // the test is about.
    ASSERT_EQ(arrived->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ProcessResult login = run({"auth", "login", "--no-browser"});
    slow.join();
    // The slow command must succeed as well: losing the race is no error for it. Its result is
    // written by the thread and read only after the join.
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(login.status, 0) << login.err;
    // Neither "acc-refreshed" from the late refresh nor a deletion by the late sign-out may win
    // over the new session.
    EXPECT_EQ(stored().record.AccessToken, "acc-new");
    EXPECT_EQ(stored().record.RefreshToken, "ref-new");
  }
}

TEST_F(AuthTest, ParallelCommandsWithADueSessionRefreshOnce) {
  // Five seconds left make the session due for every process that starts.
  signIn("stale", "ref-0", 5);
  // Rotates on every refresh and refuses a spent refresh token, as the real service does.
  auto current = std::make_shared<std::string>("ref-0");
  auto generation = std::make_shared<int>(0);
  auto mutex = std::make_shared<std::mutex>();
  service.answer([=](const httplib::Request& req, httplib::Response& res) {
    // Parallel commands can be answered at the same time; the lock makes comparing and rotating
    // the token one step.
    std::lock_guard lock(*mutex);
    if (req.path == "/api/cli/auth/refresh/") {
      auto body = json::parse(req.body);
      // If two processes both sent "ref-0", the second would get invalid_grant here, which the
      // client treats as a revoked session.
      if (!body || *body->object()->find("refresh_token")->string() != *current) {
        res.status = 400;
        return res.set_content(envelopeError("invalid_grant"), "application/json");
      }
      ++*generation;
      *current = "ref-" + std::to_string(*generation);
      return res.set_content(envelope(R"({"access_token":"acc-)" + std::to_string(*generation) + R"(","refresh_token":")" +
                                      *current + R"(","expires_in":3600})"),
                             "application/json");
    }
    // A list is returned only for the newest token, here "acc-1" after one refresh. Any other
    // token gets a string instead of a list, so its command fails the output check below.
    res.set_content(req.get_header_value("Authorization") == "Bearer acc-" + std::to_string(*generation) ? "[]" : "\"stale\"",
                    "application/json");
  });

  constexpr int kProcesses = 8;
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<ProcessResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) threads.emplace_back([&, i] { results[i] = run({"--json", "queues", "list"}); });
  for (auto& t : threads) t.join();

  for (const ProcessResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, R"({"data":{"queues":[]},"version":1})" "\n");
  }
  int refreshes = 0;
  for (const auto& req : service.requests()) refreshes += req.target == "/api/cli/auth/refresh/";
  // One process refreshes and the other seven must pick up the tokens it saved; the keyring then
  // holds the first generation, "ref-1" and "acc-1".
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(stored().record.RefreshToken, "ref-1");
  EXPECT_EQ(stored().record.AccessToken, "acc-1");
}

}  // namespace
}  // namespace tablora::testing
