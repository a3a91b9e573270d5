// Albums and album folders dragged within the Albums section: the drop
// position under the pointer, what is refused, the commands a drop runs,
// the hover timer that opens a closed folder, and the floating label.
#include <algorithm>

#include "catalog/album.hpp"
#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/grid/skipped.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::left {
namespace {

using catalog::model::AlbumId;
using gui::pos2;
using gui::Rect;
using theme::Tokens;

// The bound makes a walk up the parents finish even if the parent links ever form a loop.
constexpr std::uint32_t kAncestorLevels = 65;

// within: `a` is `t` or one of t's ancestors (at most 65 levels up).
bool is_self_or_ancestor(const catalog::Catalog& c, AlbumId a, std::optional<AlbumId> t) {
  // Pass 0 tests t itself and passes 1 to 65 test its parents. An empty t, which stands for the
  // top level, skips the loop and answers false, as do an id not in the catalog and a chain longer
  // than the bound.
  for (std::uint32_t i = 0; t && i <= kAncestorLevels; ++i) {
    if (*t == a) return true;
    auto it = c.albums().find(*t);
    if (it == c.albums().end()) return false;
    t = it->second.parent;
  }
  return false;
}

gui::Id hover_id(std::uint64_t folder) { return gui::Id("album-hover").with(folder); }

}  // namespace

// Works out where `dragged` would land on the row of `target`, with f as the pointer's height in
// that row, 0 at the top and 1 at the bottom. An empty result means the drop is refused or would
// change nothing, so callers neither draw a mark nor run a command for it.
std::optional<AlbumDrop> album_drop_position(const catalog::Catalog& c, std::uint64_t dragged, std::uint64_t target,
                                             float f, bool open) {
  const auto& albums = c.albums();
  auto d_it = albums.find(AlbumId{dragged});
  auto t_it = albums.find(AlbumId{target});
  if (d_it == albums.end() || t_it == albums.end()) return std::nullopt;
  const auto& d = d_it->second;
  const auto& t = t_it->second;
  f = std::clamp(f, 0.0f, 1.0f);
  DropPlace place;
  if (d.folder == t.folder) {
    if (dragged == target) return std::nullopt;
    // A closed folder row has three zones: f = 0.2 gives before, 0.5 inside and 0.8 after. An open
    // one has no after zone, so 0.8 is inside too. An album row has no inside zone and splits at
    // 0.5.
    if (t.folder && f >= 0.3f && (f < 0.7f || open)) place = DropPlace::inside;
    else place = f < (t.folder ? 0.7f : 0.5f) ? DropPlace::before : DropPlace::after;
  } else {
    if (d.folder) return std::nullopt;  // a folder over an album row
    // An album over a folder goes inside wherever the pointer is on the row, so f has no effect
    // here.
    place = DropPlace::inside;
  }
  if (place == DropPlace::inside) {
    // The first test drops a move into the folder that already holds the item. The second keeps a
    // folder out of itself and its own descendants, which would cut the branch off in a loop.
    if (d.parent == t.id || is_self_or_ancestor(c, d.id, t.id)) return std::nullopt;
    return AlbumDrop{place, target, std::nullopt};
  }
  // Before and after put the item under the target's parent, not under the target, so the loop
  // test starts from that parent.
  if (is_self_or_ancestor(c, d.id, t.parent)) return std::nullopt;
  const auto siblings = c.album_children(t.parent);
  auto at = std::find_if(siblings.begin(), siblings.end(), [&](const auto* a) { return a->id == t.id; });
  if (at == siblings.end()) return std::nullopt;
  const std::optional<std::uint64_t> parent = t.parent ? std::optional(t.parent->value) : std::nullopt;
  if (place == DropPlace::before) {
    // The item already sits directly above the target, so the order would stay as it is. With
    // siblings A, B, dragging A to before B ends here.
    if (at != siblings.begin() && (*(at - 1))->id == d.id) return std::nullopt;
    return AlbumDrop{place, parent, target};
  }
  if (at + 1 != siblings.end() && (*(at + 1))->id == d.id) return std::nullopt;
  for (auto next = at + 1; next != siblings.end(); ++next) {
    if ((*next)->id == d.id) continue;
    // An after drop is expressed as before the next sibling, provided that one is of the same
    // kind. With albums A, B, C, dropping C after A gives before = B. A next sibling of the other
    // kind ends the search and leaves `before` empty.
    if ((*next)->folder == d.folder) return AlbumDrop{place, parent, (*next)->id.value};
    break;
  }
  return AlbumDrop{place, parent, std::nullopt};
}

// Clears the timers of all folders, not just the last one hovered, so that a later drag starts its
// wait from zero.
void forget_hover(OmbrevalisApp& app, gui::Context& ctx) {
  for (const auto& [id, album] : app.session.catalog.albums())
    if (album.folder) ctx.data().remove<double>(hover_id(id.value));
}

