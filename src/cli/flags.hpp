#pragma once
// The subcommand flag parser, with the grammar, messages and usage listing that every
// subcommand shares, and the small argument readers that go with it.

#include "base/failure.hpp"
#include "cli/writer.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tablora {

class FlagSet {
 public:
  // Messages and the usage listing go to `messages`.
  FlagSet(std::string name, Writer& messages) : name_(std::move(name)), messages_(&messages) {}

  // Each definition returns the place where the parsed value will be; it stays valid
  // as long as the flag set lives.
  std::string& stringFlag(const std::string& name, std::string defaultValue, std::string help);
  std::int64_t& intFlag(const std::string& name, std::int64_t defaultValue, std::string help);
  bool& boolFlag(const std::string& name, bool defaultValue, std::string help);

  // Reads flags from the front of `words` until the first positional word or "--".
  // On failure the message line (not for a help request) and the usage listing have
  // been written, and the failure's text is the message line.
  Result<void> parse(const std::vector<std::string>& words);

  // The positional words after parsing.
  const std::vector<std::string>& args() const { return args_; }

  // The value of a flag defined with that kind: the parsed one, or its default.
  const std::string& text(const std::string& name) const { return std::get<std::string>(flags_.at(name).value); }
  std::int64_t integer(const std::string& name) const { return std::get<std::int64_t>(flags_.at(name).value); }
  bool boolean(const std::string& name) const { return std::get<bool>(flags_.at(name).value); }

  void writeUsage() const;

 private:
  using Stored = std::variant<std::string, std::int64_t, bool>;
  struct Flag {
    Stored value;
    Stored defaultValue;
    std::string help;
  };

  Result<void> failf(std::string message) const;
  Flag& define(const std::string& name, Stored defaultValue, std::string help);

  std::string name_;
  Writer* messages_;
  std::map<std::string, Flag> flags_;  // std::map: sorted for the listing, nodes stay put
  std::vector<std::string> args_;
};

// A subcommand's flag set, named after it, whose messages go to `messages`.
inline FlagSet newFlagSet(std::string name, Writer& messages) { return FlagSet(std::move(name), messages); }

// A flag name without dashes, mapped to whether it takes its value as a separate word.
using KnownFlags = std::map<std::string, bool, std::less<>>;

// The known flags (with their values) moved ahead of every other word, each group in order.
std::vector<std::string> interspersedFlags(const std::vector<std::string>& words, const KnownFlags& known);

// The "invalid_arguments" Error with that message.
Failure invalidArguments(std::string message);

// A signed 64-bit integer in the flag syntax: sign, base prefix (0x, 0b, 0o, leading 0),
// single underscores between digits. Fails with "parse error" or "value out of range".
std::expected<std::int64_t, std::string> parseFlagInt(std::string_view text);

// A plain decimal integer with an optional sign, in the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// `s` in double quotes with quotes, backslashes, control characters, invalid UTF-8 and
// every other character that is not printable (C1 controls, format characters, spaces
// other than the ASCII one, unassigned code points) written as backslash escapes.
std::string quote(std::string_view s);

}  // namespace tablora
