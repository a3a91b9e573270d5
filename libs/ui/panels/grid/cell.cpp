/*
 * Draws one photo cell of the grid and turns clicks, drags and menus on it into commands. A cell
 * works out the thumbnail edge it needs, asks for a thumbnail where no current one exists and
 * shows an older or quick texture meanwhile, then lays frames, captions and badges over it. Cells
 * kept just outside the view take shorter paths that see to their thumbnail and skip nearly all
 * painting. Commands run last, because they may change the session and the theme that the painting
 * reads.
 */
#include "ui/panels/grid/cell.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "catalog/path_text.hpp"
#include "engine/media/media.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/grid/context_menu.hpp"
#include "ui/panels/grid/thumbs.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/contrast.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::grid {

using catalog::model::Flag;
using catalog::model::Photo;
using catalog::model::PhotoId;

// The enumerator's number is the index, so the colour table has to keep the order of ColorLabel.
gui::Color32 label_colour(catalog::model::ColorLabel label) { return kLabelColours[static_cast<std::size_t>(label)]; }

bool command_held(const gui::Modifiers& modifiers) {
#ifdef __APPLE__
  // Ctrl is left out here, since Ctrl+click is the secondary click on this platform.
  return modifiers.command || modifiers.mac_cmd;
#else
  return modifiers.command || modifiers.ctrl;
#endif
}

std::string_view click_mode(const gui::Modifiers& modifiers) {
  // Shift is tested first, so Shift together with the command key selects a range and does not
  // toggle.
  if (modifiers.shift) return "range";
  if (command_held(modifiers)) return "toggle";
  return "replace";
}

