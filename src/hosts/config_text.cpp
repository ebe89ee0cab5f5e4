/*
 * Chooses the reader and editor for a file format, and makes edits that are checked before anyone
 * writes them. edited() lets the format change the text, reads the result back, and compares it
 * with the old tree in which withEntry() changed just the one entry. Both trees pass through
 * comparable() and are compared as JSON text, so a difference anywhere in the file refuses the
 * edit.
 */
#include "hosts/config_text.hpp"

#include "hosts/formats.hpp"
#include "json/writer.hpp"

namespace tablora::hosts {

using json::Object;
using json::Value;

const ConfigFormat& formatOf(Format format) {
  switch (format) {
    case Format::json: return jsonFormat(false);
    case Format::jsonc: return jsonFormat(true);
    case Format::toml: return tomlFormat();
    case Format::yaml: return yamlFormat();
  }
  return jsonFormat(false);
}

const Value* entryIn(const Value& root, std::string_view container) {
  return json::member(json::member(&root, container), kEntryKey);
}

Value comparable(const Value& root, std::string_view container) {
  const Value* servers = json::member(&root, container);
  if (servers == nullptr || !servers->object() || !servers->object()->empty()) return root;
  Object out;
  for (const json::Member& m : root.object()->members())
    if (m.key != container) out.set(m.key, m.value);
  return out;
}

// A container that is missing or is not an object starts out empty. So {"a": 1} with a null entry
// gains an empty container here, which comparable() takes away again before the comparison.
Value withEntry(const Value& root, std::string_view container, const Value* entry) {
  Object out = root.object() != nullptr ? *root.object() : Object{};
  const Value* servers = out.find(container);
  Object inside = servers != nullptr && servers->object() ? *servers->object() : Object{};
  Object changed;
  for (const json::Member& m : inside.members())
    if (m.key != kEntryKey) changed.set(m.key, m.value);
  if (entry != nullptr) changed.set(std::string(kEntryKey), *entry);
  out.set(std::string(container), std::move(changed));
  return out;
}

Result<std::string> edited(const ConfigFormat& format, std::string_view text, const Value& tree, std::string_view container,
                           const Value* entry) {
  Result<std::string> changed = entry != nullptr ? format.set(text, container, *entry) : format.remove(text, container);
  if (!changed) return changed;
  Result<Value> after = format.read(*changed);
  if (!after) return std::unexpected(after.error());
  auto text_of = [&](const Value& v) { return json::toText(comparable(v, container)).value_or(""); };
  // The entry is compared in the form this format reads back, or a value that the format stores
  // differently would look like an unwanted change.
  const std::optional<Value> wanted = entry != nullptr ? std::optional(format.asRead(*entry)) : std::nullopt;
  if (text_of(*after) != text_of(withEntry(tree, container, wanted ? &*wanted : nullptr)))
    return failPlain("the change would have touched more than tablora's entry");
  return changed;
}

}  // namespace tablora::hosts
