#include "json/value.hpp"

#include <algorithm>

namespace tablora::json {

Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) set(m.key, m.value);
}

void Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  members_.insert(it, Member{std::move(key), std::move(value)});
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

void Object::normalize() {
  auto byKey = [](const Member& a, const Member& b) { return a.key < b.key; };
  if (std::is_sorted(members_.begin(), members_.end(), byKey)) {
    // Already in order, as most service answers are not; only repeats may need removing.
  } else if (members_.size() <= 16) {
    // Insertion sort: stable, and it allocates nothing for the small objects that dominate.
    for (auto it = members_.begin() + 1; it != members_.end(); ++it) {
      Member m = std::move(*it);
      auto hole = it;
      for (; hole != members_.begin() && m.key < std::prev(hole)->key; --hole) *hole = std::move(*std::prev(hole));
      *hole = std::move(m);
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(), byKey);
  }
  // Within a run of equal keys the stable sort kept reading order; the last one wins.
  auto out = members_.begin();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (std::next(it) != members_.end() && std::next(it)->key == it->key) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members_.erase(out, members_.end());
}

bool Value::hasChildren() const {
  if (const Array* a = array()) return !a->empty();
  if (const Object* o = object()) return !o->empty();
  return false;
}

void Value::moveChildrenTo(std::vector<Value>& out) {
  if (Array* a = array()) {
    for (Value& v : *a) out.push_back(std::move(v));
    a->clear();
  } else if (Object* o = object()) {
    for (Member& m : o->members_) out.push_back(std::move(m.value));
    o->members_.clear();
  }
}

Value::Value(const Value& other) {
  if (other.hasChildren()) copyFrom(other);
  else v_ = other.v_;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// Each container is made at its full size before its children are queued, so the places
// the work list points into never move.
void Value::copyFrom(const Value& source) {
  std::vector<std::pair<const Value*, Value*>> pending{{&source, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (const Array* a = from->array()) {
      Array& copy = to->v_.emplace<Array>(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &copy[i]);
    } else if (const Object* o = from->object()) {
      Object& copy = to->v_.emplace<Object>();
      copy.members_.resize(o->members_.size());
      for (std::size_t i = 0; i < o->members_.size(); ++i) {
        copy.members_[i].key = o->members_[i].key;
        pending.emplace_back(&o->members_[i].value, &copy.members_[i].value);
      }
    } else {
      to->v_ = from->v_;
    }
  }
}

Value::~Value() {
  if (!hasChildren()) return;
  // Shallow trees are torn down recursively, which is cheapest; past a fixed depth the
  // rest goes through a work list, so no nesting can exhaust the stack.
  static thread_local int depth = 0;
  if (depth < 128) {
    ++depth;
    if (Array* a = array()) a->clear();
    else object()->members_.clear();
    --depth;
    return;
  }
  std::vector<Value> pending;
  moveChildrenTo(pending);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    last.moveChildrenTo(pending);
  }
}

}  // namespace tablora::json
