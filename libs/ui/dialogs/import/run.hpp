// Running an import: the import window's choices (or paths given outside
// it) become one ImportTask held by the application. Each frame `tick`
// starts its worker when there is none, commits prepared batches as
// library.import while its slice of the frame lasts (up to four), follows
// progress (the files filed) and cancellation, and once the worker has
// ended `finish` merges the undo steps into one, reports the result in a
// toast and shows the imported photos. library.import asked for by
// command runs the same way, its batches' results gathered into the
// command's answer.
//
//   auto r = ui::dialogs::import::start(app, dialog);   // {"importing": 4}
//   ... every frame: ui::dialogs::import::tick(app, ctx);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/importing/import.hpp"
#include "engine/session/activity.hpp"
#include "engine/session/error.hpp"
#include "engine/session/view.hpp"
#include "gui/context.hpp"
#include "json/value.hpp"
#include "ui/app/channel.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs::import {

struct ImportDialog;
using Reply = std::expected<json::Value, std::string>;

// ImportChoices: what the user chose in the import window besides the
// files (transfer mode, destination, folder and name templates, presets,
// keywords, what happens to deleted photos' files); the next import window
// of the session opens with the last import's.
struct ImportChoices {
  bool copy = false, move = false, dng = false;
  std::string destination, organize, folder_template, rename_template;
  std::string preset, metadata_preset, keywords_text;
  std::string on_deleted = "restore";
  static ImportChoices of(const ImportDialog& dialog);
  void apply_to(ImportDialog& dialog) const;
};

// ImportRun: the worker of a running import and what every commit needs.
// Dropping it stops the worker and takes back every batch it prepared
// that was not committed (no placed file is left without its record).
struct ImportRun {
  std::optional<catalog::model::AlbumId> album;
  Receiver<engine::import::Prepared> receiver;
  engine::import::ImportOptions options;
  std::string import_time;
  std::optional<std::string> album_name;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<engine::import::JobProgress> counters;
  std::jthread worker;

  ImportRun() = default;
  ImportRun(ImportRun&&) = default;
  ImportRun& operator=(ImportRun&&) = default;
  ~ImportRun() { stop(); }
  // stop: cancel, wait for the worker, roll back what is still queued.
  void stop();
};

struct ImportTask {
  std::optional<catalog::model::PhotoId> first_photo;
  std::optional<engine::view::Selection> kept_selection;
  std::optional<std::pair<engine::view::Selection, engine::view::LibrarySource>> seen_view;
  std::optional<ImportRun> run;
  std::vector<std::string> paths;
  std::vector<std::uint64_t> duplicate_ids;
  std::vector<engine::import::ImportWarning> warnings;
  // errors: why batches could not be committed (their files taken back).
  std::vector<std::string> errors;
  json::Value params;
  // answer: for an import asked for by command, what its batches answered,
  // gathered as one library.import answer.
  std::optional<json::Value> answer;
  // done: the files filed so far (of `total` found).
  std::uint64_t total = 0, done = 0, filed = 0;
  std::uint64_t imported = 0, restored = 0, duplicates = 0, failed = 0, moved = 0, kept = 0;
  // refused: of the failed files, those the system refused to copy or
  // move (a read-only or full destination, no permission), by the
  // system's reason; the others could not be read.
  std::map<std::string, std::uint64_t> refused;
  std::uint64_t undo_mark = 0;
  std::optional<engine::activity::TaskGuard> activity;
  bool local = false, cancelled = false, automatic = false, view_changed = false;

  static ImportTask create(std::vector<std::string> paths, json::Value params, std::uint64_t undo_mark, bool local);
  // status: {"cancelled", "done", "imported", "total"}.
  json::Value status() const;
};

// start_params: the library.import parameters of the window's choices
// (without paths), given the album chosen or made for the import.
Reply start_params(const ImportDialog& dialog, std::optional<catalog::model::AlbumId> album);
// start: the window's import set up (replacing a task): {"importing": n}.
Reply start(OmbrevalisApp& app, const ImportDialog& dialog);
// start_paths: paths added in place without the window.
Reply start_paths(OmbrevalisApp& app, std::vector<std::string> paths);

// start_command: library.import asked for by command, run as the window's
// import is: {"background": true, "total": 0} at once, the command's own
// answer to a control request once the job ends. None when the command is
// another one or the engine would refuse it (it says why).
std::optional<Reply> start_command(OmbrevalisApp& app, std::string_view id, const json::Value& params);
// gather: a batch's library.import answer added to the whole import's
// (lists joined, counts summed, the album named).
void gather(json::Value& into, const json::Value& batch);

// spawn: the task's worker started; the error text when it could not.
std::expected<ImportRun, std::string> spawn(OmbrevalisApp& app, ImportTask& task, gui::Context* ctx);
// commit_batch: one prepared batch committed as library.import.
std::expected<json::Value, engine::EngineError> commit_batch(OmbrevalisApp& app, ImportRun& run,
                                                             engine::import::Prepared batch);
// fold: a committed batch's result added to the task.
void fold(ImportTask& task, ImportRun& run, const json::Value& result);
// SliceClock: what `tick` measures a frame's slice for filing by (tests
// hand it a clock of their own, so that how many batches a frame files
// does not depend on how busy the machine is).
using SliceClock = std::chrono::steady_clock::time_point (*)();
// tick: one frame of the running import: it files prepared batches while
// the frame's slice lasts by `now` (one at least, four at most), and
// notices the end in a frame that filed nothing.
void tick(OmbrevalisApp& app, gui::Context& ctx, SliceClock now = &std::chrono::steady_clock::now);
// finish: the undo merge, the toast and the reveal of an ended import.
void finish(OmbrevalisApp& app, gui::Context* ctx, ImportTask task);

// system_refusal: the system's reason a file could not be copied or moved
// into the library ("Read-only file system", "No space left on device"),
// read from the end of an import failure's text; none for a file that
// could not be read as a photo.
std::optional<std::string> system_refusal(std::string_view error);
// undo_label, result_toast: what finish names and says (text, seconds).
std::string undo_label(const ImportTask& task);
std::pair<std::string, double> result_toast(const OmbrevalisApp& app, const ImportTask& task);
std::string xmp_warning_text(const engine::import::ImportWarning& warning);
// moves_finished_line: the import window's line about the originals of an
// earlier import's unfinished move that were removed since (the session's
// moves_finished, named by file).
std::string moves_finished_line(const std::vector<std::string>& sources);
// moves_unfinished_line: the import window's line about an earlier
// import's move that could not be finished (the session's
// moves_unfinished_why and moves_unfinished), with the offer to finish it
// by comparing bytes.
std::string moves_unfinished_line(const engine::Session& session);
// finish_unfinished_moves: that offer taken: the originals the session
// names (for a damaged record, the window's candidates already in the
// library) removed where their bytes are those of their copies; the
// sources scanned again. The originals left in place are said in a toast.
void finish_unfinished_moves(OmbrevalisApp& app, gui::Context& ctx, const ImportDialog& dialog);
std::string xmp_warnings_text(const std::vector<engine::import::ImportWarning>& warnings);

}  // namespace ui::dialogs::import
