/*
 * Checks how command words become flag values, positionals and messages. Words pass through
 * interspersedFlags, which moves known flags ahead of the positionals, and then FlagSet::parse
 * fills variables that the set handed out by reference when each flag was registered. Errors and
 * usage go to the StringWriter given to the set, so a test can compare the bound variables, args()
 * and the written text separately. Cases that parse words build a new set and writer each time,
 * because values and messages would otherwise carry over. parseFlagInt and invalidArguments are
 * also tested on their own.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

namespace tablora {
namespace {

// The "venues search" flags, reordered the way that command reads its words.
struct SearchFlags {
  // Must stay above set: members are initialised in declaration order, and set receives this
  // writer in its initialiser.
  StringWriter messages;
  FlagSet set{"venues search", messages};
  // These are references into what set returned at registration, so reading them after parse gives
  // the parsed value. A copy of this struct would still refer to the values of the original.
  std::string& city = set.stringFlag("city", "", "city");
  std::string& state = set.stringFlag("state", "", "state");
  std::string& market = set.stringFlag("market", "", "market code");

  // The bool tells the reordering whether a flag takes the next word as its value. With true,
  // "pizza --city Boston" moves both "--city" and "Boston" to the front; with false, "Boston"
  // would stay a positional. The names must match the flags registered above.
  Result<void> parse(const std::vector<std::string>& words) {
    return set.parse(interspersedFlags(words, {{"city", true}, {"state", true}, {"market", true}}));
  }
};

// Flags come out sorted by name, not in the order of registration, so market stands before state.
// Empty defaults are not mentioned.
const std::string kSearchUsage =
    "Usage of venues search:\n"
    "  -city string\n    \tcity\n"
    "  -market string\n    \tmarket code\n"
    "  -state string\n    \tstate\n";

TEST(FlagSet, ReadsFlagsAndPositionalsInAnyOrderWhenReordered) {
  struct Case {
    std::vector<std::string> words;
    std::string city, state;
    std::vector<std::string> args;
  };
  // A value flag takes the next word even if it looks like a flag, so "--city --state NY" sets
  // city to "--state". A repeated flag keeps its last value, and only the first "=" splits name
  // from value. An unknown flag such as "--cty" is not moved: it stays behind "pizza", where
  // parsing has already stopped, and ends up in args.
  const Case cases[] = {
      {{"pizza", "--city", "Boston"}, "Boston", "", {"pizza"}},
      {{"--city", "Boston", "pizza"}, "Boston", "", {"pizza"}},
      {{"pizza", "-city=Boston"}, "Boston", "", {"pizza"}},
      {{"--city", "--state", "NY", "pizza"}, "--state", "", {"NY", "pizza"}},
      {{"pizza", "--", "--city", "x"}, "x", "", {"pizza", "--"}},
      {{"pizza", "--cty", "x"}, "", "", {"pizza", "--cty", "x"}},
      {{"--city", "a", "--city=b", "--state=", "q"}, "b", "", {"q"}},
      {{"--city=a=b", "q"}, "a=b", "", {"q"}},
      {{"-", "--city", "x"}, "x", "", {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    SearchFlags f;
    ASSERT_TRUE(f.parse(c.words)) << f.messages.text();
    EXPECT_EQ(f.city, c.city);
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(f.set.args(), c.args);
    EXPECT_EQ(f.messages.text(), "");
  }
}

TEST(FlagSet, FailsWithTheMessageLineFollowedByTheUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // Here the unknown flag is the first word, so parsing meets it and fails, unlike "pizza --cty x"
  // above. Names are case-sensitive. An undefined name is reported with one dash however it was
  // typed, while a syntax error repeats the word as written.
  const Case cases[] = {
      {{"--city"}, "flag needs an argument: -city"},
      {{"--cty", "x", "pizza"}, "flag provided but not defined: -cty"},
      {{"--City", "x", "pizza"}, "flag provided but not defined: -City"},
      {{"---city", "x", "pizza"}, "bad flag syntax: ---city"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SearchFlags f;
    auto r = f.parse(c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
    // The error holds the message alone; the writer gets the same message, a newline and then the
    // usage.
    EXPECT_EQ(f.messages.text(), c.message + "\n" + kSearchUsage);
  }
}

// No help flag is registered, yet these four spellings are recognised. Parsing still counts as
// failed, so that the caller stops, but the reason is not written to the messages.
TEST(FlagSet, HelpWritesOnlyTheUsage) {
  for (std::string word : {"-h", "--h", "-help", "--help"}) {
    SearchFlags f;
    auto r = f.parse({word});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "flag: help requested");
    EXPECT_EQ(f.messages.text(), kSearchUsage);
  }
  // The reordering does not know "--help", so after a positional it stays where it is and becomes
  // an ordinary argument.
  SearchFlags after;
  ASSERT_TRUE(after.parse({"pizza", "--help"}));
  EXPECT_EQ(after.set.args(), (std::vector<std::string>{"pizza", "--help"}));
}

TEST(FlagSet, BooleanFlagsTakeValuesOnlyAfterEquals) {
  struct Case {
    std::vector<std::string> words;
    bool confirm;
    std::vector<std::string> args;
    std::string error;
  };
  // "--confirm true 12" leaves "true" among the positionals, because a boolean flag never consumes
  // the following word. In the two rows with an error, the expected value and args are
  // placeholders that the loop skips.
  const Case cases[] = {
      {{"12", "--confirm"}, true, {"12"}, ""},
      {{"--confirm", "12"}, true, {"12"}, ""},
      {{"--confirm", "true", "12"}, true, {"true", "12"}, ""},
      {{"--confirm=F", "12"}, false, {"12"}, ""},
      {{"--confirm=True"}, true, {}, ""},
      {{"--confirm=no", "12"}, false, {}, "invalid boolean value \"no\" for -confirm: parse error"},
      {{"--confirm="}, false, {}, "invalid boolean value \"\" for -confirm: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    StringWriter messages;
    FlagSet set("queues leave", messages);
    bool& confirm = set.boolFlag("confirm", false, "confirm leaving the queues");
    auto r = set.parse(interspersedFlags(c.words, {{"confirm", false}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(confirm, c.confirm);
    EXPECT_EQ(set.args(), c.args);
  }
}

// Registration order is deliberately unsorted. The defaults 0, false and "" are left out of the
// usage, string defaults are quoted with inner quotes escaped, and a boolean flag shows no kind
// after its name.
TEST(FlagSet, ListsFlagsSortedWithKindsAndNonZeroDefaults) {
  StringWriter messages;
  FlagSet set("queues join", messages);
  set.intFlag("venue", 0, "venue ID");
  set.intFlag("party-size", 2, "party size");
  set.boolFlag("allow-same-day", true, "allow same-day booking");
  set.boolFlag("auto-cancel", false, "cancel related queues after a booking");
  set.stringFlag("dates", "", "comma-separated ISO dates");
  set.stringFlag("mode", "a \"b\"", "mode");
  set.writeUsage();
  EXPECT_EQ(messages.text(),
            "Usage of queues join:\n"
            "  -allow-same-day\n    \tallow same-day booking (default true)\n"
            "  -auto-cancel\n    \tcancel related queues after a booking\n"
            "  -dates string\n    \tcomma-separated ISO dates\n"
            "  -mode string\n    \tmode (default \"a \\\"b\\\"\")\n"
            "  -party-size int\n    \tparty size (default 2)\n"
            "  -venue int\n    \tvenue ID\n");
}

TEST(FlagSet, ReadsIntegersWithBasePrefixesAndUnderscores) {
  struct Case {
    std::string text;
    std::int64_t want;
    std::string error;
  };
  // A leading 0 means octal, so "010" is 8 and "08" fails on its digit. An underscore may stand
  // between digits or right after a prefix, but not first, last or doubled. INT64_MIN must be
  // accepted although its magnitude is one more than INT64_MAX, so the sign has to count in the
  // range check.
  const Case cases[] = {
      {"12", 12, ""},
      {"0x10", 16, ""},
      {"0X1F", 31, ""},
      {"010", 8, ""},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"-12", -12, ""},
      {"+7", 7, ""},
      {"0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"08", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"", 0, "parse error"},
      {"12abc", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"-", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseFlagInt(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(FlagSet, ReportsBadIntegerValuesQuoted) {
  struct Case {
    std::string word, message;
  };
  // A byte that is not valid UTF-8 is shown as \xff, whereas a correctly encoded U+FFFD is
  // printable and stays as it is. Code points above U+FFFF take the eight-digit \U form.
  const Case cases[] = {
      {"--venue=", "invalid value \"\" for flag -venue: parse error"},
      {"--venue=12abc", "invalid value \"12abc\" for flag -venue: parse error"},
      {"--venue=9223372036854775808", "invalid value \"9223372036854775808\" for flag -venue: value out of range"},
      {"--venue=a\"\\\n\xff", "invalid value \"a\\\"\\\\\\n\\xff\" for flag -venue: parse error"},
      // C1 controls, format characters, spaces other than U+0020, private use and
      // unassigned code points are escaped; printable characters stay as they are.
      {"--venue=\xC2\x85\xC2\xA0\xE2\x80\x8B\xEE\x80\x80\xF3\xA0\x80\x81\x7f",
       "invalid value \"\\u0085\\u00a0\\u200b\\ue000\\U000e0001\\x7f\" for flag -venue: parse error"},
      {"--venue=caf\xC3\xA9 \xF0\x9F\x8D\xA3\xEF\xBF\xBD", "invalid value \"caf\xC3\xA9 \xF0\x9F\x8D\xA3\xEF\xBF\xBD\" for flag -venue: parse error"},
      {"--venue=\xF0\xAF\xBF\xBE\xF3\xB0\x80\x80", "invalid value \"\\U0002fffe\\U000f0000\" for flag -venue: parse error"},
  };
  for (const Case& c : cases) {
    StringWriter messages;
    FlagSet set("queues join", messages);
    set.intFlag("venue", 0, "venue ID");
    // Each value is attached with "=", so the single word needs no reordering.
    auto r = set.parse({c.word});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

// The fields that a service answer can fill, such as status code and details, stay at 0 and empty
// for an error made locally.
TEST(InvalidArguments, IsAnErrorWithOnlyCodeAndMessage) {
  Failure f = invalidArguments("bad");
  Error* e = f.findError();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "invalid_arguments");
  EXPECT_EQ(e->Message, "bad");
  EXPECT_FALSE(e->Retryable);
  EXPECT_EQ(e->StatusCode, 0);
  EXPECT_EQ(e->Details, "");
}

}  // namespace
}  // namespace tablora
