// The filmstrip: one cell per visible photo along the bottom of the loupe.
#include <algorithm>
#include <cmath>

#include "catalog/path_text.hpp"
#include "catalog/stacks.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/grid/context_menu.hpp"
#include "ui/panels/compare/compare.hpp"
#include "ui/panels/detail/detail.hpp"
#include "ui/panels/grid/cell.hpp"
#include "ui/panels/grid/layout.hpp"
#include "ui/panels/grid/thumbs.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::detail {
namespace {

using catalog::model::Flag;
using catalog::model::PhotoId;

// The width of one cell in points. It is the same for all cells, so a cell's place follows from
// its index and the strip can skip cells without measuring them.
constexpr float kCell = 120;
constexpr std::uint32_t kFilmPriority = 8;

bool command_key(const gui::Modifiers& m) { return m.command || m.ctrl || m.mac_cmd; }

// Draws one cell from back to front (fill, texts, thumbnail, outline, badges, stack pill) and then
// handles its click and context menu. The photo can be absent from the catalog, so whatever reads
// it checks the pointer first.
void film_cell(OmbrevalisApp& app, gui::Ui& ui, PhotoId id, gui::Rect c, float ppp) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::Response r = ui.interact(c, gui::Id("film").with(id.value), gui::Sense::click());
  // The rect is cut to the clip, so a cell scrolled partly out of the strip registers just the
  // part that shows.
  widgets::register_widget(ctx, "film:" + std::to_string(id.value), c.intersect(ui.clip_rect()));
  const auto& sel = app.session.selection;
  const bool active = sel.active == id;
  const bool selected = active || sel.contains(id);
  const catalog::model::Photo* photo = app.session.catalog.photo(id);
  gui::Color32 fill = t.surface_sunken;
  if (selected) {
    fill = t.cell_raised;
  } else if (r.hovered) {
    // Alpha is scaled with the colour, so an opaque 255 becomes 153 and the hovered cell lets the
    // band show through.
    const auto f = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * 0.6f)); };
    fill = {f(t.cell_raised.r), f(t.cell_raised.g), f(t.cell_raised.b), f(t.cell_raised.a)};
  }
  if (photo && photo->label) fill = grid::blend(fill, grid::label_colour(*photo->label), selected ? 0.32f : 0.22f);
  const gui::Painter p = ui.painter();
  p.rect_filled(c, gui::CornerRadius{}, fill);
  if (photo && app.state.settings.filmNames) {
    // The name takes the room the format leaves it, cut there with "…"
    // (whole on hover), never under the format or the next cell.
    const float top = c.min.y + 3, bottom = c.min.y + 17, left = c.min.x + 8;
    // The format is laid out first because the name's right edge is taken from the rect it ends up
    // with.
    const widgets::FittedText format =
        widgets::fitted_text(ui, r, gui::Rect(gui::pos2(left, top), gui::pos2(c.max.x - 8, bottom)),
                             gui::Align2::right_center(), photo->format, theme::Tokens::semibold(8.5f), t.text_muted);
    // The max keeps the rect from turning inside out when the format fills the whole row; the name
    // then gets zero width.
    widgets::fitted_text(ui, r, gui::Rect(gui::pos2(left, top), gui::pos2(std::max(left, format.rect.min.x - 6), bottom)),
                         gui::Align2::left_center(), film_stem(catalog::shown_text(photo->file_name)),
                         gui::FontId::proportional(10), t.text_muted);
  }
  // The thumbnail size follows the screen density up to 2 and comes out even: 256 at 1.0, 384 at
  // 1.5 and 512 from 2.0 upward.
  const auto size = static_cast<std::uint64_t>(2 * std::floor(128 * std::min(ppp, 2.0f)));
  grid::request_thumb(app, id, size, kFilmPriority);
  const auto& textures = app.renderer.textures;
  auto tex = textures.find(render::Slot::thumb(id));
  // The quick thumbnail stands in until the proper one has arrived. With neither, the cell shows
  // its fill and texts, without outline, badges or stack pill.
  if (tex == textures.end()) tex = textures.find(render::Slot::thumb_quick(id));
  if (tex != textures.end()) {
    const gui::Rect area(gui::pos2(c.min.x + 10, c.min.y + 22), gui::pos2(c.max.x - 10, c.max.y - 8));
    const gui::Rect T = fitted(area, tex->second.width, tex->second.height);
    p.image(tex->second.handle.id(), T, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)), gui::Color32::from_rgb(255, 255, 255));
    if (active || selected) {
      const grid::OutlineInk ink = grid::outline_ink(t);
      p.rect_stroke(T, gui::CornerRadius{}, gui::Stroke{1.5f, active ? ink.active : ink.selected},
                    gui::StrokeKind::Outside);
    }
    if (photo && app.state.settings.filmBadges && (photo->rating > 0 || photo->flag != Flag::None || photo->is_edited())) {
      // The grid's badge marks on its veil: light on dark over any picture.
      const auto& marks = grid::kBadgeMarks;
      const gui::Rect band(gui::pos2(T.min.x, T.max.y - 15), T.max);
      p.rect_filled(band, gui::CornerRadius{}, grid::kBadgeVeil);
      const float cy = band.center().y, x = T.min.x + 3;
      for (int i = 0; i < photo->rating; ++i)
        icons::paint_with(p, gui::Rect(gui::pos2(x + 9.0f * float(i), cy - 4), gui::pos2(x + 9.0f * float(i) + 8, cy + 4)),
                          icons::Icon::StarFilled, marks.star);
      if (photo->flag != Flag::None) {
        // The flag starts after the stars, which are 9 points apart: with a rating of 3 it begins
        // 29 points right of x, and with no rating 2 points.
        const float fx = x + 9.0f * float(photo->rating) + 2;
        const bool pick = photo->flag == Flag::Pick;
        icons::paint_with(p, gui::Rect(gui::pos2(fx, cy - 5), gui::pos2(fx + 10, cy + 5)),
                          pick ? icons::Icon::Flag : icons::Icon::FlagReject, pick ? marks.pick : marks.reject);
      }
      if (photo->is_edited())
        icons::paint_with(p, gui::Rect(gui::pos2(T.max.x - 13, cy - 5), gui::pos2(T.max.x - 3, cy + 5)),
                          icons::Icon::Sliders, marks.edited);
    }
    if (photo) {
      if (const auto* stack = app.session.catalog.stack_of(id)) {
        const std::size_t n = stack->photos.size();
        const auto at = std::find(stack->photos.begin(), stack->photos.end(), id);
        // Positions count from 1, and a photo not found in its own stack's list is shown as the
        // first. The third of five reads "3/5", while a collapsed stack shows just "5".
        const std::size_t pos = at == stack->photos.end() ? 1 : static_cast<std::size_t>(at - stack->photos.begin()) + 1;
        const std::string text = stack->collapsed ? std::to_string(n) : std::to_string(pos) + "/" + std::to_string(n);
        const gui::FontId font = theme::Tokens::semibold(9.5f);
        // The huge wrap width keeps the text on one line so that its natural width is measured.
        // The 22 points added below are 17 for the icon side and 5 at the right end.
        const float w = ctx.layout(text, font, {}, 1e9f)->size().x;
        const gui::Rect pill(T.min + gui::vec2(3, 3), gui::pos2(T.min.x + 3 + w + 22, T.min.y + 18));
        p.rect_filled(pill, gui::CornerRadius::same(8), gui::Color32::from_black_alpha(170));
        icons::paint_with(p, gui::Rect::from_min_size(pill.min + gui::vec2(4, 2), gui::vec2(11, 11)), icons::Icon::Stack,
                          gui::Color32::from_rgb(255, 255, 255));
        p.text(gui::pos2(pill.min.x + 17, pill.center().y), gui::Align2::left_center(), text, font,
               gui::Color32::from_rgb(255, 255, 255));
      }
    }
  }
  if (r.is_clicked()) {
    const gui::Modifiers m = ctx.input().modifiers;
    // In compare view a plain click puts the photo into the comparison, and a click with a
    // modifier changes the selection instead. The other views go straight to library.select.
    if (app.state.view == state::ViewMode::compare && !m.shift && !command_key(m)) {
      json::Value args = json::Value::object();
      args["id"] = json::Value(id.value);
      if (auto done = app.run("compare.set", std::move(args)); !done) app.toast_now(done.error());
    } else if (app.state.view == state::ViewMode::compare) {
      (void)compare::select_with_modifier(app, id, !command_key(m));
    } else {
      json::Value args = json::Value::object();
      args["ids"] = json::Value(json::Array{json::Value(id.value)});
      // The command key is tested before shift, so holding both toggles the photo rather than
      // selecting a range.
      args["mode"] = json::Value(command_key(m) ? "toggle" : m.shift ? "range" : "replace");
      (void)app.run_typed("library.select", std::move(args));
    }
  }
  gui::context_menu(r, [&](gui::Ui& menu) { menu_column(menu, [&](gui::Ui& m) { grid::context_menu(app, m, id); }); });
}

}  // namespace

