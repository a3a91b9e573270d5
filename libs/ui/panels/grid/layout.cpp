/*
 * Turns photo aspects and date groups into rectangles in content coordinates, and answers
 * questions about the result. A running y passes by reference through the group functions, so a
 * group begins where the one before it ended. The arrow-key code reads the placement back from the
 * application's cache and uses it only while the visible list has the same generation. The scroll
 * decision keeps its own small record in the GUI context between passes.
 */
#include "ui/panels/grid/layout.hpp"

#include <algorithm>
#include <cmath>

#include "gui/context.hpp"
#include "ui/app/app.hpp"

namespace ui::panels::grid {
namespace {

// The panel passes its width minus 8, this inset on both sides; changing one without the other
// makes the margins uneven.
constexpr float kInset = 4;
constexpr float kTop = 4;
constexpr float kBand = 40;
constexpr float kAfterGroup = 8;
constexpr float kJustifiedGap = 6;
constexpr float kMinAspect = 0.05f;

// The column count is the largest n for which n cells of `size` and n - 1 one-point gaps fit:
// width 449 and size 149 give 450 / 150 = 3, width 448 gives 2. The cells then grow to share the
// whole width.
void square_group(GridLayout& out, std::size_t start, std::size_t end, float width, float size, float& y) {
  const float fit = std::max(1.0f, std::floor((width + 1) / (size + 1)));
  const std::size_t columns = std::max<std::size_t>(1, static_cast<std::size_t>(fit));
  const float cell = (width - static_cast<float>(columns - 1)) / static_cast<float>(columns);
  const float pitch = cell + 1;
  const float y0 = y;
  for (std::size_t p = start; p < end; ++p) {
    const std::size_t i = p - start;
    const float left = static_cast<float>(i % columns) * pitch + kInset;
    const float top = static_cast<float>(i / columns) * pitch + y0;
    out.cells[p] = gui::Rect::from_min_size(gui::pos2(left, top), gui::vec2(cell, cell));
  }
  const std::size_t rows = (end - start + columns - 1) / columns;
  for (std::size_t r = 0; r < rows; ++r) {
    const float top = y0 + static_cast<float>(r) * pitch;
    out.rows.push_back({start + r * columns, std::min(end, start + (r + 1) * columns), top, top + cell});
  }
  y = y0 + static_cast<float>(rows) * pitch;
}

// Photos join a row until the height at which they span the width has dropped to `size` or less.
// With width 300, size 100 and square photos it goes 300, 147, 96, so three share the row.
void justified_group(GridLayout& out, std::span<const float> aspects, std::size_t start, std::size_t end, float width,
                     float size, float& y) {
  std::size_t p = start;
  while (p < end) {
    float sum = 0;
    float h = 0;
    std::size_t q = p;
    while (q < end) {
      // The floor keeps the sum above zero for zero or negative aspects, so the division is
      // defined. The cell widths below must use the same floor, or the row would miss the width.
      sum += std::max(aspects[q], kMinAspect);
      ++q;
      h = (width - static_cast<float>(q - p - 1) * kJustifiedGap) / sum;
      if (h <= size) break;
    }
    // A row that ran out of photos would be stretched too tall, so it takes the target height and
    // ends short of the right edge.
    if (q == end) h = std::min(h, size);
    float x = kInset;
    for (std::size_t i = p; i < q; ++i) {
      const float w = std::max(aspects[i], kMinAspect) * h;
      out.cells[i] = gui::Rect::from_min_size(gui::pos2(x, y), gui::vec2(w, h));
      x += w + kJustifiedGap;
    }
    out.rows.push_back({p, q, y, y + h});
    y += h + kJustifiedGap;
    p = q;
  }
}

}  // namespace

GridLayout layout(std::span<const float> aspects, std::span<const Group> groups, bool square, float width,
                  float size) {
  // Below one point the cell sizes would turn negative and the rows stop
  // going down, which the panel's binary search cannot take.
  width = std::max(width, 1.0f);
  const std::size_t n = aspects.size();
  GridLayout out;
  out.cells.assign(n, gui::Rect::nothing());
  float y = kTop;
  const Group whole{0, n};
  const std::span<const Group> list = groups.empty() ? std::span<const Group>(&whole, 1) : groups;
  for (const Group& g : list) {
    // A group reaching past the photos is cut: {5, 3} over three positions ends at 3, before its
    // start, and gets a band but no rows.
    const std::size_t end = std::min(n, g.start + g.count);
    if (!groups.empty()) {
      out.headers.push_back(gui::Rect(gui::pos2(0, y), gui::pos2(width + 8, y + kBand)));
      y += kBand;
    }
    if (end <= g.start) continue;
    if (square)
      square_group(out, g.start, end, width, size, y);
    else
      justified_group(out, aspects, g.start, end, width, size, y);
    if (!groups.empty()) y += kAfterGroup;
  }
  out.height = y;
  return out;
}

float photo_aspect(const catalog::model::Photo* photo) {
  if (!photo) return 1.5f;
  double w = std::max<double>(photo->width, 1);
  double h = std::max<double>(photo->height, 1);
  const auto& s = photo->develop ? *photo->develop : *catalog::model::default_settings();
  // The crop's fractions apply to the turned frame, so the sides swap first: 3000 × 2000 turned a
  // quarter and cropped to half its width gives 1000 / 3000.
  if (geom::orientation_swaps_dims(s.orientation)) std::swap(w, h);
  const geom::Rect& r = s.crop.geometry.rect;
  return static_cast<float>((r.x1 - r.x0) * w / std::max(0.001, (r.y1 - r.y0) * h));
}

catalog::dates::GroupBy granularity(catalog::dates::GroupBy sorted, float thumb_size) {
  using catalog::dates::GroupBy;
  if (sorted != GroupBy::Auto) return sorted;
  if (thumb_size >= 150) return GroupBy::Day;
  if (thumb_size >= 110) return GroupBy::Month;
  return GroupBy::Year;
}

std::optional<catalog::query::SortKey> date_key(engine::view::LibrarySource::Kind source,
                                                catalog::query::SortKey sort_key) {
  using Kind = engine::view::LibrarySource::Kind;
  using catalog::query::SortKey;
  if (source == Kind::RecentlyAdded) return SortKey::ImportDate;
  if (source == Kind::RecentlyDeleted) return std::nullopt;
  if (sort_key == SortKey::CaptureDate || sort_key == SortKey::ImportDate || sort_key == SortKey::EditDate)
    return sort_key;
  return std::nullopt;
}

std::optional<std::size_t> vertical_neighbor(const GridLayout& placed, std::size_t position, bool down) {
  if (position >= placed.cells.size()) return std::nullopt;
  const auto& rows = placed.rows;
  const auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const Row& r) { return r.first <= position && position < r.end; });
  if (it == rows.end()) return std::nullopt;
  if (down ? it + 1 == rows.end() : it == rows.begin()) return std::nullopt;
  const Row& target = down ? *(it + 1) : *(it - 1);
  const float x = placed.cells[position].center().x;
  std::optional<std::size_t> best;
  float best_distance = 0;
  for (std::size_t p = target.first; p < target.end && p < placed.cells.size(); ++p) {
    const float d = std::abs(placed.cells[p].center().x - x);
    if (!best || d < best_distance) {
      best = p;
      best_distance = d;
    }
  }
  return best;
}

