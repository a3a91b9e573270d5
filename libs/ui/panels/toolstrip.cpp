#include "ui/panels/toolstrip.hpp"

#include <array>
#include <string_view>

#include "ui/app/app.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::strip {
namespace {

using state::RightPanel;

struct Tool {
  std::string_view name;
  int icon;
  std::string_view tooltip;
  bool separator_after = false;
};

constexpr std::array<Tool, 9> kTop = {{
    {"presets", 15, "Presets (Shift+P)"},
    {"edit", 9, "Edit (E)", true},
    {"crop", 10, "Crop & Rotate (C)"},
    {"remove", 11, "Remove (H)"},
    {"masking", 12, "Masking (M)"},
    {"redeye", 13, "Red Eye", true},
    {"versions", 16, "Versions (Shift+V)"},
    {"activity", 17, "History & Activity"},
    {"more", 18, "More"},
}};
constexpr std::array<Tool, 2> kBottom = {{{"keywords", 19, "Keywords (K)"}, {"info", 20, "Info (I)"}}};

bool highlighted(const OmbrevalisApp& app, std::string_view name) {
  const RightPanel r = app.state.right;
  if (name == "presets") return app.state.presets;
  if (name == "edit") return r == RightPanel::edit || r == RightPanel::profiles;
  if (name == "crop") return r == RightPanel::crop;
  if (name == "remove") return r == RightPanel::remove;
  if (name == "masking") return r == RightPanel::masking;
  if (name == "redeye") return r == RightPanel::redEye;
  if (name == "versions") return r == RightPanel::versions;
  if (name == "activity") return r == RightPanel::activity;
  if (name == "keywords") return r == RightPanel::keywords;
  if (name == "info") return r == RightPanel::info;
  return false;
}

}  // namespace

std::string activity_tooltip() {
  std::string tip(i18n::tr("History & Activity"));
  const menus::UiCommand* c = menus::find_command("panel.activity");
  if (c && c->shortcut) tip += " (" + menubar::shortcut_text(*c->shortcut, false) + ")";
  return tip;
}

namespace {

void button(OmbrevalisApp& app, gui::Ui& ui, const Tool& tool, bool photo, float width) {
  const bool always = tool.name == "activity" || tool.name == "more";
  const gui::Vec2 size(width, 40);
  // The activity button's tip names its shortcut: made only while it can
  // show (the pointer over the button) or a screen reader reads it.
  std::string tip;
  if (tool.name == "activity") {
    gui::Context& ctx = ui.ctx();
    const auto at = ctx.input().pointer.hover_pos();
    if (ctx.accessibility_wanted() || (at && ui.next_widget_rect(size).contains(*at))) tip = activity_tooltip();
  }
  const gui::Response r = widgets::icon_button(ui, tool.name, static_cast<icons::Icon>(tool.icon),
                                               highlighted(app, tool.name), size, always || photo,
                                               tip.empty() ? tool.tooltip : std::string_view(tip));
  if (!r.is_clicked()) return;
  if (tool.name == "more") {
    app.state.dialog = state::Dialog{state::dialogs::About{}};
    return;
  }
  (void)app.run_typed("panel." + std::string(tool.name), json::Value::object());
}

}  // namespace

void separator(gui::Ui& ui, const theme::Tokens& tokens) {
  const auto [rect, r] = ui.allocate_exact_size(gui::vec2(tokens.strip_width - 16, 1), gui::Sense::hover());
  (void)r;
  ui.painter().rect_filled(rect, gui::CornerRadius{}, widgets::times(tokens.border_strong, 0.7f));
}

float show(OmbrevalisApp& app, gui::Ui& ui) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Rect all = ui.max_rect();
  const float w = t.strip_width;
  const gui::Rect strip(gui::pos2(all.max.x - w, all.min.y), all.max);
  const gui::Painter p = ui.painter().with_clip_rect(strip);
  p.rect(strip, gui::CornerRadius{}, t.surface, gui::Stroke{1.0f, t.divider});
  p.vline(strip.min.x + 0.5f, strip.min.y, strip.max.y, gui::Stroke{1.0f, t.divider});
  const bool photo = app.session.active().has_value();
  const gui::Rect content(gui::pos2(strip.min.x, strip.min.y + 8), gui::pos2(strip.max.x, strip.max.y - 8));
  gui::Ui top = ui.child_ui(content, gui::Layout::top_down(gui::Align::Center));
  top.set_clip_rect(strip);
  // The top group stands 6 apart: the style's gap and the rest as space
  // after each item (whole points, so the same places as a style of its
  // own, without copying the style each frame).
  const float extra = 6 - top.spacing().item_spacing.y;
  for (const Tool& tool : kTop) {
    button(app, top, tool, photo, w);
    top.add_space(extra);
    if (tool.separator_after) {
      separator(top, t);
      top.add_space(extra);
    }
  }
  const gui::Rect low(gui::pos2(content.min.x, content.max.y - 96), content.max);
  gui::Ui bottom = ui.child_ui(low, gui::Layout::top_down(gui::Align::Center));
  bottom.set_clip_rect(strip);
  for (const Tool& tool : kBottom) button(app, bottom, tool, photo, w);
  return w;
}

}  // namespace ui::panels::strip
