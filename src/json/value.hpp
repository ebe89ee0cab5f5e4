#pragma once
// The JSON value tree that results, request bodies and service answers travel in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tablora::json {

class Value;
struct Member;

// An object whose members are kept sorted by the bytes of their keys, keys unique,
// so that it is written in the order every JSON text of the program uses.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);

  // Inserts the member, replacing the value of an existing one with the same key.
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;

  const std::vector<Member>& members() const { return members_; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

 private:
  friend class Value;
  friend class Builder;
  // Sorts members appended in reading order; of repeated keys the last one stays.
  void normalize();
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

// An integer that the service wrote and that does not fit 64 bits, kept as written.
struct RawNumber {
  std::string text;
};

// A whole JSON text, already validated, kept as text until it is written: the writer
// re-reads it and lays it out by its own rules, so a large service answer never becomes
// a tree. See json/document.hpp.
struct Document {
  std::string text;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(RawNumber n) : v_(std::move(n)) {}
  Value(Document d) : v_(std::move(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Tears deep trees down without recursion, so nesting depth never costs stack.
  ~Value();

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
  const double* number() const { return std::get_if<double>(&v_); }
  const RawNumber* rawNumber() const { return std::get_if<RawNumber>(&v_); }
  const Document* document() const { return std::get_if<Document>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  Array* array() { return std::get_if<Array>(&v_); }
  Object* object() { return std::get_if<Object>(&v_); }

 private:
  bool hasChildren() const;
  void moveChildrenTo(std::vector<Value>& out);

  std::variant<std::nullptr_t, bool, std::int64_t, double, RawNumber, Document, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

}  // namespace tablora::json
