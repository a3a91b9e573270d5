// The develop panel's header rows: Auto, B&W, HDR and Reset; the auto-sync
// notice; the profile row; the camera local tone-mapping box.
#include <algorithm>
#include <cmath>
#include <string>

#include "engine/presets/profiles.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::edit {

void header_row(OmbrevalisApp& app, gui::Ui& ui, Frame& frame) {
  const DevelopSettings& s = *frame.settings;
  ui.horizontal([&](gui::Ui& row) {
    row.style_mut().spacing.item_spacing.x = 8;
    const gui::Rect line = row.available_rect_before_wrap();
    // Reset holds the right end of the first line; the buttons on the left
    // keep out of its room and, where their texts are long (Automatisch),
    // go on to a second line rather than under it.
    // In a dock narrower than its word it is cut to the line ("Zurücks…").
    gui::Ui right = row.child_ui(line, gui::Layout::right_to_left(gui::Align::Min));
    const std::string key = menus::shown_shortcut(app, "develop.reset");
    const std::string tip = key.empty() ? std::string(i18n::tr("Reset all edits"))
                                        : i18n::fill(i18n::tr("Reset all edits ({})"), {key});
    gui::Response reset = widgets::text_button(right, "reset", "Reset", false, line.width(), tip);
    if (reset.is_clicked()) frame.reset = true;
    // In a dock too narrow for even one of them beside Reset they start on
    // the line below it.
    float room = std::max(0.0f, reset.rect.min.x - 8 - line.min.x);
    gui::Pos2 start = line.min;
    float widest = 0;
    for (const char* label : {"Auto", "B&W", "HDR"}) widest = std::max(widest, widgets::text_button_width(row.ctx(), label));
    if (widest > room) {
      room = line.width();
      start.y = reset.rect.max.y + 6;
    }
    row.allocate_ui_at_rect(gui::Rect(start, gui::pos2(start.x + room, line.max.y)), [&](gui::Ui& left) {
      left.horizontal_wrapped([&](gui::Ui& buttons) {
        buttons.style_mut().spacing.item_spacing = gui::vec2(8, 6);
        if (widgets::text_button(buttons, "auto", "Auto", false, room).is_clicked()) {
          if (app.run_typed("develop.auto", json::Value::object()))
            app.toast_for(&buttons.ctx(), std::string(i18n::tr("Auto settings applied")), 1.4);
        }
        if (widgets::text_button(buttons, "bw", "B&W", is_bw(s), room).is_clicked())
          send(app, "develop.treatment", json::Value::object());
        gui::Response hdr = widgets::text_button(
            buttons, "hdr", "HDR", s.hdr.enabled, room,
            i18n::tr("Edit in HDR: highlights above SDR white, for HDR exports and displays"));
        if (hdr.is_clicked()) send(app, "develop.hdr", json::Object{{"enabled", !s.hdr.enabled}});
      });
    });
    row.expand_to_include_rect(reset.rect);
  });
}

std::string auto_sync_text(std::size_t count) {
  return i18n::fill(i18n::tr_count(count, "Auto Sync: edits apply to {} photos", "Auto Sync: edits apply to {} photos"),
                    {std::to_string(count)});
}

void auto_sync_notice(OmbrevalisApp& app, gui::Ui& ui, std::size_t count) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::widgets::LabelOptions o;
  o.color = t.accent;
  o.font = gui::FontId::proportional(12);
  const std::string text = auto_sync_text(count);
  // The notice and Turn Off share a row where both fit; in a narrow panel
  // the notice wraps over the whole width and the button goes under it.
  const float wide = widgets::one_line(ui.ctx(), text, *o.font, t.accent, 1e6f)->size().x;
  const bool one_row =
      wide + ui.spacing().item_spacing.x + widgets::text_button_width(ui.ctx(), "Turn Off") <= ui.available_width();
  if (!one_row) {
    o.wrap = true;
    gui::widgets::label(ui, text, o);
  }
  ui.horizontal([&](gui::Ui& row) {
    if (one_row) gui::widgets::label(row, text, o);
    row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
      if (widgets::text_button(right, "autoSyncOff", "Turn Off", false).is_clicked())
        send(app, "develop.autoSync", json::Object{{"on", false}});
    });
  });
}

void profile_row(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const std::string& id = frame.settings->profile.id;
  // A built-in profile (or one the library no longer knows, shown as
  // Color) by its translated name, the user's own as named.
  const auto info = app.session.profile_info(id);
  const bool builtin = engine::presets::profile(id).has_value() || !info;
  const std::string name =
      builtin ? std::string(i18n::tr(info ? std::string_view(info->first) : "Color")) : std::string(info->first);
  const widgets::ChoiceRow row = widgets::choice_row(ui, "profile", i18n::tr("Profile"), name,
                                                     gui::FontId::proportional(15), "profileBrowser",
                                                     icons::Icon::Browse, false, "Browse Profiles");
  const gui::Id menu = ui.id().with("profile-menu");
  gui::toggle_on_click(row.dropdown, menu);
  gui::popup_below(ui, menu, row.dropdown, gui::PopupClose::OnClick, [&](gui::Ui& m) {
    // Marked as a menu, so that its group buttons open as submenus; the
    // width is fixed, or separators would span the window.
    m.ctx().data().insert<bool>(m.layer_id().id.with("is-menu"), true);
    gui::Ui inner = m.child_ui(gui::Rect::from_min_size(m.cursor(), gui::vec2(200, INFINITY)), gui::Layout::top_down());
    profile_menu(app, inner, *frame.settings);
    m.advance_cursor_after_rect(inner.min_rect());
  });
  if (row.icon.is_clicked()) send(app, "panel.profiles", json::Value::object());
}

void local_tone_row(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  bool on = frame.settings->profile.camera_local_tone;
  gui::Response r = gui::widgets::checkbox(ui, on, std::string(i18n::tr("Camera local tone mapping")));
  widgets::register_widget(ui.ctx(), "check:profile.cameraLocalTone", r.rect);
  gui::on_hover_text(
      r, std::string(i18n::tr("Apply the local tone mapping stored in the raw (Apple ProRAW), as the camera renders it")));
  if (r.changed)
    send(app, "develop.merge",
         json::Object{{"settings", json::Object{{"profile", json::Object{{"camera_local_tone", on}}}}},
                      {"label", "Camera Local Tone Mapping"}});
}

}  // namespace ui::panels::edit
