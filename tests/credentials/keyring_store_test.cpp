// KeyringStore against a real Secret Service: gnome-keyring on a private session bus,
// started by scripts/with-keyring.sh.
#include "credentials/keyring_store.hpp"

#include "base/cancel.hpp"
#include "support/process.hpp"
#include "support/secret_service_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace tablora::credentials {
namespace {

// Runs the store against a live keyring service, with origins that contain the process id because
// items outlast a single store object. The store member is built before SetUp runs, so it is
// constructed even for tests that are then skipped.
class KeyringStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the presence of the variable counts, not its value. Skipping in SetUp also keeps the
    // test body from running.
    if (std::getenv("TABLORA_TEST_KEYRING") == nullptr)
      GTEST_SKIP() << "needs a private Secret Service: run under scripts/with-keyring.sh";
  }
  // Origins of their own, so that tests running at once never share an item.
  std::string origin(std::string_view tag) {
    return "https://" + std::string(tag) + "-" + std::to_string(getpid()) + ".test:8443";
  }
  KeyringStore store;
};

TEST_F(KeyringStoreTest, StoresReplacesReadsAndDeletes) {
  std::string o = origin("cycle");
  auto missing = store.Get(o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrCredentialsNotFound));

  ASSERT_TRUE(store.Set(o, "first"));
  // The trailing slash does not change the account, so this replaces the first item instead of
  // adding another.
  ASSERT_TRUE(store.Set(o + "/", "second \xF0\x9F\x8D\xA3"));
  auto got = store.Get(o);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "second \xF0\x9F\x8D\xA3");

  auto listed = testing::runProgram("/usr/bin/secret-tool", {"search", "--all", "service", "com.tablora.cli", "username", account(o)});
  // secret-tool starts each item it finds with a bracketed path, so counting "[" counts items. Two
  // would mean that Set had added a duplicate.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '['), 1) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("label = Password for '" + account(o) + "' on 'com.tablora.cli'"), std::string::npos);

  ASSERT_TRUE(store.Delete(o));
  EXPECT_TRUE(store.Get(o).error().is(ErrCredentialsNotFound));
  // Deleting what is already gone is a success, so a repeated sign-out does not fail.
  EXPECT_TRUE(store.Delete(o));
}

TEST_F(KeyringStoreTest, KeepsOneItemPerHostAndPort) {
  std::string host = "sep-" + std::to_string(getpid()) + ".test";
  ASSERT_TRUE(store.Set("https://" + host, "no port"));
  ASSERT_TRUE(store.Set("https://" + host + ":443", "default port written"));
  ASSERT_TRUE(store.Set("https://" + std::string("SEP-") + std::to_string(getpid()) + ".test", "upper case"));
  EXPECT_EQ(*store.Get("http://" + host), "no port");
  EXPECT_EQ(*store.Get("https://" + host + ":443"), "default port written");
  EXPECT_EQ(*store.Get("https://SEP-" + std::to_string(getpid()) + ".test/x?y#z"), "upper case");
  // Removes all three items, as they would otherwise stay in the keyring after the test.
  for (auto o : {"https://" + host, "https://" + host + ":443", "https://SEP-" + std::to_string(getpid()) + ".test"})
    EXPECT_TRUE(store.Delete(o));
}

