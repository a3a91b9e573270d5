#include "ui/panels/topbar.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "catalog/filter.hpp"
#include "engine/session/chips.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/bar_ui.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::topbar {
namespace {

using gui::pos2;
using gui::Rect;
using gui::vec2;
using i18n::fill;
using i18n::Locale;
using icons::Icon;

// Without an integrated title bar the bar leaves 10 points on the left;
// with one, 78 for the system's window buttons.
constexpr float kLeftMargin = 10;
constexpr float kLeftMarginIntegrated = 78;
constexpr float kRightMargin = 12;
// The navigation row: three 30-point buttons, 4 apart, 8 more after the
// first.
constexpr float kNavigation = 3 * 30 + 3 * 4 + 8;
// The in-window menu bar starts 14 after it.
constexpr float kBeforeMenu = 14;
// The field keeps 16 from the menu bar (or the navigation row).
constexpr float kBeforeField = 16;
// The field at its narrowest: 160 while buttons can give way for it, 100
// beside the last two.
constexpr float kComfortField = 160;
constexpr float kLeastField = 100;
// The filter button reaches this far right of the field.
constexpr float kFilterReach = 36;
// The squares on the right: 28 wide, 40 apart, the first centred 18 from
// the edge, 4 clear of what stands left of them.
constexpr float kSquare = 28;
constexpr float kButtonPitch = 40;
constexpr float kButtonCentre = 18;
constexpr float kSquareGap = 4;
// The slots of the kept texts.
const gui::Id kPlaceholderSlot("topbar-search-placeholder");
const gui::Id kFilterBadgeSlot("topbar-filter-badge");
const gui::Id kUnsavedBadgeSlot("topbar-unsaved-badge");

// buttons_left: the left edge of the leftmost of `n` right-hand buttons
// packed against `right` (`right` itself without any).
float buttons_left(float right, std::size_t n) {
  return n == 0 ? right : right - kButtonCentre - kButtonPitch * static_cast<float>(n - 1) - kSquare / 2;
}

// icon: the icon of a number in the built-in set.
constexpr Icon icon(int n) { return static_cast<Icon>(n); }

// paint_badge: a filled circle with its text; the text's layout is kept
// under `slot` while it stays the same.
void paint_badge(const gui::Painter& p, gui::Id slot, gui::Pos2 centre, float radius, gui::Color32 fill_colour,
                 std::string_view text, gui::Color32 text_colour) {
  p.circle_filled(centre, radius, fill_colour);
  const auto g = widgets::kept_text(p.ctx(), slot, text, theme::Tokens::semibold(9.5f), text_colour);
  p.galley(gui::Align2::center_center().anchor_size(centre, g->size()).min, g);
}

// A 28-point square on the bar's middle that senses clicks, with its icon;
// `base` is the bar's id for its squares.
struct Square {
  Rect rect;
  gui::Response response;
};
Square square(gui::Ui& ui, gui::Id base, gui::Pos2 centre, std::string_view id) {
  const Rect r = Rect::from_center_size(centre, vec2(28, 28));
  gui::Response resp = ui.interact(r, base.with(id), gui::Sense::click());
  return {r, resp};
}

}  // namespace

Field search_field(float left, float right, std::optional<float> menu_width) {
  float width = std::max(std::min((right - left) - 540.0f, 640.0f), 200.0f);
  const float centre = (left + right) / 2;
  if (menu_width) {
    const float limit = 2 * (centre - (left + 140 + *menu_width + 24));
    if (!std::isnan(limit)) width = std::min(width, limit);
    width = std::max(width, 200.0f);
  }
  return {centre - width / 2, centre + width / 2, centre};
}

Layout layout(float left, float right, float start, std::optional<float> menu_width) {
  // The buttons in the order they give way, and their places from the
  // right edge.
  constexpr std::array<std::size_t, kButtons> kGivingWay = {0, 2, 3, 5, 4, 1};
  // The buttons the field keeps beside it at the least.
  constexpr std::size_t kWithField = 2;
  const Field wanted = search_field(left, right, menu_width);
  const auto shown = [&](std::size_t kept) {
    std::vector<std::size_t> out;
    for (std::size_t place = 0; place < kButtons; ++place) {
      if (std::find(kGivingWay.end() - static_cast<std::ptrdiff_t>(kept), kGivingWay.end(), place) != kGivingWay.end())
        out.push_back(place);
    }
    return out;
  };
  for (std::size_t kept = kButtons; kept >= kWithField; --kept) {
    // The field from `lo` to `hi`, its filter button beside it.
    const float lo = start + kBeforeField;
    const float hi = buttons_left(right, kept) - kSquareGap - kFilterReach;
    const float width = wanted.right - wanted.left;
    const float half = std::min(wanted.centre - lo, hi - wanted.centre);
    if (2 * half >= width) return {wanted, shown(kept)};
    if (2 * half >= kComfortField) return {Field{wanted.centre - half, wanted.centre + half, wanted.centre}, shown(kept)};
    if (const float room = std::min(width, hi - lo); room >= (kept > kWithField ? kComfortField : kLeastField)) {
      const float centre = (lo + hi) / 2;
      return {Field{centre - room / 2, centre + room / 2, centre}, shown(kept)};
    }
  }
  for (std::size_t kept = kButtons; kept > 0; --kept) {
    if (buttons_left(right, kept) - kSquareGap >= start) return {std::nullopt, shown(kept)};
  }
  return {};
}

