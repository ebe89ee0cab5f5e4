#include "cli/json_schema.hpp"

namespace tablora::schema {
namespace {

using json::Array;
using json::Object;
using json::Value;

Value typed(std::string_view type, std::string_view description) {
  Object o{{"type", type}};
  if (!description.empty()) o.set("description", description);
  return o;
}

}  // namespace

Array names(const std::vector<std::string_view>& words) {
  Array out;
  for (std::string_view w : words) out.emplace_back(w);
  return out;
}

Value string(std::string_view description) { return typed("string", description); }
Value integer(std::string_view description) { return typed("integer", description); }
Value number() { return typed("number", {}); }
Value boolean() { return typed("boolean", {}); }
Value date() { return Object{{"type", "string"}, {"format", "date"}}; }
Value nullValue() { return Object{{"type", "null"}}; }
Value constant(Value value) { return Object{{"const", std::move(value)}}; }
Value array(Value items) { return Object{{"type", "array"}, {"items", std::move(items)}}; }

Value object(std::vector<json::Member> properties, std::vector<std::string_view> required) {
  Object props;
  for (json::Member& m : properties) props.set(std::move(m.key), std::move(m.value));
  Object o{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) o.set("required", names(required));
  return o;
}

Value anyOf(std::vector<Value> alternatives) { return Object{{"anyOf", Array(std::move(alternatives))}}; }

Value withMembers(Value base, std::vector<json::Member> properties, std::vector<std::string_view> required) {
  Object& o = *base.object();
  Object props = *o.find("properties")->object();
  for (json::Member& m : properties) props.set(std::move(m.key), std::move(m.value));
  o.set("properties", std::move(props));
  o.set("required", names(required));
  return base;
}

Value serviceAnswer(Value data) {
  return object({{"data", std::move(data)}, {"error", nullValue()}, {"version", integer()}}, {"data"});
}

Value failure() {
  return object({{"error", object({{"code", string()}, {"message", string()}, {"retryable", boolean()}},
                                  {"code", "message", "retryable"})},
                 {"version", constant(1)}},
                {"error", "version"});
}

}  // namespace tablora::schema
