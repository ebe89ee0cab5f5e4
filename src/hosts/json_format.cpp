// JSON, and JSON with comments (VS Code's and Zed's settings): read whole by Boost.JSON,
// with comments and trailing commas where the host takes them; edited by finding the
// members' places in the text with a small scanner (the text already read as valid), so
// that comments, order and layout stay where they were.
#include "hosts/config_text.hpp"
#include "hosts/formats.hpp"
#include "json/writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace tablora::hosts {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Copies the tree recursively. The depth is bounded by the max_depth that read() gives the parser.
Value fromBoost(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64:
      // An unsigned number beyond INT64_MAX, such as 9223372036854775808, does not fit the signed
      // type and becomes a double, which may lose its last digits.
      return v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX) ? Value(static_cast<std::int64_t>(v.get_uint64()))
                                                                       : Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      Array out;
      for (const auto& item : v.get_array()) out.push_back(fromBoost(item));
      return out;
    }
    case boost::json::kind::object: {
      Object out;
      for (const auto& m : v.get_object()) out.set(std::string(m.key()), fromBoost(m.value()));
      return out;
    }
  }
  return Value();
}

// Where a member stands in the text: its key's opening quote, its value, and the comma
// after it when there is one.
struct Member {
  std::string key;
  // Offsets into the text, with valueEnd one past the value. In { "a": 1 } the key starts at 2,
  // the value at 7, and valueEnd is 8.
  std::size_t start = 0, valueStart = 0, valueEnd = 0;
};
struct ObjectSpan {
  // `close` is the position of the closing brace itself, not the one after it.
  std::size_t open = 0, close = 0;  // the braces
  std::vector<Member> members;
};

// Finds positions and builds no values. It keeps a view, so the text must outlive it, and it
// checks little, so apart from space() it should be used on text that read() has accepted. Offsets
// it returns are valid for that text alone: after an insertion or removal they no longer fit.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  // Skips white space and comments from `i` and returns the next position that is neither, or the
  // text's size at its end.
  std::size_t space(std::size_t i) const {
    while (i < t_.size()) {
      if (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r') {
        ++i;
      } else if (t_.substr(i, 2) == "//") {
        while (i < t_.size() && t_[i] != '\n') ++i;
      } else if (t_.substr(i, 2) == "/*") {
        // A comment that is not closed runs to the end of the text.
        std::size_t end = t_.find("*/", i + 2);
        i = end == std::string_view::npos ? t_.size() : end + 2;
      } else {
        break;
      }
    }
    return i;
  }
  // `i` is at the opening quote, and the result is one past the closing one. A backslash skips the
  // character after it, so an escaped quote does not end the string: "a\"b" from 0 gives 6.
  std::size_t string(std::size_t i) const {
    for (++i; i < t_.size() && t_[i] != '"'; ++i)
      if (t_[i] == '\\') ++i;
    return i + 1;
  }
  // The end of the value that begins at `i`.
  std::size_t value(std::size_t i) const {
    if (t_[i] == '"') return string(i);
    if (t_[i] != '{' && t_[i] != '[') {
      while (i < t_.size() && std::string_view(",}] \t\r\n/").find(t_[i]) == std::string_view::npos) ++i;
      return i;
    }
    // Braces and brackets share one count, which is enough in valid text. Strings and comments are
    // skipped whole, so a brace inside them does not count: in [{"a": "}"}] the depth goes 1, 2,
    // 1, 0.
    int depth = 0;
    while (i < t_.size()) {
      i = space(i);
      if (i >= t_.size()) break;
      char c = t_[i];
      if (c == '"') {
        i = string(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) return i;
    }
    return i;
  }
  // `open` must be the position of a '{'. Nested objects are not entered: value() steps over them,
  // and a caller scans one by passing its valueStart.
  ObjectSpan object(std::size_t open) const {
    ObjectSpan span{.open = open};
    std::size_t i = open + 1;
    for (;;) {
      i = space(i);
      if (i >= t_.size() || t_[i] == '}') break;
      // Commas are skipped wherever they stand, so a trailing one adds no member.
      if (t_[i] == ',') {
        ++i;
        continue;
      }
      Member m{.start = i};
      const std::size_t keyEnd = string(i);
      boost::system::error_code ec;
      boost::json::value key = boost::json::parse(t_.substr(i, keyEnd - i), ec);
      m.key = !ec && key.is_string() ? std::string(key.get_string()) : std::string();
      i = space(keyEnd);
      i = space(i + 1);  // the colon
      m.valueStart = i;
      m.valueEnd = i = value(i);
      span.members.push_back(std::move(m));
    }
    span.close = i;
    return span;
  }

 private:
  std::string_view t_;
};

