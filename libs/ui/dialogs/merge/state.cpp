/*
 * Runs photo merges on detached worker threads and brings their results back to the UI, which
 * never blocks on them. A preview and a final merge take the same path: options are parsed and
 * planned on the calling side, a worker runs the job, and one message comes back over a channel
 * that poll reads without waiting. The two sides share only a cancel flag and a mutex-guarded
 * progress record, so app state is changed on the polling side alone. Previews follow the open
 * dialog's options, while a final merge's result is filed into the session only if the library is
 * still the one it started from.
 */
#include "ui/dialogs/merge/state.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "engine/media/display.hpp"
#include "engine/session/session.hpp"
#include "ui/app/app.hpp"
#include "ui/app/jobs.hpp"
#include "ui/dialogs/merge/body.hpp"
#include "ui/dialogs/merge/texts.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::dialogs::merge {
namespace {

constexpr double kToastSeconds = 1.4;
constexpr double kWarningSeconds = 6.0;
constexpr double kPreviewRepaint = 0.05;
constexpr double kFinalRepaint = 0.1;
// Progress is counted in thousandths, so the activity card moves in steps of a tenth of a percent.
constexpr std::uint64_t kActivityTotal = 1000;
constexpr std::string_view kLog = "ombrevalis_ui";
const std::string kTooFew = "select at least 2 photos to merge";

// Null both when no dialog is open and when the open one is of another kind, so callers need a
// single check.
const state::dialogs::Merge* open_merge(const OmbrevalisApp& app) {
  return app.state.dialog ? app.state.dialog->get<state::dialogs::Merge>() : nullptr;
}

// take: the task's one message without waiting; none while it works. A
// worker gone without a word counts as one that stopped unexpectedly.
std::optional<Delivered> take(MergeTask& task) {
  Delivered m;
  switch (task.rx.recv_now(m)) {
    case Recv::value: return m;
    case Recv::closed: return std::unexpected(std::string("the merge stopped unexpectedly: it ended without a result"));
    case Recv::timeout: break;
  }
  return std::nullopt;
}

// Turns a finished preview into a texture. The pixels are converted to the display's profile in
// place; if that fails it is only logged and the picture is still shown.
void show_preview(OmbrevalisApp& app, gui::Context& ctx, MergeState& st, MergeTask& task,
                  engine::merge::MergeOutput out) {
  if (!out.preview) return;
  raster::Image<raster::Rgba8>& image = *out.preview;
  if (const auto& display = app.renderer.display) {
    if (auto r = display->profile().from_srgb(image); !r) base::log::warn(kLog, "display profile: " + r.error());
  }
  gui::ColorImage pixels = gui::ColorImage::from_rgba_unmultiplied(
      image.width, image.height, reinterpret_cast<const std::uint8_t*>(image.pixels.data()));
  // This copy has to be made before the texture upload below, which moves the pixels away.
  st.preview_image = std::make_shared<const gui::ColorImage>(pixels);
  Preview p;
  p.texture = ctx.load_texture("merge-preview", std::move(pixels), gui::TextureOptions::linear());
  p.width = static_cast<std::uint32_t>(image.width);
  p.height = static_cast<std::uint32_t>(image.height);
  // The options travel with the picture, so keep_in_step can tell whether what is shown still
  // matches the dialog.
  p.dialog = task.dialog;
  p.info = std::move(out.info);
  st.preview = std::move(p);
}

// keep_in_step: a preview for the open dialog's options, unless one runs
// for them, is shown for them, or failed for them.
void keep_in_step(OmbrevalisApp& app, MergeState& st) {
  const state::dialogs::Merge* open = open_merge(app);
  if (!open) {
    cancel(st.preview_task);
    return;
  }
  // The photos left of the dialog's subject, once some of them are gone:
  // the preview is made anew of those.
  if (std::vector<catalog::model::PhotoId> now = sources_now(app); now != st.sources) {
    st.sources = std::move(now);
    cancel(st.preview_task);
    st.preview.reset();
    st.preview_image.reset();
    st.error.reset();
    st.failed_for.reset();
  }
  const MergeDialog d = open->form;
  // A running task takes precedence over the shown preview. If options A are shown and B is being
  // computed, the comparison is with B, so B is not started again on each poll.
  const MergeDialog* current = st.preview_task ? &st.preview_task->dialog : st.preview ? &st.preview->dialog : nullptr;
  if (current && *current == d) return;
  // Without this check, options that fail would be spawned again on every poll for as long as the
  // dialog stays on them.
  if (st.failed_for && *st.failed_for == d) return;
  cancel(st.preview_task);
  auto task = spawn(app, d, st.sources, true);
  if (!task) {
    st.error = task.error();
    st.failed_for = d;
    return;
  }
  // The earlier preview is left in place, so there is still a picture to show until the new one
  // arrives.
  st.error.reset();
  st.preview_task = std::move(*task);
}

// Collects the running preview's message if there is one. While there is none it asks for another
// repaint, which keeps the polling going without user input.
void pick_up_preview(OmbrevalisApp& app, gui::Context& ctx, MergeState& st) {
  if (!st.preview_task) return;
  std::optional<Delivered> got = take(*st.preview_task);
  if (!got) {
    ctx.request_repaint_after(kPreviewRepaint);
    return;
  }
  // The task is moved out and the slot emptied first, so every outcome below leaves room for the
  // next preview.
  MergeTask task = std::move(*st.preview_task);
  st.preview_task.reset();
  if (!*got) {
    // A cancelled preview is not a failure: it sets no error and does not mark its options as
    // failed.
    if (got->error() == "cancelled") return;
    st.error = got->error();
    st.failed_for = task.dialog;
    return;
  }
  show_preview(app, ctx, st, task, std::move((*got)->output));
  ctx.request_repaint();
}

// Follows the final merge: passes its progress to the activity card while it works, then files or
// discards the result and shows one toast for the outcome.
void follow_final(OmbrevalisApp& app, gui::Context& ctx, MergeState& st) {
  if (!st.task) return;
  std::optional<Delivered> got = take(*st.task);
  if (!got) {
    const auto [f, stage] = st.task->progress->read();
    if (st.task->guard) {
      st.task->guard->progress(activity_done(f), kActivityTotal);
      // In the engine's words, as the channel reads it: the card shows it
      // in the language.
      st.task->guard->detail(stage);
    }
    ctx.request_repaint_after(kFinalRepaint);
    return;
  }
  // From here the local task owns the activity guard and the options, and both last until the
  // function returns; command below refers into it.
  MergeTask task = std::move(*st.task);
  st.task.reset();
  const i18n::Locale lang = i18n::language();
  const std::string& command = task.dialog.command;
  // A placeholder error only, as each branch below assigns the real outcome.
  std::expected<json::Value, engine::EngineError> filed = std::unexpected(engine::EngineError::message_text(""));
  std::optional<engine::merge::PlacedMerge> placed;
  bool moved = false;
  if (*got) placed = std::move((*got)->placed);
  if (!*got) {
    filed = std::unexpected(engine::EngineError::message_text(got->error()));
  } else if (!placed) {
    filed = std::unexpected(engine::EngineError::message_text("nothing merged"));
  } else if (task.library_gen != app.session.library_gen || task.cancel->load()) {
    // Filing would put the old library's file and stack into the new one;
    // a merge stopped at its end files nothing. The file it wrote goes.
    placed->take_back();
    filed = std::unexpected(engine::EngineError::message_text(
        task.cancel->load() ? std::string("cancelled") : std::string(engine::merge::kLibrarySwitched)));
  } else {
    // Landed while the user went on culling: the merge adds its photo and
    // leaves them where they are.
    const engine::view::Selection before = app.session.selection;
    filed = engine::merge::commit_filing(app.session, std::move(*placed));
    moved = jobs::keep_place(app, task.selection, before);
  }
  if (filed) {
    // A photo the merge left out, or a filing step it could not apply, is
    // named, and the toast stays to be read.
    const FiledToast toast = filed_toast(lang, command, *filed, file_name_in(app), !moved);
    st.last_result = std::move(*filed);
    if (!toast.warns) {
      app.toast_for(&ctx, toast.text, kToastSeconds);
    } else {
      app.toast_for(&ctx, toast.text, kWarningSeconds, state::ToastKind::warning);
    }
  } else if (task.cancel->load()) {
    app.toast_for(&ctx, toast_text(lang, Outcome::cancelled, command, ""), kToastSeconds);
  } else {
    const std::string why = filed.error().message();
    base::log::warn(kLog, "merge: " + why);
    app.toast_for(&ctx, toast_text(lang, Outcome::failed, command, why), kToastSeconds, state::ToastKind::error);
  }
  ctx.request_repaint();
}

// Linux limits thread names to 15 characters plus the terminator; a longer name would be refused.
void name_thread() { pthread_setname_np(pthread_self(), "photo-merge"); }

}  // namespace

