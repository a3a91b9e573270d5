/*
 * Draws the photo grid once per frame and the label that follows a photo drag. The frame starts
 * from the visible list and its generation number, which decides whether the cached placement,
 * stack index, photo records and local count still hold. Headers and filter controls come first,
 * then either a message for an empty list or the scroll area with cells and date bands. The caches
 * must be filled before the scroll area runs, because the drawing code dereferences them without a
 * check. While drawing, it collects the photos near the view, and that list finally tells the
 * renderer which thumbnails to keep.
 */
#include "ui/panels/grid/panel.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "engine/session/chips.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "engine/session/album_order.hpp"
#include "ui/app/app.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/chips.hpp"
#include "ui/panels/filterbar/filterbar.hpp"
#include "ui/panels/grid/cell.hpp"
#include "ui/panels/grid/header.hpp"
#include "ui/panels/grid/layout.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/platform_words.hpp"

namespace ui::panels::grid {
namespace {

using catalog::model::PhotoId;
using Kind = engine::view::LibrarySource::Kind;

constexpr float kHeaderHeight = 44;
constexpr std::size_t kThumbTextureCap = 600;
// kRecordCap: the photo records kept between frames before starting afresh.
constexpr std::size_t kRecordCap = 4096;

// The huge wrap width keeps the text from wrapping, so this is its natural width.
float text_width(gui::Context& ctx, std::string_view text, const gui::FontId& font) {
  return ctx.layout(std::string(text), font, {}, 1e9f)->size().x;
}

void title_header(gui::Ui& ui, const std::string& title, const std::string& count) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const auto [rect, _] = ui.allocate_exact_size(gui::vec2(ui.available_width(), kHeaderHeight), gui::Sense::hover());
  const gui::Painter p = ui.painter();
  p.rect_filled(rect, gui::CornerRadius{}, t.surface_sunken);
  const float y = rect.center().y;
  const gui::FontId font = theme::Tokens::semibold(17);
  const gui::FontId count_font = gui::FontId::proportional(12.5f);
  // Where both do not fit, the count keeps at least half the room and is
  // cut with "…" (shown whole on hover); the title takes what it leaves.
  // Narrower margins in a narrow view.
  const float pad = std::clamp(rect.width() * 0.06f, 8.0f, 20.0f), gap = 16;
  const float both = std::max(0.0f, rect.width() - 2 * pad - gap);
  const float count_w = text_width(ctx, count, count_font);
  // In a 500 point header the margins are 20 each and the gap 16, leaving 444. A title of 300 and
  // a count of 200 do not both fit: the count may use max(144, 222) = 222 and stays whole, and the
  // title is cut to 244.
  const float count_room = std::max(both - text_width(ctx, title, font), both / 2);
  const auto count_g = widgets::one_line(ctx, count, count_font, t.text_muted, std::max(count_room, 1.0f));
  const gui::Rect count_rect =
      gui::Rect::from_min_size(gui::pos2(rect.max.x - pad - count_g->size().x, y - count_g->size().y / 2), count_g->size());
  p.galley(count_rect.min, count_g, t.text_muted);
  // The half point of tolerance avoids a hover text when only rounding separates the two widths.
  if (count_w > count_room + 0.5f)
    gui::on_hover_text(ui.interact(count_rect, gui::Id("grid-count"), gui::Sense::hover()), count);
  // Uses the width the count really took after cutting, so room it left unused goes to the title.
  const float room = std::max(0.0f, both - count_rect.width());
  const std::string shown = widgets::elide_head(ctx, title, font, room);
  const gui::Rect title_rect =
      p.text(gui::pos2(rect.min.x + pad, y), gui::Align2::left_center(), shown, font, t.text_strong);
  widgets::register_widget(ctx, "grid:title", title_rect);
  widgets::register_widget(ctx, "grid:count", count_rect);
  if (shown != title) gui::on_hover_text(ui.interact(title_rect, gui::Id("grid-title"), gui::Sense::hover()), title);
}

// The order of the tests matters, since several can hold at once: while the library opens, the
// list is empty whatever the filter, and chips are named before the general filter because the
// user can remove them right above the message.
void empty_state(OmbrevalisApp& app, gui::Ui& ui, bool chips_active, std::optional<std::uint64_t> total) {
  const gui::Rect rect = ui.available_rect_before_wrap();
  engine::Session& s = app.session;
  if (app.library_opening) {
    empty_message(ui, rect, "Opening the library\u2026", "Its photos appear here once it is open.");
  } else if (chips_active) {
    // An unknown total and a total of zero both fall back to the general hint, as there is no
    // number of hidden photos to give.
    const std::string hint = total && *total > 0
                                 ? hidden_hint_text(i18n::language(), *total, i18n::source_title(s))
                                 : std::string(i18n::tr("Remove a filter above, or choose Clear all"));
    empty_message(ui, rect, "No photos match the active filters", hint);
  } else if (s.filter == catalog::query::Filter{}) {
    if (s.source.kind == Kind::Folder)
      empty_message(ui, rect, "No photos in this folder",
                    "Turn on Include subfolders, or pick another folder under Local");
    else
      empty_message(ui, rect, "No photos",
                    i18n::fill(i18n::tr("Import photos with File \u2192 Import Photos\u2026 ({}), or drop them here"),
                               {menus::shown_shortcut(app, "file.addPhotos")}));
  } else {
    empty_message(ui, rect, "No matching photos",
                  "A filter is hiding this view's photos: change it, or clear it (View \u2192 Clear Filters)");
  }
}

std::shared_ptr<const GridLayout> current_layout(OmbrevalisApp& app, std::uint64_t generation,
                                                 const std::vector<PhotoId>& visible, bool square, float width) {
  engine::Session& s = app.session;
  const float size = app.state.thumbSize;
  // Date bands only over a list in date order: an album in its own order is
  // in no date order (its bands would repeat), no more than a shuffle.
  const catalog::query::SortKey order =
      engine::album_order_in_force(s) ? catalog::query::SortKey::Random : s.sort.key;
  // Random is not a date, so it yields no key and therefore no bands. The recently added source is
  // the exception: date_key answers with the import date before it looks at the sort.
  const auto key_of_date = date_key(s.source.kind, order);
  const auto group_by = granularity(s.sort.group, size);
  // An input added to either builder below needs a field here too, or a cached placement would
  // outlive a change to it.
  const LayoutKey key{square, generation, key_of_date, group_by, width, size};
  return cached_layout(
      app.grid_caches, key,
      [&] {
        // No runs means no groups, which the layout treats as one group without a band.
        if (!key_of_date || group_by == catalog::dates::GroupBy::None) return std::vector<catalog::dates::DateRun>{};
        return s.catalog.date_runs(visible, *key_of_date, group_by);
      },
      [&](const std::vector<catalog::dates::DateRun>& runs) {
        std::vector<float> aspects(visible.size(), 1.0f);
        // Square cells ignore the aspects, so the catalog lookup for each visible photo is spared
        // and the values stay 1.
        if (!square)
          for (std::size_t i = 0; i < visible.size(); ++i) aspects[i] = photo_aspect(s.catalog.photo(visible[i]));
        std::vector<Group> groups;
        groups.reserve(runs.size());
        // Groups keep the order of the runs, and the layout adds a band even for an empty group,
        // so header i belongs to run i when drawing.
        for (const auto& r : runs) groups.push_back({r.start, r.count});
        return layout(aspects, groups, square, width, size);
      });
}

// Reserves the full content height but draws only what lies near the view. Comparisons are made in
// content coordinates, and rectangles are translated by `origin` only when handed on for drawing.
void show_inner(OmbrevalisApp& app, gui::Ui& ui, const GridLayout& placed, const std::vector<PhotoId>& visible,
                bool square, std::optional<gui::Rect> target, std::vector<PhotoId>& kept) {
  const catalog::stacks::StackIndex& stacks = *app.grid_caches.stacks.index;
  const auto [content, _] =
      ui.allocate_exact_size(gui::vec2(ui.available_width(), placed.height + 12), gui::Sense::hover());
  const gui::Vec2 origin = content.min.to_vec2();
  const gui::Rect clip = ui.clip_rect();
  // With the content's top at -900 on screen and a clip from 100 to 700, the view is 1000 to 1600
  // and the band of cells to prepare runs from 400 to 2200, one view height more on either side.
  const gui::Rect view(clip.min - origin, clip.max - origin);
  app.grid_scroll = view.min.y;
  if (target) ui.ctx().scroll_to_rect(target->translate(origin));
  const float band_top = view.min.y - view.height();
  const float band_bottom = view.max.y + view.height();
  const auto& rows = placed.rows;
  // A binary search, valid because the layout emits rows from top to bottom.
  auto first = std::partition_point(rows.begin(), rows.end(), [&](const Row& r) { return r.bottom < band_top; });
  const float ppp = ui.ctx().pixels_per_point();
  auto& records = app.grid_caches.records;
  // Looks a record up on first use and notes its position in `filled`, so that show can later
  // clear just those entries. A photo the catalog does not return is not noted and is looked up
  // again next time. The result refers into `by_position`, which must not be resized while cells
  // are drawn.
  const auto record = [&](std::size_t p) -> const std::shared_ptr<const catalog::model::Photo>& {
    auto& at = records.by_position[p];
    if (!at) {
      at = app.session.catalog.shared_photo(visible[p]);
      if (at) records.filled.push_back(static_cast<std::uint32_t>(p));
    }
    return at;
  };
  app.grid_caches.no_popup_before_cells = !gui::any_popup_open(ui.ctx());
  {
    gui::Context& ctx = ui.ctx();
    app.grid_caches.beside_unreached = app.grid_caches.no_popup_before_cells && ctx.dragged_id().is_null() &&
                                       !ctx.input().pointer.any_down() && ctx.memory().focused().is_null() &&
                                       !ctx.accessibility_wanted();
  }
  for (auto row = first; row != rows.end() && row->top <= band_bottom; ++row) {
    for (std::size_t p = row->first; p < row->end && p < visible.size() && p < placed.cells.size(); ++p) {
      const gui::Rect c = placed.cells[p];
      if (c.max.y < band_top || c.min.y > band_bottom || c.max.x < view.min.x || c.min.x > view.max.x) continue;
      // Cells beside the view count as well, so their thumbnails are kept before they scroll in.
      kept.push_back(visible[p]);
      cell(app, ui, visible[p], record(p), c.translate(origin), square, c.intersects(view), ppp);
      if (stacks.empty()) continue;
      if (auto st = stacks.find(visible[p]); st != stacks.end())
        stack_badge(app, ui, visible[p], c.translate(origin), square, st->second.first, st->second.second);
    }
  }
  app.grid_caches.no_popup_before_cells = false;
  const auto& runs = *app.grid_caches.dates.runs;
  const std::size_t bands = std::min(runs.size(), placed.headers.size());
  const auto& headers = placed.headers;
  // Bands are drawn after the cells and, unlike them, only where they touch the view itself.
  auto h = std::partition_point(headers.begin(), headers.begin() + bands,
                                [&](const gui::Rect& r) { return r.max.y < view.min.y; });
  for (; h != headers.begin() + bands && h->min.y <= view.max.y; ++h) {
    const auto i = static_cast<std::size_t>(h - headers.begin());
    group_header(app, ui, runs[i], visible, h->translate(origin), false);
  }
  auto above = std::partition_point(headers.begin(), headers.begin() + bands,
                                    [&](const gui::Rect& r) { return r.min.y <= view.min.y; });
  if (above == headers.begin()) return;
  const auto k = static_cast<std::size_t>(above - headers.begin()) - 1;
  // A band exactly at the view's top was already drawn there by the loop above, so it needs no
  // pinned copy.
  if (!(view.min.y > headers[k].min.y)) return;
  // The next band pushes the pinned one out: with the view's top at 1000 and the next band at
  // 1020, the pinned band starts at 980 and ends where the next begins. The 40 here must match the
  // band height used by the layout.
  const float top = k + 1 < bands ? std::min(view.min.y, headers[k + 1].min.y - 40) : view.min.y;
  const gui::Rect pinned(gui::pos2(0, top), gui::pos2(content.width(), top + 40));
  group_header(app, ui, runs[k], visible, pinned.translate(origin), true);
}

// Walks the whole visible list with a catalog lookup per photo, hence the cache by generation.
std::size_t local_count(OmbrevalisApp& app, std::uint64_t generation, const std::vector<PhotoId>& visible) {
  auto& cache = app.grid_caches.locals;
  if (cache.visible_generation != generation) {
    cache.visible_generation = generation;
    cache.count = static_cast<std::size_t>(std::count_if(visible.begin(), visible.end(), [&](PhotoId id) {
      const auto* photo = app.session.catalog.photo(id);
      return photo && photo->local;
    }));
  }
  return cache.count;
}

}  // namespace