// Mixes each stored channel, alpha included: t = 0 gives `a`, t = 1 gives `b`, and 100 towards 200
// at 0.22 gives 122. t has to lie within 0 to 1, since a result outside 0 to 255 would not fit the
// byte.
gui::Color32 blend(gui::Color32 a, gui::Color32 b, float t) {
  const auto mix = [t](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(std::lround(float(x) + (float(y) - float(x)) * t));
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

gui::Color32 label_tint(gui::Color32 cell, gui::Color32 label, bool selected) {
  const gui::Color32 c = blend(cell, label, selected ? 0.32f : 0.22f);
  // Takes 70 % of each channel; adding 0.5 before the cast, which cuts off, rounds to the nearest:
  // 100 gives 70. The alpha shrinks too, so the strip lets some of the picture through.
  const auto dim = [](std::uint8_t x) { return static_cast<std::uint8_t>(float(x) * 0.7f + 0.5f); };
  return {dim(c.r), dim(c.g), dim(c.b), dim(c.a)};
}

bool badges_shown(state::GridBadges mode, bool selected, bool hovered, const Photo& photo) {
  switch (mode) {
    case state::GridBadges::always: return true;
    case state::GridBadges::never: return false;
    case state::GridBadges::automatic: break;
  }
  // The automatic mode: a cell without a rating, flag or label stays bare until it is hovered or
  // selected. An edit alone does not bring the badges up.
  return selected || hovered || photo.rating > 0 || photo.flag != Flag::None || photo.label.has_value();
}

namespace {

// The number rounded half to even, shown without a trailing ".0".
std::string one_decimal(double v) {
  // nearbyint follows the current rounding mode, by default half to even: 5.25 becomes 52.5, then
  // 52, and is shown as "5.2"; 8 is printed as "8.0" and cut to "8".
  const double tenths = std::nearbyint(v * 10);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", tenths / 10);
  std::string text = buf;
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// Folds A to Z only; other bytes have to be equal, so "Ä" and "ä" count as different.
bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

}  // namespace

std::string exposure_caption(const catalog::model::Meta& meta) {
  std::vector<std::string> parts;
  if (!meta.shutter.empty()) {
    // A fraction or a text that already ends in "s" is shown as it is, and a bare number gets the
    // unit: "1/250" stays, "2" becomes "2 s".
    const bool plain = meta.shutter.find('/') != std::string::npos || meta.shutter.ends_with('s');
    parts.push_back(i18n::local_number(plain ? meta.shutter : meta.shutter + " s"));
  }
  if (meta.aperture) parts.push_back(i18n::local_number("f/" + one_decimal(*meta.aperture)));
  if (meta.iso) parts.push_back("ISO " + std::to_string(*meta.iso));
  if (meta.focal_mm) parts.push_back(std::to_string(static_cast<long long>(std::nearbyint(double(*meta.focal_mm)))) + " mm");
  // A photo with none of the four values still gets a mark, so the caption is not empty.
  if (parts.empty()) return "\u2014";
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " \u00B7 " + parts[i];
  return out;
}

std::string caption(const Photo& photo, std::string_view grid_info) {
  if (grid_info == "exposure") return exposure_caption(photo.meta);
  if (grid_info == "date") {
    if (!photo.captured) return std::string(i18n::tr("No date"));
    return i18n::display_time(*photo.captured);
  }
  const std::string name = catalog::shown_text(photo.file_name);
  // Cuts at the last dot only, so "a.b.jpg" is shown as "a.b"; a name without a dot stays whole.
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

gui::Rect format_badge(gui::Rect cell, gui::Vec2 text) {
  // Placed from the right edge: a text 20 wide starts the badge 34 before the cell's edge and
  // makes it 28 wide, which leaves 6 free beside it.
  return gui::Rect::from_min_size(gui::pos2(cell.max.x - text.x - 14, cell.min.y + 5), text + gui::vec2(8, 3));
}

// Painting works as a toggle: a photo that holds the keyword loses it, any other gains it. The
// test ignores ASCII case, but the keyword is sent as the painter spells it: "Sea" over a stored
// "sea" asks to remove "Sea".
json::Value keyword_paint(const Photo& photo, const std::string& keyword) {
  const bool held = std::any_of(photo.meta.keywords.begin(), photo.meta.keywords.end(),
                                [&](const std::string& k) { return same_ascii_case(k, keyword); });
  json::Value args = json::Value::object();
  args["ids"] = (json::Value(json::Array{json::Value(photo.id.value)}));
  args[held ? "removeKeywords" : "addKeywords"] = (json::Value(json::Array{json::Value(keyword)}));
  return args;
}

std::string accessible_label(const Photo& photo, std::string_view label_name) {
  std::string out = catalog::shown_text(photo.file_name);
  // Each part brings its own leading comma inside the translated text, so absent parts leave no
  // stray separator: a picked photo with three stars reads as its name, then ", 3 stars, picked".
  if (photo.rating > 0) {
    out += i18n::fill(i18n::tr_count(static_cast<std::uint64_t>(photo.rating), ", {} star", ", {} stars"),
                      {std::to_string(photo.rating)});
  }
  if (photo.flag == Flag::Pick) out += i18n::tr(", picked");
  if (photo.flag == Flag::Reject) out += i18n::tr(", rejected");
  if (photo.label) out += i18n::fill(i18n::tr(", {} label"), {label_name});
  return out;
}

// Answers whether a photo is selected without walking a long selection for each cell. Up to
// kWalked ids are searched directly; beyond that a sorted copy is searched by halves. The copy is
// checked against the selection when the pass number or the number of ids changes, and taken as
// current between such checks, so callers have to hand in the number of the running pass.
bool SelectedLookup::contains(const engine::view::Selection& selection, PhotoId id, std::uint64_t pass) {
  if (selection.ids.size() <= kWalked) return selection.contains(id);
  if (pass != pass_ || order_.size() != selection.ids.size()) {
    pass_ = pass;
    // The ids are kept in the selection's own order as well, because the sorted copy could not be
    // compared with them. An unchanged selection thus costs one comparison and no sorting.
    if (order_ != selection.ids) {
      order_ = selection.ids;
      sorted_ = order_;
      std::sort(sorted_.begin(), sorted_.end());
    }
  }
  return std::binary_search(sorted_.begin(), sorted_.end(), id);
}

OutlineInk outline_ink(const theme::Tokens& t) {
  // A light grid (the light themes' sunken surface) takes dark frames.
  if (widgets::relative_luminance(t.surface_sunken) > 0.3) return {t.text_strong, t.icon};
  return {gui::Color32::from_rgb(255, 255, 255), gui::Color32::from_rgb(0xAA, 0xAA, 0xAA)};
}

namespace {

// is_selected: the cell's photo among the selected ones (see SelectedLookup).
bool is_selected(gui::Context& ctx, const engine::view::Selection& selection, PhotoId id) {
  // The same limit as inside the lookup, tested first so that a small selection does not touch the
  // context's stored data.
  if (selection.ids.size() <= SelectedLookup::kWalked) return selection.contains(id);
  return ctx.data()
      .get_or_default<SelectedLookup>(gui::Id("grid-selected-lookup"))
      .contains(selection, id, ctx.cumulative_pass_nr());
}

json::Value ids_of(PhotoId id) { return json::Value(json::Array{json::Value(id.value)}); }

void run_select(OmbrevalisApp& app, PhotoId id, std::optional<std::string_view> mode) {
  json::Value args = json::Value::object();
  args["ids"] = (ids_of(id));
  // Without a mode the key is left out and library.select applies its own default.
  if (mode) args["mode"] = (json::Value(std::string(*mode)));
  (void)app.run_typed("library.select", std::move(args));
}

// The active and the merely selected cell differ in ink, and with `grow` the active frame also
// stands 2 points further out.
void outline_of(const gui::Painter& p, gui::Rect r, bool active, bool grow, const OutlineInk& ink) {
  if (active)
    p.rect_stroke(grow ? r.expand(2) : r, gui::CornerRadius{}, gui::Stroke{2, ink.active}, gui::StrokeKind::Outside);
  else
    p.rect_stroke(r, gui::CornerRadius{}, gui::Stroke{2, ink.selected}, gui::StrokeKind::Outside);
}

// outline: the frame of an active or selected cell (most cells have none).
template <class Colours>
inline void outline(const gui::Painter& p, gui::Rect r, bool active, bool selected, bool grow, Colours&& colours) {
  // `colours` is called only when there is a frame to draw, so a plain cell does not look up the
  // theme.
  if (active || selected) outline_of(p, r, active, grow, outline_ink(colours()));
}

void badges(const gui::Painter& p, const Photo& photo, gui::Rect area) {
  const gui::Rect strip(gui::pos2(area.min.x, area.max.y - 24), area.max);
  const float ymid = strip.center().y;
  const bool edited = photo.is_edited();
  // A label alone gets no veil here; its dot has a dark rim of its own.
  if (photo.rating > 0 || photo.flag != Flag::None || edited) p.rect_filled(strip, gui::CornerRadius{}, kBadgeVeil);
  const float x0 = area.min.x + 6;
  for (int i = 0; i < photo.rating; ++i)
    icons::paint_with(p, gui::Rect::from_min_size(gui::pos2(x0 + 13.0f * float(i), ymid - 6), gui::vec2(12, 12)),
                      icons::Icon::StarFilled, kBadgeMarks.star);
  if (photo.flag != Flag::None) {
    // The flag follows the stars, which stand 13 points apart: with three stars it starts at x0 +
    // 39 + 4, with none at x0 + 4.
    const float left = x0 + 13.0f * float(photo.rating) + 4;
    const bool pick = photo.flag == Flag::Pick;
    icons::paint_with(p, gui::Rect::from_min_size(gui::pos2(left, ymid - 7), gui::vec2(14, 14)),
                      pick ? icons::Icon::Flag : icons::Icon::FlagReject, pick ? kBadgeMarks.pick : kBadgeMarks.reject);
  }
  if (edited)
    icons::paint_with(p, gui::Rect(gui::pos2(area.max.x - 20, ymid - 7), gui::pos2(area.max.x - 6, ymid + 7)),
                      icons::Icon::Pencil, kBadgeMarks.edited);
  if (photo.label) {
    // The dot gives way to the pencil: its centre lies 12 points from the right edge, or 32 on an
    // edited photo.
    const gui::Pos2 c(((edited ? area.max.x - 20 : area.max.x) - 12), ymid);
    p.circle_filled(c, 5, label_colour(*photo.label));
    p.circle_stroke(c, 5, gui::Stroke{1, gui::Color32::from_black_alpha(120)});
  }
}

// copy_pill: a virtual copy's name in a pill at the area's top right,
// after a page-with-folded-corner glyph.
void copy_pill(const gui::Painter& p, gui::Rect area, bool square, const std::string& name) {
  const gui::Color32 white = gui::Color32::from_rgb(255, 255, 255);
  const gui::FontId font = theme::Tokens::semibold(10.5f);
  // The text starts 22 points into the pill, after the page glyph, so an extra 26 leaves 4 free
  // behind it.
  const float w = p.ctx().layout(name, font, {}, 1e9f)->size().x + 26;
  const float inset = square ? 6 : 5;
  const float top = area.min.y + inset;
  const float right = area.max.x - inset;
  const gui::Rect pill(gui::pos2(right - w, top), gui::pos2(right, top + 20));
  p.rect_filled(pill, gui::CornerRadius::same(10), gui::Color32::from_black_alpha(165));
  const float l = pill.min.x;
  const float cy = pill.center().y;
  const gui::Stroke line{1.2f, white};
  const gui::Pos2 page[] = {{l + 8, cy - 5}, {l + 14.5f, cy - 5}, {l + 18, cy - 1.5f}, {l + 18, cy + 5}, {l + 8, cy + 5}};
  // The modulo joins the fifth corner to the first and so closes the outline; the two lines after
  // the loop draw the fold.
  for (std::size_t i = 0; i < 5; ++i) p.line_segment(page[i], page[(i + 1) % 5], line);
  p.line_segment({l + 14.5f, cy - 5}, {l + 14.5f, cy - 1.5f}, line);
  p.line_segment({l + 14.5f, cy - 1.5f}, {l + 18, cy - 1.5f}, line);
  p.text(gui::pos2(l + 22, cy), gui::Align2::left_center(), name, font, white);
}

// preview_badge: "Preview" above the badge strip of a photo that can only
// be shown by its preview, with the reason on hover.
void preview_badge(gui::Ui& ui, const gui::Painter& p, const theme::Tokens& t, const Photo& photo, gui::Rect area) {
  const std::string text(i18n::tr("Preview"));
  const gui::FontId font = theme::Tokens::semibold(9.5f);
  const float w = p.ctx().layout(text, font, {}, 1e9f)->size().x + 24;
  // The pill is 16 high and starts 46 above the bottom, so it ends at 30 and clears the 24 point
  // badge strip by 6.
  const gui::Rect pill = gui::Rect::from_min_size(gui::pos2(area.min.x + 6, area.max.y - 46), gui::vec2(w, 16));
  p.rect_filled(pill, gui::CornerRadius::same(8), gui::Color32::from_black_alpha(170));
  const float cy = pill.center().y;
  icons::paint_with(p, gui::Rect::from_center_size(gui::pos2(pill.min.x + 9, cy), gui::vec2(12, 12)),
                    icons::Icon::Info, t.warning);
  p.text(gui::pos2(pill.min.x + 17, cy), gui::Align2::left_center(), text, font,
         gui::Color32::from_rgb(255, 255, 255));
  const std::string id = "badge:previewOnly:" + std::to_string(photo.id.value);
  widgets::register_widget(ui.ctx(), id, pill);
  // Senses hovering only, so the badge asks for no clicks itself.
  const gui::Response r = ui.interact(pill, ui.id().with(std::string_view(id)), gui::Sense::hover());
  // Reads `preview_only` without a test, so callers have to check that it is set before they draw
  // the badge.
  gui::on_hover_text(r, i18n::fill(i18n::tr("Preview only — {}"), {widgets::preview_only_explanation(*photo.preview_only)}));
}

// cell_area: where a cell shows its picture.
gui::Rect cell_area(gui::Rect rect, bool square) {
  if (!square) return rect;
  // A square cell keeps 24 points free at the top for its caption and 10 on the other sides;
  // elsewhere the picture may fill the whole rectangle.
  return gui::Rect(gui::pos2(rect.min.x + 10, rect.min.y + 24), gui::pos2(rect.max.x - 10, rect.max.y - 10));
}

// thumb_size: the thumbnail edge a cell asks for, by its picture's longer side.
std::uint64_t thumb_size(gui::Rect rect, bool square, float pixels_per_point) {
  const gui::Rect area = cell_area(rect, square);
  const float longer = std::max(area.width(), area.height()) * pixels_per_point;
  // A size that is not a positive number takes the smallest edge; else the
  // edge that holds its pixels, whole (ceil(x) <= n exactly when x <= n, so
  // the edges are compared with the size itself, no rounding needed).
  if (!(longer > 0) || !std::isfinite(longer)) return 256;
  // A square cell of 180 × 180 has an area of 160 × 146; at 2 pixels per point the longer side is
  // 320, which asks for 384. Anything above 384 asks for 512, the largest edge used here.
  return longer <= 256 ? 256 : longer <= 384 ? 384 : 512;
}

// respond: what a click, double-click, drag or right-click on the cell does.
void respond(OmbrevalisApp& app, gui::Context& ctx, const gui::Response& r, PhotoId id, const Photo& photo,
             const std::optional<std::string>& painting) {
  // While a keyword is being painted, a click changes keywords and nothing else: the early return
  // keeps selection, detail view, dragging and the menu out of it.
  if (painting) {
    if (r.hovered) ctx.set_cursor_icon(gui::CursorIcon::Crosshair);
    if (r.is_clicked()) (void)app.run_typed("photo.setMeta", keyword_paint(photo, *painting));
    return;
  }
  if (r.is_clicked()) run_select(app, id, click_mode(ctx.input().modifiers));
  if (r.is_double_clicked()) {
    // The photo is selected before the detail view is opened, since view.detail gets no photo in
    // its arguments.
    run_select(app, id, std::nullopt);
    (void)app.run_typed("view.detail", json::Value::object());
  }
  if (r.drag_started) {
    // Dragging a photo outside the selection selects it first, while dragging a selected one takes
    // the whole selection along. The ids are read after the command, so they include its effect.
    if (!app.session.selection.contains(id)) run_select(app, id, std::nullopt);
    app.dragged = app.session.selection.ids;
  }
  photo_menu(app, r, id);
}

}  // namespace

void cell(OmbrevalisApp& app, gui::Ui& ui, PhotoId id, gui::Rect rect, bool square, bool on_screen,
          float pixels_per_point) {
  cell(app, ui, id, app.session.catalog.shared_photo(id), rect, square, on_screen, pixels_per_point);
}

void cell(OmbrevalisApp& app, gui::Ui& ui, PhotoId id, const std::shared_ptr<const Photo>& record, gui::Rect rect,
          bool square, bool on_screen, float pixels_per_point) {
  // No record means that there is no photo to show: the cell paints nothing, registers nothing and
  // takes no clicks.
  if (!record) return;
  const Photo* photo = record.get();
  gui::Context& ctx = ui.ctx();
  // A cell beside the view (kept near so its thumbnail is ready) paints
  // nothing that could show. While nothing could reach it either (no
  // button held, no drag, no menu, no focus, no screen reader) it only asks
  // for its thumbnail: it takes no part in the frame's interaction.
  if (app.grid_caches.beside_unreached && !ui.clip_rect().intersects(rect.expand(3))) {
    if (on_screen) widgets::register_numbered(ctx, "thumb:", id.value, rect.intersect(ui.clip_rect()));
    const std::uint64_t wanted = thumb_size(rect, square, pixels_per_point);
    // For the photo of a running interaction the stored thumbnail does not count as current, so it
    // is requested even when a texture exists.
    const bool interacting = app.session.interaction && app.session.interaction->photo == id;
    if (interacting || !app.renderer.current_thumb_texture(record, engine::media::thumb_bucket(wanted)))
      request_thumb(app, id, record, wanted, kNearbyPriority);
    // Run out of view too, as the badge registers its widget besides painting; what it paints is
    // clipped.
    if (photo->preview_only) {
      const gui::Painter p = ui.painter().with_clip_rect(rect.expand(3));
      preview_badge(ui, p, theme::Tokens::get_or_charcoal(ctx), *photo, cell_area(rect, square));
    }
    return;
  }
  const std::optional<std::string>& painting = app.state.keywordPainter;
  // The cells of one area share the parent of their ids: it is hashed once.
  static thread_local std::pair<gui::Id, gui::Id> cells_parent;
  // Filled again when another area draws its cells. The null test makes the first call fill the
  // pair even if the area's id equals a default one.
  if (cells_parent.first != ui.id() || cells_parent.second.is_null())
    cells_parent = {ui.id(), ui.id().with("thumb")};
  // While a keyword is being painted the cell senses clicks alone, so a pointer moved with the
  // button down does not begin a photo drag.
  gui::Response r = ui.interact(rect, cells_parent.second.with(id.value),
                                painting ? gui::Sense::click() : gui::Sense::click_and_drag());
  // Automation finds the cells in view, by the part of them it can click.
  if (on_screen) widgets::register_numbered(ctx, "thumb:", id.value, rect.intersect(ui.clip_rect()));
  const bool active = app.session.selection.active == id;
  // The active photo counts as selected without a lookup.
  const bool selected = active || is_selected(ctx, app.session.selection, id);
  // The spoken label is put together only when something asks for it, which spares the other
  // frames the string work for each cell.
  if (ctx.accessibility_wanted()) {
    const std::string label_name = photo->label ? i18n::color_label(app.session.catalog, *photo->label) : "";
    r.widget_info(gui::Role::ListItem, accessible_label(*photo, label_name), std::nullopt, selected);
  }

  const gui::Painter p = ui.painter().with_clip_rect(rect.expand(3));
  // A cell beside the view (kept near so its thumbnail is ready) paints
  // nothing that could show: it only asks for its thumbnail and keeps its
  // interaction (a drag or an open menu may outlive the scroll).
  const std::uint64_t wanted = thumb_size(rect, square, pixels_per_point);
  // A current thumbnail (every cell in most frames) is found once: the
  // request it needs none of, and the texture it shows.
  const bool interacting = app.session.interaction && app.session.interaction->photo == id;
  const render::Tex* current =
      interacting ? nullptr : app.renderer.current_thumb_texture(record, engine::media::thumb_bucket(wanted));
  if (!p.clip_rect().is_positive()) {
    if (!current) request_thumb(app, id, record, wanted, kNearbyPriority);
    if (photo->preview_only) preview_badge(ui, p, theme::Tokens::get_or_charcoal(ctx), *photo, cell_area(rect, square));
    respond(app, ctx, r, id, *photo, painting);
    return;
  }
  // The theme's colours are looked up only by a cell that paints with them
  // (a plain picture needs none), and read in place: the cell runs its
  // commands, which could change the theme, only after painting.
  const theme::Tokens* tokens = nullptr;
  const auto colours = [&]() -> const theme::Tokens& {
    if (!tokens) tokens = &theme::Tokens::in_force(ctx);
    return *tokens;
  };
  gui::Rect area = rect;
  if (square) {
    const theme::Tokens& t = colours();
    gui::Color32 fill = selected ? t.cell_raised : t.cell;
    // The same shares as in label_tint, but without its dimming, because here the colour fills the
    // cell behind the picture.
    if (photo->label) fill = blend(fill, label_colour(*photo->label), selected ? 0.32f : 0.22f);
    p.rect_filled(rect, gui::CornerRadius{}, fill);
    area = cell_area(rect, square);
  }

  if (!current) {
    request_thumb(app, id, record, wanted, on_screen ? kOnScreenPriority : kNearbyPriority);
    const auto& textures = app.renderer.textures;
    // A request does not empty the cell: until it is answered the stored thumbnail is shown
    // although it is out of date, or failing that the quick one.
    auto tex = textures.find(render::Slot::thumb(id));
    if (tex == textures.end()) tex = textures.find(render::Slot::thumb_quick(id));
    if (tex != textures.end()) current = &tex->second;
  }
  if (current) {
    const render::Tex& tex = *current;
    // A texture that reports no width or height counts as 1, which keeps the divisions below
    // defined.
    const float tw = float(std::max<std::uint64_t>(tex.width, 1));
    const float th = float(std::max<std::uint64_t>(tex.height, 1));
    // The smaller ratio fits the whole picture: 384 × 256 in an area of 160 × 146 gives 0.417 and
    // 0.570, so it is drawn about 160 × 107 and centred.
    const float scale = std::min(area.width() / tw, area.height() / th);
    const gui::Rect image = gui::Rect::from_center_size(area.center(), gui::vec2(tw * scale, th * scale));
    // The picture fits inside the cell, so the cell's clip cuts nothing of
    // it: it is painted under the view's clip, and the pictures of cells
    // that share a texture join one mesh.
    ui.painter().image(tex.handle.id(), image, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)),
                       gui::Color32::from_rgb(255, 255, 255));
    outline(p, image, active, selected, square, colours);
  } else {
    const gui::Rect hole = square ? area.shrink(20) : area;
    p.rect_filled(hole, gui::CornerRadius{}, gui::Color32::from_rgb(0x26, 0x26, 0x26));
    outline(p, hole, active, selected, false, colours);
    // The mark tells a thumbnail that failed from one that is still awaited; both show the same
    // dark field.
    if (app.renderer.failures.contains(render::Slot::thumb(id)))
      p.text(hole.center(), gui::Align2::center_center(), "!", theme::Tokens::semibold(18), colours().text_muted);
  }

  if (square && app.state.showFilenames) {
    p.text(gui::pos2(rect.min.x + 8, rect.min.y + 12), gui::Align2::left_center(),
           caption(*photo, app.state.gridInfo), gui::FontId::proportional(10.5f), colours().text_muted);
    if (!photo->format.empty()) {
      // The badge is dark in every theme, so its text keeps the dark
      // themes' secondary colour (a light theme's would not show on it).
      const gui::Color32 ink = gui::Color32::from_rgb(0xBC, 0xBC, 0xBC);
      const auto text = ctx.layout(photo->format, theme::Tokens::semibold(9), ink, 1e9f);
      const gui::Rect badge = format_badge(rect, text->size());
      p.rect_filled(badge, gui::CornerRadius::same(2), gui::Color32::from_rgb(0x1A, 0x1A, 0x1A));
      // The offset is half of the 8 × 3 that format_badge adds around the text, which centres it.
      p.galley(badge.min + gui::vec2(4, 1.5f), text, ink);
    }
  }

  // Only cells that are not square get this strip, as a square one has its whole ground tinted. It
  // is painted before the badges, so the label's dot lies on top.
  if (!square && photo->label) {
    const gui::Rect strip(gui::pos2(area.min.x, area.max.y - 24), area.max);
    p.rect_filled(strip, gui::CornerRadius{}, label_tint(colours().cell, label_colour(*photo->label), selected));
  }
  if (badges_shown(app.state.settings.gridBadges, selected, r.hovered, *photo)) badges(p, *photo, area);
  if (photo->copy_name) copy_pill(p, area, square, i18n::copy_name_text(*photo->copy_name));
  if (photo->preview_only) preview_badge(ui, p, colours(), *photo, area);
  // Painted after picture and badges, so that a rejected photo is darkened together with all that
  // lies in its area.
  if (photo->flag == Flag::Reject) p.rect_filled(area, gui::CornerRadius{}, gui::Color32::from_black_alpha(110));
  // Last, because its commands may change the selection or the catalog. `record` keeps the photo
  // alive through the call even if the catalog replaces it.
  respond(app, ctx, r, id, *photo, painting);
}

// A collapsed stack shows its size, an expanded one the photo's place counted from 1: position 0
// of four reads "4" when collapsed and "1/4" when expanded.
std::string stack_badge_text(std::size_t position, std::size_t count, bool collapsed) {
  if (collapsed) return std::to_string(count);
  return std::to_string(position + 1) + "/" + std::to_string(count);
}

void stack_badge(OmbrevalisApp& app, gui::Ui& ui, PhotoId id, gui::Rect rect, bool square,
                 catalog::model::StackId stack_id, std::size_t position) {
  const catalog::model::Stack* stack = app.session.catalog.stack(stack_id);
  // An id that the catalog no longer knows draws no badge.
  if (!stack) return;
  gui::Context& ctx = ui.ctx();
  const std::string text = stack_badge_text(position, stack->photos.size(), stack->collapsed);
  const gui::FontId font = theme::Tokens::semibold(11);
  const float text_w = ctx.layout(text, font, {}, 1e9f)->size().x;
  // In a square cell the badge starts below the caption row, at the picture's left edge and 2
  // points under its top.
  const gui::Pos2 top_left = rect.min + (square ? gui::vec2(10, 26) : gui::vec2(5, 5));
  const gui::Rect badge = gui::Rect::from_min_size(top_left, gui::vec2(text_w + 30, 20));
  const gui::Response r = ui.interact(badge, ui.id().with("stack-badge").with(id.value), gui::Sense::click());
  gui::on_hover_text(r, std::string(i18n::tr(stack->collapsed ? "Stack \u2014 click to expand (S)"
                                                               : "Stack \u2014 click to collapse (S)")));
  widgets::register_numbered(ctx, "stack:", id.value, badge);
  const gui::Painter p = ui.painter();
  p.rect_filled(badge, gui::CornerRadius::same(10), gui::Color32::from_black_alpha(r.hovered ? 220 : 165));
  // The accent frame marks only the first photo of an expanded stack.
  if (!stack->collapsed && position == 0)
    p.rect_stroke(badge, gui::CornerRadius::same(10), gui::Stroke{1, theme::Tokens::get_or_charcoal(ctx).accent});
  const gui::Color32 white = gui::Color32::from_rgb(255, 255, 255);
  icons::paint_with(p, gui::Rect::from_min_size(top_left + gui::vec2(6, 3), gui::vec2(14, 14)), icons::Icon::Stack,
                    white);
  p.text(gui::pos2(top_left.x + 24, badge.center().y), gui::Align2::left_center(), text, font, white);
  // Comes last, as the command may change the stack: `stack` is not read after it has run.
  if (r.is_clicked()) {
    json::Value args = json::Value::object();
    args["ids"] = ids_of(id);
    (void)app.run_typed("stack.toggle", std::move(args));
  }
}

}  // namespace ui::panels::grid
