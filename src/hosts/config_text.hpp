#pragma once
// A host's configuration file as text, in its format: read whole by a maintained parser
// (Boost.JSON, with comments and trailing commas where the host allows them; toml++;
// libyaml), and edited in place, so that everything but tablora's entry (other servers,
// comments, order, layout) stays as it was. Each edit is read back and compared with what
// it should hold before anything is written.

#include "base/failure.hpp"
#include "hosts/host_table.hpp"
#include "json/value.hpp"

#include <string>
#include <string_view>

namespace tablora::hosts {

class ConfigFormat {
 public:
  virtual ~ConfigFormat() = default;
  // The whole file as a tree (an empty file is an empty table), or why it does not read,
  // with the line where it stops.
  virtual Result<json::Value> read(std::string_view text) const = 0;
  // The text with the root's `container` holding `entry` under kEntryKey (added, or in
  // place of the one there), or why it cannot be edited here.
  virtual Result<std::string> set(std::string_view text, std::string_view container, const json::Value& entry) const = 0;
  // The text without the entry under kEntryKey in `container` (which stays, maybe empty).
  virtual Result<std::string> remove(std::string_view text, std::string_view container) const = 0;
  // A value as read() would read it back once written: what the entries are compared as.
  virtual json::Value asRead(const json::Value& v) const { return v; }
};

const ConfigFormat& formatOf(Format format);

// The text with tablora's entry set (`entry`) or removed (null), read back and compared
// with what it should then hold (`tree`, the text as read, with just that entry changed);
// refused, with why, when it would hold anything else.
Result<std::string> edited(const ConfigFormat& format, std::string_view text, const json::Value& tree, std::string_view container,
                           const json::Value* entry);

// `root` (a tree as read) with `container`'s entry set to `entry`, or removed (no entry).
json::Value withEntry(const json::Value& root, std::string_view container, const json::Value* entry);
// `root` as the edits are compared: an empty container the same as none (TOML drops the
// table [container] with the last table under it; JSON keeps {}).
json::Value comparable(const json::Value& root, std::string_view container);
// The entry under kEntryKey in `container`, if there is one.
const json::Value* entryIn(const json::Value& root, std::string_view container);

}  // namespace tablora::hosts
