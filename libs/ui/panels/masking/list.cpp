// The mask list: one row per mask (select, show or hide, rename in place,
// the row's menu), the "+" and "−" component buttons under the selected
// row, and the overlay options under the list.
#include <algorithm>
#include <array>
#include <cstdio>

#include "develop/controls.hpp"
#include "gui/containers.hpp"
#include "gui/text_edit.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/panels/masking/masking.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::masking {
namespace list_impl {

#ifdef __APPLE__
// Fixed when the program is built; all_overlays_tip passes it on to choose how a shortcut is
// written.
constexpr bool kMacSymbols = true;
#else
constexpr bool kMacSymbols = false;
#endif

using develop::settings::Mask;

// Renaming: the mask whose row is the name editor, with the text edited.
struct Renaming {
  std::uint32_t id = 0;
  std::string text;
};
// Holds an optional Renaming between frames; an empty one means no mask is being renamed.
const gui::Id kRenaming = gui::Id("masking-renaming");

// The first component alone decides the icon, and a mask without components gets the ring. The
// numbers are positions among the shape kinds, in the order of kKindLabels in components.cpp: 3 is
// Color, 4 is Luminance and 7 is Sky. Kinds without a case, such as Object at 9, share the Subject
// icon.
icons::Icon row_icon(const Mask& m) {
  if (m.components.empty()) return icons::Icon::Ring;
  switch (m.components.front().shape.kind.index()) {
    case 0: return icons::Icon::Brush;
    case 1: return icons::Icon::LinearGradient;
    case 2: return icons::Icon::RadialGradient;
    case 3: return icons::Icon::Eyedropper;
    case 4: return icons::Icon::HalfDisc;
    case 7: return icons::Icon::Sky;
    default: return icons::Icon::Subject;
  }
}

json::Value id_json(std::uint32_t id) { return json::Value(static_cast<std::uint64_t>(id)); }

// The index and count are the mask's place in the list and the list's length; they serve only to
// switch off the moves that would leave the list.
void mask_menu(OmbrevalisApp& app, gui::Ui& ui, const Mask& m, std::size_t index, std::size_t count) {
  // Draws an entry, greyed when not enabled, and on a click sends its command and closes the menu.
  // The response is declared outside because the button is drawn inside a nested Ui.
  const auto item = [&](std::string_view label, bool enabled, std::string_view id, json::Object params) {
    gui::Response r;
    ui.add_enabled_ui(enabled, [&](gui::Ui& in) { r = in.button(std::string(i18n::tr(label))); });
    if (r.is_clicked()) {
      send(app, id, json::Value(std::move(params)));
      gui::close_popup(ui.ctx());
    }
  };
  item("Duplicate Mask", true, "mask.duplicate", {{"id", id_json(m.id)}});
  item("Duplicate and Invert Mask", true, "mask.duplicate", {{"id", id_json(m.id)}, {"invert", true}});
  item("Invert Mask", true, "mask.invert", {{"id", id_json(m.id)}});
  // The command carries only the id, not the wanted state, and the eye in mask_row sends the same
  // one; just the label depends on the present state.
  item(m.visible ? "Hide Mask" : "Show Mask", true, "mask.visible", {{"id", id_json(m.id)}});
  ui.separator();
  item("Move Up", index > 0, "mask.move", {{"id", id_json(m.id)}, {"delta", -1}});
  // With three masks, the last has index 2, and 2 + 1 < 3 is false, so it cannot move down. Adding
  // to the index instead of taking 1 from the unsigned count avoids a wrap at zero.
  item("Move Down", index + 1 < count, "mask.move", {{"id", id_json(m.id)}, {"delta", 1}});
  ui.separator();
  if (ui.button(std::string(i18n::tr("Rename…"))).is_clicked()) {
    // Starts from the stored name, not the translated one the list shows, so rename_row can
    // compare the result with m.name and see that nothing changed.
    ui.ctx().data().insert(kRenaming, std::optional<Renaming>(Renaming{m.id, m.name}));
    gui::close_popup(ui.ctx());
  }
  if (ui.button(std::string(i18n::tr("Delete Mask"))).is_clicked()) {
    send(app, "mask.delete", json::Object{{"id", id_json(m.id)}});
    gui::close_popup(ui.ctx());
  }
}

// Cuts white space at both ends and keeps it inside. For "  Sky mask " the first kept position is
// 2 and the last is 9, so 9 - 2 + 1 = 8 characters remain.
std::string trimmed(std::string_view t) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = t.find_first_not_of(ws);
  // Text of white space alone must leave here, since substr throws when it starts at npos.
  if (b == std::string_view::npos) return {};
  return std::string(t.substr(b, t.find_last_not_of(ws) - b + 1));
}

}  // namespace list_impl

