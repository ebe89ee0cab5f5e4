// The record of what was told, shared through the state folder by every process.
#include "mcp/told_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tablora::mcp {
namespace {

namespace fs = std::filesystem;

class ToldStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("tablora-told-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(ToldStateTest, IsSharedByEveryProcessOfTheAccountAndKeptApartPerAccount) {
  ToldState one("https://a", (folder / "tablora").string(), "notified"), two("https://a", (folder / "tablora").string(), "notified");
  ToldState other("https://b", (folder / "tablora").string(), "notified");
  ASSERT_TRUE(one.update([](Told& t) { t.entries[5] = "booked TB-1"; }));
  std::map<std::int64_t, std::string> seen;
  ASSERT_TRUE(two.update([&](Told& t) { seen = t.entries; }));
  EXPECT_EQ(seen, (std::map<std::int64_t, std::string>{{5, "booked TB-1"}}));
  ASSERT_TRUE(other.update([&](Told& t) { seen = t.entries; }));
  EXPECT_TRUE(seen.empty());
  // The folder and the file are the user's alone.
  EXPECT_EQ(fs::status(folder / "tablora").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "tablora" / "notified.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ToldStateTest, ChangesMadeAtOnceAreAllKept) {
  const std::string where = (folder / "tablora").string();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ToldState mine("https://a", where, "notified");
      for (int j = 0; j < 20; ++j) (void)mine.update([&](Told& t) { t.entries[i * 100 + j] = "ended"; });
    });
  for (auto& t : threads) t.join();
  std::size_t kept = 0;
  ASSERT_TRUE(ToldState("https://a", where, "notified").update([&](Told& t) { kept = t.entries.size(); }));
  EXPECT_EQ(kept, 160u);
}

TEST_F(ToldStateTest, AFolderThatCannotBeWrittenKeepsTheRecordInMemory) {
  fs::create_directories(folder);
  std::ofstream(folder / "file") << "x";  // a file where the folder should be
  ToldState state("https://a", (folder / "file" / "tablora").string(), "notified");
  EXPECT_FALSE(state.update([](Told& t) { t.entries[1] = "booked TB-1"; }));
  std::map<std::int64_t, std::string> seen;
  EXPECT_TRUE(state.update([&](Told& t) { seen = t.entries; }));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ToldRecord, ReadsWhatItWroteAndNothingElse) {
  std::map<std::string, Told> accounts{{"https://a", Told{{{1, "waiting {\"id\":1}"}, {2, "ended"}}, true}}};
  auto back = decodeTold(encodeTold(accounts));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["https://a"].entries, accounts["https://a"].entries);
  EXPECT_TRUE(back["https://a"].watchLost);
  for (std::string_view junk : {"", "null", "[]", R"({"accounts":[]})", R"({"accounts":{"a":{"entries":{"x":"y","1":2}}}})"})
    for (const auto& [account, told] : decodeTold(junk)) EXPECT_TRUE(told.entries.empty()) << junk;
}

}  // namespace
}  // namespace tablora::mcp
