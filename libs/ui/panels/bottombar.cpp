/*
 * Draws the bottom bar once per frame in a fixed order, because each part needs the edge left by
 * the one before. The right side goes first and returns its left edge, the left side takes what
 * remains, and the centre cluster is fitted between the two. Controls the right side has no room
 * for are collected in an Overflow, which the left side's View menu then offers. Clicks on the
 * view buttons, toggles, sort entries and flags run named commands through app.run_typed, while
 * the thumbnail slider and the zoom menu write app.state directly. The sizing functions (cluster,
 * slider_size, knob_x) depend on their arguments alone.
 */
#include "ui/panels/bottombar.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "catalog/filter.hpp"
#include "catalog/photo.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "engine/session/album_order.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::bottombar {
namespace {

using gui::pos2;
using gui::Rect;
using gui::vec2;
using i18n::Locale;
using state::ViewMode;
const gui::Id kCopyTextSlot("bottombar-copy-settings");  // the copy button's kept text

// A plain cast with no range check, so the numbers used in this file must be kept in step with the
// values of icons::Icon.
constexpr icons::Icon icon(int n) { return static_cast<icons::Icon>(n); }
json::Value empty() { return json::Value::object(); }
std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

// One entry serves both forms of the left side: a button in the wide bar and a line of the View
// menu in the compact one.
struct ViewButton {
  // Used both as the widget's id and, after "view.", as the name of the command a click runs, so
  // changing it changes the command too.
  std::string_view id;
  ViewMode view;
  int icon;
  std::string_view tooltip;
};
constexpr std::array<ViewButton, 6> kViews = {{
    {"photoGrid", ViewMode::photoGrid, 21, "Photo Grid (G)"},
    {"squareGrid", ViewMode::squareGrid, 22, "Square Grid (G toggles)"},
    {"detail", ViewMode::detail, 23, "Detail (D)"},
    {"compare", ViewMode::compare, 24, "Compare (Shift+C)"},
    {"survey", ViewMode::survey, 25, "Survey (N)"},
    {"people", ViewMode::people, 58, "People"},
}};

// centred: `fn` in a band `h` high on the row's middle line. The toolkit
// is handed a functor of one reference, which its std::function keeps in
// place: no allocation for a body that takes many references.
template <class Body>
void centred(gui::Ui& row, float h, const Body& fn) {
  // Only the horizontal extent comes from the space still free in the row. The vertical middle is
  // taken from the row's full rectangle, so the band does not shift with what was placed before
  // it.
  const Rect a = row.available_rect_before_wrap();
  const float mid = row.max_rect().center().y;
  row.allocate_ui_at_rect(Rect(pos2(a.min.x, mid - h / 2), pos2(a.max.x, mid + h / 2)),
                          [&fn](gui::Ui& u) { fn(u); });
}

// A menu popup below `anchor`, opened and closed by clicks on it; marked
// as a menu so that menu buttons inside open as submenus.
void popup(gui::Ui& ui, gui::Id id, const gui::Response& anchor, float width,
           const std::function<void(gui::Ui&)>& body) {
  gui::toggle_on_click(anchor, id);
  gui::Response a = anchor;
  // Opens upward: the bar sits at the bottom of the window.
  (void)gui::popup_below(ui, id, a, gui::PopupClose::OnClickOutside, [&](gui::Ui& menu) {
    menu.ctx().data().insert<bool>(menu.layer_id().id.with("is-menu"), true);
    // The height is unbounded so that the body can be as long as its entries, while the width
    // stays fixed. A child made this way does not move its parent's cursor, so the cursor is
    // advanced afterwards by what the child really used; without that the popup would not grow to
    // hold the entries.
    gui::Ui inner = menu.child_ui(Rect::from_min_size(menu.cursor(), vec2(width, INFINITY)), gui::Layout::top_down());
    body(inner);
    menu.advance_cursor_after_rect(inner.min_rect());
  });
}

// run_on_active: rating and flag act on the active photo alone in Compare
// and Survey.
json::Value targeted(const OmbrevalisApp& app, json::Value params) {
  const ViewMode v = app.state.view;
  // In these two views {"flag": "pick"} with active photo 42 becomes {"flag": "pick", "ids":
  // [42]}. In other views, or with no active photo, the parameters go back unchanged and name no
  // photo.
  if (v == ViewMode::compare || v == ViewMode::survey) {
    if (const auto active = app.session.active())
      params["ids"] = json::Value(json::Array{json::Value(static_cast<std::uint64_t>(active->value))});
  }
  return params;
}

// Shared by the bar and the View menu. The new size is stored before the knob is drawn, so the
// knob follows the pointer within the same frame.
void thumb_slider(OmbrevalisApp& app, gui::Ui& ui) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  // Shorter in a narrow bar, down to kMinSlider points.
  const float width = std::clamp(ui.available_width(), kMinSlider, 110.0f);
  auto [rect, r] = ui.allocate_exact_size(vec2(width, 20), gui::Sense::click_and_drag());
  widgets::register_widget(ui.ctx(), "slider:thumbSize", rect);
  // A mere press counts as well as a drag or a finished click, so the size changes as soon as the
  // button goes down. The pointer may leave the track during a drag: slider_size limits the
  // fraction. On a track 110 wide starting at 500, a pointer at 555 gives 0.5 and so a size of
  // 285.
  if (r.is_clicked() || r.dragged || r.is_pointer_button_down_on) {
    if (const auto at = ui.ctx().pointer_interact_pos())
      app.state.thumbSize = slider_size((at->x - rect.min.x) / rect.width());
  }
  const gui::Painter p = ui.painter();
  const float y = rect.center().y;
  p.hline(rect.min.x, rect.max.x, y, gui::Stroke{2.0f, t.track});
  const float x = knob_x(app.state.thumbSize, rect.min.x, rect.width());
  p.rect_filled(Rect::from_center_size(pos2(x, y), vec2(3, 14)), gui::CornerRadius::same(1), t.knob_active);
}

