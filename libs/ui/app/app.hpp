// The application object as the user interface sees it: the UI state kept
// for the whole run, the GUI context once the window exists, and the toast.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/session/services.hpp"
#include "engine/session/session.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/harness.hpp"
#include "ui/app/channel.hpp"
#include "ui/control/control.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/app/caches.hpp"
#include "ui/app/command_error.hpp"
#include "ui/app/export_task.hpp"
#include "ui/app/frame_services.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/app/render.hpp"
#include "ui/app/services.hpp"
#include "ui/state/state.hpp"
#include "ui/app/sync.hpp"
#include "ui/app/tasks.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/dialogs/import/scan.hpp"
#include "ui/dialogs/merge/state.hpp"
#include "ui/panels/detail/memory.hpp"
#include "ui/panels/denoise/denoise.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/model_setup.hpp"
#include "ui/panels/grid/layout.hpp"
#include "ui/panels/library_problem.hpp"
#include "ui/panels/notices.hpp"
#include "ui/panels/topbar.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui {

namespace lightroom_import {
struct LightroomTask;
}

namespace jobs {
struct Detecting;
}
namespace xmp_writes {
struct Queue;
}

namespace headless {
class HeadlessView;
}
namespace panels::settings {
struct PendingSwitch;
}

// PendingShot: a screenshot asked for and not answered yet.
struct PendingShot {
  enum class State : std::uint8_t { waiting, window_requested };
  State state = State::waiting;
  double requested_at = 0;  // wall-clock ms of the request to the window
  Sender<json::Value> reply;
  std::optional<std::string> path;
  std::uint64_t sequence = 0;
  double not_before = 0;  // wall-clock ms
  double deadline = 0;    // wall-clock ms
  std::uint32_t frames = 0;
  bool offscreen = false;
};

// kToastChars: the most characters a toast or a notice shows; a longer
// text (an error quoting a file's own text) is cut there with "…".
inline constexpr std::size_t kToastChars = 300;

// Notice: a message for the user from outside any command (start-up, the
// shell's services): shown in turn in the toast slot, kept for ui.inspect.
struct Notice {
  std::string text;
  state::ToastKind kind = state::ToastKind::warning;
  std::string title = "Notice";  // English, translated when shown
  // from_library: what the opening found in the library's files.
  bool from_library = false;
  // photos: the photos it names (a notice of sidecars another program
  // changed), so that a photo named again before it is read is not named
  // in another.
  std::vector<engine::PhotoId> photos;
};

// QuitPrompt: the question asked before quitting: changes that couldn't
// be written, jobs still running, a closing snapshot that couldn't be
// written (the log holding every change), or (the default) a session
// whose library couldn't be opened and that saves nothing.
struct QuitPrompt {
  // Replaced: the library's files were replaced by another program; what
  // they lack is kept in the session's copy beside them. Switch: a session
  // that saves nothing is left for a library; Anew: a new library is to be
  // made in a folder that holds what is left of one; Older: the program's
  // own copy of a library is to be opened where the library's files say it
  // went further (`command`, "app.openLibrary" or "app.newLibrary", is run
  // with `args` once the question is answered).
  // Finishing: quitting waits for the program's own copy of the library,
  // which the opening is still writing.
  enum class Kind : std::uint8_t { NotSaved, Unsaved, Tasks, Closing, Replaced, Switch, Anew, Older, Finishing };
  explicit QuitPrompt(std::string text, Kind kind = Kind::NotSaved) : text(std::move(text)), kind(kind) {}
  static QuitPrompt switching(std::string text, std::string command, json::Value args, Kind kind = Kind::Switch) {
    QuitPrompt p(std::move(text), kind);
    p.command = std::move(command);
    p.args = std::move(args);
    return p;
  }
  std::string text;
  Kind kind = Kind::NotSaved;
  std::string command;
  json::Value args;
};

