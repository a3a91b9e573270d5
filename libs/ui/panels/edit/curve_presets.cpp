// The tone curve's footer (point-curve presets and Reset) and the canvas'
// reset menu.
#include "engine/cmd/develop/curves.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::edit {
namespace {

// menu_entry: one translated row of the preset menu; the click is carried out of the row's closure
// in `clicked`. With an empty `registry` the row gets no widget id, so a test cannot look it up by
// name.
bool menu_entry(gui::Ui& menu, std::string_view text, bool enabled, std::string_view registry = {}) {
  bool clicked = false;
  menu.add_enabled_ui(enabled, [&](gui::Ui& row) {
    gui::Response r = gui::widgets::button(row, std::string(i18n::tr(text)));
    if (!registry.empty()) widgets::register_widget(row.ctx(), std::string(registry), r.rect);
    clicked = r.is_clicked();
  });
  return clicked;
}

}  // namespace

// reset_channel_text: the channel's name is translated first and then filled into the translated
// sentence, so each language places it itself. Every id other than "parametric", "red", "green"
// and "blue" reads as RGB, so "master" gives "Reset RGB Channel".
std::string reset_channel_text(std::string_view channel) {
  if (channel == "parametric") return std::string(i18n::tr("Reset Parametric Curve"));
  const std::string_view n =
      i18n::tr(channel == "red" ? "Red" : channel == "green" ? "Green" : channel == "blue" ? "Blue" : "RGB");
  return i18n::fill(i18n::tr("Reset {} Channel"), {n});
}

// curve_reset_menu: both entries send the same command and differ only in the channel: the id as
// the caller gave it, or "all". Each closes the popup itself once its command is sent.
void curve_reset_menu(OmbrevalisApp& app, gui::Ui& menu, std::string_view channel) {
  gui::Response one = gui::widgets::button(menu, reset_channel_text(channel));
  widgets::register_widget(menu.ctx(), "curveMenu:resetChannel", one.rect);
  if (one.is_clicked()) {
    send(app, "curve.reset", json::Object{{"channel", std::string(channel)}});
    gui::close_popup(menu.ctx());
  }
  gui::Response all = gui::widgets::button(menu, std::string(i18n::tr("Reset All Curves")));
  widgets::register_widget(menu.ctx(), "curveMenu:resetAll", all.rect);
  if (all.is_clicked()) {
    send(app, "curve.reset", json::Object{{"channel", "all"}});
    gui::close_popup(menu.ctx());
  }
}

// curve_footer: the matching preset is looked up once, before anything is drawn, so the closed
// dropdown and the marked row of the open list agree within a frame.
void curve_footer(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& settings) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const auto match = engine::cmd::curves::matching_preset(app.session, settings.curve);
  // Only a built-in preset's name is translated. Commands and widget ids take the raw `p.name`, so
  // they stay the same in every language.
  const auto shown = [](const engine::cmd::curves::CurvePreset& p) {
    return p.builtin ? std::string(i18n::tr(p.name)) : p.name;
  };
  row_frame(ui, gui::Margin{24, 22, 2, 4}, [&](gui::Ui& outer) {
    outer.horizontal([&](gui::Ui& row) {
      gui::widgets::LabelOptions o;
      o.color = t.text;
      o.font = gui::FontId::proportional(12);
      gui::widgets::label(row, std::string(i18n::tr("Point Curve")), o);
      const std::string face = match ? shown(*match) : std::string(i18n::tr("Custom"));
      gui::Response drop = widgets::dropdown(row, "curvePreset", face, gui::FontId::proportional(12), t.text);
      // The click toggle and the popup must be given this same id, or the dropdown would open
      // nothing.
      const gui::Id menu = row.id().with("curve-preset-menu");
      gui::toggle_on_click(drop, menu);
      gui::popup_below(row, menu, drop, gui::PopupClose::OnClickOutside, [&](gui::Ui& m) {
        // A strip without height, only to hold the menu at 180 points of width when the names are
        // short.
        m.allocate_space(gui::vec2(180, 0));
        const auto presets = engine::cmd::curves::all_presets(app.session);
        // The first user preset sets this and draws the one separator, so the list has to bring
        // the built-in presets first. Export and the hint at the bottom read it again after the
        // loop.
        bool any_user = false;
        for (const auto& p : presets) {
          if (!p.builtin && !any_user) {
            gui::widgets::separator(m);
            any_user = true;
          }
          gui::Response r = gui::widgets::selectable_label(m, match && match->name == p.name, shown(p));
          widgets::register_widget(m.ctx(), "curvePreset:" + p.name, r.rect);
          if (r.is_clicked()) {
            send(app, "curve.applyPreset", json::Object{{"name", p.name}});
            gui::close_popup(m.ctx());
          }
          if (!p.builtin)
            gui::context_menu(r, [&](gui::Ui& c) {
              if (gui::widgets::button(c, std::string(i18n::tr("Delete Preset"))).is_clicked()) {
                send(app, "curve.deletePreset", json::Object{{"name", p.name}});
                gui::close_popup(c.ctx());
              }
            });
        }
        gui::widgets::separator(m);
        // The plain Linear curve leaves nothing to save. An edited curve without a matching preset
        // has no `match`, so `linear` is false and saving stays enabled.
        const bool linear = match && match->name == "Linear";
        if (menu_entry(m, "Save Point Curve…", !linear, "curvePresetMenu:save")) {
          dialogs::prompt(app, std::string(i18n::tr("Save Point Curve Preset")), std::string(i18n::tr("Preset name")), "",
                          "curve.savePreset", json::Value::object(), "name");
          gui::close_popup(m.ctx());
        }
        // The service may be unset, so it is tested before it is called. Only a service that is
        // there and returns a value turns the file entries off.
        const bool chooser = !(app.services.no_file_dialog && app.services.no_file_dialog().has_value());
        // The two file commands call run_typed directly instead of send, so an observer set with
        // observe_commands does not see them.
        if (menu_entry(m, "Import Presets…", chooser)) {
          (void)app.run_typed("file.importCurvePresets", json::Value::object());
          gui::close_popup(m.ctx());
        }
        if (menu_entry(m, "Export Presets…", chooser && any_user)) {
          (void)app.run_typed("file.exportCurvePresets", json::Value::object());
          gui::close_popup(m.ctx());
        }
        if (any_user) {
          gui::widgets::LabelOptions h;
          h.color = t.text_muted;
          h.font = gui::FontId::proportional(11);
          gui::widgets::label(m, std::string(i18n::tr("Right-click a preset to delete it")), h);
        }
      });
      row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
        gui::Response reset = widgets::text_button(right, "curveReset", "Reset", false);
        gui::on_hover_text(reset, std::string(i18n::tr("Reset all curves: point curves (all channels) and parametric "
                                                       "(double-click a channel to reset only that one)")));
        if (reset.is_clicked()) send(app, "curve.reset", json::Object{{"channel", "all"}});
      });
    });
  });
}

}  // namespace ui::panels::edit
