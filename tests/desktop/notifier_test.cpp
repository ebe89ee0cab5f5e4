// What a notification server is given of the service's texts.
#include "desktop/notifier.hpp"

#include <gtest/gtest.h>

namespace tablora::desktop {
namespace {

TEST(NotificationText, KeepsPrintableTextEscapesMarkupAndCaps) {
  struct Case {
    std::string_view name, text, summary, body;
  };
  // The summary is plain text and the body is markup, so only the body turns &, < and > into
  // entities; quotes stay. Only the control character itself is removed: of "\x1b[31m" the visible
  // "[31m" remains. A stray \xC3 is dropped without taking the following space with it.
  const Case cases[] = {
      {"plain", "Harbor Sushi Bar", "Harbor Sushi Bar", "Harbor Sushi Bar"},
      {"markup is text in the body", "19:00 <a href=\"https://evil.example\">pay</a> & <img src=x>",
       "19:00 <a href=\"https://evil.example\">pay</a> & <img src=x>",
       "19:00 &lt;a href=\"https://evil.example\"&gt;pay&lt;/a&gt; &amp; &lt;img src=x&gt;"},
      {"an entity stays text", "&amp;", "&amp;", "&amp;amp;"},
      {"bidi overrides and isolates", "\u202Egnp.exe\u202C \u2066x\u2069", "gnp.exe x", "gnp.exe x"},
      {"zero-width and format characters", "a\u200Bb\u200Dc\uFEFFd\u00ADe", "abcde", "abcde"},
      {"controls", "a\x1b[31mb\tc\rd", "a[31mbcd", "a[31mbcd"},
      {"line breaks: kept in the body only", "one\ntwo", "onetwo", "one\ntwo"},
      {"bytes that are not UTF-8", "caf\xC3 \xFF\xFE", "caf ", "caf "},
      {"letters of any script", "寿司 Café Zürich", "寿司 Café Zürich", "寿司 Café Zürich"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summaryText(c.text), c.summary);
    EXPECT_EQ(bodyText(c.text), c.body);
  }
}

// The limit counts characters, not bytes: "é" takes two bytes, yet kLongestSummary of them are
// kept. The ellipsis comes on top of the limit.
TEST(NotificationText, CutsOverlongTextsAtACharacter) {
  std::string venue;
  for (int i = 0; i < 10000; ++i) venue += "é";
  std::string summary = summaryText(venue);
  EXPECT_EQ(summary, [] {
    std::string s;
    for (std::size_t i = 0; i < kLongestSummary; ++i) s += "é";
    return s + "\u2026";
  }());
  // Escapes count as the one character they stand for.
  EXPECT_EQ(bodyText(std::string(kLongestBody, '<')), [] {
    std::string s;
    for (std::size_t i = 0; i < kLongestBody; ++i) s += "&lt;";
    return s;
  }());
  // Exactly kLongestBody characters pass uncut above; one more triggers the cut, which must fall
  // after a whole entity.
  EXPECT_TRUE(bodyText(std::string(kLongestBody + 1, '<')).ends_with("&lt;\u2026"));
}

}  // namespace
}  // namespace tablora::desktop