// Both values are copied under one lock, so the fraction and the stage come from the same report.
std::pair<float, std::string> TaskProgress::read() {
  std::lock_guard lock(mutex);
  return {fraction, stage};
}

// Returns a mutable reference, so the function that does the merging can be replaced. spawn copies
// it into each worker, and a replacement therefore affects only merges started later.
Runner& runner() {
  static Runner r = [](const engine::merge::MergeJob& job, const engine::merge::Progress& progress) -> Message {
    return engine::merge::MergeJob::run(job, progress);
  };
  return r;
}

// Raises the flag and drops the slot without waiting for the worker. The worker keeps its own
// references to the shared state, and whatever it still sends has no receiver.
void cancel(std::optional<MergeTask>& slot) {
  if (!slot) return;
  slot->cancel->store(true);
  slot.reset();
}

// Maps a fraction to whole thousandths, rounding down: 0.4567 gives 456, 1.7 is clamped to 1000
// and -0.2 to 0. NaN is handled first because clamp would let it through, and converting it to an
// integer is undefined.
std::uint64_t activity_done(float fraction) {
  if (std::isnan(fraction)) return 0;
  const double f = std::clamp(static_cast<double>(fraction), 0.0, 1.0);
  return static_cast<std::uint64_t>(std::floor(f * static_cast<double>(kActivityTotal)));
}

