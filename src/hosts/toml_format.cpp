// TOML (Codex's config.toml): read whole by toml++, which says where each table and value
// stands; tablora's table ([mcp_servers.tablora] and any table under it) is replaced or
// removed line by line, and added at the end, so that the rest stays as it was.
#include "hosts/config_text.hpp"
#include "base/utf8.hpp"
#include "hosts/formats.hpp"
#include "json/writer.hpp"

// Failures as values: nothing of toml++ throws here; its headers alone, no library.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace tablora::hosts {
namespace {

using json::Array;
using json::Object;
using json::Value;

template <typename T>
std::string shown(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

Value fromToml(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Object out;
    for (const auto& [key, value] : *t) out.set(std::string(key.str()), fromToml(value));
    return out;
  }
  if (const auto* a = node.as_array()) {
    Array out;
    for (const auto& item : *a) out.push_back(fromToml(item));
    return out;
  }
  if (const auto* s = node.as_string()) return Value(s->get());
  if (const auto* i = node.as_integer()) return Value(static_cast<std::int64_t>(i->get()));
  if (const auto* f = node.as_floating_point()) return Value(f->get());
  if (const auto* b = node.as_boolean()) return Value(b->get());
  if (const auto* d = node.as_date()) return Value(shown(d->get()));
  if (const auto* t = node.as_time()) return Value(shown(t->get()));
  if (const auto* dt = node.as_date_time()) return Value(shown(dt->get()));
  return Value();
}

std::string key(std::string_view k) {
  const bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  return bare ? std::string(k) : json::toText(Value(std::string(k))).value_or("\"\"");
}

// A value as TOML writes it: JSON's strings are TOML's basic strings.
std::string tomlValue(const Value& v) {
  if (const Object* o = v.object()) {
    std::string out = "{ ";
    bool first = true;
    for (const json::Member& m : o->members()) {
      out += (first ? "" : ", ") + key(m.key) + " = " + tomlValue(m.value);
      first = false;
    }
    return o->empty() ? "{}" : out + " }";
  }
  if (const Array* a = v.array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) out += (i ? ", " : "") + tomlValue((*a)[i]);
    return out + "]";
  }
  return json::toText(v).value_or("\"\"");
}

std::string block(std::string_view container, const Value& entry) {
  std::string out = "[" + key(container) + "." + key(kEntryKey) + "]\n";
  for (const json::Member& m : entry.object()->members()) out += key(m.key) + " = " + tomlValue(m.value) + "\n";
  return out;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// The header `[a.b]` as a dotted path without spaces or quotes: "a.b".
std::string headerPath(std::string_view line) {
  std::string out;
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] != '[' || line.substr(i, 2) == "[[") return {};
  for (++i; i < line.size() && line[i] != ']'; ++i)
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '"' && line[i] != '\'') out += line[i];
  return out;
}

// The lines (1-based, inclusive) of every table the document declares with a header, by path.
void headers(const toml::table& t, const std::string& path, std::vector<std::pair<std::string, std::size_t>>& out) {
  for (const auto& [k, v] : t)
    if (const auto* sub = v.as_table()) {
      const std::string p = path.empty() ? std::string(k.str()) : path + "." + std::string(k.str());
      if (!sub->is_inline()) out.emplace_back(p, sub->source().begin.line);
      headers(*sub, p, out);
    }
}

// The last line any value under `t` stands on.
std::size_t lastLine(const toml::node& node) {
  std::size_t last = node.source().end.line;
  if (const auto* t = node.as_table())
    for (const auto& [k, v] : *t) last = std::max(last, lastLine(v));
  if (const auto* a = node.as_array())
    for (const auto& item : *a) last = std::max(last, lastLine(item));
  return last;
}

// TOML takes characters beyond ASCII only in strings and comments, and control characters
// (but tab) nowhere. Anything else, and a string that does not end, is refused here, before
// toml++ 3.3 reads the file: its test for whitespace beyond ASCII reaches a point it marks
// unreachable for some letters (U+00A1 to U+0499), which is undefined, and its reading of
// a broken file may come to that test.
Result<void> lexicallySound(std::string_view t) {
  std::size_t line = 1;
  auto refused = [&](std::string_view why) { return failPlain("line " + std::to_string(line) + ": not valid TOML (" + std::string(why) + ")"); };
  auto control = [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (control(c)) return refused("a control character");
    if (c == '\n') {
      ++line;
    } else if (c == '#') {
      while (i + 1 < t.size() && t[i + 1] != '\n')
        if (control(t[++i])) return refused("a control character");
    } else if (c == '"' || c == '\'') {
      const bool multi = t.substr(i, 3) == std::string(3, c);
      const std::string close = multi ? std::string(3, c) : std::string(1, c);
      for (i += close.size();; ++i) {
        if (i >= t.size()) return refused("a string that does not end");
        if (t.substr(i, close.size()) == close) break;
        if (control(t[i])) return refused("a control character");
        if (t[i] == '\n') {
          if (!multi) return refused("a string that does not end on its line");
          ++line;
        }
        if (c == '"' && t[i] == '\\' && ++i < t.size() && t[i] == '\n') ++line;
      }
      i += close.size() - 1;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return refused("a character beyond ASCII outside a string or comment");
    }
  }
  return {};
}

