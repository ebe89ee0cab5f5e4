#include "json/document.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

namespace tablora::json {
namespace {

// Reads and writes back compactly, as a service body passes through to the output.
std::string roundTrip(std::string_view text, WriteOptions options = {}) {
  auto v = parse(text);
  if (!v) return "error: " + v.error();
  return *toText(*v, options);
}

TEST(JsonWriter, WritesNumbersShortestWithPlainNotationInItsRange) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {"1.50", "1.5"},           {"1.0", "1"},
      {"1e2", "100"},            {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},          {"0.000000015", "1.5e-8"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},         {"12e21", "1.2e+22"},
      {"-0.0", "-0"},            {"-0", "-0"},
      {"-1e-400", "-0"},
      {"0", "0"},                {"-12", "-12"},
      {"0.1", "0.1"},            {"1e-400", "0"},
      {"123456789.125", "123456789.125"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      // Correctly rounded from the literal, and laid out as shortest digits, then zeros.
      {"5e36", "5e+36"},         {"3e23", "3e+23"},
      {"9.999999999999999e20", "999999999999999900000"},
      {"110.12661349826715", "110.12661349826715"},
      {"6.494158957671169e19", "64941589576711690000"},
      {"2.4703282292062328e-324", "5e-324"},
      {"2.4703282292062327e-324", "0"},
      {"1.7976931348623158e308", "1.7976931348623157e+308"},
      {"0e400", "0"},            {"-0.0e99999999999", "-0"},
      {"[1.5e-99999999999,0E+00000000000000000001]", "[0,0]"},
      // Integer literals keep every digit, also beyond 2^53 and beyond 64 bits.
      {"9007199254740993", "9007199254740993"},
      {"18446744073709551615", "18446744073709551615"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"[9223372036854775807,-9223372036854775808]", "[9223372036854775807,-9223372036854775808]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(roundTrip(c.in), c.want);
  }
}

TEST(JsonWriter, EscapesStringsByItsRules) {
  struct Case { std::string in, want, wantHTML; };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x1b\x01\0", 3), R"("\u001b\u0001\u0000")", R"("\u001b\u0001\u0000")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", "\"<a&b>\"", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x8D\xA3", "\"caf\xC3\xA9 \xF0\x9F\x8D\xA3\"", "\"caf\xC3\xA9 \xF0\x9F\x8D\xA3\""},
      // Each byte outside valid UTF-8 becomes one U+FFFD: a lone continuation byte, a cut
      // sequence, an overlong form and an encoded surrogate.
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string plain, html;
    writeString(plain, c.in, false);
    writeString(html, c.in, true);
    EXPECT_EQ(plain, c.want);
    EXPECT_EQ(html, c.wantHTML);
  }
}

TEST(JsonWriter, SortsKeysByBytesAtEveryDepthAndLastRepeatWins) {
  EXPECT_EQ(roundTrip(R"({"b":1,"a":{"d":true,"c":[]}})"), R"({"a":{"c":[],"d":true},"b":1})");
  EXPECT_EQ(roundTrip(R"({"b":1,"B":2,"\u00e9":3,"a":4})"), "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}");
  EXPECT_EQ(roundTrip(R"({"k":1,"j":0,"k":2,"k":3})"), R"({"j":0,"k":3})");
}

TEST(JsonWriter, IndentsByTwoSpacesAndKeepsEmptyContainersShort) {
  EXPECT_EQ(roundTrip(R"({"a":[1,{"b":null}],"e":{},"f":[]})", {.indent = true}),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"e\": {},\n  \"f\": []\n}");
  EXPECT_EQ(roundTrip("[]", {.indent = true}), "[]");
  EXPECT_EQ(roundTrip("\"x\"", {.indent = true}), "\"x\"");
}

TEST(JsonWriter, RefusesNumbersJsonCannotHold) {
  std::string out;
  EXPECT_FALSE(write(out, Value(Array{Value(1.0 / 0.0)})));
}

