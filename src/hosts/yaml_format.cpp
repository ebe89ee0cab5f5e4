// YAML (goose's config.yaml): read whole by libyaml, whose events say where every node
// starts and ends; tablora's entry under the root's key is replaced or removed line by
// line, and added after the last of its neighbours, so that the rest (comments included)
// stays as it was. Scalars read as YAML 1.2's core schema reads them.
#include "hosts/config_text.hpp"
#include "hosts/formats.hpp"
#include "json/writer.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <vector>

namespace tablora::hosts {
namespace {

using json::Array;
using json::Object;
using json::Value;

struct Node {
  enum Kind { scalar, mapping, sequence } kind = scalar;
  std::string text;
  bool plain = false, flow = false;
  std::size_t start = 0, end = 0;      // byte offsets
  std::size_t line = 0, column = 0;    // of the start, 0-based
  std::size_t lastLine = 0;            // the last line a scalar inside ends on
  std::vector<Node> children;          // a mapping's keys and values, alternating
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { yaml_parser_delete(&parser_); }

  // The document's root, or none for an empty document.
  Result<std::optional<Node>> root() {
    std::optional<Node> out;
    for (;;) {
      auto event = next();
      if (!event) return std::unexpected(event.error());
      const yaml_event_type_t type = (*event)->type;
      if (type == YAML_STREAM_END_EVENT) break;
      if (type == YAML_DOCUMENT_START_EVENT && documents_++ > 0) return failPlain("the file holds more than one YAML document");
      if (type == YAML_SCALAR_EVENT || type == YAML_MAPPING_START_EVENT || type == YAML_SEQUENCE_START_EVENT) {
        auto node = nodeFrom(**event, 0);
        if (!node) return std::unexpected(node.error());
        out = std::move(*node);
      }
      if (type == YAML_ALIAS_EVENT) return failPlain("the file's root is an alias");
    }
    return out;
  }

 private:
  using Event = std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)>;
  static void release(yaml_event_t* e) {
    yaml_event_delete(e);
    delete e;
  }
  Result<Event> next() {
    Event e(new yaml_event_t{}, release);
    if (!yaml_parser_parse(&parser_, e.get())) {
      std::string why = parser_.problem != nullptr ? parser_.problem : "unreadable";
      return failPlain("line " + std::to_string(parser_.problem_mark.line + 1) + ": not valid YAML (" + why + ")");
    }
    return e;
  }
  Result<Node> nodeFrom(const yaml_event_t& e, int depth) {
    if (depth > 200) return failPlain("the file nests too deeply");
    Node n;
    n.start = e.start_mark.index;
    n.line = e.start_mark.line;
    n.column = e.start_mark.column;
    if (e.type == YAML_SCALAR_EVENT) {
      n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      n.end = e.end_mark.index;
      n.lastLine = e.end_mark.line;
      return n;
    }
    n.kind = e.type == YAML_MAPPING_START_EVENT ? Node::mapping : Node::sequence;
    n.flow = e.type == YAML_MAPPING_START_EVENT ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                                 : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
    n.lastLine = n.line;
    for (;;) {
      auto event = next();
      if (!event) return std::unexpected(event.error());
      const yaml_event_type_t type = (*event)->type;
      if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT) {
        n.end = (*event)->end_mark.index;
        if (n.flow) n.lastLine = (*event)->end_mark.line;
        return n;
      }
      if (type == YAML_ALIAS_EVENT) {
        Node alias{.start = (*event)->start_mark.index, .end = (*event)->end_mark.index, .line = (*event)->start_mark.line,
                   .lastLine = (*event)->end_mark.line};
        n.lastLine = std::max(n.lastLine, alias.lastLine);
        n.children.push_back(std::move(alias));
        continue;
      }
      auto child = nodeFrom(**event, depth + 1);
      if (!child) return std::unexpected(child.error());
      n.lastLine = std::max(n.lastLine, child->lastLine);
      n.children.push_back(std::move(*child));
    }
  }

  std::string_view text_;
  yaml_parser_t parser_;
  int documents_ = 0;
};

// A plain scalar as the core schema reads it: null, a boolean, an integer, a float, or text.
Value scalarValue(const Node& n) {
  if (!n.plain) return Value(n.text);
  const std::string& t = n.text;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Value();
  if (t == "true" || t == "True" || t == "TRUE") return Value(true);
  if (t == "false" || t == "False" || t == "FALSE") return Value(false);
  std::int64_t i = 0;
  if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i); ec == std::errc() && end == t.data() + t.size())
    return Value(i);
  double d = 0;
  if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d); ec == std::errc() && end == t.data() + t.size())
    return Value(d);
  return Value(t);
}

Value valueOf(const Node& n) {
  if (n.kind == Node::scalar) return scalarValue(n);
  if (n.kind == Node::sequence) {
    Array out;
    for (const Node& c : n.children) out.push_back(valueOf(c));
    return out;
  }
  Object out;
  for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) out.set(n.children[i].text, valueOf(n.children[i + 1]));
  return out;
}

// The index of the value of `key` among a mapping's children; nothing when it has none.
std::optional<std::size_t> valueIndex(const Node& mapping, std::string_view key) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2)
    if (mapping.children[i].kind == Node::scalar && mapping.children[i].text == key) found = i + 1;
  return found;
}

std::string scalarText(const Value& v) {
  // JSON's strings are YAML's double-quoted scalars; numbers, booleans and null read the same.
  return json::toText(v).value_or("\"\"");
}