class OmbrevalisApp {
 public:
  // session: the open library and its services.
  engine::Session session;
  state::UiState state = state::UiState::default_state();
  // gui: the window's GUI context; none before the window exists.
  gui::Context* gui = nullptr;
  // services: the shell's platform callbacks.
  Services services;
  tasks::Tasks tasks;
  // caches: what panels derive from the whole catalog, per revision.
  Caches caches;
  // pending_picks: the native file dialogs open now.
  std::vector<pick::Pending> pending_picks;
  // renderer: the display render scheduler and its textures.
  render::Renderer renderer = render::Renderer::with_worker_threads(render_workers(available_cores()));
  // The folder synchronisation: the scan, the run, and whether the folder
  // changes kept in the session were put there by this flow.
  std::optional<sync::SyncTask> sync;
  std::optional<sync::SyncRun> sync_run;
  std::optional<sync::SyncCommand> sync_command;
  bool sync_changes_held = false;
  // The import window's source scan and the running import.
  std::optional<dialogs::import::ScanTask> import_scan;
  std::optional<dialogs::import::ImportTask> import_task;
  // import_choices: the last import window's choices in this session.
  std::optional<dialogs::import::ImportChoices> import_choices;
  // merge: the Photo Merge dialog's previews and the final merge.
  dialogs::merge::MergeState merge;
  // lightroom: the running Lightroom catalog task; lightroom_status: its
  // progress while it finalizes, then the last task's result.
  std::shared_ptr<lightroom_import::LightroomTask> lightroom;
  std::optional<json::Value> lightroom_status;
  // exporting: the running export or contact sheet; last_export: how the
  // last one that wrote anything ended ({"files", "cancelled",
  // "applePhotos"}), for ui.inspect.
  std::optional<export_task::ExportTask> exporting;
  std::optional<json::Value> last_export;
  // detecting: Detect Faces running from the window.
  std::shared_ptr<jobs::Detecting> detecting;
  // xmp_writes: the automatic sidecar writes waiting or being written
  // (none: they are written inside each command).
  std::shared_ptr<xmp_writes::Queue> xmp_writes;
  // waited_previews: preview builds a control request waits for.
  std::vector<std::shared_ptr<const engine::cmd::previews::PreviewBuild>> waited_previews;

  // ---- jobs a command starts
  // started_job: the activity id of the job the command running now
  // started (set by the job's start, cleared before each control request).
  std::optional<std::uint64_t> started_job;
  // job_replies: control requests answered when their job ends.
  std::vector<std::pair<std::uint64_t, Sender<json::Value>>> job_replies;
  // answer_job: the requests waiting for job `id` answered with its
  // outcome.
  void answer_job(std::uint64_t id, const std::expected<json::Value, std::string>& outcome);
  // job_commands: the command each running job was started by, entered in
  // the session's command journal when the job ends well (as a command run
  // straight through the engine is).
  std::vector<std::pair<std::uint64_t, engine::JournalEntry>> job_commands;

  // render_workers: the render worker count for `cores` available cores
  // (none: unknown): one fewer, 2 … 6; 4 when unknown.
  static std::size_t render_workers(std::optional<std::size_t> cores);
  // available_cores: the system's parallelism; none when it cannot tell.
  static std::optional<std::size_t> available_cores();
  // shutdown: no new GPU work, the render workers stopped and the GPU idle
  // within `deadline`; false when either did not happen in time.
  bool shutdown(std::chrono::milliseconds deadline);
  // shutdown_with: the same sequence with the GPU's two steps given.
  bool shutdown_with(std::chrono::milliseconds deadline, const std::function<void()>& begin_gpu_shutdown,
                     const std::function<bool(std::chrono::milliseconds)>& wait_gpu_idle);

  // toast_for replaces the toast: `text` shown until the frame time (of
  // `ctx`, else of the app's context, else 0) plus `seconds`. An error,
  // or the text of the last refused command, is shown as an error and
  // as a sentence (command_error::sentence).
  void toast_for(const gui::Context* ctx, std::string text, double seconds,
                 state::ToastKind kind = state::ToastKind::info);
  // refusal: the message of the last command run_typed refused.
  std::string refusal;
  // raw_warning_notice: the active photo's raw warning in its band under
  // the top bar; has_raw_warning: whether there is one.
  void raw_warning_notice(gui::Ui& row);
  bool has_raw_warning() const;
  // crop_tool_aspect: the crop aspect in force for the active photo (its
  // own, or the remembered one while its crop is untouched); none: free.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> crop_tool_aspect() const;
  // begin_crop: applies the remembered aspect when a crop starts on an
  // untouched crop inside an open develop interaction.
  void begin_crop();
  // remember_crop_aspect: after crop.aspect or crop.rotateAspect succeeded.
  void remember_crop_aspect(const json::Value& params);
  // rewrite_crop_toggle: a toggle while only the remembered aspect shows
  // becomes {"aspect": "free"}.
  json::Value rewrite_crop_toggle(json::Value params) const;

