// The frame's side tasks around background services: the watched folder of
// automatic import (logic pass), the AI-mask service and the place-name
// download (drawing pass), and the lights-out dimming.
#include "ui/app/frame_services.hpp"

#include <array>
#include <expected>
#include <string_view>

#include "base/log.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/segment/session_ops.hpp"
#include "engine/session/session.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/menus/menus.hpp"
#include "ui/app/tasks.hpp"

namespace ui {
namespace frame_services {
namespace {

// Answers with value-initialised results and false, so mask_service_step can run its ordinary path
// with no model behind it and needs no separate case.
class NoMaskService final : public MaskService {
 public:
  MaskPoll poll() override { return {}; }
  bool busy() const override { return false; }
  bool detail_busy() const override { return false; }
  bool prompts_waiting() const override { return false; }
  ModelDownload download_status() const override { return {}; }
};


// SessionMaskService: the session's AI-mask service; the poll applies the
// worker's answers, and a mask it stored becomes the selected mask, whose
// detail pass the frame asks for.
class SessionMaskService final : public MaskService {
 public:
  explicit SessionMaskService(engine::Session& session) : session_(session) {}
  MaskPoll poll() override {
    engine::segment::Polled polled = engine::segment::segment_poll(session_);
    MaskPoll out;
    out.changed = polled.changed;
    out.errors = std::move(polled.messages);
    // The stored mask's id goes two ways: it becomes the session's selection here, and out.refine
    // lets mask_service_step schedule the detail pass.
    if (polled.select) {
      session_.selected_mask = *polled.select;
      out.refine = *polled.select;
    }
    return out;
  }
  bool busy() const override { return session_.segmenter.busy(); }
  bool detail_busy() const override { return session_.segmenter.detail_busy(); }
  bool prompts_waiting() const override { return false; }
  ModelDownload download_status() const override {
    auto st = session_.segmenter.download_status();
    // Filled by position: running becomes downloading and cancelled becomes stopped, so the order
    // here has to follow ModelDownload's declaration.
    return {st.running, session_.segmenter.installed(), st.cancelled, st.error};
  }

