// The crop page: aspect, rotation and flips, the Straighten slider and the
// angle field, the straighten tool, the overlay, and the Geometry section
// with the upright modes and the geometry sliders.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "develop/controls.hpp"
#include "geom/geom.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/right/text.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::right {

namespace {

// The label is shown and translated; the key goes to "crop.aspect" and is also what preset_ratio
// reads the ratio from.
struct Preset {
  std::string_view label, key;
};
// In menu order. "free" and "original" hold no "x", so they have no ratio and aspect_label passes
// over them.
constexpr std::array<Preset, 10> kAspects{{
    {"Free", "free"},
    {"Original", "original"},
    {"1 × 1", "1x1"},
    {"4 × 5 / 8 × 10", "4x5"},
    {"8.5 × 11", "8.5x11"},
    {"5 × 7", "5x7"},
    {"2 × 3 / 4 × 6", "2x3"},
    {"4 × 3", "4x3"},
    {"16 × 9", "16x9"},
    {"16 × 10", "16x10"},
}};
// The order must follow state::CropOverlay: overlay_block casts between the index and the enum
// both ways.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kOverlays{{
    {"Thirds", "thirds"}, {"Grid", "grid"}, {"Golden", "golden"}, {"Diagonal", "diagonal"},
    {"Triangle", "triangle"}, {"Spiral", "spiral"}, {"None", "none"}}};
// The order must follow develop::settings::Upright: the current mode is cast to an index here, and
// the picked index is compared with Guided.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kUprights{{
    {"Off", "off"}, {"Auto", "auto"}, {"Guided", "guided"}, {"Level", "level"}, {"Vertical", "vertical"},
    {"Full", "full"}}};

// True when the ratio is within 0.4 percent of g in either orientation: for g = 1.5, 1.505 matches
// and so does 0.6667, whose inverse is 1.5, while 1.507 does not. g must be above zero.
bool near(double r, double g) { return std::abs(r - g) / g < 0.004 || std::abs(1 / r - g) / g < 0.004; }

// Reads a key such as "8.5x11" as 8.5 / 11, about 0.773. std::from_chars takes a point as the
// decimal mark in every locale, so the keys read the same everywhere.
std::optional<double> preset_ratio(std::string_view key) {
  const std::size_t x = key.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  double a = 0, b = 0;
  const auto ra = std::from_chars(key.data(), key.data() + x, a);
  const auto rb = std::from_chars(key.data() + x + 1, key.data() + key.size(), b);
  if (ra.ec != std::errc() || rb.ec != std::errc()) return std::nullopt;
  const double g = a / b;
  // A zero second side gives infinity or NaN, which is refused here so that near never divides by
  // it.
  if (!std::isfinite(g) || g <= 0) return std::nullopt;
  return g;
}


// A size of 0 leaves the label's own font in place.
void muted(gui::Ui& ui, std::string text, float size = 0) {
  gui::widgets::LabelOptions o;
  o.color = theme::Tokens::get_or_charcoal(ui.ctx()).text_muted;
  if (size > 0) o.font = gui::FontId::proportional(size);
  gui::widgets::label(ui, std::move(text), o);
}

void aspect_block(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const DevelopSettings& s) {
  // The photo's own ratio as it is seen: a 4000 by 3000 photo turned on its side gives 0.75. It
  // stays empty when the catalog does not have the photo, and then no aspect is labelled
  // "Original".
  std::optional<double> p;
  if (const auto* rec = app.session.catalog.photo(photo)) {
    // At least 1 on each side, so a record without dimensions does not divide by zero.
    const double w = std::max<std::uint32_t>(rec->width, 1), h = std::max<std::uint32_t>(rec->height, 1);
    p = geom::orientation_swaps_dims(s.orientation) ? h / w : w / h;
  }
  // Read once, so the drop-down's label and the lock show the same state within a frame.
  const auto aspect = app.crop_tool_aspect();
  std::optional<std::pair<double, double>> a;
  if (aspect) a = std::pair<double, double>(aspect->first, aspect->second);
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  // The drop-down and the lock go under the label where the row is too
  // narrow for them.
  ui.horizontal_wrapped([&](gui::Ui& row) {
    gui::widgets::label(row, std::string(i18n::tr("Aspect Ratio")));
    const gui::Response drop = widgets::dropdown(row, "cropAspect", i18n::local_number(i18n::tr(aspect_label(a, p))),
                                                 gui::FontId::proportional(13), t.text_strong);
    const gui::Id menu_id("crop-aspect-menu");
    gui::toggle_on_click(drop, menu_id);
    gui::popup_below(row, menu_id, drop, gui::PopupClose::OnClickOutside, [&](gui::Ui& menu) {
      // Each choice closes the menu itself, as the popup closes on its own only for clicks
      // outside.
      for (const Preset& pr : kAspects)
        if (menu.button(std::string(i18n::tr(pr.label))).is_clicked()) {
          run(app, "crop.aspect", json::Object{{"aspect", std::string(pr.key)}});
          gui::close_popup(menu.ctx());
        }
      menu.separator();
      custom_aspect(app, menu);
    });
    // Sends "toggle" rather than a state, so the same command serves locking and unlocking.
    if (widgets::text_button(row, "cropLock", aspect ? "Locked" : "Lock", aspect.has_value()).is_clicked())
      run(app, "crop.aspect", json::Object{{"aspect", "toggle"}});
  });
  ui.add_space(6);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    if (widgets::text_button(row, "cropRotateLeft", "Rotate Left", false).is_clicked()) run(app, "photo.rotateLeft");
    if (widgets::text_button(row, "cropRotateRight", "Rotate Right", false).is_clicked()) run(app, "photo.rotateRight");
  });
  ui.add_space(6);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    // The flips are lit from the settings, as they are lasting states; the rotate buttons are
    // plain actions and are never lit.
    if (widgets::text_button(row, "cropFlipH", "Flip H", s.crop.flip_h).is_clicked()) run(app, "photo.flipHorizontal");
    if (widgets::text_button(row, "cropFlipV", "Flip V", s.crop.flip_v).is_clicked()) run(app, "photo.flipVertical");
    if (widgets::text_button(row, "cropSwapAspect", "Swap Aspect (X)", false).is_clicked()) run(app, "crop.rotateAspect");
    if (widgets::text_button(row, "cropReset", "Reset", false).is_clicked()) run(app, "crop.reset");
  });
}

