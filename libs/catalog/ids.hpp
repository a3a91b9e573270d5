// Identity types of the catalog: PhotoId, AlbumId and StackId.
//
// Three distinct types around one unsigned 64-bit number each, ordered by
// that number and written in JSON as a plain unsigned integer. 0 is never
// handed out. Inside messages they take their diagnostic form, the type name
// and the number in parentheses: PhotoId(12).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace catalog::model {

template <class Tag>
struct Id {
  std::uint64_t value = 0;

  constexpr Id() = default;
  constexpr explicit Id(std::uint64_t v) : value(v) {}
  constexpr auto operator<=>(const Id&) const = default;
};

struct PhotoTag {
  static constexpr const char* name = "PhotoId";
};
struct AlbumTag {
  static constexpr const char* name = "AlbumId";
};
struct StackTag {
  static constexpr const char* name = "StackId";
};

using PhotoId = Id<PhotoTag>;
using AlbumId = Id<AlbumTag>;
using StackId = Id<StackTag>;

// to_string: the diagnostic form, such as PhotoId(12).
template <class Tag>
std::string to_string(Id<Tag> id) {
  return std::string(Tag::name) + "(" + std::to_string(id.value) + ")";
}

}  // namespace catalog::model

template <class Tag>
struct std::hash<catalog::model::Id<Tag>> {
  std::size_t operator()(catalog::model::Id<Tag> id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
