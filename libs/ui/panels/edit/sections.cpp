// The Effects, Detail, Optics and Calibration sections, and the lens
// corrections block at the head of Optics.
#include <array>
#include <string>

#include "develop/controls.hpp"
#include "engine/denoise/service.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"

namespace ui::panels::edit {
namespace {

using develop::settings::VignetteStyle;

// A control that yields no value reads as 0, so the tests below treat it like one that is switched
// off.
double value_of(const DevelopSettings& s, std::string_view id) { return develop::controls::get(s, id).value_or(0.0); }

// Takes the untranslated text and translates it here; callers shouldn't pass text that is already
// translated.
void muted_line(gui::Ui& ui, const theme::Tokens& t, std::string_view text) {
  gui::widgets::LabelOptions o;
  o.color = t.text_muted;
  o.wrap = true;
  gui::widgets::label(ui, std::string(i18n::tr(text)), o);
}

// Sends a patch holding a single setting, nested by group, so the other settings aren't part of
// the message. Ticking the first lens checkbox sends {"label": "Remove CA", "settings": {"optics":
// {"remove_ca": true}}}. With no label the key is left out altogether.
void merge(OmbrevalisApp& app, std::string_view group, std::string_view key, json::Value value,
           std::optional<std::string_view> label) {
  json::Object settings{{std::string(group), json::Object{{std::string(key), std::move(value)}}}};
  json::Object params{{"settings", std::move(settings)}};
  // The local settings object has been moved from by now, so its content is fetched back out of
  // params. The new object is complete before it replaces the old params.
  if (label) params = json::Object{{"label", std::string(*label)}, {"settings", *params.find("settings")}};
  send(app, "develop.merge", std::move(params));
}

// The checkboxes work on local copies and go through merge on a change; the frame's settings are
// not written here.
void lens_block(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const auto& o = frame.settings->optics;
  bool ca = o.remove_ca;
  if (gui::widgets::checkbox(ui, ca, std::string(i18n::tr("Remove Chromatic Aberration"))).changed)
    merge(app, "optics", "remove_ca", ca, "Remove CA");
  bool lens = o.lens_profile;
  if (gui::widgets::checkbox(ui, lens, std::string(i18n::tr("Enable Lens Corrections"))).changed)
    merge(app, "optics", "lens_profile", lens, "Lens Corrections");
  // Uses the local copy, which already holds the new state after a click, so the note follows the
  // checkbox at once.
  if (lens && !frame.embedded_lens)
    muted_line(ui, frame.tokens, "No lens data embedded in this file (DNG lens opcodes only).");
}

}  // namespace

// The rows that refine an effect receive a flag telling whether its amount is in use, while the
// amount row itself always gets true, so the effect can be brought back from 0.
void effects(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const DevelopSettings& s = *frame.settings;
  for (std::string_view row : {"effects.texture", "effects.clarity", "effects.dehaze"}) control(app, ui, s, row, true);
  sub_title(ui, "Vignette");
  row_frame(ui, gui::Margin{24, 22, 2, 4}, [&](gui::Ui& row) {
    // Pairs of shown label and stored value. The positions are tied to the indices in the switch
    // below, so a reordering has to be made in both places.
    static const std::vector<std::pair<std::string, std::string>> styles = {
        {"Highlight", "highlightPriority"}, {"Color", "colorPriority"}, {"Paint", "paintOverlay"}};
    // Stays empty if the style matches none of the cases, and then no segment is marked as
    // selected.
    std::optional<std::size_t> selected;
    switch (s.vignette.style) {
      case VignetteStyle::HighlightPriority: selected = 0; break;
      case VignetteStyle::ColorPriority: selected = 1; break;
      case VignetteStyle::PaintOverlay: selected = 2; break;
    }
    if (auto chosen = widgets::segmented(row, "vignetteStyle", styles, selected, 3))
      merge(app, "vignette", "style", styles[*chosen].second, std::nullopt);
  });
  // Compared with != 0 rather than > 0, so a negative amount counts as an active vignette too.
  const bool vignette = value_of(s, "vignette.amount") != 0;
  control(app, ui, s, "vignette.amount", true);
  for (std::string_view row : {"vignette.midpoint", "vignette.feather", "vignette.roundness", "vignette.highlights"})
    control(app, ui, s, row, vignette);
  sub_title(ui, "Grain");
  const bool grain = value_of(s, "grain.amount") != 0;
  control(app, ui, s, "grain.amount", true);
  control(app, ui, s, "grain.size", grain);
  control(app, ui, s, "grain.roughness", grain);
  ui.add_space(8);
}

void detail(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const DevelopSettings& s = *frame.settings;
  // Read before the rows are drawn: at an amount of 0 the radius, detail and masking rows get
  // false.
  const bool sharpen = value_of(s, "detail.sharpenAmount") > 0;
  control(app, ui, s, "detail.sharpenAmount", true);
  for (std::string_view row : {"detail.sharpenRadius", "detail.sharpenDetail", "detail.sharpenMasking"})
    control(app, ui, s, row, sharpen);
  sub_title(ui, "AI Denoise");
  // The switch, the amount (only while it is on) and what the service is
  // doing for this photo.
  const json::Value state = engine::denoise::photo_state(app.session, frame.photo);
  // Points into state, which must therefore live as long as st is used. A missing or non-string
  // entry counts as applicable; only the exact text "notApplicable" rules the photo out.
  const json::Value* st = state.find("state");
  const bool applicable = !(st && st->if_string() && *st->if_string() == "notApplicable");
  // An explicit switch wins over the amount; the amount decides only if the switch was never set.
  // Unset with 40 is on, while false with 40 is off and the 40 is kept for later.
  const bool on = s.enhance.denoise_on ? *s.enhance.denoise_on : s.enhance.denoise > 0;
  denoise::detail_toggle(app, ui, frame.photo, on, applicable);
  control(app, ui, s, "enhance.denoise", applicable && on);
  // The status line gets 0 while the switch is off, even if an amount is still stored.
  denoise::detail_status(app, ui, frame.photo, on ? s.enhance.denoise : 0.0);
  sub_title(ui, "Noise Reduction");
  for (std::string_view row : {"detail.nrLuminance", "detail.nrDetail", "detail.nrContrast", "detail.nrColor",
                               "detail.nrColorDetail", "detail.nrColorSmoothness"})
    control(app, ui, s, row, true);
  ui.add_space(8);
}

void optics(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const DevelopSettings& s = *frame.settings;
  row_frame(ui, gui::Margin{24, 22, 4, 4}, [&](gui::Ui& row) { lens_block(app, row, frame); });
  // Follows the stored setting, unlike the note in lens_block. The two rows exist only with the
  // profile enabled, and their flag further depends on lens data embedded in the photo.
  if (s.optics.lens_profile) {
    control(app, ui, s, "optics.profileDistortion", frame.embedded_lens);
    control(app, ui, s, "optics.profileVignetting", frame.embedded_lens);
  }
  sub_title(ui, "Manual");
  control(app, ui, s, "optics.distortion", true);
  control(app, ui, s, "optics.vignetting", true);
  // The midpoint shapes the manual vignetting, which can go either way from 0, so any non-zero
  // amount turns its flag on.
  control(app, ui, s, "optics.vignettingMidpoint", value_of(s, "optics.vignetting") != 0);
  ui.add_space(6);
  // Read before the row is drawn and reused below, so the arrow and the body agree within this
  // pass; a click shows its effect on the next one.
  const bool open = app.state.flyout_open("defringe");
  if (widgets::flyout_row(ui, "defringe", "Defringe", static_cast<icons::Icon>(59), open).is_clicked())
    app.state.toggle_flyout("defringe");
  if (open) {
    // The two colours are judged separately: with purple at 30 and green at 0, the purple hue
    // limits get true and the green ones false.
    const bool purple = value_of(s, "optics.defringePurple") > 0, green = value_of(s, "optics.defringeGreen") > 0;
    control(app, ui, s, "optics.defringePurple", true);
    control(app, ui, s, "optics.defringePurpleHueLo", purple);
    control(app, ui, s, "optics.defringePurpleHueHi", purple);
    control(app, ui, s, "optics.defringeGreen", true);
    control(app, ui, s, "optics.defringeGreenHueLo", green);
    control(app, ui, s, "optics.defringeGreenHueHi", green);
    // These two rows sit inside the flyout but don't depend on the defringe amounts.
    sub_title(ui, "Lateral Chromatic Aberration");
    control(app, ui, s, "optics.caRed", true);
    control(app, ui, s, "optics.caBlue", true);
  }
  ui.add_space(8);
}

// None of these rows depends on another's value, so all of them are passed true.
void calibration(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const DevelopSettings& s = *frame.settings;
  sub_title(ui, "Shadows");
  control(app, ui, s, "calibration.shadowsTint", true);
  // The first part completes the control ids and must keep this spelling: "red" leads to
  // "calibration.redHue" and "calibration.redSat". The second part is the heading handed to
  // sub_title.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> primaries = {
      {{"red", "Red Primary"}, {"green", "Green Primary"}, {"blue", "Blue Primary"}}};
  for (const auto& [name, title] : primaries) {
    sub_title(ui, title);
    control(app, ui, s, "calibration." + std::string(name) + "Hue", true);
    control(app, ui, s, "calibration." + std::string(name) + "Sat", true);
  }
  ui.add_space(8);
}

}  // namespace ui::panels::edit
