// The object-mask model offer: what the model is, its size and licence,
// the download's progress, or how to install it by hand, and the command
// that opens the model folder.
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/utf8.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/links.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {

// True when the model is not installed, no download is running and the service cannot start one.
// The tests look at the segmenter alone; sam_facts adds what the mask service reports before it
// settles on by_hand.
bool sam_by_hand(const engine::segment::Segmenter& service) {
  if (service.installed()) return false;
  if (service.download_status().running) return false;
  return !service.can_download();
}

// Merges two views of the same model into the flags the dialog draws from: the mask service's
// download status and the segmenter's own. app.masks may be null, and then a default ModelDownload
// stands in, so the segmenter's answers decide.
SamFacts sam_facts(const OmbrevalisApp& app, const state::dialogs::SamModel& dialog) {
  const engine::segment::Segmenter& service = app.session.segmenter;
  const frame_services::ModelDownload shown =
      app.masks ? app.masks->download_status() : frame_services::ModelDownload{};
  const engine::segment::DownloadStatus status = service.download_status();
  SamFacts f;
  // Either source is enough for installed and for running, so the dialog follows whichever one
  // reports the change first.
  f.installed = shown.installed || service.installed();
  f.running = shown.downloading || status.running;
  // Both merged flags are tested before sam_by_hand, because the mask service may report an
  // install or a download that the segmenter does not. The hand instructions therefore never
  // appear beside a progress bar.
  f.by_hand = !f.installed && !f.running && sam_by_hand(service);
  // A note left on the dialog counts as a failure just as an error from either service does.
  f.failed = dialog.note.has_value() || shown.error.has_value() || status.error.has_value();
  f.pending = dialog.pending.has_value();
  return f;
}

// Creates the model folder if needed, opens it, and returns its path as JSON, or a text saying why
// not. The checks that need no disk access come first, so a missing folder setting or a missing
// open_with service leaves the disk untouched.
std::expected<json::Value, std::string> show_model_folder(OmbrevalisApp& app) {
  const auto& folder = app.session.segmenter.model_dir;
  if (!folder) return std::unexpected("no folder is set for the SAM 3 model");
  const std::string path = folder->string();
  // The path goes into a JSON value and into the error text below, so it has to be valid UTF-8
  // before either is built.
  if (!base::valid_utf8(path)) return std::unexpected("the model folder path is not valid UTF-8");
  if (!app.services.open_with) return std::unexpected("opening model folders is not available here");
  std::error_code ec;
  // Folders that already exist are no error here, so opening the folder a second time works the
  // same way.
  std::filesystem::create_directories(*folder, ec);
  // The second !ec is not a repeat: is_directory may set ec itself, and that error must be kept
  // rather than replaced by not_a_directory. The replacement is for a path that exists but is
  // something else, such as a plain file.
  if (!ec && !std::filesystem::is_directory(*folder, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fill("{}: {}", {path, ec.message()}));
  if (auto opened = app.services.open_with(path, std::string()); !opened) return std::unexpected(opened.error());
  return json::Value(json::Object{{"path", path}});
}

namespace {

// The text is a translation key, while the url is shown on hover as it stands and handed to the
// callback. Each caller decides in the callback what a failed opening means.
void sam_link(gui::Ui& ui, std::string_view text, std::string_view url, std::string_view id,
              const std::function<void(const std::string&)>& clicked) {
  gui::Response r = gui::widgets::link(ui, std::string(i18n::tr(text)));
  gui::on_hover_text(r, std::string(url));
  widgets::register_widget(ui.ctx(), std::string(id), r.rect);
  if (r.is_clicked()) clicked(std::string(url));
}

void sam_by_hand_row(gui::Ui& ui, DrawFrame& frame) {
  OmbrevalisApp& app = frame.app;
  ui.horizontal_wrapped([&](gui::Ui& row) {
    // The button needs both a folder to show and the command enabled; the help link below is drawn
    // either way.
    if (app.session.segmenter.model_dir && menus::ui_enabled(app, "app.openSamModelFolder")) {
      const gui::Response b = gui::widgets::button(row, std::string(i18n::tr("Show in File Manager")));
      widgets::register_widget(row.ctx(), "button:samFolder", b.rect);
      if (b.is_clicked()) {
        // The click goes through the named command rather than calling show_model_folder directly,
        // and a failure comes back as a toast.
        if (auto r = app.run_typed("app.openSamModelFolder", json::Value::object()); !r)
          app.toast_error(&row.ctx(), r.error().message);
      }
    }
    sam_link(row, "How to install the model", kSamHelpUrl, "link:samHelp", [&](const std::string& url) {
      if (auto r = links::open(app, url); !r) app.toast_for(&row.ctx(), r.error(), 1.4);
    });
  });
}

}  // namespace

// Draws one state per frame, in order: installed ends the body at once, a running download ends it
// after the progress bar, and only then come the hand instructions and the last error.
void object_mask_model_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::SamModel>();
  if (!d) return;
  engine::segment::Segmenter& service = frame.app.session.segmenter;
  const SamFacts facts = sam_facts(frame.app, *d);
  if (facts.installed) {
    note(ui, std::string(i18n::tr("The SAM 3 model is installed: Object and Describe masks are ready.")),
         frame.tokens.text_strong);
    return;
  }
  note(ui,
       std::string(i18n::tr("Object and Describe masks use SAM 3, Meta's segmentation model. It isn't part of "
                            "Kessimbra Veloro, and everything else works without it.")),
       frame.tokens.text_strong);
  // What this build does: a download where one can start, else the files
  // go in the folder by hand.
  const auto& folder = service.model_dir;
  const std::string where = folder ? folder->string() : std::string();
  note(ui,
       fill(std::string(facts.by_hand ? i18n::tr("The model's files (about {} GB) go in {}")
                                      : i18n::tr("A one-time download of about {} GB, saved in {}")),
            {i18n::local_number(sam_size_text()), where}),
       frame.tokens.text_strong);
  note(ui,
       fill("{} {} — {}",
            {std::string(i18n::tr("Licence:")), std::string(engine::segment::kLicense),
             std::string(facts.by_hand
                             ? i18n::tr("Meta's terms, not Kessimbra Veloro's. Using the model means accepting them.")
                             : i18n::tr("Meta's terms, not Kessimbra Veloro's. Downloading it means accepting them."))}),
       frame.tokens.text);
  // A licence page that does not open is not worth a message.
  sam_link(ui, "Read the SAM License", engine::segment::kLicenseUrl, "link:samLicense",
       [&](const std::string& url) { (void)links::open(frame.app, url); });
  if (facts.running) {
    const engine::segment::DownloadStatus status = service.download_status();
    ui.add_space(4);
    gui::widgets::ProgressOptions o;
    o.text = i18n::local_number(sam_progress(status.done, status.total, status.file));
    auto r = gui::widgets::progress_bar(ui, sam_fraction(status.done, status.total), o);
    widgets::register_widget(ui.ctx(), "progress:samDownload", r.rect);
    const gui::Response cancel = gui::widgets::button(ui, std::string(i18n::tr("Cancel Download")));
    widgets::register_widget(ui.ctx(), "button:samCancel", cancel.rect);
    // The result is dropped because the body reads the download status afresh on each frame.
    if (cancel.is_clicked()) (void)service.cancel_download();
    note(ui, std::string(i18n::tr("You can close this: the download continues, and resumes if interrupted.")),
         frame.tokens.text_muted);
    // Progress arrives without any input event, so the next frame is asked for here, about four
    // times a second. Without it the bar would stand still until the pointer moved.
    ui.ctx().request_repaint_after(0.25);
    return;
  }
  if (facts.by_hand) {
    note(ui,
         std::string(i18n::tr("This build can't download the model yet. To install it by hand, put "
                              "model.safetensors, vocab.json and merges.txt from Meta's facebook/sam3 in the "
                              "folder above: Object and Describe work as soon as they are there.")),
         frame.tokens.text_muted);
    sam_by_hand_row(ui, frame);
  }
  // The dialog's own note wins over the service's error, so at most one failure line is shown.
  const std::optional<std::string> error = d->note ? d->note : service.download_status().error;
  if (error)
    note(ui, fill("{} {}", {std::string(i18n::tr("The download didn't work:")), *error}),
         gui::Color32::from_rgb(230, 90, 80));
}

}  // namespace ui::dialogs