// The labels match what zoom_label returns for the same values, so the menu and the dropdown look
// up the same translations. A zoom that is not listed, such as 67%, leaves every entry unticked.
void zoom_menu(OmbrevalisApp& app, gui::Ui& menu) {
  const std::array<std::pair<std::string_view, state::Zoom>, 6> entries = {{
      {"Fit", state::Zoom::fit()},
      {"Fill", state::Zoom::fill()},
      {"50%", state::Zoom::percent(50)},
      {"100%", state::Zoom::percent(100)},
      {"200%", state::Zoom::percent(200)},
      {"400%", state::Zoom::percent(400)},
  }};
  for (const auto& [label, zoom] : entries) {
    if (menu.selectable_label(app.state.zoom == zoom, tr(label)).is_clicked()) {
      app.state.zoom = zoom;
      // Choosing a zoom also puts the pan back to the middle, even when the entry picked is the
      // current one.
      app.state.pan = {0.5f, 0.5f};
      gui::close_popup(menu.ctx());
    }
  }
}

}  // namespace

bool narrow(float width) { return width < 360; }
bool compact_left(float width) { return width < 270; }

// Works inwards from the two sides, keeping 12 points clear of each. A text 100 wide gets the
// minimum button of 136 and a cluster of 208 + 10 + 136 + 4 + 30 = 388. With the left ending at
// 250, the right starting at 800 and the centre at 500, the free room is 526, so everything fits
// and x is 336.
Cluster cluster(float text_width, float left_end, float right_start, float centre) {
  Cluster c;
  const float l = left_end + 12, e = right_start - 12, free = e - l;
  c.button = std::max(text_width + 24, 136.0f);
  c.width = 208 + 10 + c.button + 4 + 30;
  // The width and button are already filled in here, but they mean nothing to a caller while pill
  // is false.
  if (free < 208) return c;
  // From here on the pill is certain; the steps below settle only whether the buttons join it and
  // where it starts.
  c.pill = true;
  // A long language's text is cut (with "…") before the buttons give way,
  // down to a button 90 points wide.
  if (c.width > free && text_width + 24 > 136 && free >= 208 + 10 + 90 + 4 + 30) {
    // A text 150 wide wants a button of 174 and a cluster of 426. With 400 free, the button
    // shrinks to 400 - 252 = 148 and the cluster fills the room exactly. A text short enough for
    // the 136 minimum is not cut this way: with less than 388 free its buttons are dropped
    // instead.
    c.button = free - (208 + 10 + 4 + 30);
    c.width = free;
  }
  c.buttons = c.width <= free;
  // The pill aims to start 164 points left of the centre and is pushed aside only where a side is
  // in the way. The inner max keeps the upper bound from falling below the lower one, which
  // std::clamp requires, even if rounding makes the exact fit come out slightly short.
  c.x = std::clamp(centre - 164, l, std::max(l, e - (c.buttons ? c.width : 208.0f)));
  return c;
}

