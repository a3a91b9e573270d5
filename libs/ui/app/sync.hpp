// Folder synchronisation from the user interface: a scan of one folder on a
// worker thread feeding the Synchronize Folder dialog, then, once the user
// confirms, the synchronisation on a second worker whose steps are applied
// to the catalog on the GUI thread, closed as one undo step and summed up
// in a toast ("Photos: Imported 3 · Relinked 1").
//
//   if (auto r = ui::sync::open(app, "/Photos/2024", "2024", false); !r) app.toast_for(&ctx, r.error(), 1.4);
//   ... every frame: ui::sync::poll(app, ctx); ui::sync::poll_run(app, ctx);
//   ... when the user confirms: ui::sync::confirm(app, dialog);
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/activity.hpp"
#include "engine/files/sync.hpp"
#include "gui/context.hpp"
#include "json/value.hpp"
#include "ui/app/channel.hpp"
#include "ui/widgets/dialog.hpp"

namespace gui {
class Ui;
}
namespace ui {
class OmbrevalisApp;
}

namespace ui::sync {

// SyncTask: a running scan. Discarding it stops the scan.
struct SyncTask {
  Receiver<engine::sync::FolderChanges> changes;
  std::string folder;
  std::shared_ptr<engine::sync::SyncProgress> progress;
  engine::activity::TaskGuard guard;

  SyncTask(Receiver<engine::sync::FolderChanges> c, std::string f, std::shared_ptr<engine::sync::SyncProgress> p,
           engine::activity::TaskGuard g)
      : changes(std::move(c)), folder(std::move(f)), progress(std::move(p)), guard(std::move(g)) {}
  SyncTask(SyncTask&&) = default;
  SyncTask& operator=(SyncTask&&) = default;
  ~SyncTask() {
    if (progress) progress->cancel = true;
  }
};

// SyncCommand: the scan of folder.synchronize or folder.scanChanges asked
// for by command, before its synchronisation starts (the same activity
// entry follows both). Discarding it stops the scan.
struct SyncCommand {
  Receiver<engine::sync::FolderChanges> changes;
  std::string command;
  std::string folder;
  std::string name;
  engine::sync::Options options;
  std::shared_ptr<engine::sync::SyncProgress> progress;
  engine::activity::TaskGuard guard;

  SyncCommand(Receiver<engine::sync::FolderChanges> c, std::string id, std::string f, std::string n,
              engine::sync::Options o, std::shared_ptr<engine::sync::SyncProgress> p, engine::activity::TaskGuard g)
      : changes(std::move(c)), command(std::move(id)), folder(std::move(f)), name(std::move(n)), options(o),
        progress(std::move(p)), guard(std::move(g)) {}
  SyncCommand(SyncCommand&&) = default;
  SyncCommand& operator=(SyncCommand&&) = default;
  ~SyncCommand() {
    if (progress) progress->cancel = true;
  }
};

// SyncRun: a running synchronisation. Discarding it stops the worker.
struct SyncRun {
  Receiver<engine::sync::SyncStep> steps;
  // pending: steps received and not yet filed (a frame files a few).
  std::deque<engine::sync::SyncStep> pending;
  std::optional<engine::sync::SyncCommit> commit;
  std::string name;
  std::vector<std::string> errors;
  std::shared_ptr<engine::sync::SyncProgress> progress;
  std::shared_ptr<std::atomic<bool>> failed;
  engine::activity::TaskGuard guard;
  bool cancelled = false;

  SyncRun(Receiver<engine::sync::SyncStep> s, engine::sync::SyncCommit c, std::string n,
          std::shared_ptr<engine::sync::SyncProgress> p, std::shared_ptr<std::atomic<bool>> f,
          engine::activity::TaskGuard g)
      : steps(std::move(s)), commit(std::move(c)), name(std::move(n)), progress(std::move(p)), failed(std::move(f)),
        guard(std::move(g)) {}
  SyncRun(SyncRun&&) = default;
  SyncRun& operator=(SyncRun&&) = default;
  ~SyncRun() {
    if (progress) progress->cancel = true;
  }
};

// open: cancels an earlier scan, starts scanning `folder` and opens the
// dialog in its scanning state; the error text is for a short toast.
std::expected<void, std::string> open(OmbrevalisApp& app, const std::string& folder, const std::string& name,
                                      bool disk);
// poll: follows the scan (once per frame, before poll_run).
void poll(OmbrevalisApp& app, gui::Context& ctx);
// cancel: stops the scan and forgets its result.
void cancel(OmbrevalisApp& app);
// confirm: starts the synchronisation the dialog describes: {"started":
// true}, or the error text (the dialog stays open).
std::expected<json::Value, std::string> confirm(OmbrevalisApp& app, const state::Dialog& dialog);
// poll_run: applies the worker's steps, as many as fit in a slice of the
// frame, and, at its end, shows the summary; a control request waiting
// for the run's activity entry is answered with the report.
void poll_run(OmbrevalisApp& app, gui::Context& ctx);

// start_command: folder.synchronize or folder.scanChanges run as a job of
// the activity list: the scan, then the synchronisation, on threads of
// their own, their results filed a few steps per frame; the answer
// ({"background": true, "total": 0}) comes at once, the command's result
// to a control request once the job ends. None when the command is
// another one or the engine would refuse it (it says why).
std::optional<std::expected<json::Value, std::string>> start_command(OmbrevalisApp& app, std::string_view id,
                                                                     const json::Value& params);
// poll_command: follows the scan started by start_command (once per frame,
// before poll_run).
void poll_command(OmbrevalisApp& app, gui::Context& ctx);
// body: the dialog's body (counts and options); nothing for another dialog.
void body(OmbrevalisApp& app, gui::Ui& ui, state::Dialog& dialog);
// unreadable_lines: what the dialog says of the files its scan could not
// read: the count, then each of the first few named with why, in the
// calling thread's language.
std::vector<std::string> unreadable_lines(const state::SyncCounts& counts);

// summary: the toast's text after the folder's name ("Imported 3 ·
// Relinked 1"), in the current UI language.
std::string summary(const engine::sync::Report& report, bool failed, bool cancelled,
                    const std::vector<std::string>& errors);

// WorkRunner: runs the synchronisation's file half on the worker thread
// (SyncWork::run unless replaced).
using WorkRunner = std::function<void(engine::sync::SyncWork&, engine::sync::SyncProgress&,
                                      const std::function<bool(engine::sync::SyncStep)>&)>;
WorkRunner& work_runner();

}  // namespace ui::sync
