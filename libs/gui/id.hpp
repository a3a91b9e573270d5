// Id: the 64-bit identity of a widget, area or memory entry.
//
// An Id is a hash of its parent's Id and a salt (text or number), so the
// same path of salts gives the same Id in every frame and in every run of
// the program: ids are stable and deterministic, never addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

namespace gui {

class Id {
 public:
  constexpr Id() = default;
  // Id(text) is the hash of a text as a root id.
  explicit Id(std::string_view salt);
  static constexpr Id null() { return Id(); }
  static constexpr Id from_value(std::uint64_t v) { Id id; id.value_ = v; return id; }

  // with is a child id: a hash of this id and the salt.
  Id with(std::string_view salt) const;
  Id with(const char* salt) const { return with(std::string_view(salt)); }
  template <class T>
    requires std::is_integral_v<T>
  Id with(T salt) const { return with_u64(static_cast<std::uint64_t>(salt)); }
  Id with(Id other) const { return with_u64(other.value_ ^ 0x9e3779b97f4a7c15ull); }

  constexpr std::uint64_t value() const { return value_; }
  constexpr bool is_null() const { return value_ == 0; }
  constexpr auto operator<=>(const Id&) const = default;

 private:
  // with_u64 is inline: numbered children (rows, cells) are made by the
  // thousand each frame.
  Id with_u64(std::uint64_t salt) const {
    const std::uint64_t v = mix(value_ ^ mix(salt + 0x51));
    return from_value(v == 0 ? 1 : v);
  }
  // mix: a 64-bit finaliser (splitmix64): spreads every input bit over the
  // output.
  static std::uint64_t hash_bytes(std::uint64_t seed, std::string_view s);
  static constexpr std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t value_ = 0;
};

}  // namespace gui

template <>
struct std::hash<gui::Id> {
  std::size_t operator()(gui::Id id) const noexcept { return static_cast<std::size_t>(id.value()); }
};
