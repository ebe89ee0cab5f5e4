// Standard input cut into the client's messages, however the bytes arrive.
#include "mcp/line_reader.hpp"

#include <gtest/gtest.h>

namespace tablora::mcp {
namespace {

TEST(LineReader, CutsMessagesAtLineBreaksWhateverTheReads) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> reads;
    std::vector<std::string> want;
  };
  const std::string overlong(LineReader::kOverlong);
  const Case cases[] = {
      {"one line", {"{}\n"}, {"{}"}},
      {"two in one read", {"a\nb\n"}, {"a", "b"}},
      {"one over three reads", {"a", "b", "c\n"}, {"abc"}},
      {"a carriage return before the break", {"a\r\n"}, {"a"}},
      {"blank lines skipped", {"\n\r\n\na\n"}, {"a"}},
      {"the last line without its break", {"a\nb"}, {"a", "b"}},
      {"a line too long is a parse error, then the next is read", {"0123456789", "abc\nok\n"}, {overlong, "ok"}},
      {"too long and never ended", {"0123456789abc"}, {overlong}},
      {"exactly as long as allowed", {"0123456789\n"}, {"0123456789"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // The limit of 10 leaves out the line break: ten digits pass, while ten digits and then "abc"
    // make 13 and come out as one kOverlong. Each view is copied into got, so the comparison needs
    // nothing the reader still holds.
    LineReader reader([&](std::string_view line) { got.emplace_back(line); }, 10);
    for (std::string_view read : c.reads) reader.feed(read);
    // Feeding "a\nb" gives only "a", since more bytes could still extend "b"; the end of input is
    // what hands it over.
    reader.end();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tablora::mcp