// One frame of the name editor shared by mask and component rows. It edits the caller's text in
// place and only reports the state; the caller stores the text while editing goes on and ends the
// edit on the other two answers.
NameField inline_name_field(gui::Ui& ui, const std::string& widget, std::string& text) {
  gui::Context& ctx = ui.ctx();
  gui::TextEdit edit = gui::TextEdit::singleline(text);
  // The widget name is part of the field's id, so editors in different rows do not share focus or
  // cursor.
  edit.id_salt(widget).desired_width(ui.available_width());
  const gui::TextEditOutput out = edit.show(ui);
  widgets::register_widget(ctx, widget, out.response.rect);
  // Asks for the focus when the editor first appears. The frame that loses it is left out, or the
  // field would take the focus back just as the edit ends.
  if (!out.response.has_focus && !out.response.lost_focus) ctx.memory().request_focus(out.response.id);
  // Examined before the lost focus, so that when both come in one frame the edit is cancelled and
  // not committed.
  if (ctx.input().key_pressed(gui::Key::Escape)) {
    take_key(ctx, gui::Key::Escape);
    return NameField::Cancelled;
  }
  // Any loss of focus commits, a click elsewhere as well as Enter, unlike the Describe field,
  // which submits only on Enter or its button.
  if (out.response.lost_focus) {
    // Keeps an Enter that ended the edit from acting on something else later in the frame; after a
    // click there is nothing to remove.
    take_key(ctx, gui::Key::Enter);
    return NameField::Committed;
  }
  return NameField::Editing;
}