 private:
  // Held by reference and not owned: the session must outlive every shared_ptr to this service.
  engine::Session& session_;
};

}  // namespace

std::shared_ptr<MaskService> session_mask_service(engine::Session& session) {
  session.segmenter.in_background = true;
  return std::make_shared<SessionMaskService>(session);
}

std::shared_ptr<MaskService> no_mask_service() { return std::make_shared<NoMaskService>(); }

// Returns the message and whether it is an error, or nothing when there is neither an error nor an
// installed model. The stopped flag counts only when an error is set, and turns that error into a
// plain notice.
std::optional<std::pair<std::string, bool>> sam_download_ended(i18n::Locale locale, const ModelDownload& status) {
  if (!status.error) {
    if (!status.installed) return std::nullopt;
    return std::pair{std::string(i18n::tr("The SAM 3 model is installed: Object and Describe masks are ready.")), false};
  }
  if (status.stopped)
    return std::pair{std::string(i18n::tr("SAM 3 download stopped: it resumes where it left off next time.")), false};
  // The error is put in as it is (braces in it stay).
  std::string_view templ = i18n::tr(locale, "The SAM 3 download failed: {}");
  // Cut at the template's first {}, which a translation therefore has to keep. An error "bad {}"
  // gives "The SAM 3 download failed: bad {}", its own braces untouched.
  const auto at = templ.find("{}");
  return std::pair{std::string(templ.substr(0, at)) + *status.error + std::string(templ.substr(at + 2)), true};
}

// Covers content except the image with four bands that don't overlap, since an overlap would look
// darker when the black is translucent. For content 0..100 by 0..80 and an image at 20..60 by
// 10..70, the top and bottom bands span the full width at y 0..10 and 70..80, and the side bands
// cover x 0..20 and 60..100 at y 10..70.
std::vector<gui::Rect> lights_out_bands(gui::Rect content, std::optional<gui::Rect> image) {
  if (!image) return {content};
  const gui::Rect r = image->intersect(content);
  // An image wholly outside content leaves nothing to spare, so all of content is covered. Written
  // as a negation, the test also catches NaN sizes.
  if (!(r.width() > 0 && r.height() > 0)) return {content};
  return {
      gui::Rect::from_x_y_ranges(content.min.x, content.max.x, content.min.y, r.min.y),
      gui::Rect::from_x_y_ranges(content.min.x, content.max.x, r.max.y, content.max.y),
      gui::Rect::from_x_y_ranges(content.min.x, r.min.x, r.min.y, r.max.y),
      gui::Rect::from_x_y_ranges(r.max.x, content.max.x, r.min.y, r.max.y),
  };
}

}  // namespace frame_services

namespace {

constexpr std::string_view kAutoImportTask = "Auto Import";
using Listed = std::expected<engine::cmd::library::AutoImportListing, std::string>;

// The watched folder's listing, back on the GUI thread: the engine keeps
// what it saw and imports the files that stopped growing.
void auto_import_listed(OmbrevalisApp& app, gui::Context& ctx, Listed listed) {
  // A failed listing is just dropped: auto_import_step starts another after its interval.
  if (!listed) {
    base::log::debug("ombrevalis_ui", "auto import: " + listed.error());
    return;
  }
  json::Array listing;
  for (auto& [path, size] : *listed) listing.emplace_back(json::Array{json::Value(std::move(path)), json::Value(size)});
  auto scanned = app.session.execute(
      "library.autoImportScan",
      json::Value(json::Object{{"listing", json::Value(std::move(listing))}, {"start", json::Value(true)}}));
  if (!scanned || !scanned->is_object()) return;
  const json::Value* proposal = scanned->find("import");
  // Asked again although auto_import_step checked before spawning: an import may have been opened
  // while the folder was being listed.
  if (!proposal || !proposal->is_object() || app.import_open()) return;
  json::Object options = proposal->as_object();
  json::Array paths;
  if (const json::Value* listed_paths = options.find("paths"); listed_paths && listed_paths->is_array()) {
    for (const auto& p : listed_paths->as_array())
      if (p.is_string()) paths.push_back(p);
  }
  // Erased only after the loop, because listed_paths points into options. What remains is passed
  // on as the import's options.
  options.erase("paths");
  if (paths.empty()) return;
  // The proposal is imported as a job, the way dropped photos are, with
  // the folder's options.
  std::vector<std::string> files;
  // as_string fits each entry because the loop above kept strings only.
  for (const auto& p : paths) files.push_back(p.as_string());
  auto task = dialogs::import::ImportTask::create(std::move(files), json::Value(std::move(options)),
                                                  app.session.undo.size(), false);
  task.automatic = true;
  // From here import_open() is true, which holds back further listings until the task is gone.
  app.import_task.emplace(std::move(task));
  ctx.request_repaint();
}

}  // namespace

// True from the import dialog through scanning and a held task to the running job, so automatic
// import never starts beside another import.
bool OmbrevalisApp::import_open() const {
  return (state.dialog && state.dialog->get<state::dialogs::ImportPhotos>()) || tasks.is_running(menus::IMPORT_TASK) ||
         import_task.has_value() || import_scan.has_value();
}

void OmbrevalisApp::auto_import_step(gui::Context& ctx) {
  const std::optional<std::string>& folder = session.import_defaults.auto_folder;
  if (!folder) return;
  const double now = ctx.input().time;
  // The time is checked against the last listing started, not the last frame. If that was at 10 s
  // and an import blocks until 20 s, the first frame after it lists at once.
  if (now - state.autoImportCheckedAt >= 3.0 && !import_open() && !sync && !sync_run &&
      !tasks.is_running(menus::LIGHTROOM_TASK) && !tasks.is_running(kAutoImportTask)) {
    // Set before the spawn, so a spawn that fails also waits 3 seconds before the next try.
    state.autoImportCheckedAt = now;
    auto started = tasks::spawn<Listed>(
        *this, std::string(kAutoImportTask), std::nullopt,
        [folder = *folder]() -> Listed { return engine::cmd::library::list_auto_import_folder(folder); },
        auto_import_listed);
    if (!started) base::log::warn("ombrevalis_ui", started.error());
  }
  // Asked for even when nothing was started, because without input no other frame might come to
  // make the next check.
  ctx.request_repaint_after(3.0);
}

void OmbrevalisApp::mask_service_step(gui::Context& ctx) {
  frame_services::MaskService& service = *masks;
  const double now = ctx.input().time;
  frame_services::MaskPoll polled = service.poll();
  if (polled.changed) ctx.request_repaint();
  // A newer mask replaces a pending one and restarts the delay: stored at 5.0 s, its detail pass
  // is due from 5.3 s.
  if (polled.refine) state.scheduledRefine = state::ScheduledRefine{now + 0.3, *polled.refine};
  if (!polled.errors.empty()) toast_error(&ctx, polled.errors.back());
  // Answers are collected only by poll(), which needs a frame, so frames are kept coming while
  // work is outstanding.
  if (service.busy() || service.prompts_waiting()) ctx.request_repaint_after(0.05);

  const frame_services::ModelDownload download = service.download_status();
  if (download.downloading) {
    ctx.request_repaint_after(0.25);
  } else if (state.objectMaskDownload) {
    // Cleared before the outcome is looked at, so the end is handled once, even when the open SAM
    // dialog suppresses the toast.
    state.objectMaskDownload = false;
    const bool dialog_shows_it = state.dialog && state.dialog->get<state::dialogs::SamModel>();
    if (auto ended = frame_services::sam_download_ended(state.language, download); ended && !dialog_shows_it) {
      if (ended->second)
        toast_error(&ctx, std::move(ended->first));
      else
        toast_for(&ctx, std::move(ended->first), 1.4);
    }
  }

  if (state.scheduledRefine) {
    if (now >= state.scheduledRefine->at && !service.busy() && !service.detail_busy()) {
      // Copied out before the reset destroys it. Resetting ahead of the command means a failed
      // detail pass is logged and not repeated each frame.
      const std::uint32_t mask = state.scheduledRefine->mask;
      state.scheduledRefine.reset();
      if (auto r = run_typed("mask.refineDetail", json::Value(json::Object{{"id", json::Value(mask)}})); !r)
        base::log::warn("ombrevalis_ui", "detail pass: " + r.error().message);
    } else {
      ctx.request_repaint_after(0.15);
    }
  }
  if (service.detail_busy()) ctx.request_repaint_after(0.2);
}

void OmbrevalisApp::place_names_step(gui::Context& ctx) {
  using Kind = engine::cmd::geocode::DownloadOutcome::Kind;
  if (auto outcome = session.place_names.take_outcome()) {
    switch (outcome->kind) {
      case Kind::Places: toast_for(&ctx, std::string(i18n::tr("Place names downloaded")), 1.4); break;
      case Kind::Failed: toast_error(&ctx, outcome->message); break;
      case Kind::Cancelled: toast_for(&ctx, std::string(i18n::tr("Place names download cancelled")), 1.4); break;
    }
  } else if (session.place_names.downloading()) {
    ctx.request_repaint_after(0.5);
  }
}

// Must run after the content is drawn: ui() clears both image rectangles each frame and the views
// fill them in while drawing.
void OmbrevalisApp::lights_out(gui::Context& ctx, gui::Rect content) {
  if (state.lights == state::LightsOut::on) return;
  // Dimmed is 0xCC, 204 of 255 or 80% black; the remaining setting is fully opaque.
  const std::uint8_t alpha = state.lights == state::LightsOut::dim ? 0xCC : 0xFF;
  // The detail view falls back to image_rect when it recorded no rectangle of its own.
  const std::optional<gui::Rect> image =
      state.view == state::ViewMode::detail && detail_image_rect ? detail_image_rect : image_rect;
  const gui::LayerId layer{gui::Order::Middle, gui::Id("lights-out")};
  ctx.move_to_top(layer);
  const gui::Painter painter = ctx.layer_painter(layer);
  for (const gui::Rect& band : frame_services::lights_out_bands(content, image))
    painter.rect_filled(band, gui::CornerRadius{}, gui::Color32::from_black_alpha(alpha));
}

void OmbrevalisApp::offer_sam_download(std::optional<std::pair<std::string, std::string>> request) {
  // Another open dialog is left alone and the request is dropped; an open SAM dialog doesn't block
  // a new request.
  if (state.dialog && !state.dialog->get<state::dialogs::SamModel>()) return;
  // Opened with the photo it resumes the mask on.
  dialogs::open(*this, state::Dialog{state::dialogs::SamModel{std::move(request), std::nullopt}});
}

}  // namespace ui
