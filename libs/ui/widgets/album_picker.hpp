// The album picker: a button showing the chosen album's path and a popup
// with a search field, the collapsible tree of album folders and albums,
// and a filtered result list with keyboard selection. Folders only group;
// they are never a pick.
//
// The list of entries is built once per catalog change with entries_from::walk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/album.hpp"
#include "gui/ui.hpp"

namespace ui::album_picker {

using catalog::model::AlbumId;

struct AlbumEntry {
  AlbumId id{};
  std::optional<AlbumId> parent;
  std::string name;
  std::uint32_t depth = 0;
  bool is_folder = false;
  bool is_smart = false;
  std::optional<std::string> disabled_reason;
  bool operator==(const AlbumEntry&) const = default;
};

namespace entries_from {
using ChildrenByParent = std::unordered_map<std::optional<AlbumId>, std::vector<const catalog::model::Album*>>;
using Reason = std::function<std::optional<std::string>(const catalog::model::Album&)>;
// walk: appends the subtree under `parent` in tree order (each folder
// directly followed by its subtree); ids already in `seen` are skipped
// with their subtrees, and the walk stops below depth 64.
void walk(std::optional<AlbumId> parent, const ChildrenByParent& children_by_parent, const Reason& reason,
          std::set<AlbumId>& seen, std::vector<AlbumEntry>& out, std::uint32_t depth);
}  // namespace entries_from

using Index = std::map<AlbumId, std::size_t>;
// index: id → position (a later duplicate wins).
Index index(const std::vector<AlbumEntry>& entries);
// ancestors_in: the folders above `id`, nearest first (at most 65, cycles cut).
std::vector<AlbumId> ancestors_in(const std::vector<AlbumEntry>& entries, const Index& index, AlbumId id);
// path_in: "Trips / 2024 / Rome"; empty for an unknown id.
std::string path_in(const std::vector<AlbumEntry>& entries, const Index& index, AlbumId id);
// visible_tree: positions shown with these folders open.
std::vector<std::size_t> visible_tree(const std::vector<AlbumEntry>& entries, const std::vector<AlbumId>& expanded);
// search: positions of the albums matching every word, best first.
std::vector<std::size_t> search(const std::vector<AlbumEntry>& entries, std::string_view query);
// triangle: the disclosure triangle, pointing down when open.
void triangle(const gui::Painter& painter, bool expanded, gui::Color32 colour, float x, float y);

// State: what the open popup remembers.
struct State {
  std::string query;
  std::vector<AlbumId> expanded;
  std::size_t cursor = 0;
  bool focus_search = false;
  bool operator==(const State&) const = default;
};

struct AlbumPicker {
  std::string id;
  std::optional<AlbumId>& value;
  const std::vector<AlbumEntry>& entries;
  float width = 200;

  // show: the button and, while open, its popup; the response is marked
  // changed in the frame an album is picked (then in `value`).
  gui::Response show(gui::Ui& ui);
};

}  // namespace ui::album_picker
