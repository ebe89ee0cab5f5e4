// The changes between two readings of the queue entries, computed once per reading.
#include "mcp/watcher.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace tablora::mcp {
namespace {

SnapshotPtr snapshot(std::string_view entries) { return snapshotOfEntries(*json::parse(entries)->array()); }

std::string text(const std::vector<Change>& changes) {
  std::string out;
  for (const Change& c : changes)
    out += std::to_string(c.id) + ":" + json::toText(c.before).value_or("?") + ">" + json::toText(c.after).value_or("?") + " ";
  return out;
}

TEST(Changes, AreWhatAppearedChangedOrWentInTheOrderOfTheirIds) {
  struct Case {
    std::string_view name, before, after;
    std::set<std::int64_t> only;
    std::string_view want;
  };
  const Case cases[] = {
      {"nothing", R"([{"id":1,"s":"w"}])", R"([{"id":1,"s":"w"}])", {}, ""},
      {"appeared", "[]", R"([{"id":2,"s":"w"}])", {}, R"(2:null>{"id":2,"s":"w"} )"},
      {"changed", R"([{"id":1,"s":"w"}])", R"([{"id":1,"s":"b"}])", {}, R"(1:{"id":1,"s":"w"}>{"id":1,"s":"b"} )"},
      {"gone", R"([{"id":1,"s":"w"}])", "[]", {}, R"(1:{"id":1,"s":"w"}>null )"},
      {"keys in another order are the same entry", R"([{"id":1,"s":"w","a":1}])", R"([{"a":1,"s":"w","id":1}])", {}, ""},
      {"all at once, in order", R"([{"id":3},{"id":1,"s":"w"}])", R"([{"id":1,"s":"b"},{"id":2}])", {},
       R"(1:{"id":1,"s":"w"}>{"id":1,"s":"b"} 2:null>{"id":2} 3:{"id":3}>null )"},
      {"only those asked about", R"([{"id":3},{"id":1,"s":"w"}])", R"([{"id":1,"s":"b"},{"id":2}])", {2, 3},
       R"(2:null>{"id":2} 3:{"id":3}>null )"},
      {"entries without an integer id are not entries", R"([{"id":"1"},{"x":1}])", "[]", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(changesBetween(*snapshot(c.before), *snapshot(c.after), c.only)), c.want);
  }
}

TEST(Snapshots, AreAmendedWithWhatTheServerDidItself) {
  SnapshotPtr listed = snapshot(R"([{"id":1,"s":"w"},{"id":2,"s":"w"}])");
  SnapshotPtr after = amended(listed, *json::parse(R"([{"id":3,"s":"waiting"},{"id":1,"s":"b"}])")->array(), {2, 9});
  EXPECT_EQ(text(changesBetween(*listed, *after)),
            R"(1:{"id":1,"s":"w"}>{"id":1,"s":"b"} 2:{"id":2,"s":"w"}>null 3:null>{"id":3,"s":"waiting"} )");
  EXPECT_EQ(listed->entries.size(), 2u);  // the one amended is a copy
  EXPECT_EQ(amended(nullptr, {}, {})->entries.size(), 0u);
  // What a snapshot holds is counted, so that the tokens that keep snapshots stay bounded.
  EXPECT_GT(after->bytes, listed->bytes);
  EXPECT_EQ(amended(after, {}, {1, 3})->bytes, snapshot("[]")->bytes);
}

}  // namespace
}  // namespace tablora::mcp