// With a merge dialog open that has a subject, the list is worked out afresh from that subject;
// otherwise the stored one is used. keep_in_step compares the two to notice photos that have gone.
std::vector<catalog::model::PhotoId> sources_now(const OmbrevalisApp& app) {
  if (app.state.dialog && app.state.dialog->get<state::dialogs::Merge>() && app.state.dialog->subject)
    return held_of(app, *app.state.dialog->subject, false).photos;
  return app.merge.sources;
}

// Resets everything tied to the previous selection and opens the dialog. No preview is started
// here: the next poll finds none for the options and spawns it. With fewer than two photos it
// returns an error and changes nothing.
Reply open(OmbrevalisApp& app, std::string_view command) {
  std::vector<catalog::model::PhotoId> ids = app.session.targets(json::Value::object());
  if (ids.size() < 2) return std::unexpected(kTooFew);
  MergeState& st = app.merge;
  // Counted now, because the list is moved into the state before the reply is built.
  const std::size_t n = ids.size();
  st.sources = std::move(ids);
  st.error.reset();
  // A new selection is worth a new try even with options that failed for
  // the last one.
  st.failed_for.reset();
  st.preview.reset();
  st.preview_image.reset();
  cancel(st.preview_task);
  ui::dialogs::open(app, state::Dialog{state::dialogs::Merge{MergeDialog::for_command(std::string(command))}});
  return json::Value(json::Object{{"photos", json::Value(static_cast<std::uint64_t>(n))}});
}