std::optional<std::size_t> row_distance(OmbrevalisApp& app, bool down) {
  if (app.state.view != state::ViewMode::photoGrid && app.state.view != state::ViewMode::squareGrid)
    return std::nullopt;
  const auto active = app.session.selection.active;
  if (!active) return std::nullopt;
  const auto [generation, visible] = app.session.visible_shared();
  const auto& cache = app.grid_caches.layout;
  // Cells are indexed by position in the visible list, so a placement from another generation
  // would pair the active photo with a wrong cell.
  if (!cache.layout || !cache.key || cache.key->visible_generation != generation) return std::nullopt;
  const auto at = std::find(visible->begin(), visible->end(), *active);
  if (at == visible->end()) return std::nullopt;
  const auto position = static_cast<std::size_t>(at - visible->begin());
  // With no row beyond, the photo counts as its own neighbour and the distance is 0, not none.
  const std::size_t neighbour = vertical_neighbor(*cache.layout, position, down).value_or(position);
  return neighbour > position ? neighbour - position : position - neighbour;
}

namespace {
struct FollowRecord {
  std::optional<PhotoId> active;
  engine::view::LibrarySource source;
  std::uint64_t pass = 0;
};
}  // namespace

bool follow_active(gui::Context& ctx, gui::Id id, std::optional<PhotoId> active,
                   const engine::view::LibrarySource& source) {
  const std::uint64_t pass = ctx.cumulative_pass_nr();
  const std::optional<FollowRecord> before = ctx.data().get<FollowRecord>(id);
  // The record is replaced whatever the answer, so a change is reported once.
  ctx.data().insert(id, FollowRecord{active, source, pass});
  if (!before) return true;
  if (before->active != active || before->source.kind != source.kind) return true;
  using Kind = engine::view::LibrarySource::Kind;
  if (source.kind == Kind::Album && before->source.album != source.album) return true;
  // Consecutive passes differ by one; a larger gap means there was a pass in which nobody asked
  // for this list.
  return before->pass + 1 < pass;
}

}  // namespace ui::panels::grid
