// Album: one record for plain albums, album folders, smart albums and the
// quick collection.
//
// Kind: an album folder when `folder` is set; a smart album when `smart`
// holds a filter; otherwise a plain album (the quick collection is a plain
// album marked `quick`). The album operations keep their rules (a parent is
// an existing folder, a smart album holds no photos, …); the queries give a
// defined answer for records that break them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/filter.hpp"
#include "catalog/ids.hpp"

namespace catalog::model {

struct Album {
  AlbumId id;
  std::string name;
  std::optional<AlbumId> parent;
  bool folder = false;
  std::vector<PhotoId> photos;
  std::optional<PhotoId> cover;
  std::optional<query::Filter> smart;
  bool quick = false;
  std::optional<std::uint32_t> order;

  bool is_smart() const { return smart.has_value(); }
  bool operator==(const Album&) const = default;
};

}  // namespace catalog::model