  // run_typed: the command road: the user interface's own commands, else
  // the engine, then the follow-ups of particular commands.
  std::expected<json::Value, command_error::CommandError> run_typed(std::string_view id, json::Value params);
  // run_command: run_typed without keeping the refusal.
  std::expected<json::Value, command_error::CommandError> run_command(std::string_view id, json::Value params);
  // run: run_typed keeping only the error's message.
  std::expected<json::Value, std::string> run(std::string_view id, json::Value params);
  // workspace_follow_up: after a panel, section or tool command, the panel
  // it shows is brought forward in the workspace.
  std::expected<void, command_error::CommandError> workspace_follow_up(std::string_view id);
  void engine_follow_up(std::string_view id, const json::Value& params, const json::Value& result);
  // ui_time: the input clock of the last frame (seconds).
  double ui_time() const;
  // toast_now: a 1.4-second confirmation at the UI time.
  void toast_now(std::string text, std::optional<std::uint8_t> swatch = std::nullopt);

  double last_frame_time = 0;

  // HoverPreview: settings a hovered preset or profile shows on the loupe,
  // with the label the loupe puts beside it ("Preset: Vivid").
  using HoverPreview = panels::detail::HoverPreview;
  // hover_preview: set by a panel in every frame one of its entries is
  // hovered; emptied at the start of every drawing pass.
  std::optional<HoverPreview> hover_preview;

  // ---- the frame loop
  // started: the first frame's set-up ran. fonts_ready: the fonts built for
  // the UI language have been in force for a whole frame (never cleared).
  bool started = false;
  bool fonts_ready = false;
  // drawn_frames: the frames whose drawing pass drew the window's contents.
  std::uint64_t drawn_frames = 0;
  i18n::Locale font_language = i18n::Locale::En;
  // fps: the smoothed frame rate; the wall times (ms) of the last logic
  // pass, drawing pass, their sum and the largest sum so far.
  double fps = 0;
  double logic_ms = 0, ui_ms = 0, frame_ms = 0, peak_frame_ms = 0;
  // The processor time (ms) the window's thread spent on the last logic
  // pass, on the last frame (both passes) and on the longest so far: what
  // the frames themselves cost, which a machine busy with other work does
  // not stretch as it stretches their wall times.
  double logic_cpu_ms = 0, frame_cpu_ms = 0, peak_frame_cpu_ms = 0;
  // last_render_ms: the duration of the last main-view render.
  double last_render_ms = 0;
  // window_fullscreen: the window's full-screen state as last reported.
  bool window_fullscreen = false;
  // integrated_title_bar: the window's content reaches under the system
  // title bar, so the top bar is its drag handle (off on Linux, where a
  // borderless window cannot be moved without a window manager).
  bool integrated_title_bar = false;
  // native_menu: the platform menu bar is installed; the top bar then
  // leaves out the in-window one.
  bool native_menu = false;
  // window_ops: the windowing layer's drag and maximise requests.
  panels::topbar::WindowOps window_ops;
  // title_generation: the library generation the window title was set for.
  std::optional<std::uint64_t> title_generation;
  // wants_keyboard: a widget held the keyboard focus in the last frame.
  bool wants_keyboard = false;
  // shortcut_capture: the command whose new shortcut the Keyboard
  // Shortcuts editor waits for.
  std::optional<std::string> shortcut_capture;
  // The settings last handed to the engine (GPU, memory budget in MiB).
  std::optional<bool> applied_gpu;
  std::optional<std::uint32_t> applied_memory_mb;
  // The display profile: the path last loaded (successfully or not), why
  // it is not used, and the screen's profile last examined and when.
  std::optional<std::string> applied_display_profile;
  std::optional<std::string> display_profile_error;
  std::optional<std::vector<std::uint8_t>> screen_profile;
  std::optional<double> screen_profile_checked;
  // apply_screen_profile: follows the screen's colour profile.
  void apply_screen_profile();
  // use_display: the renderer's transform becomes `display`; the textures
  // are forgotten when it changed.
  void use_display(std::shared_ptr<const engine::display::Display> display);
  // reported_build: the preview build whose end was last reported.
  std::shared_ptr<engine::cmd::previews::PreviewBuild> reported_build;
  // The frame logic's steps for the slideshow, photos edited in another
  // application, and files dropped on the window.
  void slideshow_step(gui::Context& ctx);
  void external_edits_step(gui::Context& ctx);
  void dropped_files_step(gui::Context& ctx);
  // window_focused: the window had the focus in the last frame.
  bool window_focused = true;
  // unsaved_notice: the unsaved-changes toast was shown and the library is
  // still unsaved.
  bool unsaved_notice = false;