const Member* find(const ObjectSpan& o, std::string_view key) {
  const Member* found = nullptr;
  for (const Member& m : o.members)
    if (m.key == key) found = &m;  // of repeated keys the last counts, as the reader reads them
  return found;
}

// The indentation of the line `i` is on.
std::string indentAt(std::string_view t, std::size_t i) {
  // The search starts before `i`, so that a line break at `i` itself is not taken for the start of
  // its line.
  std::size_t line = t.rfind('\n', i == 0 ? 0 : i - 1);
  line = line == std::string_view::npos ? 0 : line + 1;
  std::size_t end = line;
  while (end < t.size() && (t[end] == ' ' || t[end] == '\t')) ++end;
  return std::string(t.substr(line, end - line));
}

// One level of indentation as the file writes it: its root's first member's, or two spaces.
std::string unitOf(std::string_view t, const ObjectSpan& root) {
  // The root's first member is one level deep, so its indentation is one unit: a tab gives a tab.
  // If it stands on the line of the brace there may be none, and two spaces are used.
  if (root.members.empty()) return "  ";
  std::string first = indentAt(t, root.members.front().start);
  return first.empty() ? std::string("  ") : first;
}

// `v` as the file lays it out: each level one `unit` deeper than `indent`.
std::string layout(const Value& v, const std::string& indent, const std::string& unit) {
  std::string text;
  (void)json::write(text, v, json::WriteOptions{.indent = true});
  std::string out;
  std::size_t start = 0;
  for (bool first = true; start <= text.size(); first = false) {
    std::size_t end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The first line follows the key on its line and gets no indentation.
    if (!first) {
      std::size_t spaces = line.find_first_not_of(' ');
      spaces = spaces == std::string_view::npos ? line.size() : spaces;
      out += "\n" + indent;
      // The writer's text has two spaces for a level, so a line that begins with four gets
      // `indent` and two units.
      for (std::size_t level = 0; level < spaces / 2; ++level) out += unit;
      line.remove_prefix(spaces);
    }
    out += line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string quoted(std::string_view key) { return json::toText(Value(std::string(key))).value_or("\"\""); }

// `text` with the member `key: value` added as the last of the object `o`.
std::string appended(std::string_view text, const ObjectSpan& o, std::string_view key, const Value& value, const std::string& unit) {
  const std::string outer = indentAt(text, o.open);
  // The new member lines up with the first one there; an empty object has none, so it goes one
  // unit deeper than the line of its brace.
  const std::string indent = o.members.empty() ? outer + unit : indentAt(text, o.members.front().start);
  const std::string member = quoted(key) + ": " + layout(value, indent, unit);
  std::string out(text);
  // What stood between the braces, such as a comment, stays after the new member.
  if (o.members.empty()) return out.insert(o.open + 1, "\n" + indent + member + "\n" + outer);
  // Inserted directly after the last value, before what follows it. A trailing comma that was
  // there then follows the new member, so there is still just one.
  return out.insert(o.members.back().valueEnd, ",\n" + indent + member);
}

class JsonFormat : public ConfigFormat {
 public:
  explicit JsonFormat(bool comments) : comments_(comments) {}

  Result<Value> read(std::string_view text) const override {
    // A text that is blank or holds just comments reads as an empty table, where the parser would
    // report an error.
    if (Scanner(text).space(0) == text.size()) return Value(Object{});
    boost::json::parse_options options;
    options.allow_comments = comments_;
    options.allow_trailing_commas = comments_;
    // Deeper nesting is an error, which also limits the recursion in fromBoost().
    options.max_depth = 1000;
    boost::json::stream_parser parser({}, options);
    boost::system::error_code ec;
    std::size_t read = parser.write_some(text.data(), text.size(), ec);
    // Reports text that ends too soon, such as {"a": 1 without its brace, which is no error until
    // the input is known to be over.
    if (!ec) parser.finish(ec);
    if (ec) {
      // One more than the line breaks before the place where the parser stopped; min() keeps the
      // count inside the text.
      const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + std::min(read, text.size()), '\n'));
      return failPlain("line " + std::to_string(line) + ": not valid " + (comments_ ? "JSON with comments" : "JSON") + " (" +
                       ec.message() + ")");
    }
    boost::json::value root = parser.release();
    if (!root.is_object()) return failPlain("the file's root is not an object");
    return fromBoost(root);
  }

  // Expects text that read() has accepted. The entry is added with its container, added to the
  // container that is there, or put in place of the old value.
  Result<std::string> set(std::string_view text, std::string_view container, const Value& entry) const override {
    Scanner scan(text);
    if (scan.space(0) == text.size())
      return "{\n  " + quoted(container) + ": {\n    " + quoted(kEntryKey) + ": " + layout(entry, "    ", "  ") + "\n  }\n}\n";
    const ObjectSpan root = scan.object(scan.space(0));
    const std::string unit = unitOf(text, root);
    const Member* servers = find(root, container);
    if (servers == nullptr) return appended(text, root, container, Object{{std::string(kEntryKey), entry}}, unit);
    // A container of another type, such as an array, is refused rather than overwritten.
    if (text[servers->valueStart] != '{') return failPlain(std::string(container) + " is not an object");
    const ObjectSpan inside = scan.object(servers->valueStart);
    const Member* ours = find(inside, kEntryKey);
    if (ours == nullptr) return appended(text, inside, kEntryKey, entry, unit);
    std::string out(text);
    // Replaces the value alone, so the key and what surrounds the member stay. Lines after the
    // first are indented from the line of the key.
    return out.replace(ours->valueStart, ours->valueEnd - ours->valueStart, layout(entry, indentAt(text, ours->start), unit));
  }

  Result<std::string> remove(std::string_view text, std::string_view container) const override {
    Scanner scan(text);
    if (scan.space(0) == text.size()) return std::string(text);
    const ObjectSpan root = scan.object(scan.space(0));
    const Member* servers = find(root, container);
    if (servers == nullptr || text[servers->valueStart] != '{') return std::string(text);
    const ObjectSpan inside = scan.object(servers->valueStart);
    const Member* ours = find(inside, kEntryKey);
    if (ours == nullptr) return std::string(text);
    // find() returned a pointer into inside.members, so the difference is the member's index.
    const std::size_t at = static_cast<std::size_t>(ours - inside.members.data());
    std::string out(text);
    // Removes from the end of the value before to the end of ours, with the comma between:
    // {"a":1,"tablora":2,"b":3} becomes {"a":1,"b":3}.
    if (at > 0) return out.erase(inside.members[at - 1].valueEnd, ours->valueEnd - inside.members[at - 1].valueEnd);
    // The first of several goes together with its comma, up to the next key: {"tablora":2,"b":3}
    // becomes {"b":3}.
    if (inside.members.size() > 1) return out.erase(ours->start, inside.members[1].start - ours->start);
    // The only member: the object is left empty, as "{}".
    return out.replace(inside.open, inside.close + 1 - inside.open, "{}");
  }

 private:
  const bool comments_;
};

}  // namespace

const ConfigFormat& jsonFormat(bool comments) {
  // Both are made on the first call and live until the program ends, so the reference may be kept.
  // Their methods change nothing, so all callers can share them.
  static const JsonFormat plainJson(false), withComments(true);
  return comments ? withComments : plainJson;
}

}  // namespace tablora::hosts