TEST(JsonReader, ReportsEmptyAndCutOffInputAsUnexpectedEnd) {
  for (std::string_view text : {"", "   ", "{", "[1,", "{\"a\":", "\"abc", "tru", "-"}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "unexpected end of JSON input");
  }
}

TEST(JsonReader, RefusesMalformedTextAndTrailingData) {
  for (std::string_view text : {"{} x", "[1] [2]", "{'a':1}", "nul!", "[1,]", "01", "NaN", "\"\\ud80\""}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error(), "unexpected end of JSON input");
  }
  EXPECT_TRUE(parse(" \n{\"a\":[1,2]}\t "));
}

TEST(JsonReader, RefusesOnlyNumbersThatRoundToInfinity) {
  struct Case { std::string_view text, literal; };
  const Case cases[] = {
      {"1e400", "1e400"},
      {"[-1.7976931348623159e308]", "-1.7976931348623159e308"},
      {"{\"a\":[0,1e99999999999]}", "1e99999999999"},
      {"[0e99999999999,\"\\ud800\",1E+0099999999999]", "1E+0099999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "JSON number " + std::string(c.literal) + " is out of range");
  }
}

TEST(JsonReader, ReadsLoneSurrogateEscapesAsReplacementCharacters) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("a\uDC00b")", "\"a\xEF\xBF\xBD" "b\""},
      {R"("\ud800\u0041\ud83c")", "\"\xEF\xBF\xBD" "A\xEF\xBF\xBD\""},
      {R"("\ud800\ud83c\udf63")", "\"\xEF\xBF\xBD\xF0\x9F\x8D\xA3\""},
      {R"({"\udfff":"\\ud800"})", "{\"\xEF\xBF\xBD\":\"\\\\ud800\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(roundTrip(c.in), c.want);
    std::string text(c.in);
    ASSERT_TRUE(validate(text));
    EXPECT_EQ(*toText(Document{text}), c.want);
  }
}

TEST(JsonReader, KeepsInvalidUtf8AndNulBytesAndWritesThemEscaped) {
  std::string text = "[\"a\xFF\",\"b\\u0000c\"]";
  EXPECT_EQ(roundTrip(text), R"(["a\ufffd","b\u0000c"])");
}

TEST(JsonReader, AcceptsDeepNestingAndRefusesExcessWithoutOverflowingTheStack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deep = parse(nested(kMaxDepth));
  ASSERT_TRUE(deep);
  std::string out;
  ASSERT_TRUE(write(out, *deep, {.indent = true}));
  EXPECT_EQ(std::count(out.begin(), out.end(), '['), static_cast<long>(kMaxDepth));

  auto tooDeep = parse(nested(100000));
  ASSERT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error().find("deeper"), std::string::npos);
}

// Copies and tear-downs of the deepest trees the reader takes, on a thread whose stack
// a recursive copy would overflow many times over.
TEST(JsonValue, CopiesDeepTreesWithoutRecursion) {
  std::string objects;
  for (std::size_t i = 0; i + 1 < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "[1]" + std::string(kMaxDepth - 1, '}');
  for (const std::string& text : {std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), objects}) {
    auto deep = parse(text);
    ASSERT_TRUE(deep) << deep.error();
    struct Work {
      const Value* source;
      std::string written;
    } work{&*deep, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t thread;
    auto copyAndWrite = [](void* arg) -> void* {
      auto* w = static_cast<Work*>(arg);
      Value copy(*w->source);
      Value assigned;
      assigned = copy;
      (void)write(w->written, assigned, {});
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, copyAndWrite, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(work.written, text);
  }
}

}  // namespace
}  // namespace tablora::json