  // ---- services polled by the frame (frame_services.cpp)
  // masks: the AI object-mask service.
  std::shared_ptr<frame_services::MaskService> masks = frame_services::no_mask_service();
  // faces: the face recognition pump, model list, unnamed faces and person
  // page as the face panels keep them.
  panels::faces::FaceUi faces;
  // denoise: the AI Denoise pump, model list and work status as the
  // denoise panels keep them.
  panels::denoise::Ui denoise;
  // The held AI Denoise request waiting for a model, and the UI time of
  // its next readiness check.
  std::optional<model_setup::Request> model_setup_request;
  double model_setup_next_check = 0;
  // The image rectangles the views showing a photo recorded in this frame
  // (the detail view's own apart); lights-out leaves them undimmed.
  std::optional<gui::Rect> image_rect, detail_image_rect;
  // loupe_scale: the photo a zoomed view drew last (the loupe, or the
  // active photo's tile in Compare and the reference view) and the zoom
  // percent at which Fit and Fill showed it there (Zoom In and Zoom Out
  // step on from the scale the photo is shown at).
  struct LoupeScale {
    catalog::model::PhotoId photo;
    float fit = 0, fill = 0;
  };
  std::optional<LoupeScale> loupe_scale;
  // import_open: an import is open (its dialog or its task).
  bool import_open() const;
  // auto_import_step: lists the watched folder every 3 s of input time.
  void auto_import_step(gui::Context& ctx);
  // mask_service_step: the AI-mask poll, the model download's end and the
  // deferred detail pass.
  void mask_service_step(gui::Context& ctx);
  // place_names_step: the end of a place-name download.
  void place_names_step(gui::Context& ctx);
  // lights_out: dims `content` around the recorded image rectangle.
  void lights_out(gui::Context& ctx, gui::Rect content);
  // offer_sam_download: opens the object-mask model dialog with the mask
  // the user asked for (kind, detail), unless another dialog is open.
  void offer_sam_download(std::optional<std::pair<std::string, std::string>> request);

  // logic: the state half of a frame, before anything is drawn.
  void logic(gui::Context& ctx);
  // ui: the drawing half of a frame in the window's central area.
  void ui(gui::Ui& root);
  // window_title: "Kessimbra Veloro — {library}" for a library in a folder
  // on disk; with a library problem "Kessimbra Veloro — Changes are not
  // saved (the library couldn't be opened)"; else "Kessimbra Veloro".
  std::string window_title() const;

  // ---- the library opening beside the window
  // library_opening: the library is being opened on a thread of its own
  // while the window is drawn, and `session` is an empty stand-in until it
  // is in: the grid says that it is opening, commands that need the library
  // are refused with kLibraryOpening, and control requests other than those
  // answered without it (control::without_library) wait in held_requests.
  bool library_opening = false;
  static constexpr std::string_view kLibraryOpening = "The library is still opening: try again in a moment.";
  // switch_in_background: a switch to another library reads it on a thread
  // of its own while the window goes on (library_opening meanwhile), and
  // the command's answer comes once it is in (the program's window; a
  // session without a window switches at once). library_switch: such a
  // switch under way (panels::settings::poll_switch takes it in).
  bool switch_in_background = false;
  std::shared_ptr<panels::settings::PendingSwitch> library_switch;
  std::deque<control::ControlRequest> held_requests;
  // library_opened: the opened library's session takes the stand-in's
  // place: what the views kept of the stand-in is dropped, the settings
  // handed to the engine are handed again, and the held requests are
  // answered, in their order, before any that came later.
  void library_opened(engine::Session opened);