// Maps 0 to 90, 0.5 to 285 and 1 to 480, with fractions outside that range held at the ends.
float slider_size(float f) { return std::clamp(f, 0.0f, 1.0f) * 390 + 90; }
// The inverse of slider_size, so the 390 and 90 must be changed in both together. A size of 285 on
// a track from 100, 110 wide, puts the knob at 155. Nothing is clamped here: a size outside 90 to
// 480 lands off the track.
float knob_x(float size, float left, float width) { return left + (size - 90) / 390 * width; }

std::string zoom_label(const state::Zoom& zoom) {
  if (std::holds_alternative<state::Zoom::Fit>(zoom.v)) return "Fit";
  if (std::holds_alternative<state::Zoom::Fill>(zoom.v)) return "Fill";
  const float p = std::get<state::Zoom::Percent>(zoom.v).value;
  return std::to_string(static_cast<long long>(std::lround(p))) + "%";
}

std::string click_zoom_text(Locale locale, std::uint32_t click_zoom) {
  // The division drops any remainder: 250 reads as "Click 2:1", and a value under 100 would read
  // as 0:1.
  return i18n::fill(i18n::tr(locale, "Click {}"), {std::to_string(click_zoom / 100) + ":1"});
}

void sort_menu(OmbrevalisApp& app, gui::Ui& menu) {
  using catalog::query::SortKey;
  using catalog::dates::GroupBy;
  // A reference, so the ticks below follow the session's sort as it stands when each entry is
  // drawn, whereas album_order and by_its_dates are worked out once.
  const catalog::query::Sort& sort = app.session.sort;
  // Sends just the one field that was chosen, so a click on a direction or a grouping names no
  // sort key. The entries do not close the menu, which lets several settings be changed in a row.
  auto run = [&](std::string_view key, json::Value v) {
    (void)app.run_typed("library.sort", json::Value(json::Object{{std::string(key), std::move(v)}}));
  };
  gui::widgets::LabelOptions weak;
  weak.color = theme::Tokens::get_or_charcoal(menu.ctx()).text_muted;
  (void)gui::widgets::label(menu, tr("Sort by"), weak);
  // A plain album sorted by capture date shows its own order: said here,
  // and Capture Date is not ticked while it is.
  const bool album_order = engine::album_order_in_force(app.session);
  // The album shown by its dates on the user's word can go back to its
  // own order.
  const bool by_its_dates = app.session.source.kind == engine::view::LibrarySource::Kind::Album &&
                            app.session.dates_in_album == app.session.source.album;
  if (album_order || by_its_dates) {
    // Ticked while the album's own order is in force. When the album is shown by its dates the
    // entry is present but unticked, and a click sends the key and albumOrder in a single command.
    const gui::Response own = menu.selectable_label(album_order, tr("Album Order"));
    widgets::register_widget(menu.ctx(), "sortAlbumOrder", own.rect);
    gui::on_hover_text(own, std::string(tr("This album keeps its own order while it is sorted by capture date "
                                           "and no filter is set")));
    if (own.is_clicked() && !album_order)
      (void)app.run_typed("library.sort", json::Value(json::Object{{"key", json::Value("captureDate")},
                                                                   {"albumOrder", json::Value(true)}}));
  }
  const std::array<std::tuple<std::string_view, std::string_view, SortKey>, 7> keys = {{
      {"Capture Date", "captureDate", SortKey::CaptureDate},
      {"Import Date", "importDate", SortKey::ImportDate},
      {"Modified Date", "editDate", SortKey::EditDate},
      {"File Name", "fileName", SortKey::FileName},
      {"Rating", "rating", SortKey::Rating},
      {"File Size", "fileSize", SortKey::FileSize},
      {"Random", "random", SortKey::Random},
  }};
  for (const auto& [label, key, k] : keys) {
    const bool by_date = k == SortKey::CaptureDate;
    // Capture Date and Album Order share the same sort key, so comparing the key alone would tick
    // both at once.
    if (!menu.selectable_label(sort.key == k && !(by_date && album_order), tr(label)).is_clicked()) continue;
    // Here the key is already captureDate, so sending it alone would say nothing about leaving the
    // album's order; albumOrder false carries that choice.
    if (by_date && album_order)
      (void)app.run_typed("library.sort", json::Value(json::Object{{"key", json::Value(std::string(key))},
                                                                   {"albumOrder", json::Value(false)}}));
    else
      run("key", json::Value(std::string(key)));
  }
  // A random order has no direction: both direction entries are then disabled and unticked, and
  // Reshuffle appears in addition.
  const bool random = sort.key == SortKey::Random;
  if (random && menu.button(tr("Reshuffle")).is_clicked()) (void)app.run_typed("library.shuffle", empty());
  menu.separator();
  menu.add_enabled_ui(!random, [&](gui::Ui& g) {
    if (g.selectable_label(!random && sort.ascending, tr("Ascending")).is_clicked()) run("ascending", json::Value(true));
    if (g.selectable_label(!random && !sort.ascending, tr("Descending")).is_clicked())
      run("ascending", json::Value(false));
  });
  menu.separator();
  (void)gui::widgets::label(menu, tr("Group by date"), weak);
  const std::array<std::tuple<std::string_view, std::string_view, GroupBy>, 5> groups = {{
      {"Automatic", "auto", GroupBy::Auto},
      {"Day", "day", GroupBy::Day},
      {"Month", "month", GroupBy::Month},
      {"Year", "year", GroupBy::Year},
      {"None", "none", GroupBy::None},
  }};
  for (const auto& [label, key, g] : groups)
    if (menu.selectable_label(sort.group == g, tr(label)).is_clicked()) run("group", json::Value(std::string(key)));
}

