// The assisted-culling dialog: the focus score below which photos are
// flagged as rejects, and whether each burst's sharpest photo is picked.
#include "gui/widgets.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs {

// Edits the culling settings of the dialog record in place: the slider writes `rejectBelow` and
// the checkbox `pickBest`, with notes around them that follow the values. Nothing is scored or
// flagged here. A dialog of another kind draws nothing.
void culling_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::AssistedCulling>();
  if (!d) return;
  const std::size_t photos = subject_photos(frame.app, dialog).size();
  // A dialog without a subject counts as in view; the summary then gets 0 as its first number,
  // otherwise the photo count twice.
  const bool in_view = !dialog.subject || dialog.subject->in_view;
  note(ui, culling_summary(in_view ? 0 : photos, photos), frame.tokens.text);
  ui.add_space(6);
  gui::widgets::SliderOptions o;
  o.text = std::string(i18n::tr("Reject below focus"));
  o.step = 1;
  o.decimal_mark = std::string(i18n::decimal_mark(i18n::language()));
  auto r = gui::widgets::slider(ui, d->rejectBelow, 0.0f, 80.0f, o);
  widgets::register_widget(ui.ctx(), "field:cullReject", r.rect);
  // Read after the slider has run, so the note matches the value just set: 0 rejects nothing.
  note(ui,
       std::string(i18n::tr(d->rejectBelow <= 0 ? "0: nothing is rejected."
                                                : "Blurry photos below the score are flagged as rejects.")),
       frame.tokens.text_muted);
  check(ui, "check:cullPick", d->pickBest, std::string(i18n::tr("Pick the sharpest photo of each burst")));
  note(ui,
       std::string(i18n::tr(
           "Scores stay on the photos: filter or make smart albums with Focus and Best of Similar Shots.")),
       frame.tokens.text_muted);
}

}  // namespace ui::dialogs
