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

// SyncRun: a running synchronisation. Discarding it stops the worker.
struct SyncRun {
  Receiver<engine::sync::SyncStep> steps;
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
// poll_run: applies the worker's steps and, at its end, shows the summary.
void poll_run(OmbrevalisApp& app, gui::Context& ctx);
// body: the dialog's body (counts and options); nothing for another dialog.
void body(OmbrevalisApp& app, gui::Ui& ui, state::Dialog& dialog);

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
