// The small confirmations: deleting photos, removing a folder or disk from
// the library, and importing a Lightroom catalog offered as a library; the
// list of what a Lightroom catalog task warned of.
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs {

void delete_photos_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::DeletePhotos>();
  if (!d) return;
  // The photos the question names: its subject (the rest of them once it
  // asks again after some went).
  const std::uint64_t n = dialog.subject ? dialog.subject->photos.size() : d->count;
  if (d->permanently || d->emptyRecentlyDeleted) {
    // Out of the library: the photos named, or all of Recently Deleted.
    const std::string question =
        d->emptyRecentlyDeleted
            ? fill(i18n::tr_count(n, "Remove the {} photo in Recently Deleted from the library?",
                                  "Remove the {} photos in Recently Deleted from the library?"),
                   {std::to_string(n)})
        : n == 1 ? std::string(i18n::tr("Remove this photo from the library?"))
                 : fill(i18n::tr_count(n, "Remove {} photo from the library?", "Remove these {} photos from the library?"),
                        {std::to_string(n)});
    note(ui, question, frame.tokens.text_strong);
    note(ui,
         std::string(i18n::tr_count(n, "Its file stays where it is; Edit \u25B8 Undo brings the photo back.",
                                    "Their files stay where they are; Edit \u25B8 Undo brings the photos back.")),
         frame.tokens.text_muted);
    return;
  }
  // One photo has its own sentence; the counted one is for two or more
  // (in Russian its `one` form is also 21, 31, 101 …).
  note(ui,
       n == 1 ? std::string(i18n::tr("Move this photo to Recently Deleted?"))
              : fill(i18n::tr_count(n, "Move {} photo to Recently Deleted?", "Move these {} photos to Recently Deleted?"),
                     {std::to_string(n)}),
       frame.tokens.text_strong);
  note(ui,
       std::string(n == 1 ? i18n::tr("It can be restored from Recently Deleted until it is emptied.")
                          : i18n::tr_count(n, "It can be restored from Recently Deleted until it is emptied.",
                                           "They can be restored from Recently Deleted until it is emptied.")),
       frame.tokens.text_muted);
}

void remove_folder_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::RemoveFolder>();
  if (!d) return;
  note(ui,
       fill(i18n::tr_count(d->photoCount, "Remove “{}” and its {} photo from the library?",
                           "Remove “{}” and its {} photos from the library?"),
            {d->label, std::to_string(d->photoCount)}),
       frame.tokens.text_strong);
  note(ui, d->path, frame.tokens.text_muted);
  note(ui,
       std::string(i18n::tr(d->disk ? "All the photos imported from this disk are included."
                                    : "That includes the photos in the folders inside it.")),
       frame.tokens.text_muted);
  note(ui, std::string(i18n::tr("They move to Recently Deleted and can be restored; no file on disk is touched.")),
       frame.tokens.text_muted);
}

void lightroom_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::LightroomCatalog>();
  if (!d) return;
  note(ui,
       std::string(i18n::tr("This is a Lightroom catalog, not a Kessimbra Veloro library. Import it into a "
                            "Kessimbra Veloro library instead?")),
       frame.tokens.text_strong);
  note(ui, d->path ? *d->path : d->name, frame.tokens.text_muted);
  note(ui,
       std::string(i18n::tr("The import reads the catalog without changing it and adds its photos, edits, keywords "
                            "and collections to the library open now.")),
       frame.tokens.text_muted);
}

void lightroom_warnings_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::LightroomWarnings>();
  if (!d) return;
  note(ui,
       fill(i18n::tr_count(d->warnings.size(), "{} warning from this Lightroom catalog:", "{} warnings from this Lightroom catalog:"),
            {std::to_string(d->warnings.size())}),
       frame.tokens.text_strong);
  note(ui, d->catalog, frame.tokens.text_muted);
  ui.add_space(4);
  // Each line in the UI language where the catalogs know its form; the
  // images, files and values as the catalog holds them.
  std::string all;
  for (const auto& w : d->warnings) {
    std::string line = i18n::tr_filled(w);
    note(ui, line, frame.tokens.text);
    all += line + "\n";
  }
  ui.add_space(4);
  if (gui::widgets::button(ui, std::string(i18n::tr("Copy to Clipboard"))).is_clicked()) ui.ctx().copy_text(std::move(all));
}

}  // namespace ui::dialogs