  // ---- automation over the control channel
  // control_requests: the requests the control server hands over (no
  // sender when there is no server).
  Receiver<control::ControlRequest> control_requests;
  // with_control: takes the server's requests (closing any receiver held
  // before, whose queued requests are dropped) and keeps CPU copies of
  // display textures for off-screen screenshots.
  OmbrevalisApp& with_control(Receiver<control::ControlRequest> requests);
  // control_step: answers the requests waiting now (the frame's step), as
  // many as fit in kControlFrameBudget; the rest wait for the next frame.
  void control_step(gui::Context& ctx);
  static constexpr std::chrono::milliseconds kControlFrameBudget{50};
  // control_clock: milliseconds of a steady clock for that budget; none:
  // the system's (a test hands it a clock of its own).
  std::function<double()> control_clock;
  // injected: synthetic input waiting for the next frames, one pointer
  // step per frame, with the modifiers it announced.
  gui::testing::InputQueue injected;
  // injected_drops: files "dropped" over the control channel, handed to
  // the next frame as the platform hands dropped files.
  std::vector<gui::DroppedFile> injected_drops;
  // raw_input_hook: moves this frame's batch of injected input into `raw`.
  void raw_input_hook(gui::RawInput& raw);
  // widget_registry: the widgets the last drawn frame registered.
  widgets::Registry widget_registry;
  // widget_labels: the texts its labelled widgets showed, while UI
  // automation asks for them (ui.widgets with "labels").
  widgets::Labels widget_labels;
  // tooltip: the text of the tooltip the last drawn frame showed.
  std::optional<std::string> tooltip;
  // popup_openers: the widgets of the last drawn frame that open a popup;
  // popup_open: a popup was open at its end.
  std::vector<gui::PopupOpener> popup_openers;
  bool popup_open = false;
  // library_popup: the library's window the last drawn frame showed
  // (another program's change, the kept copy's offer): its name (as "popup:<name>" names its widget), its title as
  // drawn and its text; ui.inspect reports it as its dialog.
  struct LibraryPopup {
    std::string name, title, text;
  };
  std::optional<LibraryPopup> library_popup;
  // What the views drew last (none until they drew): the central canvas,
  // the grid's and the filmstrip's scroll offsets (the photo inside the
  // canvas is `image_rect`, above).
  std::optional<gui::Rect> canvas_rect;
  // activity_expanded: the activity band lists all its jobs, not three.
  bool activity_expanded = false;
  // band_shift: how far the running jobs' band moved the views' top down
  // this frame (negative: up), which the grids scroll by so that their
  // photos stay where they are on the screen; last_band_height: the band's
  // height in the last frame.
  float band_shift = 0;
  float last_band_height = 0;
  // main_view_rect: where the canvas's view was last drawn (the toast
  // shows over it); none until a view has drawn.
  std::optional<gui::Rect> main_view_rect;
  // dialog_rect: where the open dialog was drawn in this frame (the toast
  // stands clear of it); none while no dialog is open.
  std::optional<gui::Rect> dialog_rect;
  std::optional<float> grid_scroll;
  // grid_caches: the grid's placement and date runs, kept between frames.
  panels::grid::GridCaches grid_caches;
  // dragged: the photos a grid cell is dragging (cleared once no pointer
  // button is down).
  std::optional<std::vector<catalog::model::PhotoId>> dragged;
  std::optional<float> filmstrip_scroll;
  // loupe: what the loupe keeps between frames (its render plan and
  // region renders, what it drew, the on-image drag in progress).
  panels::detail::LoupeMemory loupe;
  // copied: the last text the interface put on the clipboard.
  std::optional<std::string> copied;
  // status_text: what background flows last reported in the status line.
  std::string status_text;
  // Screenshots waiting for their picture, and the counter numbering them.
  std::vector<PendingShot> shots;
  std::uint64_t shot_sequence = 0;
  std::shared_ptr<headless::HeadlessView> headless_view;
  // shot_clock: wall-clock milliseconds for the screenshot queue; none:
  // the system clock.
  std::function<double()> shot_clock;
  // queue_screenshot: a deferred ui.screenshot joins the queue.
  void queue_screenshot(const control::Screenshot& shot, Sender<json::Value> reply);
  // issue_screenshots: the frame's screenshot step.
  void issue_screenshots(gui::Context& ctx);
  // headless_screenshot: the interface drawn once more off-screen at the
  // window's size and zoom; painted when `paint`, else only settled.
  std::optional<gui::ColorImage> headless_screenshot(gui::Context& live, bool paint);