// The angle as a number field, for dragging and typing. It edits a copy made afresh each frame and
// sends a command when the copy differs from the settings.
void angle_block(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& s, const develop::controls::ControlSpec& spec) {
  const double angle = develop::controls::get(s, "crop.angle").value_or(0.0);
  gui::Context& ctx = ui.ctx();
  const bool escape = ctx.input().key_pressed(gui::Key::Escape);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    gui::widgets::label(row, std::string(i18n::tr("Angle")));
    double v = angle;
    gui::widgets::DragOptions o;
    o.speed = 0.05;
    o.min = spec.min;
    o.max = spec.max;
    o.decimals = 2;
    o.suffix = "°";
    o.decimal_mark = std::string(i18n::decimal_mark(i18n::language()));
    // Takes off closing blanks and degree signs before the number is read, so "2.5°" becomes
    // "2.5". The sign is cut by its length in bytes, since it is more than one byte in UTF-8.
    o.parse = [&spec](std::string_view typed) {
      std::string_view t = typed;
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      while (t.ends_with("°")) t.remove_suffix(std::string_view("°").size());
      return widgets::typed_value(spec, t);
    };
    const gui::Response r = gui::widgets::drag_value(row, v, o);
    widgets::register_widget(ctx, "cropAngleField", r.rect);
    // Begin, change and end stand in this order so that a drag's first and last changes fall
    // inside the interaction even when they share a frame with its start or stop.
    if (r.drag_started) run(app, "develop.beginInteraction", json::Object{{"label", "Straighten"}});
    // Remembers for one frame that Escape made the field lose focus. The flag is read and removed
    // before it may be set again, so a change reported in the next frame is ignored and an edit
    // after that counts.
    const gui::Id flag("cropAngleFieldEscaped");
    const bool was_escaped = ctx.data().get<bool>(flag).value_or(false);
    ctx.data().remove<bool>(flag);
    if (escape && r.lost_focus) ctx.data().insert(flag, true);
    // An unchanged or non-finite value runs no command, so holding the field still sends nothing.
    if (r.changed && !was_escaped && std::isfinite(v) && v != angle)
      run(app, "crop.straighten", json::Object{{"angle", straighten_value(v, spec.min, spec.max)}});
    if (r.drag_stopped) run(app, "develop.endInteraction");
  });
}

void tool_block(OmbrevalisApp& app, gui::Ui& ui) {
  ui.horizontal_wrapped([&](gui::Ui& row) {
    const bool on = app.state.tool == "straighten";
    gui::Response r = widgets::text_button(row, "straightenTool", "Straighten Tool", on);
    gui::on_hover_text(r, std::string(i18n::tr("Drag along the horizon; double-click for Auto")));
    // A second click puts the tool away; the empty name stands for no tool.
    if (r.is_clicked()) app.state.tool = on ? "" : "straighten";
    if (widgets::text_button(row, "straightenAuto", "Auto", false).is_clicked()) run(app, "crop.autoStraighten");
  });
}

void overlay_block(OmbrevalisApp& app, gui::Ui& ui) {
  gui::widgets::label(ui, std::string(i18n::tr("Overlay")));
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [label, key] : kOverlays) items.emplace_back(std::string(label), std::string(key));
  if (auto picked = widgets::segmented(ui, "cropOverlay", items, static_cast<std::size_t>(app.state.cropOverlay), 4))
    app.state.cropOverlay = static_cast<state::CropOverlay>(*picked);
  // Only these two overlays offer the flip button; for the others the row is left out.
  if (app.state.cropOverlay == state::CropOverlay::triangle || app.state.cropOverlay == state::CropOverlay::spiral)
    if (widgets::name_button(ui, "cropOverlayOrient",
                             i18n::fill(i18n::tr("Flip Overlay ({})"), {menus::platform_keys("Shift+O")}), false)
            .is_clicked())
      run(app, "view.cropOverlayOrientation");
}

