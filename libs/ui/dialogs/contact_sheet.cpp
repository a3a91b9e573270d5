// The contact-sheet dialog: paper, orientation, grid and captions of a PDF
// of the target photos, with the count of photos and pages.
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/dialogs/subject.hpp"

namespace ui::dialogs {

namespace {

void count_drag(gui::Ui& ui, std::uint64_t& value, double max) {
  double v = static_cast<double>(value);
  gui::widgets::DragOptions o;
  o.speed = 1;
  o.min = 1;
  o.max = max;
  o.decimals = 0;
  if (gui::widgets::drag_value(ui, v, o).changed) value = static_cast<std::uint64_t>(std::clamp(v, 1.0, max));
}

}  // namespace

void contact_sheet_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::ContactSheet>();
  if (!d) return;
  auto& o = d->options;
  // The photos it was opened on (what is left of them).
  const std::uint64_t n = subject_photos(frame.app, dialog).size();
  const SheetCounts c = sheet_counts(n, o.columns, o.rows);
  o.columns = c.columns;
  o.rows = c.rows;
  gui::widgets::label(ui, sheet_line(n, c.pages));
  field(ui, "Paper", [&](gui::Ui& row) {
    // The closed box shows the stored paper by its name (another stored
    // text as it is).
    const std::string letter(i18n::tr("Letter"));
    const std::string stored = o.paper == "a4" ? std::string("A4") : o.paper == "letter" ? letter : o.paper;
    const std::vector<std::string> entries{stored, "A4", letter};
    std::size_t chosen = 0;
    bool changed = false;
    const gui::Response box = row.scope(
        [&](gui::Ui& in) { changed = gui::combo_box(in, gui::Id("contactSheetPaper"), chosen, entries, 140); });
    widgets::register_widget(row.ctx(), "combo:contactSheetPaper", box.rect);
    if (changed) {
      if (chosen == 1) o.paper = "a4";
      if (chosen == 2) o.paper = "letter";
    }
  });
  gui::widgets::checkbox(ui, o.landscape, std::string(i18n::tr_ctx("paper orientation", "Landscape")));
  field(ui, "Columns", [&](gui::Ui& row) { count_drag(row, o.columns, 8); });
  field(ui, "Rows", [&](gui::Ui& row) { count_drag(row, o.rows, 10); });
  gui::widgets::checkbox(ui, o.captions, std::string(i18n::tr("Filename captions")));
  note(ui, std::string(i18n::tr("150 dpi · sRGB · current edits · fit without cropping")), frame.tokens.text);
  note(ui, std::string(i18n::tr("Choose a PDF destination after confirming. Print the PDF from your viewer.")),
       frame.tokens.text);
}

}  // namespace ui::dialogs