// A key as goose writes its own: plain when it is a simple name, quoted otherwise.
std::string keyText(std::string_view key) {
  static constexpr std::string_view kWords[] = {"true", "false", "null", "yes", "no", "on", "off", "y", "n", "~"};
  bool simple = !key.empty() && (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_');
  for (char c : key) simple = simple && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  for (std::string_view w : kWords)
    if (key.size() == w.size() && std::equal(key.begin(), key.end(), w.begin(), [](char a, char b) { return std::tolower(a) == b; }))
      simple = false;
  return simple ? std::string(key) : scalarText(Value(std::string(key)));
}

// `entry` as a block mapping whose keys stand at `indent` spaces.
std::string blockOf(const Value& entry, std::size_t indent) {
  std::string out;
  const std::string pad(indent, ' ');
  for (const json::Member& m : entry.object()->members()) {
    out += pad + keyText(m.key) + ":";
    if (const Object* o = m.value.object(); o && !o->empty()) {
      out += "\n" + blockOf(m.value, indent + 2);
    } else if (const Array* a = m.value.array(); a && !a->empty()) {
      out += "\n";
      for (const Value& item : *a) out += pad + "  - " + scalarText(item) + "\n";
    } else {
      out += " " + (m.value.object() ? std::string("{}") : m.value.array() ? std::string("[]") : scalarText(m.value)) + "\n";
    }
  }
  return out;
}

std::size_t lineStart(std::string_view text, std::size_t line) {
  std::size_t at = 0;
  for (std::size_t l = 0; l < line && at < text.size(); ++l) {
    at = text.find('\n', at);
    at = at == std::string_view::npos ? text.size() : at + 1;
  }
  return at;
}

class YamlFormat : public ConfigFormat {
 public:
  Result<Value> read(std::string_view text) const override {
    auto root = Reader(text).root();
    if (!root) return std::unexpected(root.error());
    if (!*root || ((*root)->kind == Node::scalar && scalarValue(**root).isNull())) return Value(Object{});
    if ((*root)->kind != Node::mapping) return failPlain("the file's root is not a mapping");
    return valueOf(**root);
  }

  Result<std::string> set(std::string_view text, std::string_view container, const Value& entry) const override {
    auto root = Reader(text).root();
    if (!root) return std::unexpected(root.error());
    const std::string ours = keyText(kEntryKey) + ":\n";
    std::string out(text);
    const Node* mapping = *root && (*root)->kind == Node::mapping ? &**root : nullptr;
    if (*root && mapping == nullptr && !scalarValue(**root).isNull()) return failPlain("the file's root is not a mapping");
    if (mapping != nullptr && mapping->flow) return failPlain("the file is written in flow style, which this does not edit");
    std::optional<std::size_t> servers = mapping ? valueIndex(*mapping, container) : std::nullopt;
    if (!servers) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      return out + std::string(container) + ":\n  " + ours + blockOf(entry, 4);
    }
    const Node& inside = mapping->children[*servers];
    if (inside.kind == Node::scalar && scalarValue(inside).isNull())
      return out.replace(inside.start, inside.end - inside.start, "\n  " + ours + blockOf(entry, 4));
    if (inside.kind != Node::mapping) return failPlain(std::string(container) + " is not a mapping");
    if (inside.flow) {
      if (!inside.children.empty()) return failPlain(std::string(container) + " is written in flow style, which this does not edit");
      return out.replace(inside.start, inside.end - inside.start, "\n  " + ours + blockOf(entry, 4));
    }
    const std::size_t column = inside.children.front().column;
    std::optional<std::size_t> at = valueIndex(inside, kEntryKey);
    const std::string replacement = std::string(column, ' ') + ours + blockOf(entry, column + 2);
    if (!at) {
      const std::size_t after = lineStart(text, inside.lastLine + 1);
      if (after > out.size() || (after == out.size() && !out.empty() && out.back() != '\n')) out += '\n';
      return out.insert(std::min(after, out.size()), replacement);
    }
    const Node& key = inside.children[*at - 1];
    const std::size_t from = lineStart(text, key.line), to = lineStart(text, inside.children[*at].lastLine + 1);
    return out.replace(from, to - from, replacement);
  }

  Result<std::string> remove(std::string_view text, std::string_view container) const override {
    auto root = Reader(text).root();
    if (!root) return std::unexpected(root.error());
    if (!*root || (*root)->kind != Node::mapping) return std::string(text);
    std::optional<std::size_t> servers = valueIndex(**root, container);
    if (!servers) return std::string(text);
    const Node& inside = (*root)->children[*servers];
    if (inside.kind != Node::mapping) return std::string(text);
    std::optional<std::size_t> at = valueIndex(inside, kEntryKey);
    if (!at) return std::string(text);
    if (inside.flow) return failPlain(std::string(container) + " is written in flow style, which this does not edit");
    std::string out(text);
    // The only entry: the mapping is left empty, as {} after the key's colon.
    if (inside.children.size() == 2) {
      const std::size_t colon = text.find(':', (*root)->children[*servers - 1].end);
      const std::size_t to = lineStart(text, inside.lastLine + 1);
      if (colon == std::string_view::npos || colon >= to) return failPlain(std::string(container) + " could not be found in the text");
      return out.replace(colon + 1, to - colon - 1, " {}\n");
    }
    const Node& key = inside.children[*at - 1];
    const std::size_t from = lineStart(text, key.line), to = lineStart(text, inside.children[*at].lastLine + 1);
    return out.erase(from, to - from);
  }
};

}  // namespace

const ConfigFormat& yamlFormat() {
  static const YamlFormat format;
  return format;
}

}  // namespace tablora::hosts