void drag_feedback(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.dragged) return;
  const auto& pointer = ctx.input().pointer;
  // Testing for a held button as well ends the drag even if the frame with the release event was
  // not seen here.
  if (pointer.any_released() || !pointer.any_down()) {
    app.dragged.reset();
    return;
  }
  const auto pos = pointer.hover_pos();
  // With no pointer position the drag goes on, only without a label.
  if (!pos) return;
  ctx.set_cursor_icon(gui::CursorIcon::Grabbing);
  const std::size_t n = app.dragged->size();
  const std::string text = drag_label_text(i18n::language(), n);
  // The label sits beside the pointer and takes no interaction, so it does not get in the way of
  // what lies under the pointer.
  gui::Area(gui::Id("drag-photos"))
      .order(gui::Order::Tooltip)
      .fixed_pos(*pos + gui::vec2(14, 10))
      .interactable(false)
      .show(ctx, [&](gui::Ui& ui) {
        const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
        const gui::FontId font = theme::Tokens::semibold(12);
        const float w = text_width(ctx, text, font);
        const auto [r, _] = ui.allocate_exact_size(gui::vec2(w + 18, 22), gui::Sense::hover());
        ui.painter().rect_filled(r, gui::CornerRadius::same(10), t.accent);
        ui.painter().text(r.center(), gui::Align2::center_center(), text, font, gui::Color32::from_rgb(255, 255, 255));
      });
}

