// The window's Lightroom catalog task: an inspection or an import of a
// Lightroom Classic catalog read on a worker thread while the window stays
// responsive, listed in the activity list (kind "lightroom") and cancellable
// until the import is filed, which happens on the GUI thread a batch of
// photos a frame. The task
// ends with a result kept on the application object and a 6-second toast;
// with `wait` a control request is answered with that result when the task
// ends (the window drawing meanwhile).
//
//   ui::lightroom_import::command(app, "library.importLightroom", {"path": "/x/Catalog.lrcat"});
//   ui::lightroom_import::command(app, "library.importLightroom", {"status": true});   // progress or last result
//   ui::lightroom_import::command(app, "library.importLightroom", {"cancel": true, "wait": true});
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/lightroom/job.hpp"
#include "engine/lightroom/read.hpp"
#include "engine/session/activity.hpp"
#include "json/value.hpp"

namespace gui {
class Context;
}

namespace ui {
class OmbrevalisApp;
}

namespace ui::lightroom_import {

enum class LightroomPhase : std::uint8_t { Reading, Committing, Finalizing };

struct LightroomTask {
  std::string path;
  engine::activity::Flag cancel = std::make_shared<std::atomic<bool>>(false);
  engine::lightroom_job::LightroomProgress progress;
  std::optional<engine::activity::TaskGuard> activity;
  bool import = false;
  bool cancel_requested = false;
  LightroomPhase phase = LightroomPhase::Reading;
  // token: the library the import was prepared for.
  engine::lightroom_job::LightroomLibraryToken token;
  // filing: the prepared import being filed, a batch a frame, of `batch`
  // images (sized to the frame's time).
  std::optional<engine::lightroom_job::Filing> filing;
  std::size_t batch = 64;
  // held_write_behind: the session's write_behind before the filing held
  // the library (hold_library), while it does.
  std::optional<bool> held_write_behind;
  // unsaved: why the library could not write a batch of the import's (it
  // stays in memory), the first time.
  std::optional<std::string> unsaved;
  // result: the import's end, waiting for its last records to be written.
  std::optional<json::Value> result;

  LightroomTask() = default;
  LightroomTask(const LightroomTask&) = delete;
  LightroomTask& operator=(const LightroomTask&) = delete;
  // Dropping a task asks its worker to stop.
  ~LightroomTask() { cancel->store(true); }
  // refresh: the progress and detail line of the activity entry.
  void refresh();
};

// busy: why no task can start now, if so.
std::optional<std::string> busy(const OmbrevalisApp& app);
// inspect_report: {collections, missing, photos, warnings} of a read catalog.
json::Value inspect_report(const engine::lightroom_catalog::CatalogImport& catalog);
// toast_text: the toast of a task's result in the current UI language.
std::string toast_text(bool import, const json::Value& value);
// terminal: ends the running task with `value` (its result and toast).
void terminal(OmbrevalisApp& app, const gui::Context* context, json::Value value);
// command: library.inspectLightroom / library.importLightroom in the window.
std::expected<json::Value, std::string> command(OmbrevalisApp& app, std::string_view id, const json::Value& args);
// tick: the frame's batch of a running import's filing, or the refresh of
// the running task's activity entry.
void tick(OmbrevalisApp& app, gui::Context& ctx);

}  // namespace ui::lightroom_import