std::string filter_tooltip(Locale locale, std::size_t n) {
  if (n == 0) return std::string(i18n::tr(locale, "Filter bar"));
  return fill(i18n::tr_count(locale, n, "Filter bar — {} active filter", "Filter bar — {} active filters"),
              {std::to_string(n)});
}

std::string unsaved_tooltip(Locale locale, std::size_t n, const std::string& error) {
  return fill(i18n::tr_count(locale, n,
                             "{} change saved in memory but not written to disk: {}\nKessimbra Veloro retries "
                             "automatically; quitting now would lose it.",
                             "{} changes saved in memory but not written to disk: {}\nKessimbra Veloro retries "
                             "automatically; quitting now would lose them."),
              {std::to_string(n), i18n::tr_filled(locale, error)});
}

void window_handle(gui::Ui& ui, Rect rect, const WindowOps& ops) {
  gui::Context& ctx = ui.ctx();
  widgets::register_widget(ctx, "region:titlebar", rect);
  const gui::Id id = gui::Id("titlebar-handle");
  const gui::Id press_id = gui::Id("titlebar-press-on-widget");
  const gui::Response r = ui.interact(rect, id, gui::Sense::click_and_drag());
  const auto& input = ctx.input();
  if (r.contains_pointer && input.pointer.primary_pressed()) {
    const auto at = ctx.pointer_interact_pos();
    ctx.data().insert<bool>(press_id, at && ops.on_widget && ops.on_widget(*at));
  }
  if (ops.fullscreen) return;
  if (r.is_double_clicked()) {
    const bool now = ops.maximised && ops.maximised();
    if (ops.set_maximised) ops.set_maximised(!now);
  } else if (r.drag_started && input.pointer.primary_down()) {
    if (!ctx.data().get<bool>(press_id).value_or(false) && ops.start_drag) ops.start_drag();
  }
}