namespace list_impl {

// The inline name editor in place of a row.
void rename_row(OmbrevalisApp& app, gui::Ui& ui, const Mask& m, Renaming editing) {
  gui::Context& ctx = ui.ctx();
  switch (inline_name_field(ui, "maskRename:" + std::to_string(m.id), editing.text)) {
    case NameField::Editing: ctx.data().insert(kRenaming, std::optional<Renaming>(std::move(editing))); return;
    case NameField::Cancelled: ctx.data().insert(kRenaming, std::optional<Renaming>()); return;
    case NameField::Committed: {
      ctx.data().insert(kRenaming, std::optional<Renaming>());
      const std::string name = trimmed(editing.text);
      // An empty or unchanged name sends no command, so the old name stays. "Mask 2 " typed over
      // "Mask 2" is trimmed to the same text and counts as unchanged.
      if (!name.empty() && name != m.name)
        send(app, "mask.rename", json::Object{{"id", id_json(m.id)}, {"name", name}});
      return;
    }
  }
}

// shown_mask_name: a mask's name as the list shows it: the names the engine
// gives new masks ("Mask 2") in the UI language, the user's own as named.
std::string shown_mask_name(const std::string& name) {
  constexpr std::string_view kDefault = "Mask ";
  // The min keeps substr in range for names shorter than the prefix: "Sky" gives substr(3), which
  // is empty, where substr(5) would throw.
  const std::string_view number = std::string_view(name).substr(std::min(name.size(), kDefault.size()));
  // The prefix must be followed by digits alone: "Mask 2" is translated with its number, while
  // "Mask ", "Mask 2b" and "Sky" are returned as they are.
  if (!name.starts_with(kDefault) || number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return name;
  return i18n::fill(i18n::tr("Mask {}"), {number});
}

// Sets up the row and the eye first, since the painting needs to know what is hovered, then
// paints, and only then acts on clicks. The selected row goes on with the component buttons and,
// when one is open, the Describe field.
void mask_row(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t, const Mask& m, std::size_t index,
              std::size_t count) {
  gui::Context& ctx = ui.ctx();
  const std::string name = shown_mask_name(m.name);
  const bool selected = app.session.selected_mask == m.id;
  const std::string key = std::to_string(m.id);
  auto [rect, r] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 30), gui::Sense::click());
  widgets::register_widget(ctx, "mask:" + key, rect);
  // The row is painted by hand, so its role, name and selected state have to be given explicitly.
  r.widget_info(gui::Role::Button, name, std::nullopt, selected);
  // The eye lies on top of the row; it is drawn while the pointer is over
  // the row or the mask is hidden.
  const gui::Rect eye = gui::Rect::from_center_size(gui::pos2(rect.max.x - 16, rect.center().y), gui::vec2(22, 22));
  // Placed after the row so that it lies above it and gets the clicks in its own area. The id is
  // built from the mask id, so it stays with the mask when the list is reordered.
  gui::Response er = ui.interact(eye, gui::Id("maskVisible").with(m.id), gui::Sense::click());
  widgets::register_widget(ctx, "maskVisible:" + key, eye);
  // Both responses count, so the eye does not vanish when the pointer moves from the row onto it.
  const bool inside = r.hovered || er.hovered;
  if (ui.is_visible()) {
    gui::Painter p = ui.painter();
    // Selection goes before hover, so the selected row looks the same under the pointer.
    const gui::Color32 fill = selected ? t.control_on : inside ? widgets::times(t.control_hover, 0.7f) : t.surface;
    p.rect_filled(rect, gui::CornerRadius::same(4), fill);
    icons::paint_with(p, gui::Rect::from_min_size(rect.min + gui::vec2(8, 7), gui::vec2(16, 16)), row_icon(m), t.text);
    // The 64 leaves 32 on the left, where the name starts after the icon, and 32 on the right for
    // the eye, whose left edge is 16 + 11 = 27 from the row's end. In a row 240 wide the name gets
    // 176 and is shortened beyond that.
    auto g = widgets::one_line(ctx, name, gui::FontId::proportional(13), m.visible ? t.text_strong : t.text_disabled,
                               rect.width() - 64);
    const gui::Pos2 at(rect.min.x + 32, rect.center().y - g->size().y / 2);
    widgets::register_widget(ctx, "maskName:" + key, gui::Rect::from_min_size(at, g->size()));
    p.galley(at, g, t.text_strong);
    // The full name is needed as a tip only when the row could not show all of it.
    if (g->elided) gui::on_hover_text(r, name);
    if (inside || !m.visible)
      icons::paint_with(p, eye.shrink(3), m.visible ? icons::Icon::Eye : icons::Icon::EyeOff,
                        er.hovered ? t.text_strong : t.text_muted);
  }
  // The order matters: a click on the eye must not select or rename the mask, and a double-click
  // must be examined before the plain click, which could otherwise take its place and select
  // again.
  if (er.is_clicked()) {
    send(app, "mask.visible", json::Object{{"id", id_json(m.id)}});
  } else if (r.is_double_clicked()) {
    ctx.data().insert(kRenaming, std::optional<Renaming>(Renaming{m.id, m.name}));
  } else if (r.is_clicked()) {
    send(app, "mask.select", json::Object{{"id", id_json(m.id)}});
  }
  gui::context_menu(r, [&](gui::Ui& menu) { mask_menu(app, menu, m, index, count); });
  // The rest belongs to the selected mask only, which is why the component menus need no mask id.
  if (!selected) return;
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(30);
    const auto plus = widgets::text_button(row, "maskPlus:" + key, "+", false);
    gui::on_hover_text(plus, std::string(i18n::tr("Add to this mask")));
    const auto minus = widgets::text_button(row, "maskMinus:" + key, "\u2212", false);
    gui::on_hover_text(minus, std::string(i18n::tr("Subtract from this mask")));
    // These ids name the popups, one pair for each mask, so a menu opened for one mask does not
    // appear under another.
    const gui::Id plus_id = gui::Id("maskPlus").with(m.id), minus_id = gui::Id("maskMinus").with(m.id);
    gui::toggle_on_click(plus, plus_id);
    gui::toggle_on_click(minus, minus_id);
    // Only a click outside closes the popup by itself; component_menu closes it when a kind is
    // chosen.
    gui::popup_below(row, plus_id, plus, gui::PopupClose::OnClickOutside,
                     [&](gui::Ui& menu) { component_menu(app, menu, "add"); });
    gui::popup_below(row, minus_id, minus, gui::PopupClose::OnClickOutside,
                     [&](gui::Ui& menu) { component_menu(app, menu, "subtract"); });
  });
  // False because this place is for prompts that change an existing mask; one for a new mask is
  // not drawn here.
  describe_field(app, ui, false);
}