void click_zoom_menu(OmbrevalisApp& app, gui::Ui& menu) {
  for (std::uint32_t v : {100u, 200u, 300u, 400u, 800u}) {
    if (menu.selectable_label(app.state.clickZoom == v, std::to_string(v / 100) + ":1").is_clicked()) {
      (void)app.run_typed("view.clickZoom", json::Value(json::Object{{"ratio", json::Value(std::uint64_t{v / 100})}}));
      gui::close_popup(menu.ctx());
    }
  }
}

// Lays out from right to left, so the control added first ends up furthest right. Detail and
// Compare get toggles and zoom controls, Survey its one toggle, and the remaining views the
// thumbnail slider.
float right_side(OmbrevalisApp& app, gui::Ui& ui, Rect area, bool narrow_bar, Overflow& overflow) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const float mid = area.center().y;
  gui::Ui side = ui.child_ui(Rect(pos2(area.min.x, mid - 15), pos2(area.max.x, mid + 15)),
                             gui::Layout::right_to_left(gui::Align::Center));
  if (side.spacing().item_spacing.x != 6) side.style_mut().spacing.item_spacing.x = 6;
  const ViewMode v = app.state.view;
  // A toggle with no room left goes to the View menu.
  auto toggle = [&](std::string_view id, int n, bool on, std::string_view tip, std::string_view command) {
    // Once one toggle has overflowed, the later ones follow it even if they would fit, which keeps
    // the toggles in the bar an unbroken run from the right edge. The stored views point at string
    // literals, so they outlive the call.
    if (side.available_width() < 30 || !overflow.toggles.empty()) {
      overflow.toggles.push_back({tip, command, on});
      return;
    }
    if (widgets::icon_button(side, id, icon(n), on, vec2(30, 30), true, tip).is_clicked())
      (void)app.run_typed(command, empty());
  };
  if (v == ViewMode::compare || v == ViewMode::survey)
    toggle("autoAdvance", 36, app.state.autoAdvance, "Auto Advance after rating or flagging", "view.autoAdvance");
  if (v == ViewMode::detail || v == ViewMode::compare) {
    const auto ba = app.state.beforeAfter;
    // Lit for a comparison layout only; showing just the original does not count as on.
    const bool ba_on = ba != state::BeforeAfter::off && ba != state::BeforeAfter::original;
    toggle("beforeAfter", 34, ba_on, "Before/After (Y)", "view.beforeAfter");
    if (v == ViewMode::detail) toggle("faceBoxes", 70, app.state.faceBoxes, "Face boxes", "view.faceBoxes");
    toggle("filmstrip", 33, app.state.filmstrip, "Filmstrip (/)", "view.filmstrip");
    side.add_space(10);
    const gui::FontId font = gui::FontId::proportional(13);
    // In a narrow bar the click zoom is not added to the overflow: show offers it in the View menu
    // from the same narrow_bar flag.
    if (!narrow_bar) {
      centred(side, 20, [&](gui::Ui& u) {
        const gui::Response cz =
            widgets::dropdown(u, "clickZoom", click_zoom_text(i18n::language(), app.state.clickZoom), font, t.text);
        popup(u, side.id().with("clickZoom-popup"), cz, 120, [&](gui::Ui& m) { click_zoom_menu(app, m); });
      });
      side.add_space(6);
    }
    // The zoom, cut to the room left ("Einpa…"), or in the View menu when
    // not even that is left.
    if (side.available_width() < 44 || !overflow.toggles.empty()) {
      overflow.zoom = true;
    } else {
      centred(side, 20, [&](gui::Ui& u) {
        const gui::Response z =
            widgets::dropdown(u, "zoom", tr(zoom_label(app.state.zoom)), font, t.text, u.available_width());
        popup(u, side.id().with("zoom-popup"), z, 120, [&](gui::Ui& m) { zoom_menu(app, m); });
      });
    }
  } else if (v != ViewMode::survey) {
    if (side.available_width() < kMinSlider)
      overflow.slider = true;
    else
      centred(side, 20, [&](gui::Ui& u) { thumb_slider(app, u); });
  }
  const Rect used = side.min_rect();
  // With nothing drawn there is no meaningful left edge, so the area's right edge is returned and
  // the left side may use the whole width.
  return used.width() > 0 ? used.min.x : area.max.x;
}