void show(OmbrevalisApp& app, gui::Ui& ui) {
  engine::Session& s = app.session;
  const auto [generation, visible] = s.visible_shared();
  // `chips` refers into what this handle holds, so the handle has to live as long as the reference
  // is used.
  const auto chips_held = app.caches.filter_chips(s.filter, s.catalog);
  const auto& chips = *chips_held;
  const auto total = s.source_total();
  std::string count = app.library_opening ? std::string() : chips::count_text(visible->size(), total, !chips.empty());
  if (s.selection.ids.size() >= 2) count = selected_count_text(i18n::language(), s.selection.ids.size(), count);
  if (s.source.kind == Kind::Folder && s.browse && !s.browse->path.empty())
    folder_header(app, ui, count, *s.browse, local_count(app, generation, *visible), *visible);
  else
    title_header(ui, i18n::source_title(s), count);
  chips::show(app, ui, chips);
  if (app.state.filterBar) filterbar::show(app, ui);
  // Returning here also skips follow_active, so after a pass with an empty list the active photo
  // is scrolled into view again.
  if (visible->empty()) {
    empty_state(app, ui, !chips.empty(), total);
    return;
  }
  const bool square = app.state.view == state::ViewMode::squareGrid;
  const float width = ui.available_width() - 8;
  const auto placed = current_layout(app, generation, *visible, square, width);
  auto& stack_cache = app.grid_caches.stacks;
  if (stack_cache.visible_generation != generation || !stack_cache.index) {
    stack_cache.visible_generation = generation;
    stack_cache.index = std::make_shared<const catalog::stacks::StackIndex>(s.catalog.stack_index());
  }
  auto& records = app.grid_caches.records;
  // The revision is part of the key because a photo's record can change while the visible list
  // stays the same.
  const std::pair<std::uint64_t, std::uint64_t> records_key(generation, s.catalog.revision());
  // Scrolling through a large library leaves many records behind.
  if (records.key != records_key || records.by_position.size() != visible->size() ||
      records.filled.size() > kRecordCap) {
    // A new key or size drops the whole table. When only the cap was passed, the table fits still,
    // and clearing the noted positions avoids touching an entry per visible photo.
    if (records.key != records_key || records.by_position.size() != visible->size()) {
      records.by_position.assign(visible->size(), nullptr);
    } else {
      for (const std::uint32_t p : records.filled) records.by_position[p].reset();
    }
    records.key = records_key;
    records.filled.clear();
  }
  std::optional<gui::Rect> target;
  // follow_active must stand first: it records this pass even when no photo is active. With the
  // operands swapped, such passes would look like passes in which the list was not drawn.
  if (follow_active(ui.ctx(), gui::Id("grid-follow-active"), s.selection.active, s.source) && s.selection.active) {
    const auto at = std::find(visible->begin(), visible->end(), *s.selection.active);
    const auto p = static_cast<std::size_t>(at - visible->begin());
    // The last test rejects the empty rectangle of a position no group covers, which is no place
    // to scroll to.
    if (at != visible->end() && p < placed->cells.size() && placed->cells[p].min.x <= placed->cells[p].max.x)
      target = placed->cells[p];
  }
  // The photos near the view keep their thumbnails (a sorted list, reused
  // from frame to frame).
  static thread_local std::vector<PhotoId> kept;
  kept.clear();
  // The jobs' band came or went above the grid: the offset follows it, so
  // the photos (the one under the pointer among them) keep their place.
  if (app.band_shift != 0) {
    // This id has to equal the one the scroll area below derives from its salt, or no state is
    // found and the photos jump. The offset is set before the area is shown so that it counts in
    // this frame, and it stops at 0.
    const gui::Id scroll = ui.id().with("grid-scroll");
    if (const auto st = gui::ScrollArea::state(ui.ctx(), scroll))
      gui::ScrollArea::set_offset(ui.ctx(), scroll, gui::vec2(st->offset.x, std::max(0.0f, st->offset.y + app.band_shift)));
  }
  gui::ScrollArea::vertical().id_salt("grid-scroll").show(ui, [&](gui::Ui& inner) {
    show_inner(app, inner, *placed, *visible, square, target, kept);
  });
  // Cells come in the view's order, which is often by id one way or the
  // other (dates follow imports). The band moves by a row now and then, so
  // most frames keep the photos of the last one: sorted once.
  static thread_local std::vector<PhotoId> kept_before, kept_sorted;
  // The comparison needs the unsorted copy, since `kept` arrives in view order. A descending list
  // is merely reversed, which costs less than a sort.
  if (kept != kept_before) {
    kept_before = kept;
    kept_sorted = kept;
    if (std::is_sorted(kept_sorted.rbegin(), kept_sorted.rend()))
      std::reverse(kept_sorted.begin(), kept_sorted.end());
    else if (!std::is_sorted(kept_sorted.begin(), kept_sorted.end()))
      std::sort(kept_sorted.begin(), kept_sorted.end());
  }
  app.renderer.evict_thumbs(kept_sorted, kThumbTextureCap);
}

}  // namespace ui::panels::grid