// toml++ 3.3's test for whitespace beyond ASCII reaches a point it marks unreachable
// (undefined behaviour) for the code points below, and its reading of a broken file may
// test characters inside strings too. Those characters, which TOML takes only in strings
// and comments, are given to it as as many 'x's: no line, no key this program looks for
// and nothing it writes changes place, and what it compares is read the same way (asRead).
bool tripsTomlPlusPlus(char32_t c) {
  if (c <= 0xA0 || c > 0xFEFF || c == 0x3000 || c == 0xFEFF) return false;
  const std::uint64_t index = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  if (index == 5 || index == 7) return false;
  return index >= 64 || ((std::uint64_t{1} << index) & 0x7FFFFFFFFFFFF75Eull) == 0;
}

std::string shielded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = base::validUTF8Length(text.substr(i));
    if (n > 1 && tripsTomlPlusPlus(base::decodeUTF8(text.substr(i), n))) out.append(n, 'x');
    else out.append(text.substr(i, std::max<std::size_t>(n, 1)));
    i += std::max<std::size_t>(n, 1);
  }
  return out;
}

Value shieldedValue(const Value& v) {
  if (const std::string* s = v.string()) return Value(shielded(*s));
  if (const Array* a = v.array()) {
    Array out;
    for (const Value& item : *a) out.push_back(shieldedValue(item));
    return out;
  }
  if (const Object* o = v.object()) {
    Object out;
    for (const json::Member& m : o->members()) out.set(shielded(m.key), shieldedValue(m.value));
    return out;
  }
  return v;
}

class TomlFormat : public ConfigFormat {
 public:
  Result<Value> read(std::string_view text) const override {
    if (auto ascii = lexicallySound(text); !ascii) return std::unexpected(ascii.error());
    const std::string safe = shielded(text);
    toml::parse_result parsed = toml::parse(safe);
    if (!parsed)
      return failPlain("line " + std::to_string(parsed.error().source().begin.line) + ": not valid TOML (" +
                       std::string(parsed.error().description()) + ")");
    return fromToml(parsed.table());
  }

  Result<std::string> set(std::string_view text, std::string_view container, const Value& entry) const override {
    auto found = place(text, container);
    if (!found) return std::unexpected(found.error());
    std::string replacement = block(container, entry);
    if (!*found) {
      std::string out(text);
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (!out.empty()) out += '\n';
      return out + replacement;
    }
    return spliced(text, **found, replacement);
  }

  Value asRead(const Value& v) const override { return shieldedValue(v); }

  Result<std::string> remove(std::string_view text, std::string_view container) const override {
    auto found = place(text, container);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::string(text);
    return spliced(text, **found, "");
  }

 private:
  // The lines tablora's tables take; nothing when there are none; refused when they are not
  // tables with headers, one after the other.
  static Result<std::optional<std::pair<std::size_t, std::size_t>>> place(std::string_view text, std::string_view container) {
    if (auto ascii = lexicallySound(text); !ascii) return std::unexpected(ascii.error());
    const std::string safe = shielded(text);
    toml::parse_result parsed = toml::parse(safe);
    if (!parsed) return failPlain("line " + std::to_string(parsed.error().source().begin.line) + ": not valid TOML");
    const toml::node* ours = parsed.table().at_path(std::string(container) + "." + std::string(kEntryKey)).node();
    if (ours == nullptr) return std::optional<std::pair<std::size_t, std::size_t>>();
    const std::string path = std::string(container) + "." + std::string(kEntryKey);
    const auto* table = ours->as_table();
    const std::vector<std::string_view> lines = linesOf(text);
    const std::size_t first = ours->source().begin.line;
    if (table == nullptr || table->is_inline() || first == 0 || first > lines.size() || headerPath(lines[first - 1]) != path)
      return failPlain("the " + path + " entry is written as an inline table or dotted keys, which this does not edit: "
                       "change or remove it by hand, then run this again");
    const std::size_t last = lastLine(*ours);
    std::vector<std::pair<std::string, std::size_t>> all;
    headers(parsed.table(), "", all);
    for (const auto& [p, line] : all)
      if (line > first && line <= last && !p.starts_with(path + "."))
        return failPlain("the " + path + " tables are split by other tables: change or remove them by hand, then run this again");
    return std::optional(std::pair{first, last});
  }

  static std::string spliced(std::string_view text, std::pair<std::size_t, std::size_t> place, std::string_view replacement) {
    const std::vector<std::string_view> lines = linesOf(text);
    std::string out;
    for (std::size_t i = 1; i < place.first; ++i) out += lines[i - 1];
    out += replacement;
    std::size_t next = place.second + 1;
    // Removed: one blank line of the two it leaves goes with it.
    if (replacement.empty() && next <= lines.size() && lines[next - 1].find_first_not_of(" \t\r\n") == std::string_view::npos &&
        (out.empty() || out.ends_with("\n\n")))
      ++next;
    for (std::size_t i = next; i <= lines.size(); ++i) out += lines[i - 1];
    return out;
  }
};

}  // namespace

const ConfigFormat& tomlFormat() {
  static const TomlFormat format;
  return format;
}

}  // namespace tablora::hosts
