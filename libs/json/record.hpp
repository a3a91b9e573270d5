// Codecs and record descriptors: one description per type drives reading
// (from JSON text, a value tree or buffered content) and writing (compact
// text, pretty text, a value tree, the FNV-1a 64 hash sink). See
// json/json.hpp for a worked example.
//
// Codec<T> knows how to read and write a T. It exists for bool, the integer
// types, double, float, std::string, json::Value, std::optional,
// std::vector, std::array, std::pair, std::map with string keys and
// std::shared_ptr, and for every type that has a descriptor:
//
//   const json::Record<Point>& json_describe(json::tag<Point>);   // a record
//   const json::Enum<Mode>& json_describe(json::tag<Mode>);       // names
//   const json::Tagged<Shape>& json_describe(json::tag<Shape>);   // "kind"
//
// declared in the type's own namespace (found by argument-dependent lookup)
// and defined in a .cpp file, where the descriptor is built once in a
// function-local static. A type may instead supply free functions
//   json::Status json_read(json::Reader&, T&);  void json_write(json::Writer&, const T&);
// and a single field may name its own codec: .field<MyCodec>("key", &T::m).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"

namespace json {

// tag carries a type to json_describe.
template <class T>
struct tag {
  using type = T;
};

template <class T>
struct Codec;

template <class T>
concept Described = requires(const T& c, T& m, Reader& in, Writer& out) {
  { json_describe(tag<T>{}).read(in, m) } -> std::same_as<Status>;
  json_describe(tag<T>{}).write(out, c);
};

template <class T>
concept SelfCoded = requires(const T& c, T& m, Reader& in, Writer& out) {
  { json_read(in, m) } -> std::same_as<Status>;
  json_write(out, c);
};

template <class T>
concept Codable = requires(const T& c, T& m, Reader& in, Writer& out) {
  { Codec<T>::read(in, m) } -> std::same_as<Status>;
  Codec<T>::write(out, c);
};

// ---- entry points

// read / write: one value through a reader or writer.
template <class T>
[[nodiscard]] Status read(Reader& in, T& out) {
  return Codec<T>::read(in, out);
}
template <class T>
void write(Writer& out, const T& value) {
  Codec<T>::write(out, value);
}

// from_text reads a whole JSON text (nothing but white space may follow).
template <class T>
[[nodiscard]] std::expected<T, Error> from_text(std::string_view text) {
  TextReader in(text);
  T out{};
  if (auto st = Codec<T>::read(in, out); !st) return std::unexpected(std::move(st.error()));
  if (auto st = in.finish(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// from_value reads from a value tree (no positions in errors).
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& value) {
  ValueReader in(value);
  T out{};
  if (auto st = Codec<T>::read(in, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// from_content reads from buffered content.
template <class T>
[[nodiscard]] std::expected<T, Error> from_content(const Content& content) {
  ContentReader in(content);
  T out{};
  if (auto st = Codec<T>::read(in, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// append_text appends the compact text to `out`.
template <class T>
void append_text(std::string& out, const T& value) {
  StringSink sink(out);
  TextWriter w(sink);
  Codec<T>::write(w, value);
  w.flush();
}

// to_text: the compact text (records in their declared key order).
template <class T>
std::string to_text(const T& value) {
  std::string out;
  out.reserve(128);
  append_text(out, value);
  return out;
}

// to_pretty: two-space indent, ": " after keys, no final line break.
template <class T>
std::string to_pretty(const T& value) {
  std::string out;
  StringSink sink(out);
  TextWriter w(sink, TextWriter::Layout::pretty);
  Codec<T>::write(w, value);
  w.flush();
  return out;
}

// to_value: a value tree (object keys sorted).
template <class T>
Value to_value(const T& value) {
  TreeWriter w;
  Codec<T>::write(w, value);
  return w.take();
}

// hash64: FNV-1a 64 of the compact text, computed without building it.
template <class T>
std::uint64_t hash64(const T& value) {
  Fnv64 h;
  {
    TextWriter w(h);
    Codec<T>::write(w, value);
  }
  return h.value();
}

// write_stream writes the compact text to a stream; a failing stream ends
// the write with "input/output error".
template <class T>
[[nodiscard]] Status write_stream(std::ostream& os, const T& value) {
  StreamSink sink(os);
  {
    TextWriter w(sink);
    Codec<T>::write(w, value);
  }
  if (!sink.ok()) return std::unexpected(Error("input/output error"));
  return {};
}

// ---- built-in codecs

template <>
struct Codec<bool> {
  static Status read(Reader& in, bool& v) {
    TextReader* const text = in.text_reader();
    return text ? text->read_bool(v) : in.read_bool(v);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static Status read(Reader& in, double& v) { return read_f64(in, v); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<float> {
  static Status read(Reader& in, float& v) { return read_f32(in, v); }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
  static Status read(Reader& in, std::string& v) { return read_string(in, v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static Status read(Reader& in, Value& v) { return in.read_value(v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

namespace internal {
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_unsigned_v<I>) {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  }
}
}  // namespace internal

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static Status read(Reader& in, I& v) {
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t u = 0;
      auto st = read_unsigned(in, u, std::numeric_limits<I>::max(), internal::integer_name<I>());
      if (st) v = static_cast<I>(u);
      return st;
    } else {
      std::int64_t i = 0;
      auto st = read_signed(in, i, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                            internal::integer_name<I>());
      if (st) v = static_cast<I>(i);
      return st;
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>)
      w.u64(v);
    else
      w.i64(v);
  }
};

// null reads as none; none is written as null (a record field may leave it
// out instead, with skip_if_none).
template <class V>
struct Codec<std::optional<V>> {
  static Status read(Reader& in, std::optional<V>& v) {
    TextReader* const text = in.text_reader();
    auto null = text ? text->take_null() : in.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return Codec<V>::read(in, *v);
  }
  static void write(Writer& w, const std::optional<V>& v) {
    if (v)
      Codec<V>::write(w, *v);
    else
      w.null();
  }
};

// A JSON array of any length ("a sequence").
template <class V, class A>
struct Codec<std::vector<V, A>> {
  static Status read(Reader& in, std::vector<V, A>& v) {
    auto form = in.begin("a sequence", false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    v.clear();
    Status body = [&]() -> Status {
      for (;;) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if constexpr (std::is_same_v<V, bool>) {
          bool b = false;
          if (auto st = in.read_bool(b); !st) return st;
          v.push_back(b);
        } else {
          v.emplace_back();
          if (auto st = Codec<V>::read(in, v.back()); !st) return st;
        }
      }
    }();
    return in.end_array(std::move(body));
  }
  static void write(Writer& w, const std::vector<V, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<V>::write(w, e);
    w.end_array();
  }
};

// A JSON array of exactly N elements ("an array of length N").
template <class V, std::size_t N>
struct Codec<std::array<V, N>> {
  static Status read(Reader& in, std::array<V, N>& a) {
    static const std::string expected = "an array of length " + std::to_string(N);
    auto form = in.begin(expected, false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    Status body = [&]() -> Status {
      for (std::size_t i = 0; i < N; ++i) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(invalid_length(i, expected));
        if (auto st = Codec<V>::read(in, a[i]); !st) return st;
      }
      return {};
    }();
    return in.end_array(std::move(body));
  }
  static void write(Writer& w, const std::array<V, N>& a) {
    w.begin_array();
    for (const auto& e : a) Codec<V>::write(w, e);
    w.end_array();
  }
};

// A JSON array of two elements ("a tuple of size 2").
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Status read(Reader& in, std::pair<A, B>& p) {
    constexpr std::string_view expected = "a tuple of size 2";
    auto form = in.begin(expected, false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    Status body = [&]() -> Status {
      for (std::size_t i = 0; i < 2; ++i) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(invalid_length(i, expected));
        Status st = i == 0 ? Codec<A>::read(in, p.first) : Codec<B>::read(in, p.second);
        if (!st) return st;
      }
      return {};
    }();
    return in.end_array(std::move(body));
  }
  static void write(Writer& w, const std::pair<A, B>& p) {
    w.begin_array();
    Codec<A>::write(w, p.first);
    Codec<B>::write(w, p.second);
    w.end_array();
  }
};

// A JSON object with any keys ("a map"); of repeated keys the last wins.
// Written in key order.
template <class V, class C, class Al>
struct Codec<std::map<std::string, V, C, Al>> {
  static Status read(Reader& in, std::map<std::string, V, C, Al>& m) {
    auto form = in.begin("a map", true, false);
    if (!form) return std::unexpected(std::move(form.error()));
    m.clear();
    Status body = [&]() -> Status {
      std::string_view key;
      for (;;) {
        auto more = in.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        std::string k(key);
        if (auto st = in.enter_value(); !st) return st;
        V value{};
        if (auto st = Codec<V>::read(in, value); !st) return st;
        m.insert_or_assign(std::move(k), std::move(value));
      }
    }();
    return in.end_object(std::move(body));
  }
  static void write(Writer& w, const std::map<std::string, V, C, Al>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
};

// A shared record is read into a new object and written as the record; an
// empty pointer is written as null.
template <class V>
struct Codec<std::shared_ptr<V>> {
  using Plain = std::remove_const_t<V>;
  static Status read(Reader& in, std::shared_ptr<V>& p) {
    auto fresh = std::make_shared<Plain>();
    if (auto st = Codec<Plain>::read(in, *fresh); !st) return st;
    p = std::move(fresh);
    return {};
  }
  static void write(Writer& w, const std::shared_ptr<V>& p) {
    if (!p) {
      w.null();
    } else if (w.enter_shared(p.get())) {
      Codec<Plain>::write(w, *p);
      w.leave_shared(p.get());
    }
  }
};

// ---- codec adapters, for fields whose elements need another codec
//   .field<json::ListOf<json::AsTuple>>("guides", &Geometry::guides)  // vector<array<Point, 2>>

// AsTuple reads a std::array<V, N> as a tuple: the same JSON array, with
// "a tuple of size N" in errors.
struct AsTuple {
  template <class V, std::size_t N>
  static Status read(Reader& in, std::array<V, N>& a) {
    static const std::string expected = "a tuple of size " + std::to_string(N);
    auto form = in.begin(expected, false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    Status body = [&]() -> Status {
      for (std::size_t i = 0; i < N; ++i) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(invalid_length(i, expected));
        if (auto st = Codec<V>::read(in, a[i]); !st) return st;
      }
      return {};
    }();
    return in.end_array(std::move(body));
  }
  template <class V, std::size_t N>
  static void write(Writer& w, const std::array<V, N>& a) {
    Codec<std::array<V, N>>::write(w, a);
  }
};

// ListOf<C>: a std::vector whose elements are read and written by C.
template <class C>
struct ListOf {
  template <class V, class A>
  static Status read(Reader& in, std::vector<V, A>& v) {
    auto form = in.begin("a sequence", false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    v.clear();
    Status body = [&]() -> Status {
      for (;;) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        v.emplace_back();
        if (auto st = C::read(in, v.back()); !st) return st;
      }
    }();
    return in.end_array(std::move(body));
  }
  template <class V, class A>
  static void write(Writer& w, const std::vector<V, A>& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
};

// OptionalOf<C>: null or absent is none; a value is read and written by C.
template <class C>
struct OptionalOf {
  template <class V>
  static Status read(Reader& in, std::optional<V>& v) {
    TextReader* const text = in.text_reader();
    auto null = text ? text->take_null() : in.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return C::read(in, *v);
  }
  template <class V>
  static void write(Writer& w, const std::optional<V>& v) {
    if (v)
      C::write(w, *v);
    else
      w.null();
  }
};

template <class T>
  requires Described<T>
struct Codec<T> {
  static Status read(Reader& in, T& v) { return json_describe(tag<T>{}).read(in, v); }
  static void write(Writer& w, const T& v) { json_describe(tag<T>{}).write(w, v); }
};

template <class T>
  requires(SelfCoded<T> && !Described<T>)
struct Codec<T> {
  static Status read(Reader& in, T& v) { return json_read(in, v); }
  static void write(Writer& w, const T& v) { json_write(w, v); }
};

// ---- field options

// required: a missing key fails with "missing field `key`" (also in the
// array form), even when the record has defaults.
struct required_t {};
inline constexpr required_t required{};
// use_default: a missing key takes the value of the record's default
// instance (T{} unless set with Record::defaults).
struct use_default_t {};
inline constexpr use_default_t use_default{};
// when_missing(v): a missing key takes `v`.
template <class X>
struct when_missing_t {
  X value;
};
template <class X>
when_missing_t<std::decay_t<X>> when_missing(X&& value) {
  return {std::forward<X>(value)};
}
// skip_if(pred): leave the key out when writing if pred(value) (or
// pred(record)) is true.
template <class P>
struct skip_if_t {
  P pred;
};
template <class P>
skip_if_t<std::decay_t<P>> skip_if(P&& pred) {
  return {std::forward<P>(pred)};
}
// Common omissions: an absent optional, an empty container, false, a
// number equal to zero (so -0.0 too).
struct skip_if_none_t {};
inline constexpr skip_if_none_t skip_if_none{};
struct skip_if_empty_t {};
inline constexpr skip_if_empty_t skip_if_empty{};
struct skip_if_false_t {};
inline constexpr skip_if_false_t skip_if_false{};
struct skip_if_zero_t {};
inline constexpr skip_if_zero_t skip_if_zero{};
// null_reads_default: a null value reads as the field's default (its
// when_missing value, else the default instance's) instead of failing. The
// record-wide switch Record::null_reads_default applies it to every float
// field; null_refused turns it off for one field.
struct null_policy_t {
  bool on;
};
inline constexpr null_policy_t null_reads_default{true};
inline constexpr null_policy_t null_refused{false};
// alias("old"): another key that reads as this field (not written).
struct alias {
  std::string_view name;
};

namespace internal {

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};

enum class Missing : std::uint8_t { required, none, record_default, own_default };

class FieldBase {
 public:
  virtual ~FieldBase() = default;
  std::string key;
  std::vector<std::string> aliases;
  Missing rule = Missing::required;
  bool rule_set = false;
  bool is_float = false;
  bool is_optional = false;
  std::int8_t null_default = -1;  // -1: follow the record
  virtual Status read(Reader& in, void* obj, const void* defaults, bool null_default) const = 0;
  virtual void write(Writer& out, const void* obj) const = 0;
  virtual bool skipped(const void* obj) const = 0;
  virtual void fill(void* obj, const void* defaults, Missing rule) const = 0;
};

template <class T, class V, class C>
class FieldImpl final : public FieldBase {
 public:
  V T::*member = nullptr;
  std::optional<V> own;
  std::function<bool(const T&, const V&)> skip;

  Status read(Reader& in, void* obj, const void* defaults, bool null_default) const override {
    V& dst = static_cast<T*>(obj)->*member;
    if (null_default) {
      auto null = in.take_null();
      if (!null) return std::unexpected(std::move(null.error()));
      if (*null) {
        dst = own ? *own : static_cast<const T*>(defaults)->*member;
        return {};
      }
    }
    return C::read(in, dst);
  }
  void write(Writer& out, const void* obj) const override { C::write(out, static_cast<const T*>(obj)->*member); }
  bool skipped(const void* obj) const override {
    if (!skip) return false;
    const T& t = *static_cast<const T*>(obj);
    return skip(t, t.*member);
  }
  void fill(void* obj, const void* defaults, Missing r) const override {
    V& dst = static_cast<T*>(obj)->*member;
    switch (r) {
      case Missing::own_default: dst = *own; break;
      case Missing::record_default: dst = static_cast<const T*>(defaults)->*member; break;
      case Missing::none: dst = V{}; break;
      case Missing::required: break;
    }
  }
};

}  // namespace internal

// ---- records

// RecordBase: the type-independent part of a record descriptor.
class RecordBase {
 public:
  explicit RecordBase(std::string_view name);
  RecordBase(RecordBase&&) noexcept;
  RecordBase& operator=(RecordBase&&) noexcept;
  virtual ~RecordBase();

  const std::string& name() const { return name_; }
  // expecting: "struct Name", the expected text of this record's errors.
  const std::string& expecting() const { return expecting_; }
  std::size_t field_count() const { return fields_.size(); }
  // has_key: a field of this record is read under `key` (a name or an alias).
  bool has_key(std::string_view key) const {
    std::size_t index = 0;
    return find(key, index) != nullptr;
  }

  // read_erased reads into *obj (a T), overwriting every field; `expecting`
  // replaces "struct Name" in errors (tagged alternatives use
  // "struct variant Enum::Alt"). `found_expecting`, when given, is the
  // expected text for a value of the wrong type instead; `arrays` false
  // refuses the array form.
  [[nodiscard]] Status read_erased(Reader& in, void* obj, std::string_view expecting,
                                   std::string_view found_expecting = {}, bool arrays = true) const;
  void write_erased(Writer& out, const void* obj) const;
  // write_fields writes the keys and values without the braces.
  void write_fields(Writer& out, const void* obj) const;
  // read_remaining_fields reads the rest of an object whose first keys were
  // taken by the caller (the tag of a tagged record): every key up to the
  // end of the object, then the missing-key rules. A later `reserved` key
  // is a duplicate.
  [[nodiscard]] Status read_remaining_fields(Reader& in, void* obj, std::string_view reserved) const;

 protected:
  void add(std::unique_ptr<internal::FieldBase> field);
  void set_defaults(const void* defaults, bool record_wide);
  void set_null_floats(bool on) { null_floats_ = on; }

 private:
  const internal::FieldBase* find(std::string_view key, std::size_t& index) const;
  internal::Missing rule_of(const internal::FieldBase& f) const;
  bool null_default_of(const internal::FieldBase& f) const;
  Status read_object(Reader& in, void* obj, std::string_view reserved = {}) const;
  Status read_array(Reader& in, void* obj, std::string_view expecting) const;

  std::string name_;
  std::string expecting_;
  std::vector<std::unique_ptr<internal::FieldBase>> fields_;
  // Per field, its key as written after an earlier member (`,"key":`), or
  // empty when the key's text doesn't read as itself.
  std::vector<std::string> written_;
  std::vector<std::pair<std::string, std::uint32_t>> index_;  // sorted keys and aliases
  const void* defaults_ = nullptr;
  bool record_defaults_ = false;
  bool null_floats_ = false;
};

// Record<T>: the fields of T in their declared (written) order.
//
// By default every field is required, except std::optional fields, which
// read as none when their key is missing (and are still needed in the
// array form). defaults() makes every field take the default instance's
// value when missing. Options on a field change this (required,
// use_default, when_missing) and decide omissions on writing (skip_if...).
template <class T>
class Record final : public RecordBase {
 public:
  explicit Record(std::string_view name) : RecordBase(name), default_(std::make_unique<T>()) {
    set_defaults(default_.get(), false);
  }
  Record(Record&&) noexcept = default;
  Record& operator=(Record&&) noexcept = default;

  // defaults: missing keys read as `value`'s fields (in both forms).
  Record& defaults(T value = T{}) & {
    *default_ = std::move(value);
    set_defaults(default_.get(), true);
    return *this;
  }
  Record&& defaults(T value = T{}) && { return std::move(defaults(std::move(value))); }

  // null_reads_default: null in any float field reads as its default.
  Record& null_reads_default(bool on = true) & {
    set_null_floats(on);
    return *this;
  }
  Record&& null_reads_default(bool on = true) && { return std::move(null_reads_default(on)); }

  // field adds the next field. C is the codec (Codec<V> by default).
  template <class C = void, class V, class... O>
  Record& field(std::string_view key, V T::*member, O&&... options) & {
    using Used = std::conditional_t<std::is_void_v<C>, Codec<V>, C>;
    auto f = std::make_unique<internal::FieldImpl<T, V, Used>>();
    f->key = std::string(key);
    f->member = member;
    f->is_float = std::is_floating_point_v<V>;
    f->is_optional = internal::is_optional<V>::value;
    (apply(*f, std::forward<O>(options)), ...);
    add(std::move(f));
    return *this;
  }
  template <class C = void, class V, class... O>
  Record&& field(std::string_view key, V T::*member, O&&... options) && {
    return std::move(this->template field<C>(key, member, std::forward<O>(options)...));
  }

  [[nodiscard]] Status read(Reader& in, T& out) const { return read_erased(in, &out, expecting()); }
  void write(Writer& out, const T& value) const { write_erased(out, &value); }
  // default_value: the instance missing keys are read from.
  const T& default_value() const { return *default_; }

 private:
  template <class V, class Cd>
  static void apply(internal::FieldImpl<T, V, Cd>& f, required_t) {
    f.rule = internal::Missing::required;
    f.rule_set = true;
  }
  template <class V, class Cd>
  static void apply(internal::FieldImpl<T, V, Cd>& f, use_default_t) {
    f.rule = internal::Missing::record_default;
    f.rule_set = true;
  }
  template <class V, class Cd, class X>
  static void apply(internal::FieldImpl<T, V, Cd>& f, when_missing_t<X> w) {
    f.own = V(std::move(w.value));
    f.rule = internal::Missing::own_default;
    f.rule_set = true;
  }
  template <class V, class Cd, class P>
  static void apply(internal::FieldImpl<T, V, Cd>& f, skip_if_t<P> s) {
    if constexpr (std::is_invocable_r_v<bool, const P&, const V&>)
      f.skip = [p = std::move(s.pred)](const T&, const V& v) { return p(v); };
    else
      f.skip = [p = std::move(s.pred)](const T& t, const V&) { return p(t); };
  }
  template <class V, class Cd>
  static void apply(internal::FieldImpl<T, V, Cd>& f, skip_if_none_t) {
    f.skip = [](const T&, const V& v) { return !v.has_value(); };
  }
  template <class V, class Cd>
  static void apply(internal::FieldImpl<T, V, Cd>& f, skip_if_empty_t) {
    f.skip = [](const T&, const V& v) { return v.empty(); };
  }
  template <class V, class Cd>
  static void apply(internal::FieldImpl<T, V, Cd>& f, skip_if_false_t) {
    f.skip = [](const T&, const V& v) { return !v; };
  }
  template <class V, class Cd>
  static void apply(internal::FieldImpl<T, V, Cd>& f, skip_if_zero_t) {
    f.skip = [](const T&, const V& v) { return v == 0; };
  }
  template <class V, class Cd>
  static void apply(internal::FieldImpl<T, V, Cd>& f, null_policy_t p) {
    f.null_default = p.on ? 1 : 0;
  }
  template <class V, class Cd>
  static void apply(internal::FieldImpl<T, V, Cd>& f, alias a) {
    f.aliases.emplace_back(a.name);
  }

  std::unique_ptr<T> default_;
};

// ---- enumerations written as names

class EnumBase {
 public:
  explicit EnumBase(std::string_view name) : name_(name) {}
  const std::string& name() const { return name_; }
  const NameTable& names() const { return names_; }

 protected:
  std::string name_;
  NameTable names_;
  std::vector<std::int64_t> values_;
};

// Enum<E>: the names of E's values in declared order. Reads a string or
// {"name": null}; unknown names fail with "unknown variant `x`, expected
// ..." listing the names.
template <class E>
class Enum final : public EnumBase {
 public:
  explicit Enum(std::string_view name) : EnumBase(name) {}

  Enum& value(E v, std::string_view name) & {
    names_.add(std::string(name));
    values_.push_back(static_cast<std::int64_t>(v));
    return *this;
  }
  Enum&& value(E v, std::string_view name) && { return std::move(value(v, name)); }
  // alias: another name that reads as v (never written or listed).
  Enum& alias(E v, std::string_view name) & {
    for (std::size_t k = 0; k < values_.size(); ++k)
      if (values_[k] == static_cast<std::int64_t>(v)) names_.add_alias(std::string(name), k);
    return *this;
  }
  Enum&& alias(E v, std::string_view name) && { return std::move(alias(v, name)); }

  [[nodiscard]] Status read(Reader& in, E& out) const {
    std::size_t index = 0;
    auto st = in.read_unit_variant(names_, index);
    if (st) out = static_cast<E>(values_[index]);
    return st;
  }
  void write(Writer& w, E v) const { w.string(name_of(v)); }

  // name_of: the written name; an empty view for a value without one.
  std::string_view name_of(E v) const {
    for (std::size_t k = 0; k < values_.size(); ++k)
      if (values_[k] == static_cast<std::int64_t>(v)) return names_.name(k);
    return {};
  }
  std::optional<E> from_name(std::string_view name) const {
    auto k = names_.find(name);
    if (!k) return std::nullopt;
    return static_cast<E>(values_[*k]);
  }
};

// ---- tagged records ("kind" first, then the alternative's fields)

class TaggedBase {
 public:
  TaggedBase(std::string_view name, std::string_view tag_key);
  TaggedBase(TaggedBase&&) noexcept;
  virtual ~TaggedBase();
  const std::string& tag_key() const { return tag_; }
  const NameTable& names() const { return names_; }

 protected:
  void refuse_arrays() { arrays_ = false; }
  bool stream_ = false;

  struct Alternative {
    std::string name;       // the tag's value
    std::string expecting;  // "struct variant Enum::Alt"
    const RecordBase& (*record)();
    void* (*emplace)(void* variant);
  };
  void add(Alternative alt, std::size_t variant_index);
  [[nodiscard]] Status read_erased(Reader& in, void* variant) const;
  void write_erased(Writer& out, std::size_t variant_index, const void* alternative) const;

  std::string name_;
  std::string tag_;
  std::string expecting_;
  NameTable names_;
  std::vector<Alternative> alts_;
  std::vector<std::size_t> by_index_;
  bool arrays_ = true;
};

namespace internal {
// unboxed<T>: the value type of an alternative. An alternative may keep its
// value in an allocation of its own: a type naming it as `boxed_type`,
// default-constructible to a held value and dereferenced with `*`.
template <class T>
struct unboxed {
  using type = T;
};
template <class T>
  requires requires { typename T::boxed_type; }
struct unboxed<T> {
  using type = typename T::boxed_type;
};
template <class T>
auto& unbox(T& slot) {
  if constexpr (requires { typename T::boxed_type; })
    return *slot;
  else
    return slot;
}

template <class A, class V>
struct variant_index;
template <class A, class... Ts>
struct variant_index<A, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<A, typename unboxed<Ts>::type>...};
    for (std::size_t k = 0; k < sizeof...(Ts); ++k)
      if (same[k]) return k;
    return sizeof...(Ts);
  }();
};

template <class A>
const RecordBase& record_of() {
  if constexpr (Described<A>) {
    return json_describe(tag<A>{});
  } else {
    static_assert(std::is_empty_v<A>, "a tagged alternative needs a json_describe record unless it is empty");
    static const Record<A> empty("");
    return empty;
  }
}
}  // namespace internal

// Tagged<T, V>: a record with alternatives, written as one object whose key
// `tag_key` names the alternative and comes first, followed by that
// alternative's fields. T is a std::variant (V = T) or a type holding one
// (pass the member). Reading takes the tag from anywhere in the object (or
// the first element of an array) and reads the rest as buffered content, so
// errors inside an alternative are worded as for buffered content (an
// enclosing record read from text places them where it stands). streamed()
// changes that: when the tag is the object's first key, as written, the
// alternative's fields are read straight from the input, and errors from
// text carry the line and column where they arose (in the other forms,
// where the reader stood after the value). objects_only() refuses the array
// form. An empty alternative type needs no descriptor.
template <class T, class V = T>
class Tagged final : public TaggedBase {
 public:
  Tagged(std::string_view name, std::string_view tag_key)
    requires std::same_as<T, V>
      : TaggedBase(name, tag_key) {}
  Tagged(std::string_view name, std::string_view tag_key, V T::*member)
      : TaggedBase(name, tag_key), member_(member) {}

  // alternative adds A under the tag value `tag_value`; `variant_name` names
  // it in errors ("struct variant Name::variant_name").
  template <class A>
  Tagged& alternative(std::string_view tag_value, std::string_view variant_name) & {
    constexpr std::size_t index = internal::variant_index<A, V>::value;
    static_assert(index < std::variant_size_v<V>, "not an alternative of the variant");
    add(Alternative{std::string(tag_value), "struct variant " + name_ + "::" + std::string(variant_name),
                    &internal::record_of<A>,
                    [](void* var) -> void* {
                      return &internal::unbox(static_cast<V*>(var)->template emplace<index>());
                    }},
        index);
    return *this;
  }
  template <class A>
  Tagged&& alternative(std::string_view tag_value, std::string_view variant_name) && {
    return std::move(this->template alternative<A>(tag_value, variant_name));
  }
  // objects_only: only the object form is read.
  Tagged& objects_only() & {
    refuse_arrays();
    return *this;
  }
  Tagged&& objects_only() && { return std::move(objects_only()); }
  // streamed: a tag written first is followed by the fields read straight
  // from the input.
  Tagged& streamed() & {
    stream_ = true;
    return *this;
  }
  Tagged&& streamed() && { return std::move(streamed()); }

  [[nodiscard]] Status read(Reader& in, T& out) const { return read_erased(in, &get(out)); }
  void write(Writer& w, const T& value) const {
    const V& var = get(value);
    std::visit([&](const auto& alt) { write_erased(w, var.index(), &internal::unbox(alt)); }, var);
  }

 private:
  V& get(T& t) const {
    if constexpr (std::is_same_v<T, V>)
      return t;
    else
      return t.*member_;
  }
  const V& get(const T& t) const {
    if constexpr (std::is_same_v<T, V>)
      return t;
    else
      return t.*member_;
  }
  V T::*member_ = nullptr;
};


// ---- externally tagged and untagged alternatives

namespace internal {

enum class AltShape : std::uint8_t { unit, record, value };

struct Alternative {
  std::string name;       // JSON name (external) or empty (untagged)
  std::string expecting;  // "struct variant Enum::Alt"
  AltShape shape = AltShape::unit;
  const RecordBase& (*record)() = nullptr;
  Status (*read_value)(Reader&, void*) = nullptr;
  void (*write_value)(Writer&, const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
};

template <class V, class A>
Alternative make_alternative(AltShape shape, std::string name, std::string expecting) {
  Alternative alt;
  alt.name = std::move(name);
  alt.expecting = std::move(expecting);
  alt.shape = shape;
  alt.emplace = [](void* var) -> void* { return &static_cast<V*>(var)->template emplace<A>(); };
  if (shape == AltShape::record) {
    if constexpr (Described<A> || std::is_empty_v<A>) alt.record = &record_of<A>;
  }
  if (shape == AltShape::value) {
    if constexpr (Codable<A>) {
      alt.read_value = [](Reader& in, void* p) { return Codec<A>::read(in, *static_cast<A*>(p)); };
      alt.write_value = [](Writer& w, const void* p) { Codec<A>::write(w, *static_cast<const A*>(p)); };
    }
  }
  return alt;
}

}  // namespace internal

class VariantSetBase {
 public:
  explicit VariantSetBase(std::string_view name);
  VariantSetBase(VariantSetBase&&) noexcept;
  virtual ~VariantSetBase();
  const NameTable& names() const { return names_; }

 protected:
  void add(internal::Alternative alt, std::size_t variant_index);
  const internal::Alternative& alternative_for(std::size_t variant_index) const;
  [[nodiscard]] Status read_external(Reader& in, void* variant) const;
  void write_external(Writer& out, std::size_t variant_index, const void* alternative) const;
  [[nodiscard]] Status read_untagged(Reader& in, void* variant) const;
  void write_untagged(Writer& out, std::size_t variant_index, const void* alternative) const;

  std::string name_;
  NameTable names_;
  std::vector<internal::Alternative> alts_;
  std::vector<std::size_t> by_index_;
};

// External<T, V>: alternatives written the way enumerations with data
// usually are: an alternative without data as its name ("Stack"), one with
// fields as {"Name": {fields}}, one holding a single value as
// {"Name": value}. Read from the same forms; an alternative without data
// also from {"Name": null}. T is a std::variant (V = T) or holds one.
template <class T, class V = T>
class External final : public VariantSetBase {
 public:
  explicit External(std::string_view name)
    requires std::same_as<T, V>
      : VariantSetBase(name) {}
  External(std::string_view name, V T::*member) : VariantSetBase(name), member_(member) {}

  // unit: A (an empty type) is written as the string `json_name`.
  template <class A>
  External& unit(std::string_view json_name) & {
    static_assert(std::is_empty_v<A>, "a unit alternative is an empty type");
    return add_alt<A>(internal::AltShape::unit, json_name, json_name);
  }
  template <class A>
  External&& unit(std::string_view json_name) && {
    return std::move(this->template unit<A>(json_name));
  }
  // record: A's fields in an object under `json_name`; errors name it
  // "struct variant Name::variant_name".
  template <class A>
  External& record(std::string_view json_name, std::string_view variant_name = {}) & {
    return add_alt<A>(internal::AltShape::record, json_name, variant_name.empty() ? json_name : variant_name);
  }
  template <class A>
  External&& record(std::string_view json_name, std::string_view variant_name = {}) && {
    return std::move(this->template record<A>(json_name, variant_name));
  }
  // value: A's own JSON form under `json_name`.
  template <class A>
  External& value(std::string_view json_name) & {
    return add_alt<A>(internal::AltShape::value, json_name, json_name);
  }
  template <class A>
  External&& value(std::string_view json_name) && {
    return std::move(this->template value<A>(json_name));
  }

  [[nodiscard]] Status read(Reader& in, T& out) const { return read_external(in, &get(out)); }
  void write(Writer& w, const T& value) const {
    const V& var = get(value);
    std::visit([&](const auto& alt) { write_external(w, var.index(), &alt); }, var);
  }

 private:
  template <class A>
  External& add_alt(internal::AltShape shape, std::string_view json_name, std::string_view variant_name) {
    constexpr std::size_t index = internal::variant_index<A, V>::value;
    static_assert(index < std::variant_size_v<V>, "not an alternative of the variant");
    add(internal::make_alternative<V, A>(shape, std::string(json_name),
                                         "struct variant " + name_ + "::" + std::string(variant_name)),
        index);
    return *this;
  }
  V& get(T& t) const {
    if constexpr (std::is_same_v<T, V>)
      return t;
    else
      return t.*member_;
  }
  const V& get(const T& t) const {
    if constexpr (std::is_same_v<T, V>)
      return t;
    else
      return t.*member_;
  }
  V T::*member_ = nullptr;
};

// Untagged<T, V>: alternatives written in their own form with no name; on
// reading each is tried in declared order on the same (buffered) input and
// the first that reads wins; when none does, "data did not match any
// variant of untagged enum Name".
template <class T, class V = T>
class Untagged final : public VariantSetBase {
 public:
  explicit Untagged(std::string_view name)
    requires std::same_as<T, V>
      : VariantSetBase(name) {}
  Untagged(std::string_view name, V T::*member) : VariantSetBase(name), member_(member) {}

  // record: A's fields as an object (or array).
  template <class A>
  Untagged& record(std::string_view variant_name) & {
    return add_alt<A>(internal::AltShape::record, variant_name);
  }
  template <class A>
  Untagged&& record(std::string_view variant_name) && {
    return std::move(this->template record<A>(variant_name));
  }
  // value: A's own JSON form.
  template <class A>
  Untagged& value() & {
    return add_alt<A>(internal::AltShape::value, {});
  }
  template <class A>
  Untagged&& value() && {
    return std::move(this->template value<A>());
  }
  // unit: A (an empty type) as null.
  template <class A>
  Untagged& unit() & {
    static_assert(std::is_empty_v<A>, "a unit alternative is an empty type");
    return add_alt<A>(internal::AltShape::unit, {});
  }
  template <class A>
  Untagged&& unit() && {
    return std::move(this->template unit<A>());
  }

  [[nodiscard]] Status read(Reader& in, T& out) const { return read_untagged(in, &get(out)); }
  void write(Writer& w, const T& value) const {
    const V& var = get(value);
    std::visit([&](const auto& alt) { write_untagged(w, var.index(), &alt); }, var);
  }

 private:
  template <class A>
  Untagged& add_alt(internal::AltShape shape, std::string_view variant_name) {
    constexpr std::size_t index = internal::variant_index<A, V>::value;
    static_assert(index < std::variant_size_v<V>, "not an alternative of the variant");
    add(internal::make_alternative<V, A>(shape, {}, "struct variant " + name_ + "::" + std::string(variant_name)),
        index);
    return *this;
  }
  V& get(T& t) const {
    if constexpr (std::is_same_v<T, V>)
      return t;
    else
      return t.*member_;
  }
  const V& get(const T& t) const {
    if constexpr (std::is_same_v<T, V>)
      return t;
    else
      return t.*member_;
  }
  V T::*member_ = nullptr;
};

}  // namespace json