TEST_F(KeyringStoreTest, InteroperatesWithSecretTool) {
  std::string o = origin("interop");
  ASSERT_TRUE(store.Set(o, "written by tablora"));
  // The attributes service and username are what both programs search by; changing either in the
  // store would make existing items unfindable.
  auto looked = testing::runProgram("/usr/bin/secret-tool", {"lookup", "service", "com.tablora.cli", "username", account(o)});
  EXPECT_EQ(looked.out, "written by tablora");

  // The secret is piped through printf without a newline, so that the stored bytes equal the text
  // compared below.
  auto stored = testing::runProgram("/bin/sh", {"-c", "printf 'written by secret-tool' | secret-tool store --label=x service "
                                                      "com.tablora.cli username '" + account(o) + "'"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(*store.Get(o), "written by secret-tool");
  EXPECT_TRUE(store.Delete(o));
}

// A sign-out in another process deletes the item between a search and its use: that reads
// as nothing stored, and a delete of what is gone meanwhile succeeds; never another failure.
TEST_F(KeyringStoreTest, AnItemDeletedMeanwhileIsNotStored) {
  std::string o = origin("vanish");
  std::atomic<bool> done = false;
  std::thread signingInAndOut([&] {
    // The thread uses a store of its own, as another process would, so nothing inside one object
    // can serialise the two sides.
    KeyringStore other;
    for (int i = 0; i < 150; ++i) {
      (void)other.Set(o, "session");
      (void)other.Delete(o);
    }
    done = true;
  });
  // Failures are collected and reported after the join, so the loop never leaves the test while
  // the thread is still running.
  std::vector<std::string> failures;
  // Reads on every pass and deletes on every fourth (i = 3, 7, 11 and so on), so both operations
  // meet items that vanish under them, until the other thread has finished its 150 rounds.
  for (int i = 0; !done; ++i) {
    auto got = store.Get(o);
    if (!got && !got.error().is(ErrCredentialsNotFound)) failures.push_back("read: " + got.error().text());
    if (i % 4 == 3)
      if (auto deleted = store.Delete(o); !deleted) failures.push_back("delete: " + deleted.error().text());
  }
  signingInAndOut.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// An unlock prompt that nobody answers: the operation gives up at its limit with what to
// do, after telling once that the keyring asks to be unlocked.
TEST(KeyringPrompt, AnUnansweredPromptEndsAtItsLimit) {
  testing::SecretServiceBus bus("prompt-never");
  ASSERT_FALSE(bus.address().empty()) << "the scripted Secret Service did not start";
  // Counts prompts over both operations: one for Get and one for Set make the 2 expected at the
  // end.
  int told = 0;
  KeyringStore store({.promptLimit = std::chrono::seconds(2), .onPrompt = [&] { ++told; }, .busAddress = bus.address()});
  for (bool storing : {false, true}) {
    SCOPED_TRACE(storing ? "Set" : "Get");
    const auto started = std::chrono::steady_clock::now();
    Result<void> done;
    if (storing) done = store.Set("https://prompt.test", "x");
    else if (auto got = store.Get("https://prompt.test"); !got) done = std::unexpected(got.error());
    ASSERT_FALSE(done);
    const Error* e = done.error().findError();
    ASSERT_NE(e, nullptr) << done.error().text();
    EXPECT_EQ(e->Code, "keyring_unavailable");
    EXPECT_EQ(e->Message, "the desktop keyring asks to be unlocked and its prompt was not answered within 2 seconds: "
                          "unlock the keyring on the desktop (or answer its prompt), then try again");
    // Guards against giving up early: the wait must really last for the limit that the message
    // names.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  EXPECT_EQ(told, 2);
}

// While one operation waits at a prompt nobody answers, another of the same store goes
// on (its own prompt is answered), and the first ends when its work is cancelled.
TEST(KeyringPrompt, ACancelEndsTheWaitAndNothingQueuesBehindIt) {
  testing::SecretServiceBus bus("prompt-first-never");
  ASSERT_FALSE(bus.address().empty()) << "the scripted Secret Service did not start";
  std::promise<void> prompting;
  std::atomic<int> told = 0;
  // The second operation prompts too, and setting a promise twice throws, so only the first call
  // sets it.
  KeyringStore store({.onPrompt = [&] { if (told++ == 0) prompting.set_value(); }, .busAddress = bus.address()});
  base::Cancel cancel;
  std::optional<Result<std::string>> first;
  std::atomic<bool> ended = false;
  std::thread waiting([&] {
    // The scope is opened in the waiting thread, around the Get that is to be cancelled. The
    // second Get runs on the main thread outside it.
    base::Cancel::Scope scope(cancel);
    first = store.Get("https://prompt.test");
    ended = true;
  });
  // Going on only after the first prompt has appeared ensures that the second Get really starts
  // while the first one is waiting.
  ASSERT_EQ(prompting.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto second = store.Get("https://prompt.test");
  ASSERT_FALSE(second);
  // "Not found" is the wanted outcome: it shows that this Get got past its own prompt and searched
  // the keyring.
  EXPECT_TRUE(second.error().is(ErrCredentialsNotFound)) << second.error().text();
  EXPECT_FALSE(ended);
  cancel.cancel();
  // The join returns only if the cancel ended the wait, and it makes first readable here without a
  // lock.
  waiting.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().text(), "wait for the keyring prompt: cancelled");
}

// User info and path are dropped, while a written port stays even if it is the scheme's default.
// Text without a host, such as "mailto:someone" or the empty string, is used whole, so every
// origin still has a key.
TEST(Account, IsTheHostAndWrittenPortOrTheWholeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8000", "127.0.0.1:8000"},
      {"https://user@Api.Example.com/path?q#f", "Api.Example.com"},
      {"https://api.example.com:443", "api.example.com:443"},
      {"http://[::1]:8000", "[::1]:8000"},
      {"https://10.0.0.1.sslip.io:8443", "10.0.0.1.sslip.io:8443"},
      {"not a url", "not a url"},
      {"mailto:someone", "mailto:someone"},
      {"", ""},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(account(origin), want) << origin;
}

}  // namespace
}  // namespace tablora::credentials