// Common ending of both drop commands. The drag and its timers are cleared before the result is
// looked at, so a failed command ends the drag as well and shows its error.
void finish_drop(OmbrevalisApp& app, gui::Context& ctx, std::uint64_t dragged,
                 const std::expected<json::Value, std::string>& result) {
  forget_hover(app, ctx);
  app.state.albumDrag.reset();
  if (!result) {
    app.toast_for(&ctx, result.error(), 1.4);
    return;
  }
  app.state.createdAlbum = AlbumId{dragged};
  ctx.request_repaint();
}

void drop_album(OmbrevalisApp& app, gui::Context& ctx, std::uint64_t dragged, std::optional<std::uint64_t> parent) {
  json::Value p = parent ? json::Value(*parent) : json::Value(nullptr);
  finish_drop(app, ctx, dragged, app.run("album.move", json::Object{{"id", dragged}, {"parent", std::move(p)}}));
}

// Handles one row for one frame of an album drag and answers true only in the frame where hovering
// opened the folder. `open` may be null for a row that cannot open; it is then treated as closed
// and no timer runs.
bool album_drag_over(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& row, std::uint64_t target, bool* open,
                     float indent) {
  if (!app.state.albumDrag) return false;
  gui::Context& ctx = ui.ctx();
  const auto pos = ctx.input().pointer.latest_pos;
  const bool is_folder = [&] {
    auto it = app.session.catalog.albums().find(AlbumId{target});
    return it != app.session.catalog.albums().end() && it->second.folder;
  }();
  if (!pos || !pointer_over_row(ui, row.rect)) {
    // Leaving the row discards the time gathered so far, so the pointer has to stay for one
    // unbroken wait.
    if (is_folder) ctx.data().remove<double>(hover_id(target));
    return false;
  }
  const std::uint64_t dragged = app.state.albumDrag->value;
  // The divisor is at least 1, which avoids dividing by zero on an empty row. A row starting at y
  // = 100 with height 24 and the pointer at 106 gives f = 0.25.
  const float f = (pos->y - row.rect.min.y) / std::max(row.rect.height(), 1.0f);
  const auto drop = album_drop_position(app.session.catalog, dragged, target, f, open && *open);
  bool opened = false;
  if (drop && drop->place == DropPlace::inside && open && !*open) {
    const double now = ctx.input().time;
    double& start = ctx.data().get_or_default<double>(hover_id(target));
    // Zero marks a timer that has not started. With a start of 10.0 the folder is still closed at
    // 10.5 and opens at 10.7; the next frame sees it open and removes the timer.
    if (start == 0) start = now;
    if (now - start >= 0.6) {
      *open = true;
      opened = true;
    } else {
      // A pointer held still brings no input, so a frame is asked for to let the wait run out.
      ctx.request_repaint_after(0.1);
    }
  } else if (is_folder) {
    ctx.data().remove<double>(hover_id(target));
  }
  if (!drop) return opened;
  const Tokens t = Tokens::get_or_charcoal(ctx);
  gui::Painter p = ui.painter();
  const bool released = ctx.input().pointer.primary_released();
  if (drop->place == DropPlace::inside) {
    Rect outline(pos2(row.rect.min.x + 8, row.rect.min.y + 1), pos2(row.rect.max.x - 8, row.rect.max.y - 1));
    p.rect_stroke(outline, gui::CornerRadius::same(4), gui::Stroke{1.5f, t.accent});
    if (released) drop_album(app, ctx, dragged, drop->parent);
    return opened;
  }
  const float y = drop->place == DropPlace::before ? row.rect.min.y + 0.5f : row.rect.max.y - 0.5f;
  const float x0 = row.rect.min.x + 18 + indent;
  // The right end is never left of the start, so a deep indent in a narrow panel gives an empty
  // line instead of a reversed one.
  p.hline(x0 + 3, std::max(ui.clip_rect().max.x - 8, x0 + 3), y, gui::Stroke{2, t.accent});
  p.circle_stroke(pos2(x0, y), 3, gui::Stroke{1.5f, t.accent});
  if (released) {
    json::Value parent = drop->parent ? json::Value(*drop->parent) : json::Value(nullptr);
    json::Value before = drop->before ? json::Value(*drop->before) : json::Value(nullptr);
    finish_drop(app, ctx, dragged,
                app.run("album.reorder",
                        json::Object{{"id", dragged}, {"parent", std::move(parent)}, {"before", std::move(before)}}));
  }
  return opened;
}

std::string added_message(std::uint64_t added, std::string_view album) {
  return menus::fill(i18n::tr_count(added, "Added {count} photo to “{album}”", "Added {count} photos to “{album}”"), {},
                     {{"count", std::to_string(added)}, {"album", album}});
}