// Cuts at the last dot, so "a.tar.gz" gives "a.tar" and a name without a dot is kept whole.
std::string film_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
  // Characters, not bytes: count code points.
  std::vector<std::size_t> starts;
  // In UTF-8 the bytes after a character's first have the form 10xxxxxx. Skipping them leaves the
  // byte offset at which each code point starts.
  for (std::size_t i = 0; i < stem.size(); ++i)
    if ((static_cast<unsigned char>(stem[i]) & 0xC0) != 0x80) starts.push_back(i);
  // starts[13] is where the 14th character begins, so the cut keeps 13 whole characters. A stem of
  // 14 stays as it is, and one of 15 becomes 13 and "…".
  if (starts.size() > 14) stem = stem.substr(0, starts[13]) + "\u2026";
  return stem;
}

void filmstrip(OmbrevalisApp& app, gui::Ui& ui, gui::Rect band) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::Painter p = ui.painter();
  p.rect_filled(band, gui::CornerRadius{}, t.surface_sunken);
  p.rect_filled(gui::Rect(band.min, gui::pos2(band.max.x, band.min.y + 4)), gui::CornerRadius{},
                gui::Color32::from_rgb(32, 32, 32));
  // The strip works on its own list, so a click that runs a command in the middle of the loop
  // can't change what is being iterated.
  const std::vector<PhotoId> visible = app.session.visible_cloned();
  if (visible.empty()) {
    const bool plain = app.session.filter == catalog::query::Filter{};
    p.text(band.center(), gui::Align2::center_center(),
           std::string(i18n::tr(plain ? "No photos" : "No photos match the filters (View \u2192 Clear Filters)")),
           gui::FontId::proportional(12.5f), t.text_muted);
    return;
  }
  const auto active = app.session.selection.active;
  const float ppp = ctx.pixels_per_point();
  const float height = band.height() - 16;
  const bool follow = grid::follow_active(ctx, gui::Id("film-follow-active"), active, app.session.source);
  const gui::Rect inner(gui::pos2(band.min.x, band.min.y + 4), gui::pos2(band.max.x, band.max.y - 4));
  // A vertical wheel moves the strip sideways.
  if (ui.rect_contains_pointer(inner)) {
    // The deltas are rewritten in the shared input before the scroll area below is shown. A delta
    // that already has a sideways part, as from a trackpad, is left alone.
    gui::InputState& in = ctx.input_mut();
    for (gui::Vec2* d : {&in.smooth_scroll_delta, &in.wheel_scroll_delta})
      if (d->x == 0 && d->y != 0) *d = gui::vec2(d->y, 0);
  }
  gui::Ui strip = ui.child_ui(inner, gui::Layout::left_to_right());
  gui::ScrollArea::horizontal().id_salt("filmstrip").show(strip, [&](gui::Ui& content) {
    // Space is reserved for all photos although few are drawn, so the scroll range is right: 200
    // photos take 24,000 points.
    const auto [rect, _] =
        content.allocate_exact_size(gui::vec2(kCell * static_cast<float>(visible.size()), height), gui::Sense::hover());
    const gui::Rect clip = content.clip_rect();
    const float left = clip.min.x - rect.min.x, right = clip.max.x - rect.min.x;
    app.filmstrip_scroll = left;
    for (std::size_t i = 0; i < visible.size(); ++i) {
      const float x0 = kCell * static_cast<float>(i), x1 = x0 + kCell;
      // This has to come before the skip below, because the active photo may lie far outside the
      // drawn range and would then not be scrolled to.
      if (follow && visible[i] == active && (x0 < left || x1 > right))
        ctx.scroll_to_rect(gui::Rect(gui::pos2(rect.min.x + x0, rect.min.y), gui::pos2(rect.min.x + x1, rect.max.y)),
                           gui::Align::Center);
      // Four cells beyond each edge are still run, so their thumbnails are requested before they
      // scroll in. With 1200 to 2400 in view, cells 5 to 24 are handled.
      if (x1 < left - 4 * kCell || x0 > right + 4 * kCell) continue;
      film_cell(app, content, visible[i], gui::Rect(gui::pos2(rect.min.x + x0, rect.min.y), gui::pos2(rect.min.x + x1, rect.max.y)), ppp);
    }
  });
}

}  // namespace ui::panels::detail