// Plans the merge and starts its worker. Bad options or an impossible plan are returned at once,
// before any thread exists. The caller stores the returned task.
std::expected<MergeTask, std::string> spawn(OmbrevalisApp& app, const MergeDialog& dialog,
                                            std::vector<catalog::model::PhotoId> ids, bool preview) {
  auto options = engine::merge::parse(dialog.command, dialog.to_json());
  if (!options) return std::unexpected(options.error().message());
  auto job = engine::merge::plan_merge(app.session, *options, ids, preview);
  if (!job) return std::unexpected(job.error().message());

  // A final merge's file work (writing, reading back, the import's probe)
  // is its worker's too.
  std::shared_ptr<engine::merge::MergeFiling> filing;
  if (!preview) {
    auto started = engine::merge::start_filing(app.session, *job);
    if (!started) return std::unexpected(started.error().message());
    filing = std::make_shared<engine::merge::MergeFiling>(std::move(*started));
  }

  MergeTask task;
  task.job = std::move(*job);
  task.dialog = dialog;
  task.progress = std::make_shared<TaskProgress>();
  task.cancel = std::make_shared<std::atomic<bool>>(false);
  // The library generation and selection are recorded at the start, so follow_final can tell
  // whether the library was switched meanwhile and what was selected then.
  task.library_gen = app.session.library_gen;
  task.selection = app.session.selection;
  auto [tx, rx] = channel<Delivered>();
  task.rx = std::move(rx);
  try {
    // The thread is detached and may outlive the task, so it captures copies, shared pointers and
    // its own sender, and nothing that refers to the app or to this function's locals.
    std::thread worker([job = task.job, progress = task.progress, flag = task.cancel, tx = std::move(tx),
                        run = runner(), filing]() mutable {
      name_thread();
      const engine::merge::Progress report = [&progress, &flag](float f, std::string_view stage) {
        {
          std::lock_guard lock(progress->mutex);
          progress->fraction = f;
          progress->stage.assign(stage);
        }
        // Returning false tells the merge to stop, so a cancel request takes effect at its next
        // progress report.
        return !flag->load();
      };
      // Exactly one message, whatever happens inside the merge.
      Delivered m = std::unexpected(std::string("the merge stopped unexpectedly: unknown failure"));
      try {
        Message out = run(job, report);
        if (!out) {
          m = std::unexpected(std::move(out.error()));
        } else if (!filing) {
          m = Finished{std::move(*out), std::nullopt};
        } else if (flag->load()) {
          m = std::unexpected(std::string("cancelled"));
        } else if (auto placed = filing->place(std::move(*out))) {
          m = Finished{{}, std::move(*placed)};
        } else {
          m = std::unexpected(placed.error().message());
        }
      } catch (const std::exception& e) {
        m = std::unexpected(i18n::fill("the merge stopped unexpectedly: {}", {e.what()}));
      } catch (...) {
      }
      (void)tx.send(std::move(m));
    });
    worker.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return task;
}

// The order matters: a preview for outdated options is cancelled first, so its result cannot be
// picked up and shown in the same pass.
void poll(OmbrevalisApp& app, gui::Context& ctx) {
  MergeState& st = app.merge;
  keep_in_step(app, st);
  pick_up_preview(app, ctx, st);
  follow_final(app, ctx, st);
}

// Starts the final merge; only one may run at a time. The activity is created after spawn
// succeeds, so a merge that could not start leaves no card behind.
Reply start_final(OmbrevalisApp& app, const MergeDialog& dialog) {
  MergeState& st = app.merge;
  if (st.task) return std::unexpected(std::string("a merge is already running"));
  cancel(st.preview_task);
  auto task = spawn(app, dialog, st.sources, false);
  if (!task) return std::unexpected(std::move(task.error()));
  task->guard.emplace(
      app.session.activity.start("merge", "Merging", engine::activity::CancelMode::shared(task->cancel)));
  task->guard->set_unit(engine::activity::Unit::percent);
  task->guard->progress(0, kActivityTotal);
  st.task = std::move(*task);
  // Remembered per command, and only once the merge has started, for start_last to reuse.
  st.last_options.insert_or_assign(dialog.command, dialog);
  if (app.gui) app.gui->request_repaint();
  return json::Value(json::Object{{"photos", json::Value(static_cast<std::uint64_t>(st.sources.size()))},
                                  {"started", json::Value(true)}});
}

// Merges the current selection without the dialog, using the options last started for this
// command, or the command's defaults if there are none.
Reply start_last(OmbrevalisApp& app, std::string_view command) {
  std::vector<catalog::model::PhotoId> ids = app.session.targets(json::Value::object());
  if (ids.size() < 2) return std::unexpected(kTooFew);
  MergeState& st = app.merge;
  st.sources = std::move(ids);
  auto last = st.last_options.find(command);
  const MergeDialog d = last != st.last_options.end() ? last->second : MergeDialog::for_command(std::string(command));
  return start_final(app, d);
}

}  // namespace ui::dialogs::merge
