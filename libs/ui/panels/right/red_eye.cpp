// The red-eye page: the eye kind of new items, the chosen item's sliders,
// its catchlight and deleting.

#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/right/text.hpp"

namespace ui::panels::right {

// The label must come in already translated, because only the template is looked up here; `n`
// counts from 1, so the last of three eyes reads "Red Eye 3 of 3".
std::string eye_subtitle(std::string_view label, std::size_t n, std::size_t count, i18n::Locale locale) {
  return fmt(i18n::tr(locale, "{} {} of {}"), label, n, count);
}

void red_eye(OmbrevalisApp& app, gui::Ui& ui, PhotoId /*photo*/, const DevelopSettings& s) {
  header(ui, "Red Eye");
  block(ui, [&](gui::Ui& b) {
    b.horizontal_wrapped([&](gui::Ui& row) {
      if (widgets::text_button(row, "eyeMode-red", "Red Eye", !app.state.eyePet).is_clicked()) app.state.eyePet = false;
      if (widgets::text_button(row, "eyeMode-pet", "Pet Eye", app.state.eyePet).is_clicked()) app.state.eyePet = true;
    });
    b.add_space(8);
    gui::widgets::LabelOptions o;
    o.color = theme::Tokens::get_or_charcoal(b.ctx()).text_muted;
    gui::widgets::label(b, std::string(i18n::tr("Drag over an eye on the photo; the pupil inside is found automatically.")), o);
  });
  const std::size_t count = s.red_eye.size();
  if (count == 0) return;
  // The chosen index outlives deletions, so it can point past the end: with two eyes left and a
  // stored 2, it becomes 1. The return above keeps `count - 1` from wrapping below zero.
  if (app.state.eye >= count) app.state.eye = count - 1;
  const std::size_t i = app.state.eye;
  const auto& item = s.red_eye[i];
  widgets::divider(ui);
  edit::sub_title_shown(ui, eye_subtitle(i18n::tr(item.pet ? "Pet Eye" : "Red Eye"), i + 1, count, i18n::language()));
  // The index is part of the control's name, so the second eye's sliders are bound to
  // "redEye.1.pupilSize" and "redEye.1.darken".
  for (std::string_view field : {"pupilSize", "darken"}) edit::control(app, ui, s, fmt("redEye.{}.{}", i, field), true);
  block(ui, [&](gui::Ui& b) {
    if (item.pet) {
      // The checkbox flips only this local copy. The command carries the new value, and a later
      // frame reads `on` from the settings again.
      bool on = item.catchlight.has_value();
      if (gui::widgets::checkbox(b, on, std::string(i18n::tr("Add Catchlight"))).changed)
        (void)app.run_typed("redeye.catchlight", json::Object{{"index", static_cast<std::int64_t>(i)}, {"on", on}});
      b.add_space(4);
    }
    b.horizontal([&](gui::Ui& row) {
      if (widgets::text_button(row, "eyeDelete", "Delete", false).is_clicked())
        (void)app.run_typed("redeye.delete", json::Object{{"index", static_cast<std::int64_t>(i)}});
      // The count is tested first, so a single eye gets no such button at all.
      if (count >= 2 && widgets::text_button(row, "eyeDeleteAll", "Delete all", false).is_clicked())
        delete_all(app, &row.ctx(), "redeye.delete", count);
    });
  });
}

}  // namespace ui::panels::right