  // toast_error: the same for 6 seconds, drawn as an error.
  void toast_error(const gui::Context* ctx, std::string text) {
    toast_for(ctx, std::move(text), 6.0, state::ToastKind::error);
  }
  // toast_worded_error: an error toast the window worded itself, each of
  // its parts already in the language (an engine's reason in it made a
  // sentence on its own): shown as it is, for 6 seconds.
  void toast_worded_error(std::string text);

  // ---- notices, the library problem and the quit prompt (notify.cpp)
  // notices: every notice of this run; notices_shown: how many of them
  // have had their turn in the toast slot.
  std::vector<Notice> notices;
  std::size_t notices_shown = 0;
  // notify: a notice joins the queue; each is shown in its own dialog
  // under its own title (English), oldest first, until acknowledged.
  void notify(std::string text, state::ToastKind kind, std::string title = "Notice");
  // notify_library: a notice of what the opening found in the library's
  // files, whole (what they lack and what to do ends it); it goes with
  // those files when a kept copy of the session takes their place.
  void notify_library(std::string text, std::string title);
  // gpu_notice_pending: the check for a missing graphics processor is yet
  // to run; gpu_check: what the GPU's start-up check found (empty: the
  // renderer's own).
  bool gpu_notice_pending = true;
  std::function<panels::notices::GpuCheck()> gpu_check;
  // library_problem: why changes are not saved; none when the library
  // opened (or the session was asked to live in memory).
  std::optional<panels::library_problem::LibraryProblem> library_problem;
  // set_library_problem: the problem, with the catalog as it is now taken
  // as "no changes yet".
  void set_library_problem(panels::library_problem::LibraryProblem problem);
  // not_saved_text: "Changes are not saved: …" with the reason; none
  // without a library problem.
  std::optional<std::string> not_saved_text() const;
  // changes_at_risk: changes were made that quitting would lose.
  bool changes_at_risk() const;
  std::optional<QuitPrompt> quit_prompt;
  // quit_confirmed: the user agreed to lose what quitting loses.
  bool quit_confirmed = false;
  // LibraryWork: Save Library As It Is Now (then quitting, when chosen in
  // the quit prompt) or Open the Kept Copy, chosen in the window and under
  // way on the engine's thread (engine::Session::library_work); its end is
  // taken in by the notices' logic.
  enum class LibraryWork : std::uint8_t { save, save_then_quit, open_copy };
  std::optional<LibraryWork> library_work;
  static constexpr std::string_view kLibraryWriting = "The library is being written: try again in a moment.";
  // may_close: whether the window may close now; else a quit prompt opens
  // (jobs still running, changes not written, a session saving nothing).
  bool may_close();
  // answer_quit_prompt: what the open quit prompt's button that quits
  // (`quit`) or its Cancel does, as when it is clicked.
  void answer_quit_prompt(gui::Context& ctx, bool quit);
  // quit_prompt_ui: the prompt drawn over the window while it is open.
  void quit_prompt_ui(gui::Context& ctx);
  // problem_revision: the catalog's revision when the problem was set.
  std::uint64_t problem_revision = 0;
};

// detect_summary: the summary of a faces.detect result ("Found 3 faces in
// 2 photos", "No faces found").
std::string detect_summary(const json::Value& result);

// dng_refusal_summary: the notice of an import result whose raws could not
// be copied as DNG ("Copy as DNG: IMG_1.PEF kept as a raw file (…)",
// "Copy as DNG: 3 raw files kept as they are (…)"), none when every
// conversion went through.
std::optional<std::string> dng_refusal_summary(const json::Value& result);

// unsaved_toast: the toast for `count` changes held only in memory because
// writing failed with `reason`, in the UI language `locale`.
std::string unsaved_toast(i18n::Locale locale, std::size_t count, const std::string& reason);

// preview_toast: the end of a preview build of `label` ("" for previews,
// "smart previews" …) with `done` photos and `failed` failures, or the
// error that ended it, in the UI language `locale`.
std::string preview_toast(i18n::Locale locale, const std::string& label, std::uint64_t done, std::uint64_t failed,
                          const std::optional<std::string>& error);

}  // namespace ui
