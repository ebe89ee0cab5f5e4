// The half-hour rule: what the reader takes, and the list completion and the schemas offer.
#include "cli/time_of_day.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace tablora {
namespace {

TEST(ParseTime, ReadsHalfHoursOnly) {
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> want;
    std::string error;
  };
  const Case cases[] = {
      {"7:30", {{7, 30}}, ""},     {"07:00", {{7, 0}}, ""},  {"23:30", {{23, 30}}, ""},
      {"0:00", {{0, 0}}, ""},      {"24:00", {}, "use HH:MM"}, {"19:60", {}, "use HH:MM"},
      {"7:5", {}, "use HH:MM"},    {"007:30", {}, "use HH:MM"}, {"7:30pm", {}, "use HH:MM"},
      {" 7:30", {}, "use HH:MM"},  {"7:30 ", {}, "use HH:MM"}, {"", {}, "use HH:MM"},
      {"7pm", {}, "use HH:MM"},    {"a7:30", {}, "use HH:MM"}, {"07:15", {}, "minutes must be 00 or 30"},
      {"23:59", {}, "minutes must be 00 or 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTime(c.text);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// The listed times are exactly those the reader takes, written with two-digit hours.
TEST(HalfHourTimes, AreExactlyTheTimesTheReaderTakes) {
  std::vector<std::string> listed = halfHourTimes();
  std::set<std::string> listedSet(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), 48u);
  for (int h = 0; h < 25; ++h)
    for (int m = 0; m < 60; ++m) {
      char text[6];
      std::snprintf(text, sizeof text, "%02d:%02d", h, m);
      EXPECT_EQ(parseTime(text).has_value(), listedSet.count(text) == 1) << text;
    }
}

}  // namespace
}  // namespace tablora
