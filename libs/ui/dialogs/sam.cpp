// The object-mask model offer: what the model is, its size and licence,
// the download's progress, or how to install it by hand.
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs {

void object_mask_model_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::SamModel>();
  if (!d) return;
  const auto status = frame.app.masks->download_status();
  if (status.installed) {
    note(ui, std::string(i18n::tr("The SAM 3 model is installed: Object and Describe masks are ready.")),
         frame.tokens.text_strong);
    return;
  }
  note(ui,
       std::string(i18n::tr("Object and Describe masks use SAM 3, Meta's segmentation model. It isn't part of "
                            "Kessimbra Veloro, and everything else works without it.")),
       frame.tokens.text_strong);
  const auto& folder = frame.app.session.segmenter.model_dir;
  note(ui,
       fill("{} {} GB, {} {}", {std::string(i18n::tr("A one-time download of about")), "3.4",
                                std::string(i18n::tr("saved in")), folder ? folder->string() : std::string()}),
       frame.tokens.text_strong);
  note(ui,
       fill("{} {} — {}", {std::string(i18n::tr("Licence:")), "SAM License (Meta)",
                           std::string(i18n::tr("Meta's terms, not Kessimbra Veloro's. Downloading it means "
                                                "accepting them."))}),
       frame.tokens.text);
  if (status.downloading) {
    ui.add_space(4);
    gui::widgets::ProgressOptions o;
    o.text = sam_progress(0, 0, "");
    auto r = gui::widgets::progress_bar(ui, 0, o);
    widgets::register_widget(ui.ctx(), "progress:samDownload", r.rect);
    note(ui, std::string(i18n::tr("You can close this: the download continues, and resumes if interrupted.")),
         frame.tokens.text_muted);
    ui.ctx().request_repaint_after(0.25);
    return;
  }
  const std::optional<std::string>& error = d->note ? d->note : status.error;
  if (error)
    note(ui, fill("{} {}", {std::string(i18n::tr("The download didn't work:")), *error}),
         gui::Color32::from_rgb(230, 90, 80));
}

}  // namespace ui::dialogs
