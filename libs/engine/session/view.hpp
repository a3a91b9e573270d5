// The library view's records: the source (which part of the library is
// shown), the browsed folder and the selection, with their JSON forms
// (command channel and view.json), labels, source filters and the
// selection operations.
//
// JSON forms, keys written in this order:
//   LibrarySource  {"kind":"album","id":12}  {"kind":"recentlyAdded"}
//   Browse         {"path":"/Photos/Trip","subfolders":false}
//   Selection      {"ids":[3,4],"active":4}   ("active":null without one)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/filter.hpp"
#include "catalog/ids.hpp"
#include "json/record.hpp"

namespace engine::view {

using catalog::model::AlbumId;
using catalog::model::PhotoId;

// LibrarySource: one of eight kinds; only Album carries data.
struct LibrarySource {
  enum class Kind : std::uint8_t { All, RecentlyAdded, Album, RecentlyDeleted, Picks, Folder, Missing, LibraryFolder };
  Kind kind = Kind::All;
  AlbumId album{};  // meaningful for Album only

  static LibrarySource of(Kind kind) { return LibrarySource{kind, AlbumId{}}; }
  static LibrarySource album_of(AlbumId id) { return LibrarySource{Kind::Album, id}; }

  // json_kind: "all", "recentlyAdded", "album", …
  static std::string_view json_kind(Kind kind);
  static std::optional<Kind> parse_kind(std::string_view text);

  // debug_text: the kind's name ("All", "Album(12)"), used in cache keys.
  std::string debug_text() const;
  // label: the English display text ("All Photos", the album's name …).
  std::string label(const catalog::Catalog& catalog) const;
  // to_filter: `base` with the source's own condition added (album,
  // deleted, picks, the Recently Added window).
  catalog::query::Filter to_filter(catalog::query::Filter base, const catalog::Catalog& catalog) const;

  bool operator==(const LibrarySource& o) const { return kind == o.kind && (kind != Kind::Album || album == o.album); }
};

// recently_added_from: the start of the Recently Added window: 30 days
// before the latest import of a library photo, or the empty text.
std::string recently_added_from(const catalog::Catalog& catalog);

// Browse: a folder on disk shown without importing it.
struct Browse {
  std::string path;
  bool subfolders = false;
  std::string debug_text() const;
  bool operator==(const Browse&) const = default;
};

enum class SelectionState : std::uint8_t { NotSelected = 0, Selected = 1, Active = 2 };

// Selection: the selected photos in selection order and the active photo.
struct Selection {
  std::optional<PhotoId> active;
  std::vector<PhotoId> ids;

  static Selection single(PhotoId id) { return Selection{id, {id}}; }
  // toggle: removes a selected id (the last remaining one becomes active
  // when it was the active one) or appends it and makes it active.
  void toggle(PhotoId id);
  bool contains(PhotoId id) const;
  SelectionState state_of(PhotoId id) const;
  // extend_to: range selection from the active photo (else `id`) to `id`
  // over the visible list; a photo outside the list selects `id` alone.
  void extend_to(PhotoId id, const std::vector<PhotoId>& visible);

  bool operator==(const Selection&) const = default;
};

[[nodiscard]] json::Status json_read(json::Reader& in, LibrarySource& out);
void json_write(json::Writer& out, const LibrarySource& source);
const json::Record<Browse>& json_describe(json::tag<Browse>);
const json::Record<Selection>& json_describe(json::tag<Selection>);

}  // namespace engine::view