float show(OmbrevalisApp& app, gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const Locale locale = i18n::language();
  const float height = t.top_bar_height;
  const Rect all = ui.max_rect();
  const Rect bar(all.min, pos2(all.max.x, std::min(all.max.y, all.min.y + height)));
  const gui::Painter p = ui.painter().with_clip_rect(bar);
  // The bar's fill and the separator along its lower edge.
  p.rect_filled(bar, gui::CornerRadius{}, t.surface);
  p.hline(bar.min.x, bar.max.x, bar.max.y - 0.5f, gui::Stroke{1.0f, t.divider});

  const bool integrated = app.integrated_title_bar;
  const float left_margin = integrated ? kLeftMarginIntegrated : kLeftMargin;
  const Rect content(pos2(bar.min.x + left_margin, bar.min.y), pos2(bar.max.x - kRightMargin, bar.max.y));
  const float mid_y = content.center().y;

  if (integrated) {
    WindowOps ops = app.window_ops;
    ops.fullscreen = app.window_fullscreen;
    const widgets::Registry& last = app.widget_registry;
    ops.on_widget = [&last](gui::Pos2 at) {
      return std::any_of(last.begin(), last.end(), [&](const auto& w) {
        return w.first != "region:titlebar" && !w.first.starts_with("panel:") && w.second.contains(at);
      });
    };
    window_handle(ui, bar, ops);
  }

  // The search field's place, around the in-window menu bar when there is one.
  gui::Ui row = ui.child_ui(Rect(pos2(content.min.x, mid_y - 15), pos2(content.max.x, mid_y + 15)),
                            gui::Layout::left_to_right(gui::Align::Center));
  const std::optional<float> menu_width =
      app.native_menu ? std::nullopt : std::optional<float>(menubar::bar_width(row));
  const float start =
      content.min.x + kNavigation + (app.native_menu ? 0.0f : kBeforeMenu + menubar::compact_width(row));
  const Layout placed = layout(content.min.x, content.max.x, start, menu_width);

  // Navigation row: its buttons stand 4 apart, the style's gap and the
  // difference as space (whole points, so the same places as a style of
  // its own, without copying the style each frame).
  const float gap = 4 - row.spacing().item_spacing.x;
  if (widgets::icon_button(row, "sidebar", Icon::Sidebar, app.state.leftPanel, vec2(30, 30), true,
                           "Show/hide My Photos panel")
          .is_clicked())
    (void)app.run_typed("view.leftPanel", json::Value::object());
  row.add_space(8 + gap);
  if (widgets::icon_button(row, "back", Icon::Back, false, vec2(30, 30), true, "Back").is_clicked())
    (void)app.run_typed("view.back", json::Value::object());
  row.add_space(gap);
  (void)widgets::icon_button(row, "forward", Icon::Forward, false, vec2(30, 30), false, "Forward");
  if (!app.native_menu) {
    row.add_space(10 + gap);
    const float end =
        placed.field ? placed.field->left - kBeforeField : buttons_left(content.max.x, placed.buttons.size()) - kSquareGap;
    const float room = std::max(0.0f, end - row.cursor().x);
    const float x = row.cursor().x;
    row.allocate_ui_at_rect(Rect(pos2(x, mid_y - 11), pos2(x + room, mid_y + 11)),
                            [&](gui::Ui& menu) { menubar::show_in_window(app, menu, room); });
  }

  // Search field, when it has room.
  const gui::Id squares = ui.id().with("top");
  // A focus request finds no field while it has no room.
  if (!placed.field) app.state.focusSearch = false;
  if (placed.field) {
    const Field& field = *placed.field;
    const Rect box(pos2(field.left, mid_y - 14), pos2(field.right, mid_y + 14));
    const gui::Id field_id = text_field::field_id("field:search");
    const bool focused_before = ctx.memory().has_focus(field_id);
    p.rect(box, gui::CornerRadius::same(4), focused_before ? t.surface_sunken : t.field,
           gui::Stroke{1.0f, focused_before ? t.accent : t.chip});
    const std::string before = app.state.search;
    // The placeholder sits where the field draws its text.
    float text_y = mid_y;
    {
      const Rect inner(pos2(box.min.x + 10, box.min.y + 4), pos2(box.max.x - 10, box.max.y - 4));
      gui::Ui fui = ui.child_ui(inner, gui::Layout::left_to_right(gui::Align::Center));
      text_field::TextField f("field:search", app.state.search);
      f.label(std::string(i18n::tr("Search Photos")));
      f.font = gui::FontId::proportional(13.5f);
      f.text_colour = t.text_strong;
      f.width = box.width() - 20;
      f.framed = false;
      f.margin = gui::Margin::same(0);
      if (app.state.focusSearch) {
        app.state.focusSearch = false;
        f.focus_now = true;
      }
      text_y = f.show(fui).response.rect.center().y;
    }
    const bool focused = ctx.memory().has_focus(field_id);
    if (!focused && app.state.search.empty()) {
      const auto g = widgets::kept_text(ctx, kPlaceholderSlot, i18n::tr("Search Photos"),
                                        gui::FontId::proportional(13.5f), t.text_muted);
      // A narrowed field too short for the words shows the magnifier alone.
      const bool worded = 24 + g->size().x <= box.width() - 20;
      const float group = worded ? 24 + g->size().x : 16;
      const float x0 = box.center().x - group / 2;
      icons::paint_with(p, Rect(pos2(x0, text_y - 8), pos2(x0 + 16, text_y + 8)), Icon::Search, t.text_muted);
      if (worded) p.galley(pos2(x0 + 24, text_y - g->size().y / 2), g, t.text_muted);
    }
    if (app.state.search != before)
      (void)app.run_typed("library.filter", json::Value(json::Object{{"text", json::Value(app.state.search)}}));

    // Filter button with its badge.
    {
      const Square sq = square(ui, squares, pos2(field.right + 22, mid_y), "filter-btn");
      widgets::register_widget(ctx, "icon:filter", sq.rect);
      const bool any = !(app.session.filter == catalog::query::Filter{});
      const std::size_t n = any ? app.caches.filter_chips(app.session.filter, app.session.catalog)->size() : 0;
      const gui::Color32 colour = any || app.state.filterBar ? t.accent : sq.response.hovered ? t.text_strong : t.icon;
      icons::paint_with(p, sq.rect.shrink(6), Icon::Filter, colour);
      if (n > 0)
        paint_badge(p, kFilterBadgeSlot, pos2(sq.rect.max.x - 3, sq.rect.min.y + 8), 7, t.accent,
                    std::to_string(n), t.surface_sunken);
      if (sq.response.hovered) gui::on_hover_text(sq.response, filter_tooltip(locale, n));
      if (sq.response.is_clicked()) (void)app.run_typed("view.filterBar", json::Value::object());
    }
  }

  // The buttons on the right that have room, from right to left. Their
  // tooltips are made only while the pointer is on them.
  struct Button {
    std::string_view name;  // registered as "icon:<name>"
    Icon icon;
    std::string_view command;
  };
  const auto mode = app.state.settings.appearanceMode;
  const Icon appearance_icon = mode == state::AppearanceMode::automatic ? icon(75)
                               : mode == state::AppearanceMode::dark    ? icon(77)
                                                                        : icon(76);
  const auto unsaved = app.session.unsaved();
  const auto tooltip = [&](std::size_t i) -> std::string {
    switch (i) {
      case 0: return std::string(i18n::tr("Get Kessimbra support on GitHub"));
      case 1:
        return unsaved ? unsaved_tooltip(locale, unsaved->first, unsaved->second)
                       : std::string(i18n::tr("Local library — no cloud account needed"));
      case 2: return std::string(i18n::tr("Keyboard shortcuts"));
      case 3: return std::string(i18n::tr("Export"));
      case 4: return std::string(i18n::tr("Activity"));
      default: {
        const std::string_view mode_name = mode == state::AppearanceMode::automatic ? "Sync with System"
                                           : mode == state::AppearanceMode::dark    ? "Dark Mode"
                                                                                    : "Light Mode";
        return std::string(i18n::tr("Appearance Mode")) + ": " + std::string(i18n::tr(mode_name));
      }
    }
  };
  const std::array<Button, kButtons> buttons = {{
      {"discord", icon(69), "app.discord"},
      {"cloud", Icon::Cloud, ""},
      {"help", Icon::Help, "app.shortcuts"},
      {"share", Icon::Share, "dialog.export"},
      {"bell", Icon::Bell, "panel.activity"},
      {"appearance", appearance_icon, "view.appearance"},
  }};
  for (std::size_t slot = 0; slot < placed.buttons.size(); ++slot) {
    const std::size_t i = placed.buttons[slot];
    const Button& b = buttons[i];
    const Square sq = square(
        ui, squares, pos2(content.max.x - kButtonCentre - kButtonPitch * static_cast<float>(slot), mid_y), b.name);
    widgets::register_widget(ctx, "icon:", b.name, sq.rect);
    gui::Color32 colour = sq.response.hovered ? t.text_strong : t.icon;
    const Rect icon_rect = sq.rect.shrink(5);
    if (b.name == "cloud" && unsaved) {
      colour = t.warning;
      icons::paint_with(p, icon_rect, b.icon, colour);
      const Rect dot = Rect::from_center_size(pos2(icon_rect.max.x, sq.rect.min.y + 6), vec2(12, 12));
      paint_badge(p, kUnsavedBadgeSlot, dot.center(), 6, t.danger, "!", t.surface_sunken);
      widgets::register_widget(ctx, "indicator:unsaved", sq.rect);
    } else {
      icons::paint_with(p, icon_rect, b.icon, colour);
    }
    if (sq.response.hovered) gui::on_hover_text(sq.response, tooltip(i));
    if (sq.response.is_clicked() && !b.command.empty()) (void)app.run_typed(b.command, json::Value::object());
    if (b.name == "appearance") {
      gui::context_menu(sq.response, [&](gui::Ui& menu) {
        const gui::Response settings = menu.button(std::string(i18n::tr("Appearance Settings…")));
        widgets::register_widget(ctx, "menu:appearanceSettings", settings.rect);
        if (settings.is_clicked()) {
          (void)app.run_typed("app.settings", json::Value(json::Object{{"tab", json::Value("interface")}}));
          gui::close_popup(ctx);
        }
        const auto in_force = theme::current(ctx);
        const auto& favourites = app.state.settings.favoriteThemes;
        const std::array<std::array<theme::ThemeKind, 2>, 2> groups = {
            {{theme::ThemeKind::Silver, theme::ThemeKind::Paper},
             {theme::ThemeKind::Charcoal, theme::ThemeKind::Midnight}}};
        for (const auto& group : groups) {
          bool first = true;
          for (theme::ThemeKind kind : group) {
            const std::string id(theme::id(kind));
            if (std::find(favourites.begin(), favourites.end(), id) == favourites.end()) continue;
            if (first) menu.separator();
            first = false;
            const gui::Response entry =
                menu.selectable_label(in_force == kind, std::string(i18n::tr(theme::name(kind))));
            widgets::register_widget(ctx, "menu:themeFavorite-" + id, entry.rect);
            if (entry.is_clicked()) {
              (void)app.run_typed("view.theme", json::Value(json::Object{{"theme", json::Value(id)}}));
              gui::close_popup(ctx);
            }
          }
        }
      });
    }
  }
  return bar.height();
}

}  // namespace ui::panels::topbar