// The rgb value is painted, compared and sent, while hex only names the widget. Both must describe
// the same colour: e6, 1e and 28 are 230, 30 and 40.
struct Swatch {
  std::string_view hex;
  std::array<std::uint8_t, 3> rgb;
};
constexpr std::array<Swatch, 5> kSwatches = {{
    {"e61e28", {230, 30, 40}},
    {"28c846", {40, 200, 70}},
    {"286ef0", {40, 110, 240}},
    {"fad21e", {250, 210, 30}},
    {"ffffff", {255, 255, 255}},
}};
// The first string of each pair is the value kept in the state and sent with the command, the
// second is the label to translate. The order matters, as overlay_options takes the first two as
// the modes that use a colour.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kModes = {{
    {"color", "Color Overlay"},
    {"colorOnBw", "Color Overlay on B&W"},
    {"imageOnBlack", "Image on Black"},
    {"imageOnWhite", "Image on White"},
    {"whiteOnBlack", "White on Black"},
}};
constexpr develop::controls::ControlSpec kOpacity{"ui.maskOverlayOpacity", "Opacity", develop::controls::Section::Light,
                                                  0, 100, 50, 1, 0, develop::controls::Track{}};

}  // namespace list_impl

// Looks the shortcut up in the given keymap, so the tip follows the user's own keys; without one,
// the tip is the plain text with no empty brackets.
std::string all_overlays_tip(const std::map<std::string, std::string>& keymap) {
  std::string tip(i18n::tr("Show all overlays"));
  if (auto key = shortcuts::shortcut_of(keymap, "view.maskOverlayAll"))
    tip += " (" + menubar::shortcut_text(*key, list_impl::kMacSymbols) + ")";
  return tip;
}

