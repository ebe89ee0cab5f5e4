#include "cli/flags.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

#include <cctype>
#include <limits>

namespace tablora {
namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c)) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::string valueText(const std::variant<std::string, std::int64_t, bool>& v) {
  if (auto* s = std::get_if<std::string>(&v)) return quote(*s);
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return std::get<bool>(v) ? "true" : "false";
}

bool isZero(const std::variant<std::string, std::int64_t, bool>& v) {
  if (auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i == 0;
  return !std::get<bool>(v);
}

}  // namespace

std::expected<std::int64_t, std::string> parseFlagInt(std::string_view text) {
  const std::string parseError = "parse error", rangeError = "value out of range";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 2) base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(parseError);
  // The magnitude may reach 2^63 for the most negative value.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z') d = static_cast<unsigned>(lower(c) - 'a' + 10);
    else return std::unexpected(parseError);
    if (d >= base) return std::unexpected(parseError);
    if (n > (limit - d) / base) return std::unexpected(rangeError);
    n = n * base + d;
  }
  if (underscores && !underscoresOK(text)) return std::unexpected(parseError);
  if (negative) return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (negative) return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::string quote(std::string_view s) {
  auto escapeHex = [](std::string& out, const char* prefix, char32_t value, int digits) {
    out += prefix;
    base::appendHex(out, value, digits);
  };
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = base::validUTF8Length(s.substr(i));
    if (n == 0 || b < 0x20 || b == 0x7F) {
      switch (b) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: escapeHex(out, "\\x", b, 2);
      }
      ++i;
      continue;
    }
    char32_t c = base::decodeUTF8(s.substr(i), n);
    if (!base::isPrintable(c)) escapeHex(out, c < 0x10000 ? "\\u" : "\\U", c, c < 0x10000 ? 4 : 8);
    else if (c == '"' || c == '\\') out += {'\\', static_cast<char>(c)};
    else out.append(s.substr(i, n));
    i += n;
  }
  return out + "\"";
}

FlagSet::Flag& FlagSet::define(const std::string& name, Stored defaultValue, std::string help) {
  Flag& f = flags_[name];
  f = Flag{defaultValue, defaultValue, std::move(help)};
  return f;
}

std::string& FlagSet::stringFlag(const std::string& name, std::string defaultValue, std::string help) {
  return std::get<std::string>(define(name, std::move(defaultValue), std::move(help)).value);
}

std::int64_t& FlagSet::intFlag(const std::string& name, std::int64_t defaultValue, std::string help) {
  return std::get<std::int64_t>(define(name, defaultValue, std::move(help)).value);
}

bool& FlagSet::boolFlag(const std::string& name, bool defaultValue, std::string help) {
  return std::get<bool>(define(name, defaultValue, std::move(help)).value);
}

void FlagSet::writeUsage() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name;
    if (std::holds_alternative<std::string>(flag.defaultValue)) text += " string";
    else if (std::holds_alternative<std::int64_t>(flag.defaultValue)) text += " int";
    text += "\n    \t" + flag.help;
    if (!isZero(flag.defaultValue)) text += " (default " + valueText(flag.defaultValue) + ")";
    text += "\n";
  }
  (void)messages_->write(text);
}

Result<void> FlagSet::failf(std::string message) const {
  (void)messages_->write(message + "\n");
  writeUsage();
  return failPlain(std::move(message));
}

Result<void> FlagSet::parse(const std::vector<std::string>& words) {
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = word[1] == '-' ? 2 : 1;
    if (word == "--") {
      ++i;
      break;
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failf("bad flag syntax: " + word);
    std::optional<std::string> value;
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        writeUsage();
        return failPlain("flag: help requested");
      }
      return failf("flag provided but not defined: -" + name);
    }
    Stored& stored = it->second.value;
    if (bool* b = std::get_if<bool>(&stored)) {
      std::optional<bool> parsed = value ? parseBool(*value) : std::optional<bool>(true);
      if (!parsed) return failf("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
      *b = *parsed;
      continue;
    }
    if (!value) {
      if (i + 1 == words.size()) return failf("flag needs an argument: -" + name);
      value = words[++i];
    }
    if (std::string* s = std::get_if<std::string>(&stored)) {
      *s = *value;
      continue;
    }
    auto n = parseFlagInt(*value);
    if (!n) return failf("invalid value " + quote(*value) + " for flag -" + name + ": " + n.error());
    std::get<std::int64_t>(stored) = *n;
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return {};
}

std::vector<std::string> interspersedFlags(const std::vector<std::string>& words, const KnownFlags& known) {
  std::vector<std::string> flagWords, others;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::string_view name = std::string_view(word).substr(0, word.find('='));
    while (name.starts_with('-')) name.remove_prefix(1);
    auto it = known.find(name);
    if (it == known.end() || !word.starts_with('-')) {
      others.push_back(word);
      continue;
    }
    flagWords.push_back(word);
    if (it->second && word.find('=') == std::string::npos && i + 1 < words.size()) flagWords.push_back(words[++i]);
  }
  flagWords.insert(flagWords.end(), others.begin(), others.end());
  return flagWords;
}

Failure invalidArguments(std::string message) {
  return Failure::structured(Error{.Code = "invalid_arguments", .Message = std::move(message)});
}

}  // namespace tablora
