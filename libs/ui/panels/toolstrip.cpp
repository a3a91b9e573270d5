#include "ui/panels/toolstrip.hpp"

#include <array>
#include <string_view>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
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
  std::string_view label = {};  // its row in More's menu, when it is folded there
};

constexpr std::array<Tool, 9> kTop = {{
    {"presets", 15, "Presets (Shift+P)", false, "Presets"},
    {"edit", 9, "Edit (E)", true, "Edit"},
    {"crop", 10, "Crop & Rotate (C)", false, "Crop & Rotate"},
    {"remove", 11, "Remove (H)", false, "Remove"},
    {"masking", 12, "Masking (M)", false, "Masking"},
    {"redeye", 13, "Red Eye", true, "Red Eye"},
    {"versions", 16, "Versions (Shift+V)", false, "Versions"},
    {"activity", 17, "History & Activity", false, "History & Activity"},
    {"more", 18, "More"},
}};
constexpr std::array<Tool, 2> kBottom = {{{"keywords", 19, "Keywords (K)"}, {"info", 20, "Info (I)"}}};
// The strip's measures: a button's height, the gap between the top
// group's items, the bottom group's region and the least gap kept above it.
constexpr float kButton = 40, kGap = 6, kBottomRegion = 96;

// kept_tools: how many of the top group's tools before More stand in the
// strip when `height` points are free above the bottom group; the others,
// the last ones, fold into More's menu.
std::size_t kept_tools(float height) {
  const std::size_t tools = kTop.size() - 1;
  for (std::size_t kept = tools;; --kept) {
    float h = kButton;  // More
    for (std::size_t i = 0; i < kept; ++i) h += kButton + kGap + (kTop[i].separator_after ? 1 + kGap : 0);
    if (h <= height || kept == 0) return kept;
  }
}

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

void run_tool(OmbrevalisApp& app, const Tool& tool) {
  if (tool.name == "more") {
    app.state.dialog = state::Dialog{state::dialogs::About{}};
    return;
  }
  (void)app.run_typed("panel." + std::string(tool.name), json::Value::object());
}

gui::Response button(OmbrevalisApp& app, gui::Ui& ui, const Tool& tool, bool photo, float width, bool menu = false) {
  const bool always = tool.name == "activity" || tool.name == "more";
  const gui::Vec2 size(width, kButton);
  // The activity button's tip names its shortcut: made only while it can
  // show (the pointer over the button) or a screen reader reads it.
  std::string tip;
  if (tool.name == "activity") {
    gui::Context& ctx = ui.ctx();
    if (ctx.accessibility_wanted() || ui.rect_contains_pointer(ui.next_widget_rect(size))) tip = activity_tooltip();
  }
  const gui::Response r = widgets::icon_button(ui, tool.name, static_cast<icons::Icon>(tool.icon),
                                               highlighted(app, tool.name), size, always || photo,
                                               tip.empty() ? tool.tooltip : std::string_view(tip));
  if (r.is_clicked() && !menu) run_tool(app, tool);
  return r;
}

// more_menu: More's menu while tools are folded into it: each folded tool
// (highlighted and enabled as its button would be), then About.
void more_menu(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& more, std::size_t kept, bool photo) {
  const gui::Id id("tool-strip-more");
  gui::toggle_on_click(more, id);
  gui::popup_below(ui, id, more, gui::PopupClose::OnClick, [&](gui::Ui& menu) {
    gui::popup_rows(menu, [&](gui::Ui& list) {
      for (std::size_t i = kept; i + 1 < kTop.size(); ++i) {
        const Tool& tool = kTop[i];
        gui::widgets::ButtonOptions o;
        o.frame = false;
        o.shortcut_text = " ";  // the label at the left, as a menu's
        o.selected = highlighted(app, tool.name);
        o.enabled = photo || tool.name == "activity";
        const gui::Response r = gui::widgets::button(list, std::string(i18n::tr(tool.label)), o);
        widgets::register_widget(list.ctx(), "stripMore:", tool.name, r.rect);
        if (r.is_clicked()) run_tool(app, tool);
      }
      list.separator();
      gui::widgets::ButtonOptions o;
      o.frame = false;
      o.shortcut_text = " ";
      const gui::Response about = gui::widgets::button(list, std::string(i18n::tr("About Kessimbra Veloro")), o);
      widgets::register_widget(list.ctx(), "stripMore:about", about.rect);
      if (about.is_clicked()) run_tool(app, kTop.back());
    });
  });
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
  // own, without copying the style each frame). Where the window is too
  // short for it above the bottom group (its least height, or a job's card
  // or a banner above the strip), its last tools before More fold into
  // More's menu rather than lie over the bottom group.
  const float extra = kGap - top.spacing().item_spacing.y;
  const std::size_t kept = kept_tools(content.height() - kBottomRegion - kGap);
  for (std::size_t i = 0; i < kTop.size(); ++i) {
    if (i >= kept && i + 1 < kTop.size()) continue;
    const Tool& tool = kTop[i];
    const bool folding = i + 1 == kTop.size() && kept + 1 < kTop.size();
    const gui::Response r = button(app, top, tool, photo, w, folding);
    if (folding) more_menu(app, top, r, kept, photo);
    top.add_space(extra);
    if (tool.separator_after && i < kept) {
      separator(top, t);
      top.add_space(extra);
    }
  }
  const gui::Rect low(gui::pos2(content.min.x, content.max.y - kBottomRegion), content.max);
  gui::Ui bottom = ui.child_ui(low, gui::Layout::top_down(gui::Align::Center));
  bottom.set_clip_rect(strip);
  for (const Tool& tool : kBottom) button(app, bottom, tool, photo, w);
  return w;
}

}  // namespace ui::panels::strip