// A count that is absent or not an unsigned number reads as 0. The skipped part is added only
// above 0, so a full success shows just the added message.
std::string drop_outcome(const std::expected<json::Value, std::string>& result, std::string_view album) {
  if (!result) return result.error();
  auto count = [&](std::string_view key) {
    const json::Value* v = result->find(key);
    auto u = v ? v->unsigned_integer() : std::nullopt;
    return u.value_or(0);
  };
  std::string text = added_message(count("added"), album);
  if (const std::uint64_t skipped = count("skipped"); skipped > 0) text += " · " + grid::skipped_message(skipped);
  return text;
}

void drop_target(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& row, const catalog::model::Album& album) {
  if (!app.dragged || !pointer_over_row(ui, row.rect)) return;
  gui::Context& ctx = ui.ctx();
  const bool released = ctx.input().pointer.any_released();
  const auto& photos = *app.dragged;
  // all_of is true for an empty list, hence the separate test. A single library photo, or an id
  // the catalog lacks, makes this false, and the whole set then goes to the command.
  const bool all_local = !photos.empty() && std::all_of(photos.begin(), photos.end(), [&](auto id) {
    const auto* p = app.session.catalog.photo(id);
    return p && p->local;
  });
  if (all_local) {
    ctx.set_cursor_icon(gui::CursorIcon::NotAllowed);
    if (released) {
      app.toast_for(&ctx, std::string(i18n::tr("Albums hold library photos: Add to My Photos first")), 1.4);
      app.dragged.reset();
    }
    return;
  }
  const Rect outline(pos2(row.rect.min.x + 8, row.rect.min.y + 1), pos2(row.rect.max.x - 8, row.rect.max.y - 1));
  ui.painter().rect_stroke(outline, gui::CornerRadius::same(4), gui::Stroke{1.5f, Tokens::get_or_charcoal(ctx).accent});
  if (!released) return;
  json::Array ids;
  // The ids are copied into the command before app.dragged is reset, because `photos` refers into
  // it and must not be used afterwards.
  for (auto id : photos) ids.emplace_back(id.value);
  auto result = app.run("album.addPhotos", json::Object{{"id", album.id.value}, {"ids", json::Value(std::move(ids))}});
  app.dragged.reset();
  app.toast_for(&ctx, drop_outcome(result, album.name), 1.4);
}

bool pointer_over_row(gui::Ui& ui, Rect row) {
  gui::Context& ctx = ui.ctx();
  const auto pos = ctx.input().pointer.latest_pos;
  // Clipping to the visible area keeps a row that is partly scrolled away from catching the
  // pointer outside the list. The tests below do the same for a layer on top and for the pinned
  // area.
  if (!pos || !row.intersect(ui.clip_rect()).contains(*pos)) return false;
  if (ctx.layer_id_at(*pos) != ui.layer_id()) return false;
  const auto pinned = pinned_rect(ctx);
  return !(pinned && pinned->contains(*pos));
}

void album_drag_feedback(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.state.albumDrag) return;
  const auto& pointer = ctx.input().pointer;
  // A release clears the drag here too, so the rows must have run album_drag_over earlier in the
  // same frame, or the drop is lost. The test for a button that is no longer down also ends a drag
  // whose release was not seen.
  if (ctx.input().key_pressed(gui::Key::Escape) || pointer.primary_released() || !pointer.primary_down()) {
    app.state.albumDrag.reset();
    forget_hover(app, ctx);
    return;
  }
  auto it = app.session.catalog.albums().find(*app.state.albumDrag);
  if (it == app.session.catalog.albums().end() || !pointer.latest_pos) return;
  drag_label(ctx, "drag-album", it->second.name, *pointer.latest_pos);
}

void drag_label(gui::Context& ctx, std::string_view id, const std::string& text, gui::Pos2 pointer) {
  ctx.set_cursor_icon(gui::CursorIcon::Grabbing);
  const Tokens t = Tokens::get_or_charcoal(ctx);
  const gui::Color32 white = gui::Color32::from_rgb(255, 255, 255);
  gui::Area(gui::Id(id))
      .order(gui::Order::Tooltip)
      .interactable(false)
      .fixed_pos(pointer + gui::vec2(14, 10))
      .show(ctx, [&](gui::Ui& ui) {
        gui::Frame frame;
        frame.fill = t.accent;
        frame.radius = gui::CornerRadius::same(10);
        frame.inner_margin = gui::Margin{9, 9, 3, 3};
        frame.show(ui, [&](gui::Ui& inner) {
          // The text is measured at unlimited width, so it stays on one line and the frame takes
          // its exact size.
          Rect r = inner.allocate_space(ctx.layout(text, Tokens::semibold(12), white, INFINITY)->size());
          inner.painter().text(r.left_center(), gui::Align2::left_center(), text, Tokens::semibold(12), white);
        });
      });
}

}  // namespace ui::panels::left