void upright_block(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& s) {
  using develop::settings::Upright;
  gui::widgets::label(ui, std::string(i18n::tr("Upright")));
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [label, key] : kUprights) items.emplace_back(std::string(label), std::string(key));
  const std::size_t mode = static_cast<std::size_t>(s.geometry.upright);
  // Picking a mode also sets the tool: Guided goes straight to drawing guides, and another mode
  // clears whatever tool was active.
  if (auto picked = widgets::segmented(ui, "upright", items, mode, 3)) {
    run(app, "geometry.upright", json::Object{{"mode", std::string(kUprights[*picked].second)}});
    app.state.tool = *picked == static_cast<std::size_t>(Upright::Guided) ? "guidedUpright" : "";
  }
  // Guided offers drawing, and clearing once there are guides. The other modes offer Update, and
  // Off leaves the row empty.
  ui.horizontal_wrapped([&](gui::Ui& row) {
    if (s.geometry.upright == Upright::Guided) {
      const bool drawing = app.state.tool == "guidedUpright";
      if (widgets::text_button(row, "uprightDraw", "Draw Guides", drawing).is_clicked())
        app.state.tool = drawing ? "" : "guidedUpright";
      if (!s.geometry.guides.empty() && widgets::text_button(row, "uprightClear", "Clear Guides", false).is_clicked())
        run(app, "geometry.guides", json::Object{{"guides", json::Array{}}});
    } else if (s.geometry.upright != Upright::Off) {
      // Sends the mode that is already set once more, which is how Update asks for it again.
      if (widgets::text_button(row, "uprightUpdate", "Update", false).is_clicked())
        run(app, "geometry.upright", json::Object{{"mode", std::string(kUprights[mode].second)}});
    }
  });
  if (s.geometry.upright == Upright::Guided) muted(ui, guides_hint(s.geometry.guides.size(), i18n::language()), 11);
  ui.add_space(4);
  // A copy for the checkbox to change; the command then sends this one setting, nested as in the
  // settings, and not the whole set.
  bool constrain = s.geometry.constrain_crop;
  if (gui::widgets::checkbox(ui, constrain, std::string(i18n::tr("Constrain Crop"))).changed)
    run(app, "develop.merge",
         json::Object{{"settings", json::Object{{"geometry", json::Object{{"constrain_crop", constrain}}}}},
                      {"label", "Constrain Crop"}});
}

}  // namespace

std::string aspect_label(std::optional<std::pair<double, double>> aspect, std::optional<double> p) {
  if (!aspect || aspect->first == 0 || aspect->second == 0) return "Free";
  const double r = aspect->first / aspect->second;
  if (p && *p > 0 && std::isfinite(*p) && near(r, *p)) return "Original";
  for (const Preset& pr : kAspects)
    if (auto g = preset_ratio(pr.key); g && near(r, *g)) return std::string(pr.label);
  return fixed(std::max(r, 1 / r), 2) + " : 1";
}

// Clamped first, then rounded to hundredths: with limits of ±45, 12.3456 gives 12.35 and 50 gives
// 45.
double straighten_value(double value, double min, double max) {
  const double v = std::clamp(value, min, max);
  return std::round(v * 100.0) / 100.0;
}

std::string guides_hint(std::size_t n, i18n::Locale locale) {
  return fmt(i18n::tr(locale, "{} of 4 guides — drag along lines that should be vertical or horizontal."), n);
}

// Draws the page from top to bottom out of the settings passed in. Changes go out as commands or
// to the app state, never into `s`.
void crop(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const DevelopSettings& s) {
  header(ui, "Crop");
  block(ui, [&](gui::Ui& b) { aspect_block(app, b, photo, s); });
  if (const develop::controls::ControlSpec* row = develop::controls::find("crop.angle")) {
    // A copy, so that the slider can carry its own label while angle_block gets the unchanged row.
    // If the control is not found, both the slider and the field are left out.
    develop::controls::ControlSpec spec = *row;
    spec.label = "Straighten";
    const double angle = develop::controls::get(s, "crop.angle").value_or(row->default_value);
    const widgets::SliderOut out = widgets::slider(ui, spec, true, std::string_view("Straighten"), angle);
    // The slider's value goes out as "crop.straighten", the command the angle field uses too.
    edit::apply_slider_out(app, spec, out, [](double v) {
      return std::pair<std::string, json::Value>{"crop.straighten", json::Object{{"angle", v}}};
    });
    block(ui, [&](gui::Ui& b) { angle_block(app, b, s, *row); });
  }
  block(ui, [&](gui::Ui& b) { tool_block(app, b); });
  block(ui, [&](gui::Ui& b) { overlay_block(app, b); });
  widgets::divider(ui);
  header(ui, "Geometry");
  block(ui, [&](gui::Ui& b) { upright_block(app, b, s); });
  // The angle is skipped because it already has its slider above.
  for (const auto& c : develop::controls::CONTROLS)
    if (c.section == develop::controls::Section::Geometry && c.id != "crop.angle")
      edit::control(app, ui, s, c.id, true);
}

}  // namespace ui::panels::right
