/*
 * Brings the library in step with a folder in two stages: a worker thread scans for changes, then
 * a second one does the file work while the GUI thread files the resulting steps in the catalog.
 * The dialog goes through open, poll and confirm, a command through start_command and
 * poll_command; both end in start_run and poll_run. Workers talk to the frame through channels and
 * a shared progress, so the poll functions must be called again and again for anything to advance.
 * The slots app.sync, app.sync_command and app.sync_run hold what is under way, and new work is
 * refused while a command or a run is there. sync_changes_held tells whether the changes kept in
 * the session belong to the dialog.
 */
#include "ui/app/sync.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "engine/cmd/command.hpp"
#include "engine/session/guard.hpp"
#include "engine/session/session.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/jobs.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::sync {
namespace {

using engine::sync::FolderChanges;
using engine::sync::SyncProgress;
using engine::sync::SyncStep;
using Synchronize = state::dialogs::Synchronize;

constexpr std::string_view kLogTarget = "ui::sync";
constexpr double kShortToast = 1.4;
constexpr double kLongToast = 12.0;
constexpr double kProgressRepaint = 0.1;
// The time a frame gives to filing a synchronisation's steps.
constexpr auto kFileSlice = std::chrono::milliseconds(8);
constexpr std::string_view kSynchronize = "folder.synchronize";
constexpr std::string_view kScanChanges = "folder.scanChanges";

// cancel_flag: the progress's cancel flag as the activity registry holds
// flags (sharing the progress's life).
engine::activity::Flag cancel_flag(const std::shared_ptr<SyncProgress>& progress) {
  // The pointer leads to the member but counts references on the whole progress, so the flag
  // outlives the slot that started the work.
  return engine::activity::Flag(progress, &progress->cancel);
}

// start_thread runs `work` on a new detached thread; the error names what
// could not start, in the words of the background tasks.
std::expected<void, std::string> start_thread(std::string_view label, std::function<void()> work) {
  try {
    // Nobody joins the thread, so the work must own all it touches (its channel end, its input,
    // the shared progress) and must not refer to the app. The catch below sees a failure to create
    // the thread, not an exception thrown by the work.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(i18n::fill("{}: could not start: {}", {label, e.what()}));
  }
  return {};
}

Synchronize* sync_dialog(OmbrevalisApp& app) {
  return app.state.dialog ? app.state.dialog->get<Synchronize>() : nullptr;
}

void drop_held_changes(OmbrevalisApp& app) {
  // Changes that a scan command left in the session aren't marked as held and survive this, so a
  // later synchronise command can still take them.
  if (!app.sync_changes_held) return;
  app.sync_changes_held = false;
  app.session.folder_changes.reset();
}

state::SyncCounts counts_of(const FolderChanges& c) {
  state::SyncCounts out;
  out.newPhotos = c.new_files.size();
  out.skippedElsewhere = c.duplicates;
  out.skippedUnreadable = c.unreadable.size();
  // Why the first few were not read, named by their file.
  constexpr std::size_t kNamed = 3;
  // Reasons stop after kNamed files while skippedUnreadable keeps the full number;
  // unreadable_lines compares the two.
  for (const auto& u : c.unreadable) {
    if (out.unreadableWhy.size() == kNamed) break;
    std::string_view why = u.error ? std::string_view(*u.error) : std::string_view();
    // The file's name is shown beside the reason, so a leading path is cut: for path "/p/a.nef",
    // "/p/a.nef: denied" becomes "denied". The 2 covers the colon and the space.
    if (why.starts_with(u.path + ": ")) why.remove_prefix(u.path.size() + 2);
    out.unreadableWhy.emplace_back(u.name, std::string(why));
  }
  out.missing = c.missing.size();
  out.metadataUpdates = c.metadata.size();
  out.moved = c.moved.size();
  out.folderMissing = c.offline;
  return out;
}

std::string with_count(std::string_view label, std::uint64_t n) {
  return std::string(i18n::tr(label)) + " (" + std::to_string(n) + ")";
}

// run_step applies one unit of catalog work as a command of its own frame;
// the error text when it failed.
std::optional<std::string> run_step(engine::Session& session, const std::function<void(engine::Session&)>& f) {
  // The command's own value is empty; a step that yields something, such as the report in
  // poll_run, hands it out through its capture.
  auto r = session.run_command("folder.synchronize", [&](engine::Session& s) -> engine::Result {
    f(s);
    return json::Value();
  });
  if (r) return std::nullopt;
  return r.error().message();
}

// start_run: the synchronisation's file half on a worker thread, its
// steps filed by poll_run under `guard`.
std::expected<void, std::string> start_run(OmbrevalisApp& app,
                                           std::pair<engine::sync::SyncWork, engine::sync::SyncCommit> planned,
                                           std::string name, std::shared_ptr<SyncProgress> progress,
                                           engine::activity::TaskGuard guard) {
  // Shared, because the worker and the run both hold it and either may end first.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = channel<SyncStep>();
  auto started = start_thread(
      "Synchronizing folder",
      [tx = std::move(tx), work = std::move(planned.first), progress, failed]() mutable {
        auto r = engine::guard::catch_panic("synchronize", [&] {
          work_runner()(work, *progress, [&](SyncStep step) { return tx.send(std::move(step)); });
        });
        if (!r) {
          // The flag is set before the closure and its sender are destroyed, so poll_run, which
          // reads it after the channel has closed, sees it.
          base::log::error(kLogTarget, r.error());
          *failed = true;
        }
      });
  if (!started) return started;
  // The slot is filled after the thread has started, so a failed start leaves no run for poll_run
  // to wait on.
  app.sync_run.emplace(std::move(rx), std::move(planned.second), std::move(name), std::move(progress), failed,
                       std::move(guard));
  return {};
}

// Gives the last part of a path, ignoring slashes at its end: "/photos/2024/" gives "2024", and a
// name without a slash comes back unchanged.
std::string folder_name(const std::string& folder) {
  std::string_view f = folder;
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  const auto slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

}  // namespace

// Returned by reference, so the runner can be replaced. The worker thread calls through it without
// a lock: put a replacement in place before a run starts and leave it until the run ends.
WorkRunner& work_runner() {
  static WorkRunner runner = [](engine::sync::SyncWork& work, SyncProgress& progress,
                                const std::function<bool(SyncStep)>& deliver) { work.run(progress, deliver); };
  return runner;
}

std::expected<void, std::string> open(OmbrevalisApp& app, const std::string& folder, const std::string& name,
                                      bool disk) {
  // The former scan and its held changes go first, so they are gone even when the new scan can't
  // start. The old worker isn't waited for; its result is simply no longer received.
  app.sync.reset();
  drop_held_changes(app);
  auto input = engine::sync::SyncInput::create(app.session, folder, disk);
  if (!input) return std::unexpected(input.error().message());

  auto progress = std::make_shared<SyncProgress>();
  auto [tx, rx] = channel<FolderChanges>();
  auto started = start_thread("Looking for changes", [tx = std::move(tx), input = std::move(*input), progress]() mutable {
    tx.send(engine::sync::scan_with(std::move(input), *progress));
  });
  if (!started) return std::unexpected(started.error());

  // The activity is registered once the thread runs, so a failed start doesn't show up as a task.
  auto guard = app.session.activity.start("sync", "Looking for changes",
                                          engine::activity::CancelMode::shared(cancel_flag(progress)));
  guard.detail(name);
  app.sync.emplace(std::move(rx), folder, progress, std::move(guard));

  Synchronize dialog;
  dialog.folder = folder;
  dialog.name = name;
  dialog.disk = disk;
  // The new dialog has no counts yet: until poll fills them, body shows the spinner and confirm
  // refuses.
  app.state.dialog = state::Dialog{dialog};
  return {};
}

// Without a scan or held changes this does nothing, so poll can call it on each frame that has no
// synchronise dialog.
void cancel(OmbrevalisApp& app) {
  app.sync.reset();
  drop_held_changes(app);
}

// Moves the dialog's scan forward by one frame. A closed dialog, or one that now shows another
// folder, drops the scan; a cancel from the activity list closes the dialog as well.
void poll(OmbrevalisApp& app, gui::Context& ctx) {
  Synchronize* dialog = sync_dialog(app);
  if (!dialog) {
    cancel(app);
    return;
  }
  if (!app.sync) return;
  if (app.sync->folder != dialog->folder) {
    cancel(app);
    return;
  }
  if (app.sync->guard.is_cancelled()) {
    cancel(app);
    app.state.dialog.reset();
    return;
  }
  const auto [done, total] = app.sync->progress->counts();
  app.sync->guard.progress(done, total);
  ctx.request_repaint_after(kProgressRepaint);

  FolderChanges changes;
  // A wait of zero keeps the frame from blocking: timeout means the scan is still going, closed
  // that the worker ended without a result to receive.
  switch (app.sync->changes.recv_for(std::chrono::milliseconds(0), changes)) {
    case Recv::value:
      app.sync.reset();
      // The counts are taken before the changes are moved into the session. Setting them is what
      // switches body from the spinner to the options.
      dialog->counts = counts_of(changes);
      app.session.folder_changes = std::move(changes);
      app.sync_changes_held = true;
      break;
    case Recv::closed:
      app.sync.reset();
      app.state.dialog.reset();
      app.toast_for(&ctx, std::string(i18n::tr("Scan failed")), kShortToast);
      break;
    case Recv::timeout: break;
  }
}

// Success means that the run has started, not finished; its outcome comes later from poll_run.
// When the changes are stale or can't be planned, the folder is scanned again in a new dialog and
// the error is returned all the same.
std::expected<json::Value, std::string> confirm(OmbrevalisApp& app, const state::Dialog& dialog) {
  const Synchronize* d = dialog.get<Synchronize>();
  if (!d || !d->counts) return std::unexpected(std::string("the folder is still being scanned"));
  // A command that is still scanning counts as well, because it turns into a run once its scan is
  // done.
  if (app.sync_run || app.sync_command) {
    return std::unexpected(std::string(i18n::tr("A folder is already being synchronized")));
  }

  // A copy, because open below replaces the dialog that d may point into.
  const Synchronize kept = *d;
  const engine::sync::Options options{kept.importNew, kept.relinkMoved, kept.removeMissing, kept.readMetadata};
  // The dialog gives up its claim here, so a cancel on a later frame doesn't clear changes that
  // another scan has left in the session.
  app.sync_changes_held = false;

  std::string failure;
  if (auto changes = app.session.take_folder_changes(kept.folder); !changes) {
    failure = i18n::fill("{} changed since it was scanned: scan again", {kept.folder});
  } else if (auto planned = engine::sync::SyncJob::start(app.session, std::move(*changes), options); !planned) {
    failure = planned.error().message();
  } else {
    auto progress = std::make_shared<SyncProgress>();
    auto guard = app.session.activity.start("sync", "Synchronizing folder",
                                            engine::activity::CancelMode::shared(cancel_flag(progress)));
    guard.detail(kept.name);
    if (auto started = start_run(app, std::move(*planned), kept.name, progress, std::move(guard)); !started) {
      return std::unexpected(started.error());
    }
    return json::Value(json::Object{{"started", json::Value(true)}});
  }

  // The changes are gone or refused: scan again, keeping the options.
  if (open(app, kept.folder, kept.name, kept.disk)) {
    // open has put a dialog with default options in place, so it is looked up anew before the
    // user's choices are written back.
    if (Synchronize* again = sync_dialog(app)) {
      again->importNew = kept.importNew;
      again->relinkMoved = kept.relinkMoved;
      again->removeMissing = kept.removeMissing;
      again->readMetadata = kept.readMetadata;
    }
  }
  return std::unexpected(failure);
}

// Joins what happened into one line and leaves out zero counts: 3 imported and 1 failed give
// "Imported 3 · Failed 1" before translation. An error outranks a cancel, and of several save
// errors the first is shown.
std::string summary(const engine::sync::Report& report, bool failed, bool cancelled,
                    const std::vector<std::string>& errors) {
  std::vector<std::string> parts;
  if (failed) {
    parts.emplace_back(i18n::tr("Stopped by an error (see the log)"));
  } else if (cancelled) {
    parts.emplace_back(i18n::tr("Stopped"));
  }
  const std::pair<std::string_view, std::uint64_t> counted[] = {
      {"Imported", report.imported}, {"Relinked", report.relinked},          {"Removed", report.removed},
      {"Metadata read", report.read}, {"Failed", report.failed.size()},
  };
  for (const auto& [label, n] : counted) {
    if (n > 0) parts.push_back(std::string(i18n::tr(label)) + " " + std::to_string(n));
  }
  if (!errors.empty()) parts.push_back(std::string(i18n::tr("Not saved")) + ": " + errors.front());
  if (parts.empty()) return std::string(i18n::tr("The library is up to date with this folder."));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// Each call moves the waiting steps into run.pending, files some of them, and finishes once the
// worker is gone and nothing is pending. Steps are filed in the order they arrive.
void poll_run(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.sync_run) return;
  SyncRun& run = *app.sync_run;
  ctx.request_repaint_after(kProgressRepaint);
  if (run.guard.is_cancelled()) run.cancelled = true;
  const auto [done, total] = run.progress->counts();
  run.guard.progress(done, total);

  bool closed = false;
  // Draining the channel costs little per step and lets the frame notice that it has closed; the
  // slow part, filing, is limited below.
  for (;;) {
    SyncStep step;
    const Recv got = run.steps.recv_for(std::chrono::milliseconds(0), step);
    if (got != Recv::value) {
      closed = got == Recv::closed;
      break;
    }
    run.pending.push_back(std::move(step));
  }
  std::optional<engine::sync::SyncCommit> commit = std::move(run.commit);
  // A moved-from optional still holds a value, so the reset is what empties it. While steps are
  // filed the slot stays empty, and a nested call returns at the next test instead of filing steps
  // out of turn.
  run.commit.reset();
  if (!commit) return;
  // A few steps a frame, at least one, so that the window keeps drawing
  // while hundreds of photos are filed.
  const auto until = std::chrono::steady_clock::now() + kFileSlice;
  while (!run.pending.empty()) {
    SyncStep step = std::move(run.pending.front());
    run.pending.pop_front();
    // A step that fails is noted and the following ones are still filed.
    if (auto e = run_step(app.session, [&](engine::Session& s) { commit->apply(s, std::move(step)); })) {
      run.errors.push_back(std::move(*e));
    }
    // The clock is read after the step: with steps of 3 ms the loop stops after the third, at 9
    // ms.
    if (std::chrono::steady_clock::now() >= until) break;
  }
  // A closed channel isn't enough, since steps may be left over when the time slice ends. The
  // commit goes back into its slot for the next frame.
  if (!closed || !run.pending.empty()) {
    run.commit = std::move(commit);
    return;
  }

  // Everything still needed is copied or moved out first, because run refers into app.sync_run and
  // dangles after the reset.
  const std::string name = run.name;
  const std::uint64_t job = run.guard.id();
  const bool cancelled = run.cancelled;
  const bool failed = run.failed->load();
  std::vector<std::string> errors = std::move(run.errors);
  app.sync_run.reset();

  engine::sync::Report report;
  // A cancelled or failed run is finished too, so the report covers the steps that were filed
  // before it stopped.
  if (auto e = run_step(app.session, [&](engine::Session& s) { report = commit->finish(s); })) {
    errors.push_back(std::move(*e));
  }
  for (const auto& [path, error] : report.failed) {
    base::log::warn(kLogTarget, "synchronize " + name + ": " + path + ": " + error);
  }
  for (const auto& e : errors) base::log::warn(kLogTarget, "synchronize " + name + ": not saved: " + e);
  app.toast_for(&ctx, name + ": " + summary(report, failed, cancelled, errors),
                failed || !errors.empty() ? kLongToast : kShortToast);
  json::Value result = report.to_json();
  if (cancelled) result["cancelled"] = json::Value(true);
  if (!errors.empty()) result["notSaved"] = json::Value(errors.front());
  app.answer_job(job, result);
}

// No value means the command isn't handled here and is left to the engine, as with a missing or
// blank path. An error means refused; a value means the work goes on in the background, and
// answer_job later answers under the id put in app.started_job.
std::optional<std::expected<json::Value, std::string>> start_command(OmbrevalisApp& app, std::string_view id,
                                                                     const json::Value& params) {
  if (id != kSynchronize && id != kScanChanges) return std::nullopt;
  // A command that would be refused is left to the engine, which says why.
  if (!app.session.may_run(id, params)) return std::nullopt;
  const json::Value* given = params.find("path");
  if (!given || !given->is_string()) return std::nullopt;
  const std::string folder = given->as_string();
  if (folder.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return std::nullopt;
  const auto refused = [&](const std::string& text) {
    return std::unexpected(engine::cmd::bad(id, text).message());
  };
  if (app.sync_run || app.sync_command) return refused("a folder is already being synchronized");

  engine::sync::Options options;
  // Importing and relinking are on unless switched off; removing photos and reading sidecars over
  // existing edits have to be asked for.
  options.import_new = jobs::flag(params, "importNew", true);
  options.relink_moved = jobs::flag(params, "relinkMoved", true);
  options.remove_missing = jobs::flag(params, "removeMissing", false);
  options.read_metadata = jobs::flag(params, "readMetadata", false);
  const std::string name = folder_name(folder);
  auto progress = std::make_shared<SyncProgress>();
  const bool scan_only = id == kScanChanges;
  auto guard = app.session.activity.start("sync", scan_only ? "Looking for changes" : "Synchronizing folder",
                                          engine::activity::CancelMode::shared(cancel_flag(progress)));
  guard.detail(name);
  const json::Value started(json::Object{{"background", json::Value(true)}, {"total", json::Value(0)}});

  if (!scan_only) {
    // The changes the last scan found are used when they are still current.
    if (auto changes = app.session.take_folder_changes(folder)) {
      auto planned = engine::sync::SyncJob::start(app.session, std::move(*changes), options);
      if (!planned) return std::unexpected(planned.error().message());
      // The id is read before the guard is moved into the run.
      const std::uint64_t job = guard.id();
      if (auto run = start_run(app, std::move(*planned), name, progress, std::move(guard)); !run) {
        return std::unexpected(run.error());
      }
      app.started_job = job;
      return started;
    }
    // With "scanned" the caller wants the changes it has already seen, so stale ones are refused
    // instead of being replaced by a new scan's findings.
    if (jobs::flag(params, "scanned", false)) return refused(i18n::fill("{} changed since it was scanned: scan again", {folder}));
  }
  auto input = engine::sync::SyncInput::create(app.session, folder, jobs::flag(params, "disk", false));
  if (!input) return refused(input.error().message());
  auto [tx, rx] = channel<FolderChanges>();
  auto scan = start_thread(scan_only ? "Looking for changes" : "Synchronizing folder",
                           [tx = std::move(tx), input = std::move(*input), progress]() mutable {
                             tx.send(engine::sync::scan_with(std::move(input), *progress));
                           });
  if (!scan) return std::unexpected(scan.error());
  app.started_job = guard.id();
  // The command's name and options wait here for poll_command, which needs them when the scan
  // arrives.
  app.sync_command.emplace(std::move(rx), std::string(id), folder, name, options, progress, std::move(guard));
  return started;
}

// Waits for a command's scan, then either answers with the changes or turns the command into a
// run. Each way out, except the start of a run, answers the job here.
void poll_command(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.sync_command) return;
  SyncCommand& command = *app.sync_command;
  ctx.request_repaint_after(kProgressRepaint);
  const std::uint64_t job = command.guard.id();
  const auto [done, total] = command.progress->counts();
  command.guard.progress(done, total);
  // The reset destroys what command refers to, so the text must not live in it and callers have to
  // return at once.
  const auto failure = [&](const std::string& text) {
    app.sync_command.reset();
    app.toast_error(&ctx, text);
    app.answer_job(job, std::unexpected(text));
  };
  // Tested before the channel is read, so a scan that finishes in the same frame as the cancel is
  // dropped. The empty report gives the summary "Stopped".
  if (command.guard.is_cancelled()) {
    const std::string name = command.name;
    app.sync_command.reset();
    app.toast_for(&ctx, name + ": " + summary({}, false, true, {}), kShortToast);
    json::Value result = engine::sync::Report{}.to_json();
    result["cancelled"] = json::Value(true);
    app.answer_job(job, result);
    return;
  }
  FolderChanges changes;
  switch (command.changes.recv_for(std::chrono::milliseconds(0), changes)) {
    case Recv::timeout: return;
    case Recv::closed: return failure(std::string(i18n::tr("Scan failed")));
    case Recv::value: break;
  }
  const std::string id = command.command;
  if (changes.offline) {
    return failure(engine::cmd::bad(id, changes.path + " is not there (moved, renamed, or on a disk that isn't connected)")
                       .message());
  }
  if (id == kScanChanges) {
    // The answer is built before the changes are moved. They stay in the session, not held, so
    // that poll without a dialog doesn't drop them and a following synchronise command can use
    // them.
    json::Value result = changes.to_json();
    app.session.folder_changes = std::move(changes);
    app.sync_changes_held = false;
    app.sync_command.reset();
    app.answer_job(job, result);
    return;
  }
  // There is one slot for runs, and start_run would overwrite a run that is already in it.
  if (app.sync_run) return failure(engine::cmd::bad(id, "a folder is already being synchronized").message());
  auto planned = engine::sync::SyncJob::start(app.session, std::move(changes), command.options);
  if (!planned) return failure(planned.error().message());
  // From here command is no longer usable; its options were read just above.
  SyncCommand held = std::move(*app.sync_command);
  app.sync_command.reset();
  auto progress = std::move(held.progress);  // the run goes on with the scan's counts and flag
  // The run takes over the same guard, so the job keeps its id and poll_run's answer reaches
  // whoever started the command. If the thread can't start, no run will answer, so it is done
  // here.
  if (auto run = start_run(app, std::move(*planned), held.name, progress, std::move(held.guard)); !run) {
    app.toast_error(&ctx, run.error());
    app.answer_job(job, std::unexpected(run.error()));
  }
}

void body(OmbrevalisApp& app, gui::Ui& ui, state::Dialog& dialog) {
  Synchronize* d = dialog.get<Synchronize>();
  if (!d) return;
  gui::Context ctx = ui.ctx();
  const auto tokens = theme::Tokens::get(ctx);
  const gui::Color32 weak = tokens ? tokens->text_muted : gui::Color32(142, 142, 142, 255);
  const auto weak_label = [&](gui::Ui& u, std::string text) {
    gui::widgets::LabelOptions o;
    o.color = weak;
    gui::widgets::label(u, std::move(text), o);
  };

  // Reserves the width with no height, so the dialog is as wide while scanning as with its
  // options: 420 points, or all of 300 when no more is free.
  ui.expand_to_include_rect(gui::Rect::from_min_size(ui.cursor(), gui::vec2(std::min(420.0f, ui.available_width()), 0)));
  ui.label(std::string(i18n::tr("Bring the library up to date with this folder and the folders inside it:")));
  gui::widgets::LabelOptions strong;
  strong.font = theme::Tokens::semibold(14);
  if (tokens) strong.color = tokens->text_strong;
  gui::widgets::label(ui, d->name, strong);
  weak_label(ui, d->folder);
  ui.add_space(6);

  if (!d->counts) {
    std::string text(i18n::tr("Scanning…"));
    if (app.sync) {
      const auto [done, total] = app.sync->progress->counts();
      // While the total is still zero the text stands without numbers.
      if (total > 0) text += " " + std::to_string(done) + " / " + std::to_string(total);
    }
    ui.horizontal([&](gui::Ui& row) {
      row.spinner();
      row.label(text);
    });
    return;
  }
  const state::SyncCounts& c = *d->counts;
  if (c.folderMissing) {
    ui.label(std::string(i18n::tr("This folder isn't there: it was moved or renamed, or its disk isn't connected.")));
    return;
  }
  struct Option {
    // A reference into the dialog, so the checkbox writes straight to the field that confirm
    // reads.
    bool& on;
    std::string_view label;
    std::uint64_t count;
    const char* id;
  };
  const Option options[] = {
      {d->importNew, "Import new photos", c.newPhotos, "syncImportNew"},
      {d->relinkMoved, "Relink photos whose file was renamed or moved", c.moved, "syncRelinkMoved"},
      {d->removeMissing, "Remove missing photos from the library", c.missing, "syncRemoveMissing"},
      {d->readMetadata, "Read metadata updates from XMP sidecars", c.metadataUpdates, "syncReadMetadata"},
  };
  for (const Option& o : options) {
    // An option with nothing to do is greyed out but keeps its setting.
    ui.add_enabled_ui(o.count > 0, [&](gui::Ui& u) {
      const gui::Response r = u.checkbox(o.on, with_count(o.label, o.count));
      widgets::register_widget(ctx, o.id, r.rect);
    });
  }
  ui.add_space(6);
  // Skipped files don't count as work: a folder with nothing else is called up to date, and the
  // skipped ones are listed below.
  if (c.newPhotos == 0 && c.missing == 0 && c.metadataUpdates == 0 && c.moved == 0) {
    weak_label(ui, std::string(i18n::tr("The library is up to date with this folder.")));
  }
  if (c.missing > 0) {
    weak_label(ui, std::string(i18n::tr(
                       "Missing photos move to Recently Deleted and can be restored; no file on disk is touched.")));
  }
  if (c.metadataUpdates > 0) {
    weak_label(ui, std::string(i18n::tr(
                       "Reading a sidecar replaces the photo's rating, labels, metadata and edits with what it says.")));
  }
  if (c.skippedElsewhere > 0) weak_label(ui, with_count("Skipped: files already in the library elsewhere", c.skippedElsewhere));
  for (std::string& line : unreadable_lines(c)) weak_label(ui, std::move(line));
}

// Five unreadable files with three known reasons give a heading, three lines and a final "…"; two
// files with two reasons give a heading and two lines.
std::vector<std::string> unreadable_lines(const state::SyncCounts& c) {
  std::vector<std::string> out;
  if (c.skippedUnreadable == 0) return out;
  out.push_back(with_count("Skipped: files that can't be read", c.skippedUnreadable));
  for (const auto& [name, why] : c.unreadableWhy)
    out.push_back(i18n::fill(i18n::tr("Couldn't read {}: {}"), {name, i18n::tr_filled(why)}));
  if (c.skippedUnreadable > c.unreadableWhy.size()) out.emplace_back("…");
  return out;
}

}  // namespace ui::sync
