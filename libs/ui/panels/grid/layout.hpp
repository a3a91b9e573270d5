// Where the grid puts its cells, date bands and rows: the square grid of
// equal cells and the justified grid whose rows keep every photo's shape,
// the cache that keeps one computed placement while nothing it depends on
// changes, the photo above or below for the arrow keys, and the decision
// to scroll the active photo into view.
//
// Coordinates are points in the scroll content's own space (x from its
// left edge, y down from its top); the panel adds the screen origin.
//
//   auto placed = layout(aspects, groups, square, width, size);
//   for (const Row& row : placed.rows) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "catalog/dates.hpp"
#include "catalog/filter.hpp"
#include "catalog/photo.hpp"
#include "catalog/stack_ops.hpp"
#include "engine/session/view.hpp"
#include "gui/id.hpp"
#include "gui/types.hpp"
#include "ui/app/render.hpp"

namespace gui {
class Context;
}
namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::grid {

using catalog::model::PhotoId;

// Row: positions [first, end) laid out from `top` to `bottom`.
struct Row {
  std::size_t first = 0;
  std::size_t end = 0;
  float top = 0;
  float bottom = 0;
  bool operator==(const Row&) const = default;
};

// GridLayout: one rectangle per visible position (empty, never
// intersecting, for a position no group covers), one band per date group,
// the rows top to bottom, and the height reached.
struct GridLayout {
  std::vector<gui::Rect> cells;
  std::vector<gui::Rect> headers;
  std::vector<Row> rows;
  float height = 0;
};

// Group: `count` positions from `start`.
struct Group {
  std::size_t start = 0;
  std::size_t count = 0;
};

// layout: the placement of `aspects` (width ÷ height per position) in
// `groups` (none: one group without a band), square or justified, in
// `width` (the panel's width minus 8; at least 1 is used) with the target
// size `size`.
GridLayout layout(std::span<const float> aspects, std::span<const Group> groups, bool square, float width,
                  float size);

// photo_aspect: the photo's shown aspect after quarter turns and its crop;
// 1.5 for a photo the catalog does not hold.
float photo_aspect(const catalog::model::Photo* photo);

// granularity: the grouping in force: the sort's, or by thumbnail size
// when automatic (≥ 150 day, ≥ 110 month, else year).
catalog::dates::GroupBy granularity(catalog::dates::GroupBy sorted, float thumb_size);
// date_key: the date the runs follow: the import date for the recently
// added photos, none for the recently deleted ones, else the sort's key
// when it is a date.
std::optional<catalog::query::SortKey> date_key(engine::view::LibrarySource::Kind source,
                                                catalog::query::SortKey sort_key);

// LayoutKey: everything a placement depends on, compared exactly.
struct LayoutKey {
  bool square = false;
  std::uint64_t visible_generation = 0;
  std::optional<catalog::query::SortKey> date_key;
  catalog::dates::GroupBy group_by = catalog::dates::GroupBy::None;
  float width = 0;
  float thumb_size = 0;
  bool operator==(const LayoutKey&) const = default;
};

// GridCache: the last placement and its key (none before the first).
struct GridCache {
  std::optional<LayoutKey> key;
  std::shared_ptr<const GridLayout> layout;
};

// DateRunCache: the last date runs and what they were made for.
struct DateRunCache {
  std::optional<LayoutKey> key;  // square, width and size left at their defaults
  std::shared_ptr<const std::vector<catalog::dates::DateRun>> runs;
};

// StackIndexCache: each stacked photo's stack and position, for the
// visible list it was built for.
struct StackIndexCache {
  std::optional<std::uint64_t> visible_generation;
  std::shared_ptr<const catalog::stacks::StackIndex> index;
};

// GridCaches: the grid's caches kept by the application object.
struct GridCaches {
  GridCache layout;
  DateRunCache dates;
  StackIndexCache stacks;
  // locals: how many visible photos are not in the library yet.
  struct {
    std::optional<std::uint64_t> visible_generation;
    std::size_t count = 0;
  } locals;
  // records: the photo records the cells looked up, for the visible
  // generation and catalog revision they were looked up in, by position
  // in the visible list (no walk down the catalog's tree every frame, no
  // hash lookup either); `filled` lists the positions that hold one.
  struct {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> key;
    std::vector<std::shared_ptr<const catalog::model::Photo>> by_position;
    std::vector<std::uint32_t> filled;
  } records;
  // no_popup_before_cells: set while the panel draws its cells when no
  // popup was open as they began.
  bool no_popup_before_cells = false;
  // beside_unreached: set with it when nothing could reach a cell beside
  // the view this frame either: no pointer button held, nothing dragged,
  // no keyboard focus, no screen reader.
  bool beside_unreached = false;
};

// grid_layout: the cached placement for `key`, or the one `build` makes
// (then kept); `runs` likewise for the date runs, consulted first.
template <class BuildRuns, class BuildLayout>
std::shared_ptr<const GridLayout> cached_layout(GridCaches& caches, const LayoutKey& key, BuildRuns build_runs,
                                                BuildLayout build) {
  LayoutKey run_key{false, key.visible_generation, key.date_key, key.group_by, 0, 0};
  if (caches.dates.key != run_key || !caches.dates.runs) {
    caches.dates.key = run_key;
    caches.dates.runs = std::make_shared<const std::vector<catalog::dates::DateRun>>(build_runs());
  }
  if (caches.layout.key != key || !caches.layout.layout) {
    caches.layout.key = key;
    caches.layout.layout = std::make_shared<const GridLayout>(build(*caches.dates.runs));
  }
  return caches.layout.layout;
}

// vertical_neighbor: the position in the row below (down) or above whose
// cell centre is nearest horizontally (ties: the leftmost); none at the
// first or last row or for a position outside the rows.
std::optional<std::size_t> vertical_neighbor(const GridLayout& placed, std::size_t position, bool down);

// row_distance: how many positions the arrow key moves the active photo;
// none outside the grid views or without a current placement (the key
// then moves by one), 0 when there is no row beyond.
std::optional<std::size_t> row_distance(OmbrevalisApp& app, bool down);

// follow_active: whether the list shown under `id` must scroll the active
// photo into view: the first time, when the active photo or the source
// changed, or when the list was not drawn in the previous pass.
bool follow_active(gui::Context& ctx, gui::Id id, std::optional<PhotoId> active,
                   const engine::view::LibrarySource& source);

}  // namespace ui::panels::grid