// Mode, colour and pins are changed by sending commands, while the opacity is written straight to
// the state.
void overlay_options(OmbrevalisApp& app, gui::Ui& ui) {
  using namespace list_impl;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::Context& ctx = ui.ctx();
  ui.add_space(6);
  // A mode in the state that matches no entry is shown as the first one, Color Overlay.
  std::size_t mode = 0;
  for (std::size_t i = 0; i < kModes.size(); ++i)
    if (kModes[i].first == app.state.maskOverlayMode) mode = i;
  ui.horizontal([&](gui::Ui& row) {
    gui::widgets::LabelOptions caption;
    caption.color = t.text_muted;
    gui::widgets::label(row, std::string(i18n::tr("Overlay")), caption);
    const auto d = widgets::dropdown(row, "maskOverlayMode", i18n::tr(kModes[mode].second),
                                     gui::FontId::proportional(12.5f), t.text);
    const gui::Id menu = gui::Id("maskOverlayModeMenu");
    gui::toggle_on_click(d, menu);
    // Any click closes this popup, so choosing an entry needs no close_popup.
    gui::popup_below(row, menu, d, gui::PopupClose::OnClick, [&](gui::Ui& m) {
      for (std::size_t i = 0; i < kModes.size(); ++i)
        if (m.selectable_label(i == mode, std::string(i18n::tr(kModes[i].second))).is_clicked())
          send(app, "view.maskOverlayMode", json::Object{{"mode", std::string(kModes[i].first)}});
    });
  });
  // Image on Black, for example, is index 2: the swatches are then left out and the opacity slider
  // is disabled.
  const bool coloured = mode <= 1;
  if (coloured) {
    ui.horizontal([&](gui::Ui& row) {
      for (const Swatch& s : kSwatches) {
        auto [rect, r] = row.allocate_exact_size(gui::vec2(18, 18), gui::Sense::click());
        widgets::register_widget(ctx, "maskOverlayColor:" + std::string(s.hex), rect);
        if (row.is_visible()) {
          gui::Painter p = row.painter();
          // The fill is 2 smaller on each side, 14 of 18, which leaves room for the ring around
          // the chosen colour.
          p.rect_filled(rect.shrink(2), gui::CornerRadius::same(3), gui::Color32::from_rgb(s.rgb[0], s.rgb[1], s.rgb[2]));
          if (app.state.maskOverlayColor == s.rgb)
            p.rect_stroke(rect, gui::CornerRadius::same(3), gui::Stroke{1.5f, t.text_strong});
        }
        if (r.is_clicked())
          send(app, "view.maskOverlayColor",
               json::Object{{"color", json::Array{json::Value(static_cast<std::uint64_t>(s.rgb[0])),
                                                  json::Value(static_cast<std::uint64_t>(s.rgb[1])),
                                                  json::Value(static_cast<std::uint64_t>(s.rgb[2]))}}});
      }
    });
  }
  // The slider stays in place when it has no effect, either because the mode uses no colour or
  // because the overlay is off; it is only disabled.
  const auto out = widgets::slider(ui, kOpacity, coloured && app.state.maskOverlay, std::nullopt,
                                   static_cast<double>(app.state.maskOverlayOpacity));
  if (out.value) app.state.maskOverlayOpacity = static_cast<float>(*out.value);
  // The checkbox changes a local copy, and the command carries the new value.
  bool pins = app.state.maskPins;
  if (ui.checkbox(pins, std::string(i18n::tr("Show Pins"))).changed)
    send(app, "view.maskPins", json::Object{{"show", pins}});
}

// Draws the header, then a row or the name editor for each mask, then the overlay options.
void mask_list(OmbrevalisApp& app, gui::Ui& ui, const develop::settings::DevelopSettings& settings) {
  using namespace list_impl;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  ui.horizontal([&](gui::Ui& row) {
    row.label(std::string(i18n::tr("Masks")));
    // Laid out from the right, so the overlay button, added first, stands at the edge and the
    // all-overlays button to its left.
    row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
      if (widgets::icon_button(right, "maskOverlay", icons::Icon::Eye, app.state.maskOverlay, gui::vec2(24, 24), true,
                               i18n::tr("Show overlay (O)"))
              .is_clicked())
        app.state.maskOverlay = !app.state.maskOverlay;
      if (widgets::icon_button(right, "maskOverlayAll", icons::Icon::SquaresGrid, app.state.maskOverlayAll,
                               gui::vec2(24, 24), true, all_overlays_tip(app.state.settings.keymap))
              .is_clicked())
        app.state.maskOverlayAll = !app.state.maskOverlayAll;
    });
  });
  // The return also leaves out the overlay options, since there is no mask to show them for.
  if (settings.masks.empty()) {
    gui::widgets::LabelOptions muted;
    muted.color = t.text_muted;
    gui::widgets::label(ui, std::string(i18n::tr("No masks yet. Choose a mask type above.")), muted);
    return;
  }
  const auto renaming = ui.ctx().data().get<std::optional<Renaming>>(kRenaming).value_or(std::nullopt);
  for (std::size_t i = 0; i < settings.masks.size(); ++i) {
    const Mask& m = settings.masks[i];
    // Matched by mask id, not position, so the editor stays with its mask when the order changes.
    // If no mask has the id, no editor is drawn.
    if (renaming && renaming->id == m.id) rename_row(app, ui, m, *renaming);
    else mask_row(app, ui, t, m, i, settings.masks.size());
  }
  overlay_options(app, ui);
}

}  // namespace ui::panels::masking
