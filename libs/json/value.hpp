// json::Value: the in-memory JSON document (command parameters and results,
// control-channel messages, partial settings), and json::Content, the same
// data held in document order while an enclosing record is read through a
// tag.
//
// A Value is null, a boolean, a number of one of three kinds (unsigned
// 64-bit, signed 64-bit, 64-bit float), a UTF-8 string, an array or an
// object. Numbers keep their kind: 1 and 1.0 are different values and
// compare unequal. A non-negative integer is always held as unsigned; a
// float that is not finite becomes null. Objects hold their keys once, in
// ascending byte order, whatever order they were inserted in.
//
// Content keeps object entries in the order they were read, repeated keys
// included; records read from it report those repeats.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace json {

// max_depth: arrays and objects nest at most this deep, in every input kind.
inline constexpr std::size_t max_depth = 128;

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

// kind_name: "null", "boolean", "unsigned integer", ... for diagnostics.
std::string_view kind_name(Kind kind);

class Value;
struct Member;
using Array = std::vector<Value>;

// Object: members sorted by key (byte-wise), each key once.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // from_members sorts the members; of repeated keys the last one wins.
  static Object from_members(std::vector<Member> members);
  // take_members: from_members for members moved out of a range (which
  // keeps them in a valid but unspecified state): one allocation for the
  // object's own list, members already in key order not reordered.
  static Object take_members(std::span<Member> members);

  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // find returns the member's value, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // operator[] returns the member's value, inserting null when absent.
  Value& operator[](std::string_view key);
  // insert_or_assign sets the member; returns true when the key was new.
  bool insert_or_assign(std::string key, Value value);
  // erase removes the member; returns false when there was none.
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  // A float that is not finite becomes null.
  Value(double d) noexcept;
  // A 32-bit float is held as the 64-bit float of its own shortest digits
  // (0.1f becomes 0.1), so it prints the way it would as a 32-bit number.
  Value(float f) noexcept;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // array and object make empty containers.
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept {
    return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer || kind() == Kind::floating;
  }
  bool is_integer() const noexcept { return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // if_* return a pointer to the held value, or nullptr for another kind.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_u64() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_i64() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const double* if_f64() const noexcept { return std::get_if<double>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // as_* return the held value and panic for another kind.
  bool as_bool() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // number: any number as a 64-bit float (large integers rounded).
  std::optional<double> number() const noexcept;
  // integer: an integer that fits in a signed 64-bit number.
  std::optional<std::int64_t> integer() const noexcept;
  // unsigned_integer: a non-negative integer.
  std::optional<std::uint64_t> unsigned_integer() const noexcept { return if_u64() ? std::optional(*if_u64()) : std::nullopt; }

  // find: the member of an object, or nullptr (also for other kinds).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // operator[] on a key: null becomes an empty object first; a missing key
  // is inserted as null. Panics for kinds other than null and object.
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  // operator[] on an index: panics unless an array with that element.
  template <std::integral I>
  Value& operator[](I index) {
    return at(static_cast<std::size_t>(index));
  }
  template <std::integral I>
  const Value& operator[](I index) const {
    return at(static_cast<std::size_t>(index));
  }
  Value& at(std::size_t index);
  const Value& at(std::size_t index) const;
  // push_back: null becomes an empty array first; panics for other kinds.
  void push_back(Value v);

  // Equal kinds and equal contents; 1 (integer) and 1.0 (float) differ,
  // 0.0 and -0.0 are equal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// within_depth: no array or object of the tree lies deeper than `limit`
// levels (a top-level array is level 1). Stops descending at the limit.
bool within_depth(const Value& value, std::size_t limit = max_depth);

class Content;
struct Entry;

// Content: JSON held in an intermediate tree in document order, with
// repeated keys kept.
class Content {
 public:
  using Items = std::vector<Content>;
  using Entries = std::vector<Entry>;

  Content() noexcept = default;
  Content(std::nullptr_t) noexcept {}
  Content(bool b) noexcept : v_(b) {}
  Content(std::uint64_t u) noexcept : v_(u) {}
  // A non-negative signed number is held as unsigned, as in Value.
  Content(std::int64_t i) noexcept;
  Content(double d) noexcept : v_(d) {}
  Content(std::string s) : v_(std::move(s)) {}
  Content(const char* s) : v_(std::string(s)) {}
  Content(Items items);
  Content(Entries entries);
  Content(const Content&);
  Content(Content&&) noexcept;
  Content& operator=(const Content&);
  Content& operator=(Content&&) noexcept;
  ~Content();

  // from_value copies a value tree.
  static Content from_value(const Value& value);
  // to_value builds a value tree; of repeated keys the last one wins.
  Value to_value() const;

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_u64() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_i64() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const double* if_f64() const noexcept { return std::get_if<double>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Items* if_items() const noexcept { return std::get_if<Items>(&v_); }
  const Entries* if_entries() const noexcept { return std::get_if<Entries>(&v_); }

  friend bool operator==(const Content& a, const Content& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Items, Entries> v_;
};

struct Entry {
  std::string key;
  Content value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// within_depth for buffered content.
bool within_depth(const Content& content, std::size_t limit = max_depth);

// ---- inline definitions that need Member complete

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

}  // namespace json