namespace tablora::json {
namespace {

// A document laid out from its text must read exactly as the tree writer writes the
// same text, in every mode and at any depth.
TEST(JsonDocument, LaysOutTextExactlyAsTheTreeWriter) {
  const std::string cases[] = {
      R"({"b":1,"a":{"d":true,"c":[]},"e":{}})",
      R"([{"z":[1,{"y":null,"x":"<&>"}],"a":-0},[],[[]],{"k":{"k":{"k":[1e21,1.50,-0.0]}}}])",
      R"({"k":1,"j":0,"k":2,"k":{"n":3}})",
      R"({"b":"a long value that is dropped","b":[1,2],"a":"short","c":{}})",
      R"([{"y":"the largest member","x":{"q":[{"s":1,"r":2}]}},{}])",
      R"({"\u00e9":1,"B":2,"a\"b":3,"a":[true,false,null],"\ud83c\udf63":"\u2028\t\u001b"})",
      R"({"big":123456789012345678901234567890,"u":18446744073709551615,"n":-9223372036854775808})",
      "\"a\xff\"",
      R"(["\/\\\"\b\f\n\r\t", "<\/script>\u005c\u0022", "\\u0041"])",
      "  42  ",
      "null",
      std::string(300, '[') + std::string(300, ']'),
      // Objects of a list that share their keys take the order found for the one before:
      // the same keys in another order, one key changed, a repeat, an escape that spells
      // the same key, and objects of another shape between them.
      R"([{"b":1,"a":2},{"b":3,"a":4},{"a":5,"b":6},{"b":7,"c":8},{"b":9,"b":10},{"b":11,"a":12},{"\u0062":13,"a":14},)"
      R"({"b":{"y":1,"x":2},"a":[{"y":3,"x":4}]},{"b":{"x":5,"y":6},"a":[{"y":7,"x":8},{"y":9,"z":10}]}])",
  };
  for (std::string text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    ASSERT_TRUE(validate(text));
    auto tree = parse(text);
    ASSERT_TRUE(tree);
    for (bool indent : {false, true}) {
      for (bool html : {false, true}) {
        WriteOptions options{.indent = indent, .escapeHTML = html};
        Value wrapped = Object{{"version", 1}, {"data", Object{{"key", *tree}}}};
        Value wrappedDocument = Object{{"version", 1}, {"data", Object{{"key", Document{text}}}}};
        EXPECT_EQ(*toText(Document{text}, options), *toText(*tree, options));
        EXPECT_EQ(*toText(wrappedDocument, options), *toText(wrapped, options));
      }
    }
  }
}

// A large answer is indexed beside its validation; it must come out as a small one does,
// also when the first validation fails and the text is rewritten.
TEST(JsonDocument, ReadsLargeAnswersAlike) {
  std::string big = "[";
  for (int i = 0; i < 20000; ++i)
    big += (i > 0 ? "," : "") + std::string(R"({"b":[1.50,"\ud83c\udf63",{"y":true,"x":null}],"a":"\u00e9\n","c":-0.0})");
  const std::string lone = big + ",\"\\ud800\"]";
  big += "]";
  for (const std::string& text : {big, lone}) {
    auto document = readDocument(text);
    ASSERT_TRUE(document && *document);
    ASSERT_NE((*document)->index, nullptr);
    auto tree = parse(text);
    ASSERT_TRUE(tree);
    for (bool indent : {false, true}) EXPECT_EQ(*toText(**document, {.indent = indent}), *toText(*tree, {.indent = indent}));
  }
  EXPECT_EQ(readDocument(big.substr(0, big.size() - 1)).error(), "unexpected end of JSON input");
  EXPECT_EQ(readDocument(" null "), std::nullopt);
}

TEST(JsonDocument, ValidatesLikeTheReader) {
  auto check = [](std::string text) { return validate(text); };
  for (std::string_view text : {"", "{", "[1,", "{} x", "1e400", "{'a':1}", "[1e99999999999]", "\"\\ud800"}) {
    auto checked = check(std::string(text));
    auto parsed = parse(text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error(), parsed.error());
  }
  EXPECT_TRUE(*check(" null "));
  EXPECT_FALSE(*check("[null]"));
  EXPECT_FALSE(check(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace tablora::json
