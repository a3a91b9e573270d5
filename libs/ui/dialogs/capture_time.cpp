// The capture-time dialog: set, shift or correct the time zone of the
// target photos' capture times, with a worked example on the active photo.
#include "catalog/catalog.hpp"
#include "catalog/path_text.hpp"
#include "gui/widgets.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/app/shown.hpp"

namespace ui::dialogs {

namespace {

// Edits a whole number through a control that works on doubles. The value is written back only on
// a change, clamped first because casting a double beyond the int32 range is undefined: 3e9
// becomes 2000000000, below the limit of 2147483647.
void int_drag(gui::Ui& ui, std::string_view id, std::int32_t& value, const char* suffix) {
  double v = value;
  gui::widgets::DragOptions o;
  o.speed = 1;
  o.decimals = 0;
  o.suffix = std::string(i18n::tr(suffix));
  const gui::Response r = gui::widgets::drag_value(ui, v, o);
  widgets::register_widget(ui.ctx(), std::string(id), r.rect);
  if (r.changed) value = static_cast<std::int32_t>(std::clamp(v, -2e9, 2e9));
}

}  // namespace

// Draws the form and edits the dialog's state in place; nothing is changed in the catalog here. A
// dialog of another kind draws nothing.
void capture_time_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::CaptureTime>();
  if (!d) return;
  const auto& session = frame.app.session;
  // The photos it was opened on, the active one first.
  const std::vector<catalog::model::PhotoId> photos = subject_photos(frame.app, dialog);
  const std::size_t targets = photos.size();

  field(ui, "Change", [&](gui::Ui& row) {
    // The three buttons wrap when a language's words are longer than the row.
    row.horizontal_wrapped([&](gui::Ui& buttons) {
      buttons.style_mut().spacing.item_spacing.x = 4;
      const char* modes[] = {"set", "shift", "zone"};
      const char* labels[] = {"Set date & time", "Shift by", "Time zone"};
      for (int i = 0; i < 3; ++i) {
        // The click is stored before the mode is read below, so the new mode's fields can appear
        // in the same pass.
        if (widgets::text_button(buttons, "captureMode-" + std::to_string(i), labels[i], d->mode == modes[i])
                .is_clicked())
          d->mode = modes[i];
      }
    });
  });
  if (d->mode == "set") {
    field(ui, "New time", [&](gui::Ui& row) {
      text_field::TextField f("field:captureTime", d->time);
      f.hint("2026-09-30 14:05:00");
      f.width = row.available_width();
      f.show(row);
    });
  } else if (d->mode == "shift") {
    field(ui, "Shift", [&](gui::Ui& row) {
      int_drag(row, "field:captureShiftDays", d->days, " d");
      int_drag(row, "field:captureShiftHours", d->hours, " h");
      int_drag(row, "field:captureShiftMinutes", d->minutes, " min");
    });
  } else {
    // Any mode other than "set" and "shift" ends here. Two decimals leave room for offsets with
    // part hours, such as 5.75.
    field(ui, "Hours", [&](gui::Ui& row) {
      gui::widgets::DragOptions o;
      o.speed = 0.25;
      o.min = -26;
      o.max = 26;
      o.decimals = 2;
      o.decimal_mark = std::string(i18n::decimal_mark(i18n::language()));
      gui::widgets::drag_value(row, d->zoneHours, o);
    });
  }
  if (!photos.empty()) {
    if (const auto* photo = session.catalog.photo(photos.front())) {
      // A photo without a capture time is shown with its import time instead, so the example still
      // has a starting point.
      const std::string current = photo->captured ? *photo->captured : photo->imported;
      // The shift is worked out from the fields as they stand in this pass, so the example follows
      // each edit.
      auto shift = capture_shift(d->mode, d->time, d->days, d->hours, d->minutes, d->zoneHours, current);
      note(ui, capture_example(catalog::shown_text(photo->file_name), current, shift), frame.tokens.text);
    }
  }
  // For a single photo the example already says everything.
  if (targets >= 2)
    note(ui, fill(std::string(i18n::tr("All {} selected photos move by the same amount.")), {std::to_string(targets)}), frame.tokens.text_muted);
}

}  // namespace ui::dialogs