void show(OmbrevalisApp& app, gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const Rect all = ui.max_rect();
  // The max keeps the bar inside a panel that is shorter than the bar itself.
  const Rect bar(pos2(all.min.x, std::max(all.min.y, all.max.y - t.bottom_bar_height)), all.max);
  const gui::Painter p = ui.painter().with_clip_rect(bar);
  p.rect_filled(bar, gui::CornerRadius{}, t.surface);
  p.hline(bar.min.x, bar.max.x, bar.min.y + 0.5f, gui::Stroke{1.0f, t.divider});
  const Rect r(pos2(bar.min.x + 12, bar.min.y), pos2(bar.max.x - 12, bar.max.y));
  gui::Ui body = ui.child_ui(r, gui::Layout::left_to_right(gui::Align::Center));
  body.set_clip_rect(bar.intersect(ui.clip_rect()));
  const float w = r.width();
  const bool narrow_bar = narrow(w);
  // The three groups below differ from the bar's style only in their gaps:
  // they share one copy of it, its gap set before each group is drawn.
  gui::Vec2& gaps = body.style_mut().spacing.item_spacing;

  // Step 1: the right side, leaving the left at least its single View
  // button (40 points and a gap).
  gaps.x = 6;
  // Filled by the right side and read when the View menu is built, so the right side must come
  // first. A control overflows only with less than 60 points left beside the 52 kept for the left,
  // which puts the left well under the 270 limit; the View button is therefore present whenever
  // something needs it.
  Overflow overflow;
  const float e =
      right_side(app, body, Rect(pos2(std::min(r.max.x, r.min.x + 40 + 12), r.min.y), r.max), narrow_bar, overflow);

  // Step 2: the left side.
  const Rect left_area(r.min, pos2(std::max(r.min.x, e - 12), r.max.y));
  const float mid = r.center().y;
  gui::Ui left = body.child_ui(Rect(pos2(left_area.min.x, mid - 16), pos2(left_area.max.x, mid + 16)),
                               gui::Layout::left_to_right(gui::Align::Center));
  gaps.x = 2;
  // Copied once, so a click that switches the view cannot change which controls the rest of this
  // frame draws.
  const ViewMode v = app.state.view;
  // The full set needs six buttons of 32 with gaps of 2, which is 202, then 10 + 1 + 10 + 30 for
  // the separator and Sort: 253 points before the remaining gaps.
  if (!compact_left(left_area.width())) {
    for (const ViewButton& b : kViews)
      if (widgets::icon_button(left, b.id, icon(b.icon), v == b.view, vec2(32, 32), true, b.tooltip).is_clicked())
        (void)app.run_typed("view." + std::string(b.id), empty());
    left.add_space(10);
    Rect sep = left.allocate_space(vec2(1, 22));
    sep = Rect::from_center_size(pos2(sep.center().x, mid), vec2(1, 22));
    left.painter().rect_filled(sep, gui::CornerRadius{}, t.border_strong);
    left.add_space(10);
    const gui::Response sort = widgets::icon_button(left, "sort", icon(26), false, vec2(30, 30), true, "Sort");
    popup(left, left.id().with("sort-popup"), sort, 200, [&](gui::Ui& m) { sort_menu(app, m); });
  } else {
    // The icon for a view that has no entry in kViews.
    int shown = 18;
    for (const ViewButton& b : kViews)
      if (v == b.view) shown = b.icon;
    const gui::Response view = widgets::icon_button(left, "viewOptions", icon(shown), true, vec2(40, 32), true, "View");
    const Rect chevron = Rect::from_center_size(pos2(view.rect.max.x - 5, view.rect.max.y - 5), vec2(7, 7));
    icons::paint_with(left.painter(), chevron, icon(35), t.text_strong);
    popup(left, left.id().with("view-popup"), view, 200, [&](gui::Ui& m) {
      for (const ViewButton& b : kViews)
        if (m.selectable_label(v == b.view, tr(b.tooltip)).is_clicked()) {
          (void)app.run_typed("view." + std::string(b.id), empty());
          gui::close_popup(ctx);
        }
      m.separator();
      gui::menu_button(m, tr("Sort"), [&](gui::Ui& sub) { sort_menu(app, sub); });
      // A narrow bar in these views always has the compact left side: from a row of 359 points,
      // three toggles and their gaps take 102 and the margin 12, leaving 245 at most.
      if (narrow_bar && (v == ViewMode::detail || v == ViewMode::compare))
        gui::menu_button(m, click_zoom_text(i18n::language(), app.state.clickZoom),
                         [&](gui::Ui& sub) { click_zoom_menu(app, sub); });
      if (overflow.zoom) gui::menu_button(m, tr("Zoom"), [&](gui::Ui& sub) { zoom_menu(app, sub); });
      if (overflow.slider) {
        m.separator();
        gui::widgets::LabelOptions weak;
        weak.color = t.text_muted;
        (void)gui::widgets::label(m, tr("Thumbnail Size"), weak);
        // The menu stays open here, so the slider can be dragged for as long as needed.
        thumb_slider(app, m);
      }
      for (const Overflow::Toggle& o : overflow.toggles)
        if (m.selectable_label(o.on, tr(o.label)).is_clicked()) {
          (void)app.run_typed(o.command, empty());
          gui::close_popup(ctx);
        }
    });
  }
  const float left_end = left.min_rect().width() > 0 ? left.min_rect().max.x : r.min.x;

  // Step 3: the centre cluster.
  const bool has_clip = app.session.clipboard.has_value();
  const std::string_view copy_text = i18n::tr(has_clip ? "Paste Edit Settings" : "Copy Edit Settings");
  // The whole text is laid out before anything is placed, because its width decides the size of
  // the cluster.
  const auto galley =
      widgets::kept_text(ctx, kCopyTextSlot, copy_text, gui::FontId::proportional(13), t.text);
  const Cluster c = cluster(galley->size().x, left_end, e, r.center().x);
  if (!c.pill) return;
  const auto active = app.session.active();
  // Null when there is no active photo or the catalog does not know it. The pill is still drawn
  // then, with no stars and no flag lit, but the copy button is greyed out and ignores clicks.
  const catalog::model::Photo* photo = active ? app.session.catalog.photo(*active) : nullptr;
  const float y = r.center().y - 15;
  const Rect pill = Rect::from_min_size(pos2(c.x, y), vec2(208, 30));
  p.rect_filled(pill, gui::CornerRadius::same(15), t.surface_sunken);
  gui::Ui in = body.child_ui(Rect(pos2(c.x + 10, y + 4), pos2(c.x + 198, y + 26)),
                             gui::Layout::left_to_right(gui::Align::Center));
  gaps.x = 3;
  widgets::StarsOut stars;
  centred(in, 19, [&](gui::Ui& u) { stars = widgets::stars(u, "bottom", photo ? photo->rating : 0, 19); });
  // The stars rate as the rating keys do, with their toast.
  if (stars.clicked) (void)shortcuts::rate(app, stars.rating);
  in.add_space(6);
  using catalog::model::Flag;
  const std::array<std::tuple<std::string_view, int, std::string_view, Flag>, 3> flags = {{
      {"unflag", 29, "none", Flag::None}, {"pick", 30, "pick", Flag::Pick}, {"reject", 31, "reject", Flag::Reject}}};
  for (const auto& [name, n, value, flag] : flags) {
    auto [rect, resp] = in.allocate_exact_size(vec2(22, 22), gui::Sense::click());
    widgets::register_widget(ctx, "flag:", name, rect);
    // The unflag icon is never shown as set, so an unflagged photo has all three icons in their
    // plain colour.
    const bool set = photo && flag != Flag::None && photo->flag == flag;
    const gui::Color32 colour = set ? (flag == Flag::Pick ? t.foreground_max : t.danger)
                                    : resp.hovered ? t.text_strong : t.icon;
    icons::paint_with(in.painter(), rect.shrink(3), icon(n), colour);
    if (resp.is_clicked())
      (void)app.run_typed("photo.flag",
                          targeted(app, json::Value(json::Object{{"flag", json::Value(std::string(value))}})));
  }
  if (!c.buttons) return;
  const Rect copy = Rect::from_min_size(pos2(c.x + 218, y), vec2(c.button, 30));
  const gui::Response cr = body.interact(copy, body.id().with("copy-settings"), gui::Sense::click());
  widgets::register_widget(ctx, "button:copySettings", copy);
  p.rect_filled(copy, gui::CornerRadius::same(15), cr.hovered ? t.control_hover : t.surface_sunken);
  // Cut to the button, the whole text shows on hover.
  const float room = c.button - 24;
  const auto shown = galley->size().x <= room + 0.5f ? galley
                                              : widgets::kept_one_line(ctx, kCopyTextSlot.with("cut"), copy_text,
                                                                       gui::FontId::proportional(13),
                                                                       photo ? t.text : t.text_disabled, room);
  if (shown != galley) gui::on_hover_text(cr, std::string(copy_text));
  // The whole-text layout was made in the normal text colour, so it is reused only when a photo is
  // present. The cut layout was made in the right colour already, and the greyed whole text is
  // drawn afresh.
  if (photo || shown != galley)
    p.galley(gui::Align2::center_center().anchor_size(copy.center(), shown->size()).min, shown);
  else
    p.text(copy.center(), gui::Align2::center_center(), std::string(copy_text), gui::FontId::proportional(13),
           t.text_disabled);
  if (cr.is_clicked() && photo) {
    const bool paste = has_clip;
    // A failed command shows its own message; the short confirmation appears only on success.
    if (auto done = app.run_typed(paste ? "develop.paste" : "develop.copy", empty()); done)
      app.toast_for(&ctx, tr(paste ? "Settings pasted" : "Edit settings copied"), 1.4);
    else
      app.toast_error(&ctx, done.error().message);
  }
  // Ends exactly at the cluster's width: with a button of 136 it runs from 358 to 388. Unlike the
  // copy button it needs no active photo.
  const Rect gear = Rect::from_min_size(pos2(c.x + 218 + c.button + 4, y), vec2(30, 30));
  const gui::Response gr = body.interact(gear, body.id().with("copy-gear"), gui::Sense::click());
  widgets::register_widget(ctx, "icon:copyGear", gear);
  p.rect_filled(gear, gui::CornerRadius::same(15), gr.hovered ? t.control_hover : t.surface_sunken);
  icons::paint_with(p, gear.shrink(7), icon(32), t.icon);
  if (gr.is_clicked()) (void)app.run_typed("dialog.copySettings", empty());
}

}  // namespace ui::panels::bottombar
