/*
 * Implements the two JSON trees and the conversions between them. Object keeps its members in a
 * vector sorted by key with no repeats; lookups are binary searches that rely on this, so each way
 * of adding a member has to preserve it. Value and Content both wrap a variant whose index, cast
 * to Kind, is the kind, so the enum and the variant alternatives must stay in the same order.
 * Content keeps entries as they were read, and sorting and dropping of repeats happen only when
 * to_value builds an Object.
 */
#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/panic.hpp"

namespace json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::unsigned_integer: return "unsigned integer";
    case Kind::signed_integer: return "signed integer";
    case Kind::floating: return "floating point";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  // Reached only for a number outside the enumerators, such as 255, which is what kind() yields
  // for a variant left without a value by an assignment that threw.
  return "unknown";
}

// ---- Object

namespace {

// Compares a member with a bare key, so a binary search need not build a std::string or a Member
// for the key sought.
struct KeyLess {
  bool operator()(const Member& m, std::string_view k) const { return std::string_view(m.key) < k; }
};

}  // namespace

// The special members are defined here rather than in the class because the vector needs Member to
// be complete, and Member in turn holds a Value.
Object::Object() = default;
Object::Object(std::initializer_list<Member> members) : Object(from_members(std::vector<Member>(members))) {}
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// The scan looks for neighbours that are not strictly ascending. Equal keys count as such a pair,
// so a list with repeats never takes the short path, where the vector is adopted whole without
// moving single members.
Object Object::from_members(std::vector<Member> members) {
  // Most objects come in key order already (every writer here sorts them).
  if (std::adjacent_find(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return !(a.key < b.key); }) == members.end()) {
    Object o;
    o.members_ = std::move(members);
    return o;
  }
  return take_members(members);
}

Object Object::take_members(std::span<Member> members) {
  Object o;
  const std::size_t n = members.size();
  o.members_.reserve(n);
  const auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
  if (std::adjacent_find(members.begin(), members.end(), [&](const Member& a, const Member& b) {
        return !less(a, b);
      }) == members.end()) {
    for (Member& m : members) o.members_.push_back(std::move(m));
    return o;
  }
  // The positions are sorted, not the members (a key and a value tree
  // each): by key, then by position, so that of equal keys the last comes
  // last and is the one kept.
  constexpr std::size_t kOnStack = 64;
  // Up to 64 positions need no heap allocation. The array starts uninitialized; only its first n
  // slots are filled and read.
  std::size_t small[kOnStack];
  std::vector<std::size_t> large;
  std::size_t* order = small;
  if (n > kOnStack) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // std::sort does not keep equal elements in order, so the position has to break ties.
  std::sort(order, order + n, [&](std::size_t a, std::size_t b) {
    const int c = members[a].key.compare(members[b].key);
    return c != 0 ? c < 0 : a < b;
  });
  for (std::size_t k = 0; k < n; ++k) {
    // Skips a member when the next in order has the same key. Keys b, a, b give the order 1, 0, 2:
    // a is kept, position 0 is skipped, and the b at position 2 is kept. Only members earlier in
    // the order have been moved out, so both keys compared here are still intact.
    if (k + 1 < n && members[order[k + 1]].key == members[order[k]].key) continue;
    o.members_.push_back(std::move(members[order[k]]));
  }
  return o;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  // lower_bound gives the first key not less than the one sought, which may be a different, larger
  // key; hence the second test.
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// A new member goes in at the place the search found, which keeps the order. Inserting shifts or
// reallocates the vector, so references and pointers to other members' values do not outlive it.
Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) it = members_.insert(it, Member{std::string(key), Value()});
  return it->value;
}

bool Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return false;
  }
  members_.insert(it, Member{std::move(key), std::move(value)});
  return true;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

// Members are compared pairwise; as both lists are sorted, the order of insertion makes no
// difference.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---- Value

Value::Value(double d) noexcept {
  // Otherwise v_ keeps its default alternative, which is null.
  if (std::isfinite(d)) v_ = d;
}

Value::Value(float f) noexcept {
  if (!std::isfinite(f)) return;
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that identify the float, and reading
  // them as a double gives the nearest double to those digits: 0.1f goes through "0.1" to 0.1. A
  // direct cast would give 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0.0;
  std::from_chars(buf, r.ptr, d);
  v_ = d;
}

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}
Value::Value(const Value&) = default;
// A moved-from Value keeps its kind; only the contents of its string, array or object are moved
// out, so it does not become null.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {
// Being noreturn lets the as_* accessors end without a return statement, so base::panic must not
// come back.
[[noreturn]] void wrong_kind(const char* wanted, Kind got) {
  base::panic(std::string("json::Value: expected ") + wanted + ", holds " + std::string(kind_name(got)));
}
}  // namespace

bool Value::as_bool() const {
  if (auto* p = if_bool()) return *p;
  wrong_kind("boolean", kind());
}
const std::string& Value::as_string() const {
  if (auto* p = if_string()) return *p;
  wrong_kind("string", kind());
}
const Array& Value::as_array() const {
  if (auto* p = if_array()) return *p;
  wrong_kind("array", kind());
}
Array& Value::as_array() {
  if (auto* p = if_array()) return *p;
  wrong_kind("array", kind());
}
const Object& Value::as_object() const {
  if (auto* p = if_object()) return *p;
  wrong_kind("object", kind());
}
Object& Value::as_object() {
  if (auto* p = if_object()) return *p;
  wrong_kind("object", kind());
}

// Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::number() const noexcept {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(*if_u64());
    case Kind::signed_integer: return static_cast<double>(*if_i64());
    case Kind::floating: return *if_f64();
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> Value::integer() const noexcept {
  if (auto* u = if_u64()) {
    // Compared as unsigned, before the cast: 9223372036854775807 passes, one more gives nullopt.
    // Floats give nullopt too, even 3.0.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* i = if_i64()) return *i;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  if (auto* o = if_object()) return o->find(key);
  return nullptr;
}

Value* Value::find(std::string_view key) {
  if (auto* o = if_object()) return o->find(key);
  return nullptr;
}

Value& Value::operator[](std::string_view key) {
  // Lets nested paths grow from nothing: on a null v, v["a"]["b"] = 1 makes v an object, inserts
  // "a" as null, then turns that null into an object in the second call.
  if (is_null()) v_ = Object{};
  return as_object()[key];
}

Value& Value::at(std::size_t index) {
  Array& a = as_array();
  // Also catches negative indexes given to operator[], since the cast to std::size_t turns them
  // into huge ones.
  if (index >= a.size()) base::panic("json::Value: index " + std::to_string(index) + " out of range");
  return a[index];
}

const Value& Value::at(std::size_t index) const {
  const Array& a = as_array();
  if (index >= a.size()) base::panic("json::Value: index " + std::to_string(index) + " out of range");
  return a[index];
}

// The argument is taken by value, so pushing a copy of one of this array's own elements works even
// when the storage is reallocated.
void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

// Variants are equal only if they hold the same alternative, which is what keeps 1 and 1.0 apart.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

namespace {

// `remaining` is the number of levels still allowed, and a container uses one even when empty.
// With limit 1, [1] passes, but [[]] fails as the inner array is reached with 0. Testing for 0
// first keeps remaining - 1 from wrapping around.
bool value_within(const Value& v, std::size_t remaining) {
  if (auto* a = v.if_array()) {
    if (remaining == 0) return false;
    for (const Value& e : *a)
      if (!value_within(e, remaining - 1)) return false;
  } else if (auto* o = v.if_object()) {
    if (remaining == 0) return false;
    for (const Member& m : *o)
      if (!value_within(m.value, remaining - 1)) return false;
  }
  return true;
}

// Visits every entry, so a value under a repeated key counts even if to_value would later drop it.
bool content_within(const Content& c, std::size_t remaining) {
  if (auto* a = c.if_items()) {
    if (remaining == 0) return false;
    for (const Content& e : *a)
      if (!content_within(e, remaining - 1)) return false;
  } else if (auto* o = c.if_entries()) {
    if (remaining == 0) return false;
    for (const Entry& m : *o)
      if (!content_within(m.value, remaining - 1)) return false;
  }
  return true;
}

}  // namespace

bool within_depth(const Value& value, std::size_t limit) { return value_within(value, limit); }
bool within_depth(const Content& content, std::size_t limit) { return content_within(content, limit); }

// ---- Content

Content::Content(std::int64_t i) noexcept {
  // Gives each integer a single form, so a 5 built from a signed number equals a 5 built from an
  // unsigned one.
  if (i < 0)
    v_ = i;
  else
    v_ = static_cast<std::uint64_t>(i);
}
Content::Content(Items items) : v_(std::move(items)) {}
Content::Content(Entries entries) : v_(std::move(entries)) {}
Content::Content(const Content&) = default;
Content::Content(Content&&) noexcept = default;
Content& Content::operator=(const Content&) = default;
Content& Content::operator=(Content&&) noexcept = default;
Content::~Content() = default;

// Copies recursively with no depth check of its own; within_depth is the separate test for that.
// Entries of objects come out in key order, the only order a Value has.
Content Content::from_value(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return Content();
    case Kind::boolean: return Content(*value.if_bool());
    case Kind::unsigned_integer: return Content(*value.if_u64());
    case Kind::signed_integer: return Content(*value.if_i64());
    case Kind::floating: return Content(*value.if_f64());
    case Kind::string: return Content(*value.if_string());
    case Kind::array: {
      Items items;
      items.reserve(value.if_array()->size());
      for (const Value& e : *value.if_array()) items.push_back(from_value(e));
      return Content(std::move(items));
    }
    case Kind::object: {
      Entries entries;
      entries.reserve(value.if_object()->size());
      for (const Member& m : *value.if_object()) entries.push_back(Entry{m.key, from_value(m.value)});
      return Content(std::move(entries));
    }
  }
  return Content();
}

Value Content::to_value() const {
  switch (kind()) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(*if_bool());
    case Kind::unsigned_integer: return Value(*if_u64());
    case Kind::signed_integer: return Value(*if_i64());
    // A Content can hold an infinity or NaN, but the Value constructor turns it into null here.
    case Kind::floating: return Value(*if_f64());
    case Kind::string: return Value(*if_string());
    case Kind::array: {
      Array a;
      a.reserve(if_items()->size());
      for (const Content& e : *if_items()) a.push_back(e.to_value());
      return Value(std::move(a));
    }
    case Kind::object: {
      std::vector<Member> members;
      members.reserve(if_entries()->size());
      for (const Entry& e : *if_entries()) members.push_back(Member{e.key, e.value.to_value()});
      // Sorting and dropping of repeats happen here: entries b:1, a:2, b:3 become {"a":2,"b":3}.
      return Value(Object::from_members(std::move(members)));
    }
  }
  return Value();
}

// Entry order and repeats count, so two contents can differ here and still give equal values from
// to_value.
bool operator==(const Content& a, const Content& b) { return a.v_ == b.v_; }

}  // namespace json
