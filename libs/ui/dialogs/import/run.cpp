/*
 * Runs a photo import in the background and files its results from the frame loop. A start call
 * checks the request and leaves an ImportTask in app.import_task; a worker thread then expands the
 * paths, prepares files in batches and sends them through a channel. On each frame tick takes the
 * task out, commits the batches that have arrived, folds their answers into the task's counts and
 * puts the task back. When the channel closes, finish merges the undo steps added since the task's
 * mark into one, then selects photos, shows a toast or answers the command that asked. The catalog
 * and session are changed on the frame's side, while the worker shares a cancel flag and progress
 * counters with it.
 */
#include "ui/dialogs/import/run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "catalog/path_text.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/importing/import.hpp"
#include "engine/session/guard.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"
#include "json/record.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/import/dialog.hpp"
#include "ui/dialogs/import/scan.hpp"
#include "ui/dialogs/import/templates.hpp"
#include "ui/dialogs/import/texts.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs::import {
namespace {

constexpr std::string_view kLog = "ui::import";
constexpr double kShortToast = 1.4;
constexpr double kWarningToast = 8.0;
constexpr double kRevealToast = 6.0;
// A cap beside the time slice: even when batches commit in well under 8 ms, a frame files four at
// most and leaves the rest in the channel for the next one.
constexpr std::size_t kBatchesPerFrame = 4;
// The time a frame gives to filing batches.
constexpr auto kSlice = std::chrono::milliseconds(8);
constexpr std::string_view kImportCommand = "library.import";

// Strips ASCII blanks from both ends and keeps those inside, so "  a b " gives "a b". Text of
// blanks alone gives an empty string, which callers read as a field left unset.
std::string trimmed(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// Gives null both for an absent key and for a value of another type, so callers need one test. The
// pointer reaches into v and is valid while v lives unchanged.
const json::Array* array_of(const json::Value& v, std::string_view key) {
  const json::Value* a = v.find(key);
  return a && a->is_array() ? &a->as_array() : nullptr;
}
std::size_t length_of(const json::Value& v, std::string_view key) {
  const json::Array* a = array_of(v, key);
  return a ? a->size() : 0;
}
// Gives nothing for an absent or empty array, and also when the first element is not an unsigned
// number; later elements are not tried.
std::optional<std::uint64_t> first_id(const json::Value& v, std::string_view key) {
  const json::Array* a = array_of(v, key);
  if (!a || a->empty()) return std::nullopt;
  return a->front().unsigned_integer();
}

bool sync_running(const OmbrevalisApp& app) { return app.sync_run.has_value(); }

// Compares what the user could have changed: the selected ids, the active photo and the source.
// The album counts just when the source is an album, so a leftover album value under another kind
// does not read as a new view.
bool same_view(const std::pair<engine::view::Selection, engine::view::LibrarySource>& seen,
               const engine::view::Selection& sel, const engine::view::LibrarySource& src) {
  if (seen.first.ids != sel.ids || seen.first.active != sel.active) return false;
  if (seen.second.kind != src.kind) return false;
  return src.kind != engine::view::LibrarySource::Kind::Album || seen.second.album == src.album;
}

json::Value ids_value(const std::vector<catalog::model::PhotoId>& ids) {
  json::Array a;
  for (const auto id : ids) a.emplace_back(id.value);
  return json::Value(std::move(a));
}

// worker: expands the paths and sends prepared batches until done, told
// to stop, or nobody receives any more. What the expansion could not read
// (special files, folders that cannot be listed) goes with the first batch
// as failed files.
void work(engine::import::ImportJob job, std::vector<std::string> paths, Sender<engine::import::Prepared> tx,
          std::shared_ptr<std::atomic<bool>> cancel, std::optional<gui::Context> ctx) {
  // The whole expansion happens on the worker before the first batch, so a large folder tree does
  // not hold up a frame.
  const auto found = job.expand(paths);
  const auto& files = found.files;
  // A batch size of zero would keep the loop below from advancing, hence the floor of one.
  const std::size_t size = std::max<std::size_t>(1, engine::import::batch_size());
  bool first = true;
  // The first pass runs even with no files, so that paths the expansion skipped are still
  // reported. With 25 files and a size of 10 the passes start at 0, 10 and 20.
  for (std::size_t at = 0; first || at < files.size(); at += size) {
    if (cancel->load()) break;
    // Both ends are clamped to the list: in the example of 25 files the last chunk is 20 to 25,
    // and with no files the chunk is empty.
    const std::vector<std::string> chunk(files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at)),
                                         files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + size)));
    auto prepared = engine::guard::catch_panic("import", [&] { return job.prepare_files(chunk, *cancel); });
    // A preparation that failed outright ends the worker. The sender is a parameter of this
    // function and goes with it, which is how the receiving side learns that no more will come.
    if (!prepared) break;
    if (std::exchange(first, false)) {
      prepared->add_skipped(found.skipped);
      // With neither files nor skipped entries to tell of, nothing is sent and tick just sees the
      // channel close.
      if (prepared->items.empty()) break;
    }
    // A batch nobody receives any more is taken back (its files were
    // already copied or moved).
    engine::import::Prepared unsent = *prepared;
    if (!tx.send(std::move(*prepared))) {
      unsent.rollback();
      break;
    }
    if (ctx) ctx->request_repaint();
  }
  // Wakes the interface once more so the end is noticed. The sender is still alive here, so a
  // frame that comes at once may find the channel open; the timed repaint in tick covers that
  // case.
  if (ctx) ctx->request_repaint();
}

// begin_run: the task's worker and its activity entry started; the error text
// when the worker could not start.
std::expected<void, std::string> begin_run(OmbrevalisApp& app, ImportTask& task, gui::Context* ctx) {
  // The worker is started first, so a failed start leaves no activity entry behind.
  auto run = spawn(app, task, ctx);
  if (!run) return std::unexpected(run.error());
  // The old entry must go before the new one starts. emplace alone would evaluate its argument,
  // and so start the new entry, before destroying the old one.
  task.activity.reset();
  task.activity.emplace(app.session.activity.start(
      "import", task.local || run->options.local ? "Reading folder" : "Importing",
      engine::activity::CancelMode::shared(engine::activity::Flag(run->cancel))));
  // The activity's cancel flag wraps the same pointer as run->cancel, so cancelling the entry is
  // seen by the worker at its next check. Moving the run does not break that link.
  task.run.emplace(std::move(*run));
  return {};
}

// Entries that are not strings are dropped without an error, and a "paths" value that is no array
// gives an empty list.
std::vector<std::string> command_paths(const json::Value& params) {
  std::vector<std::string> out;
  const json::Array* a = array_of(params, "paths");
  if (!a) return out;
  for (const auto& p : *a) {
    if (p.is_string()) out.push_back(p.as_string());
  }
  return out;
}

// answer_command: the end of an import asked for by command: the photo
// it added first selected (as the command always did, unless the user
// chose another view meanwhile), its toast, and its answer.
void answer_command(OmbrevalisApp& app, gui::Context* ctx, ImportTask task) {
  // Expects task.answer to be set, which finish checks before it calls here.
  json::Value answer = std::move(*task.answer);
  if (task.cancelled) answer["cancelled"] = true;
  if (task.first_photo && !task.view_changed) app.session.selection = engine::view::Selection::single(*task.first_photo);
  // Must come before moves_finished is cleared on the next line, because result_toast reads that
  // list for its text.
  auto [text, seconds] = result_toast(app, task);
  app.session.moves_finished.clear();  // said now
  app.toast_for(ctx, std::move(text), seconds);
  // A raw that could not be copied as DNG is named in a notice of its own.
  app.engine_follow_up(kImportCommand, task.params, answer);
  if (!task.activity) return;
  // The id is read before the activity entry is destroyed, as the job is answered under it
  // afterwards.
  const std::uint64_t job = task.activity->id();
  task.activity.reset();
  // One failed batch makes the whole job answer with an error, the first one met, even if other
  // batches were filed. The toast above still gives the counts and lists every batch error.
  if (!task.errors.empty()) {
    app.answer_job(job, std::unexpected(task.errors.front()));
    return;
  }
  app.answer_job(job, std::move(answer));
}

}  // namespace

// The order matters: the flag makes the worker leave its loop, the join makes sure it sends
// nothing more, and then the batches still queued are rolled back, since their files may already
// have been copied or moved. Draining before the join could leave behind a batch sent in between.
void ImportRun::stop() {
  if (cancel) cancel->store(true);
  if (worker.joinable()) worker.join();
  while (auto batch = receiver.try_recv()) batch->rollback();
  receiver.close();
}

// The total starts as the number of paths given, read before they are moved away. It is a first
// guess: one folder counts as 1 until tick sees how many files the worker found.
ImportTask ImportTask::create(std::vector<std::string> paths, json::Value params, std::uint64_t undo_mark, bool local) {
  ImportTask t;
  t.total = paths.size();
  t.paths = std::move(paths);
  t.params = std::move(params);
  t.undo_mark = undo_mark;
  t.local = local;
  return t;
}

json::Value ImportTask::status() const {
  json::Value v = json::Value::object();
  v["cancelled"] = cancelled;
  v["done"] = done;
  v["imported"] = imported;
  v["total"] = total;
  return v;
}

// Turns the dialog's fields into the parameters of the import command. Optional text that is empty
// is left out rather than sent as an empty string, and an unusable folder template comes back as
// an error.
Reply start_params(const ImportDialog& d, std::optional<catalog::model::AlbumId> album) {
  json::Value p = json::Value::object();
  // With copy off the mode is "add", whatever the move box says; move has a meaning only together
  // with copy.
  p["mode"] = !d.copy ? "add" : d.move ? "move" : "copy";
  json::Array kw;
  for (auto& k : d.keywords()) kw.emplace_back(std::move(k));
  p["keywords"] = json::Value(std::move(kw));
  if (!d.on_deleted.empty()) p["onDeleted"] = d.on_deleted;
  if (album) p["album"] = album->value;
  if (!d.preset.empty()) p["preset"] = d.preset;
  if (!d.metadata_preset.empty()) p["metadataPreset"] = d.metadata_preset;
  // Destination, folder layout, renaming and DNG concern files that are placed somewhere, so
  // photos added where they lie send none of them, even if the dialog still holds values.
  if (d.copy) {
    if (std::string dest = trimmed(d.destination); !dest.empty()) p["destination"] = dest;
    auto organize = d.organize_param();
    // Two layers here: an error refuses the start, while a good result without a value means no
    // folder layout, and the key is left out.
    if (!organize) return std::unexpected(organize.error());
    if (*organize) p["organize"] = **organize;
    if (std::string rename = trimmed(d.rename_template); !rename.empty()) {
      p["rename"] = rename;
      p["renameStart"] = 1;
    }
    // DNG is asked for when copying and not when moving, even if its box is ticked.
    if (d.dng && !d.move) p["dng"] = true;
  }
  return p;
}

// The values are matched by position, and several neighbours are of like types, so a swapped pair
// could compile and quietly exchange two settings. A new choice has to be added here and in
// apply_to alike.
ImportChoices ImportChoices::of(const ImportDialog& d) {
  return ImportChoices{d.copy,          d.move,     d.dng,           d.destination,     d.organize,
                       d.folder_template, d.rename_template, d.preset, d.metadata_preset, d.keywords_text,
                       d.on_deleted};
}

void ImportChoices::apply_to(ImportDialog& d) const {
  d.copy = copy;
  d.move = move;
  d.dng = dng;
  d.destination = destination;
  d.organize = organize;
  d.folder_template = folder_template;
  d.rename_template = rename_template;
  d.preset = preset;
  d.metadata_preset = metadata_preset;
  d.keywords_text = keywords_text;
  // Goes through the dialog's setter instead of a plain assignment like the fields above.
  d.set_on_deleted(on_deleted);
}

// Checks the dialog's choices and leaves a task without a run in app.import_task; the worker is
// started by the next tick. The reply gives the number of selected paths.
Reply start(OmbrevalisApp& app, const ImportDialog& d) {
  if (sync_running(app)) return std::unexpected(std::string(i18n::tr("A folder is being synchronized")));
  std::vector<std::string> paths = d.selected_paths().strings();
  if (paths.empty()) return std::unexpected(std::string("no photos selected"));
  // Taken before an album may be created, so finish merges the album's undo step with those of the
  // photos and one undo covers both.
  const std::uint64_t mark = app.session.undo.size();
  std::optional<catalog::model::AlbumId> album;
  // An album chosen in the dialog counts while the catalog still has it. Otherwise a name that was
  // typed makes a new one, and with neither the photos go to no album.
  if (d.album && app.session.catalog.album(*d.album)) {
    album = d.album;
  } else if (std::string name = trimmed(d.album_name); !name.empty()) {
    auto made = app.session.execute("album.create", json::Value(json::Object{{"name", json::Value(name)}}));
    if (!made) return std::unexpected(made.error().message());
    if (const json::Value* id = made->find("id"); id && id->unsigned_integer()) {
      album = catalog::model::AlbumId(*id->unsigned_integer());
    }
  }
  // A copy or a move without a library on disk goes only to a folder the
  // user chose.
  if (d.copy && trimmed(d.destination).empty() && !library_on_disk(app))
    return std::unexpected(std::string(
        i18n::tr("Choose the folder the photos go to: this session has no library to keep them in.")));
  auto params = start_params(d, album);
  if (!params) return params;
  // Counted before the paths are moved into the task, for the reply below.
  const std::size_t n = paths.size();
  app.import_task.reset();
  app.import_task.emplace(ImportTask::create(std::move(paths), std::move(*params), mark, false));
  app.renderer.forget_imports();
  // The choices are remembered here, after the last check that can refuse the start, so a refused
  // import does not replace those of the previous one.
  app.import_choices = ImportChoices::of(d);
  return json::Value(json::Object{{"importing", json::Value(static_cast<std::uint64_t>(n))}});
}

Reply start_paths(OmbrevalisApp& app, std::vector<std::string> paths) {
  if (sync_running(app)) return std::unexpected(std::string(i18n::tr("A folder is being synchronized")));
  // A running import refuses the request, and so does a scan in progress unless it is a local one.
  if (app.import_task || (app.import_scan && !app.import_scan->local)) {
    return std::unexpected(std::string("an import is running"));
  }
  const std::size_t n = paths.size();
  app.import_task.emplace(ImportTask::create(std::move(paths), json::Value(json::Object{{"mode", json::Value("add")}}),
                                             app.session.undo.size(), false));
  return json::Value(json::Object{{"importing", json::Value(static_cast<std::uint64_t>(n))}});
}

// An empty optional means the command is not taken over here: it has another id, may not run, has
// unusable parameters or names no paths. A Reply, good or bad, means it was dealt with.
std::optional<Reply> start_command(OmbrevalisApp& app, std::string_view id, const json::Value& params) {
  if (id != kImportCommand || !app.session.may_run(id, params)) return std::nullopt;
  // Parameters the engine refuses are left to it: it says why.
  auto request = engine::cmd::library::import_params(app.session, params);
  if (!request || request->paths.empty()) return std::nullopt;
  if (sync_running(app)) return std::unexpected(std::string(i18n::tr("A folder is being synchronized")));
  if (app.import_task) return std::unexpected(std::string("an import is running"));
  ImportTask task = ImportTask::create(command_paths(params), params, app.session.undo.size(), false);
  // Starts as an empty report that gather adds to batch by batch, so an import that files nothing
  // still has an answer. Its presence also sends finish to answer_command.
  task.answer = engine::import::ImportReport{}.to_json();
  gui::Context* ctx = app.tasks.context ? &*app.tasks.context : nullptr;
  // The worker starts right away instead of in the next tick, so a failure to start is returned to
  // the caller, and the activity id is known for started_job.
  if (auto began = begin_run(app, task, ctx); !began) return std::unexpected(began.error());
  app.started_job = task.activity->id();
  // The task is moved after its activity id has been read. As it already has a run, tick will not
  // start a second worker.
  app.import_task.emplace(std::move(task));
  if (ctx) ctx->request_repaint();
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(std::uint64_t{0})}});
}

// Adds one batch's answer to the sum: arrays are joined, numbers are added, and other values or
// new keys are taken over. With [1,2] and then [3] the result is [1,2,3]; with 4 and then 3 it is
// 7. The album is an id, so it is replaced and not summed. If either side is no object, nothing
// changes.
void gather(json::Value& into, const json::Value& batch) {
  if (!into.is_object() || !batch.is_object()) return;
  for (const auto& [key, value] : batch.as_object()) {
    json::Value* have = into.find(key);
    if (value.is_array() && have && have->is_array()) {
      for (const auto& e : value.as_array()) have->as_array().push_back(e);
    } else if (const auto n = value.unsigned_integer(); n && key != "album" && have && have->unsigned_integer()) {
      *have = json::Value(*have->unsigned_integer() + *n);
    } else {
      into[key] = value;
    }
  }
}

std::expected<ImportRun, std::string> spawn(OmbrevalisApp& app, ImportTask& task, gui::Context* ctx) {
  json::Value params = task.params.is_object() ? task.params : json::Value::object();
  json::Array paths;
  for (const auto& p : task.paths) paths.emplace_back(p);
  // The task's own paths replace whatever "paths" the stored parameters hold.
  params["paths"] = json::Value(std::move(paths));
  auto request = engine::cmd::library::import_params(app.session, params);
  if (!request) return std::unexpected(request.error().message());
  auto job = engine::import::ImportJob::create(app.session, request->options);
  if (!job) return std::unexpected(job.error().message());
  ImportRun run;
  run.album = request->album;
  run.album_name = request->album_name;
  // Options, import time and counters are copied out before the job is moved into the thread
  // below. The first two are needed for each commit, the counters for progress.
  run.options = job->options;
  run.import_time = job->import_time;
  run.counters = job->progress;
  auto [tx, rx] = channel<engine::import::Prepared>();
  run.receiver = std::move(rx);
  try {
    // The thread owns everything it uses: the job, paths and sender are moved in, the context is
    // copied, and the cancel flag is held through a shared pointer. task.paths is empty
    // afterwards, so later code has to rely on task.total.
    run.worker = std::jthread([job = std::move(*job), paths = std::move(task.paths), tx = std::move(tx),
                               cancel = run.cancel, ctx = ctx ? std::optional<gui::Context>(*ctx) : std::nullopt]() mutable {
      work(std::move(job), std::move(paths), std::move(tx), std::move(cancel), ctx);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start: ") + e.what());
  }
  // An automatic import must not disturb the user's selection, so tick puts this one back after
  // each batch.
  if (task.automatic) task.kept_selection = app.session.selection;
  return run;
}

std::expected<json::Value, engine::EngineError> commit_batch(OmbrevalisApp& app, ImportRun& run,
                                                             engine::import::Prepared batch) {
  return app.session.run_command("library.import", [&](engine::Session& s) -> engine::Result {
    // A batch the catalog refused leaves no placed file behind.
    engine::import::Prepared placed = batch;
    auto report = engine::import::commit_prepared(s, run.options, run.import_time, std::move(batch));
    if (!report) {
      placed.rollback();
      return std::unexpected(report.error());
    }
    return engine::cmd::library::import_batch_done(s, std::move(*report), run.album, run.album_name);
  });
}

// system_refusal: the system's reason a file could not be copied or moved
// into the library ("Read-only file system", "No space left on device"),
// from the end of an import failure's text; none for a file that could
// not be read as a photo.
std::optional<std::string> system_refusal(std::string_view error) {
  // Compares the part after the last ": " with the system's own messages, built once on first use.
  // "a.jpg: No space left on device" yields the reason, while text with another ending yields
  // nothing. The match is exact, so the engine's errors have to end in the bare message.
  static const std::vector<std::string> kReasons = [] {
    std::vector<std::string> out;
    for (const int e : {EROFS, ENOSPC, EDQUOT, EFBIG, EACCES, EPERM, EXDEV, ENAMETOOLONG, EMFILE, ENOTDIR, EISDIR})
      out.push_back(std::error_code(e, std::generic_category()).message());
    return out;
  }();
  const std::size_t colon = error.rfind(": ");
  const std::string_view why = colon == std::string_view::npos ? error : error.substr(colon + 2);
  for (const std::string& r : kReasons)
    if (why == r) return r;
  return std::nullopt;
}

// Adds one committed batch to the task's counts and lists, which later feed the toasts and the
// selection.
void fold(ImportTask& task, ImportRun& run, const json::Value& r) {
  // The album id a batch reports is kept for the following ones, so when the album was given by
  // name, later commits carry the id as well.
  if (const json::Value* a = r.find("album"); a && a->unsigned_integer()) {
    run.album = catalog::model::AlbumId(*a->unsigned_integer());
  }
  task.imported += length_of(r, "imported");
  task.restored += length_of(r, "restored");
  task.duplicates += length_of(r, "duplicates");
  task.failed += length_of(r, "failed");
  if (const json::Array* failed = array_of(r, "failed")) {
    for (const auto& f : *failed) {
      // A failed entry is a pair whose second element is the error text. Entries of another shape
      // still count in task.failed but give no reason.
      const json::Array* pair = f.if_array();
      const std::string* error = pair && pair->size() == 2 ? (*pair)[1].if_string() : nullptr;
      if (!error) continue;
      // Counted by reason, so the toast can say each reason once with its number, and result_toast
      // can subtract the sum from task.failed.
      if (auto why = system_refusal(*error)) ++task.refused[*why];
    }
  }
  task.moved += length_of(r, "moved");
  task.kept += length_of(r, "kept");
  if (const json::Array* dups = array_of(r, "duplicates")) {
    for (const auto& d : *dups) {
      if (const json::Value* e = d.find("existing"); e && e->unsigned_integer()) {
        task.duplicate_ids.push_back(*e->unsigned_integer());
      }
    }
  }
  if (const json::Array* ws = array_of(r, "warnings")) {
    for (const auto& w : *ws) {
      if (auto parsed = json::from_value<engine::import::ImportWarning>(w)) task.warnings.push_back(std::move(*parsed));
    }
  }
  if (const json::Array* kept = array_of(r, "kept")) {
    for (const auto& k : *kept) {
      const json::Value* p = k.find("path");
      const json::Value* why = k.find("reason");
      base::log::warn(kLog, "import: kept " + std::string(p && p->is_string() ? p->as_string() : "") + ": " +
                                std::string(why && why->is_string() ? why->as_string() : ""));
    }
  }
  // Set once and then left alone. Within a batch an imported photo goes before a restored one, but
  // a photo restored in an early batch stays first even if later batches import new ones.
  if (!task.first_photo) {
    if (auto id = first_id(r, "imported")) {
      task.first_photo = catalog::model::PhotoId(*id);
    } else if (auto rid = first_id(r, "restored")) {
      task.first_photo = catalog::model::PhotoId(*rid);
    }
  }
}

// One frame's work on the import: start the worker if needed, file what has arrived, update
// progress, and finish once the channel has closed.
void tick(OmbrevalisApp& app, gui::Context& ctx, SliceClock now) {
  if (!app.import_task) return;
  // The task is out of app.import_task while it is worked on. A path that returns without putting
  // it back ends the import, as a failed start does here.
  ImportTask task = std::move(*app.import_task);
  app.import_task.reset();
  if (!task.run) {
    if (auto began = begin_run(app, task, &ctx); !began) {
      base::log::warn(kLog, "import: " + began.error());
      app.toast_for(&ctx, format(texts().import_failed, {began.error()}), kShortToast);
      return;
    }
  }
  // Keeps frames coming about ten times a second while the import runs, even if the worker has
  // asked for no repaint.
  ctx.request_repaint_after(0.1);
  ImportRun& run = *task.run;

  // The view is compared with the one noted at the end of the previous tick, after that tick's own
  // batches, so changes made by filing do not pass for the user's.
  if (task.seen_view && !same_view(*task.seen_view, app.session.selection, app.session.source)) {
    task.view_changed = true;
  }
  // Once the user chose a selection of their own, it is the one kept.
  if (task.view_changed && task.kept_selection && task.seen_view) task.kept_selection = app.session.selection;

  // Batches are filed while the frame's slice lasts (one at least).
  bool ended = false;
  const auto until = now() + kSlice;
  for (std::size_t n = 0; n < kBatchesPerFrame && (n == 0 || now() < until); ++n) {
    engine::import::Prepared batch;
    // A zero wait keeps the frame from blocking: an empty channel gives a result other than value
    // and the loop stops.
    const Recv got = run.receiver.recv_for(std::chrono::milliseconds(0), batch);
    if (got != Recv::value) {
      // The end is noticed in a frame that filed nothing.
      ended = got == Recv::closed && n == 0;
      break;
    }
    // Counted before the batch is moved into the commit; it is needed below whether the commit
    // succeeds or not.
    const std::size_t items = batch.items.size();
    auto r = commit_batch(app, run, std::move(batch));
    if (r) {
      fold(task, run, *r);
      if (task.answer) gather(*task.answer, *r);
    } else {
      base::log::warn(kLog, "import: " + r.error().message());
      // A refused batch counts as failed with all its items, and the import goes on with the next
      // one.
      task.failed += items;
      task.errors.push_back(r.error().message());
    }
    task.filed += items;
    if (task.kept_selection) app.session.selection = *task.kept_selection;
  }
  task.seen_view.emplace(app.session.selection, app.session.source);

  if (run.counters) {
    // The worker's count of files found can grow while it runs; the maximum keeps the total from
    // falling. A folder given as one path goes from 1 to, say, 250, and done is held at or below
    // that.
    task.total = std::max(task.total, run.counters->found.load());
    task.done = std::min(task.filed, task.total);
  }
  if (task.activity) {
    task.activity->progress(task.done, task.total);
    // Cancelling does not end the task here. The worker stops at its next check, batches already
    // sent are still filed, and the task finishes when the channel closes.
    if (task.activity->is_cancelled()) task.cancelled = true;
  }
  if (ended) {
    finish(app, &ctx, std::move(task));
    return;
  }
  app.import_task.emplace(std::move(task));
}

// Names the merged undo step by what happened: restored photos alone, added and restored together,
// or added alone, which also serves when both counts are zero.
std::string undo_label(const ImportTask& t) {
  // In English, as every step is stored: the menu and the History panel
  // say it in the user's language, whichever it is when they show it.
  if (t.imported == 0 && t.restored > 0) return engine::steps::step_name(engine::steps::kRestorePhotos, {t.restored});
  if (t.restored > 0)
    return engine::steps::step_name(engine::steps::kAddAndRestorePhotos,
                                    {t.imported, t.restored});
  return engine::steps::step_name(engine::steps::kAddPhotos, {t.imported});
}

// Builds the toast from a leading phrase and the parts that apply. Clearing moves_finished is left
// to the callers.
std::pair<std::string, double> result_toast(const OmbrevalisApp& app, const ImportTask& t) {
  std::string out;
  if (t.cancelled) {
    out = format(i18n::tr_count(t.imported, "Import cancelled · {0} photo added", "Import cancelled · {0} photos added"),
                 {num(t.imported)});
  } else if (t.imported == 0 && t.restored > 0) {
    out = format(i18n::tr_count(t.restored, "Restored {0} photo from Recently Deleted",
                                "Restored {0} photos from Recently Deleted"),
                 {num(t.restored)});
  } else {
    out = format(i18n::tr_count(t.imported, "Imported {0} photo", "Imported {0} photos"), {num(t.imported)});
  }
  // Skipped when the restored photos already lead the text: with 0 imported and 3 restored the
  // first phrase says so, unless the import was cancelled.
  if (t.restored > 0 && (t.imported > 0 || t.cancelled)) out += format(i18n::tr_count(t.restored, " · {0} restored from Recently Deleted", " · {0} restored from Recently Deleted"), {num(t.restored)});
  const json::Value* mode = t.params.find("mode");
  if (mode && mode->is_string() && mode->as_string() == "move") {
    out += format(i18n::tr_count(t.moved, " · {0} moved", " · {0} moved"), {num(t.moved)});
    if (t.kept > 0)
      out += format(i18n::tr_count(t.kept, " · {0} original left at the source", " · {0} originals left at the source"),
                    {num(t.kept)});
  }
  if (t.duplicates > 0) {
    out += format(i18n::tr_count(t.duplicates, " · {0} duplicate skipped", " · {0} duplicates skipped"),
                  {num(t.duplicates)});
    std::vector<catalog::model::PhotoId> ids;
    for (auto v : t.duplicate_ids) ids.emplace_back(v);
    // These are part of the duplicates just counted, hence the brackets: 5 duplicates with 2 of
    // them deleted reads as 5 skipped, 2 in Recently Deleted.
    if (const std::size_t k = deleted_of(app, ids).size(); k > 0) out += format(i18n::tr_count(k, " ({0} in Recently Deleted)", " ({0} in Recently Deleted)"), {num(k)});
  }
  // Files the system refused to place are said with its reason; the rest
  // could not be read.
  std::uint64_t refused = 0;
  for (const auto& [why, n] : t.refused) {
    refused += n;
    out += format(i18n::tr_count(n, " · {0} not imported: {1}", " · {0} not imported: {1}"),
                  {num(n), std::string(i18n::tr(why))});
  }
  // With 5 failed and 3 refused by the system, 2 are called not readable. The comparison also
  // keeps the unsigned subtraction from wrapping.
  if (t.failed > refused)
    out += format(i18n::tr_count(t.failed - refused, " · {0} not readable", " · {0} not readable"),
                  {num(t.failed - refused)});
  if (!app.session.moves_finished.empty()) out += "\n\n" + moves_finished_line(app.session.moves_finished);
  for (const auto& e : t.errors) out += "\n\n" + e;
  // Warnings and batch errors both lengthen the toast's stay from 1.4 to 8 seconds, since there is
  // more to read.
  if (!t.warnings.empty()) return {out + "\n\n" + xmp_warnings_text(t.warnings), kWarningToast};
  return {out, t.errors.empty() ? kShortToast : kWarningToast};
}

// Closes the task: ends the run, merges the undo steps, then takes one of three ways, for a
// command, for an automatic or local import, or for one begun by the user.
void finish(OmbrevalisApp& app, gui::Context* ctx, ImportTask task) {
  task.run.reset();
  const std::size_t len = app.session.undo.size();
  // The user may have undone steps meanwhile, so the stack can be shorter than at the start. With
  // a mark of 10, a length of 13 gives 3 steps to merge and a length of 8 gives 0.
  const std::size_t steps = len > task.undo_mark ? len - task.undo_mark : 0;
  app.session.merge_undo(steps, undo_label(task));
  if (task.answer) {
    answer_command(app, ctx, std::move(task));
    return;
  }
  // These imports change neither source nor selection here and show at most one toast, with
  // warnings before the counts. If there is nothing to tell, they end silently.
  if (task.automatic || task.local) {
    if (!task.warnings.empty()) {
      app.toast_for(ctx, xmp_warnings_text(task.warnings), kWarningToast);
    } else if (task.automatic && task.imported > 0) {
      app.toast_for(ctx,
                    format(i18n::tr_count(task.imported, "Auto Import: added {0} photo", "Auto Import: added {0} photos"),
                           {num(task.imported)}),
                    kShortToast);
    } else if (task.local && task.failed > 0) {
      app.toast_for(ctx, format(i18n::tr_count(task.failed, "{0} photo not readable", "{0} photos not readable"),
                                {num(task.failed)}),
                    kShortToast);
    }
    return;
  }

  if (task.first_photo && !task.view_changed) {
    const auto& visible = app.session.visible();
    // The new photo may not be in the current source, for instance in another album, so All Photos
    // is shown first to let the selection be seen.
    if (std::find(visible.begin(), visible.end(), *task.first_photo) == visible.end()) {
      (void)app.run_typed("library.source", json::Value(json::Object{{"kind", json::Value("all")}}));
    }
    (void)app.run_typed("library.select", json::Value(json::Object{{"ids", ids_value({*task.first_photo})}}));
  }

  // Nothing was added, restored or refused, so what remains is photos the library already had.
  // Those are shown to the user instead of a toast that says 0 imported.
  if (task.imported == 0 && task.restored == 0 && task.failed == 0 && task.warnings.empty() && !task.cancelled &&
      task.errors.empty()) {
    std::vector<catalog::model::PhotoId> all;
    for (auto v : task.duplicate_ids) all.emplace_back(v);
    std::vector<catalog::model::PhotoId> ids = deleted_of(app, all);
    const bool deleted = !ids.empty();
    // If some of the duplicates are in Recently Deleted, just those are shown, because one source
    // cannot show both kinds. Otherwise all of them are.
    if (!deleted) ids = all;
    // Two files can match the same photo, and unique removes neighbours only, so the ids are
    // sorted first: 7, 3, 7 becomes 3, 7. Ids the catalog no longer holds are dropped next.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::erase_if(ids, [&](catalog::model::PhotoId id) { return !app.session.catalog.photo(id); });
    if (!ids.empty()) {
      const auto src = app.run_typed(
          "library.source", json::Value(json::Object{{"kind", json::Value(deleted ? "recentlyDeleted" : "all")}}));
      // If the source could not be changed, the ordinary result toast below is shown instead. The
      // same happens when no duplicate is left to select.
      if (src) {
        (void)app.run_typed("library.select", json::Value(json::Object{{"ids", ids_value(ids)}}));
        app.state.leftPanel = true;
        const std::uint64_t n = ids.size();
        const std::string_view text =
            deleted ? i18n::tr_count(n,
                                     "Already in the library, in Recently Deleted: {0} photo selected · right-click ▸ "
                                     "Restore, or Delete Permanently to import afresh",
                                     "Already in the library, in Recently Deleted: {0} photos selected · right-click ▸ "
                                     "Restore, or Delete Permanently to import afresh")
                    : i18n::tr_count(n, "Already in the library: {0} photo selected in All Photos",
                                     "Already in the library: {0} photos selected in All Photos");
        app.toast_for(ctx, format(text, {num(n)}), kRevealToast);
        return;
      }
    }
  }
  auto [text, seconds] = result_toast(app, task);
  app.session.moves_finished.clear();  // said now
  app.toast_for(ctx, std::move(text), seconds);
}

// Names up to eight files, without their folders, and an ellipsis stands for the rest: ten sources
// give eight names and ", …".
std::string moves_finished_line(const std::vector<std::string>& sources) {
  constexpr std::size_t kNamed = 8;
  std::string list;
  for (std::size_t i = 0; i < sources.size() && i < kNamed; ++i) {
    list += (i ? ", " : "") + catalog::path_text(std::filesystem::path(catalog::native_path(sources[i])).filename().native());
  }
  if (sources.size() > kNamed) list += ", …";
  return i18n::fill(i18n::tr("Finished the move that an earlier import left unfinished: the originals whose copies are "
                             "whole in the library were removed from the source ({})."),
                    {list});
}

// Empty when the session holds no reason, so there is nothing to offer. Otherwise the text depends
// on the reason, and each variant ends with the same offer.
std::string moves_unfinished_line(const engine::Session& session) {
  if (!session.moves_unfinished_why) return {};
  const std::string offer(i18n::tr("Finish it by comparing bytes: each original whose bytes are those of its copy in "
                                   "the library is removed from the source."));
  const std::string& why = *session.moves_unfinished_why;
  // A damaged record gives no names to list, so this text goes without them. The other reasons
  // list the files recorded in moves_unfinished.
  if (why == engine::import::kMovesDamaged) {
    return std::string(i18n::tr("An earlier move could not be finished: its record (import-moves.json) is damaged. "
                                "Its originals stay in their source and show here as already in the library.")) +
           " " + offer;
  }
  constexpr std::size_t kNamed = 8;
  std::string list;
  for (std::size_t i = 0; i < session.moves_unfinished.size() && i < kNamed; ++i) {
    list += (i ? ", " : "") + catalog::path_text(
                                  std::filesystem::path(catalog::native_path(session.moves_unfinished[i].first))
                                      .filename()
                                      .native());
  }
  if (session.moves_unfinished.size() > kNamed) list += ", …";
  // The record of another library has its own text; whatever other reason is left gets the one
  // about files that are not those moved.
  return i18n::fill(i18n::tr(why == engine::import::kMovesForeign
                                 ? "An earlier move could not be finished: its record (import-moves.json) was not "
                                   "written by this library. Its originals stay in their source ({})."
                                 : "An earlier move could not be finished: the files it names are not the ones it "
                                   "moved. They stay in their source ({})."),
                    {list}) +
         " " + offer;
}

void finish_unfinished_moves(OmbrevalisApp& app, gui::Context& ctx, const ImportDialog& dialog) {
  engine::Session& s = app.session;
  // A copy, because the damaged case below adds its own pairs. Each pair is the original's path
  // first and the library file's path second.
  std::vector<std::pair<std::string, std::string>> moves = s.moves_unfinished;
  if (moves.empty()) {
    // A damaged record names nothing: the files here that the library holds
    // a copy of.
    for (const auto& c : dialog.candidates) {
      // Considers candidates matched by content alone; a duplicate found in another way says less
      // about the bytes. Photos gone from the catalog or without a file path are passed over
      // below.
      if (!c.existing || c.duplicate != std::optional<std::string>("content")) continue;
      const auto* p = s.catalog.photo(*c.existing);
      const std::string* file = p ? catalog::model::file_path(p->source) : nullptr;
      if (file) moves.emplace_back(c.path, *file);
    }
  }
  // Returns the originals that stayed where they were, which the toast then names, again eight at
  // most.
  const std::vector<std::string> kept = engine::import::finish_moves_by_bytes(s, moves);
  if (!kept.empty()) {
    constexpr std::size_t kNamed = 8;
    std::string list;
    for (std::size_t i = 0; i < kept.size() && i < kNamed; ++i) {
      list += (i ? ", " : "") +
              catalog::path_text(std::filesystem::path(catalog::native_path(kept[i])).filename().native());
    }
    if (kept.size() > kNamed) list += ", …";
    app.toast_for(&ctx,
                  i18n::fill(i18n::tr("Left in their source, their bytes not those of a copy in the library: {}"),
                             {list}),
                  kWarningToast);
  }
  // The dialog is opened again on the same sources, since originals it lists may have been removed
  // just now.
  if (!dialog.sources.empty()) (void)open(app, dialog.sources);
}

std::string xmp_warning_text(const engine::import::ImportWarning& w) {
  using Code = engine::import::ImportWarningCode;
  using Mode = engine::import::ImportUprightMode;
  const Templates x = texts();
  switch (w.code) {
    case Code::CameraProfile:
      return format(x.xmp_profile, {w.profile.value_or(""), w.path});
    case Code::UprightGeometry: {
      // A warning without a mode is treated as Unknown, which leaves the inner switch and ends in
      // the general text below it.
      const Mode m = w.mode.value_or(Mode::Unknown);
      switch (m) {
        case Mode::Off:
          return format(x.upright_off, {w.path});
        case Mode::Auto: case Mode::Level: case Mode::Vertical: case Mode::Full: {
          // The English word is the key for translation, so it has to match the entry in the
          // language tables.
          const std::string_view word = m == Mode::Auto ? "Auto" : m == Mode::Level ? "Level"
                                        : m == Mode::Vertical ? "Vertical" : "Full";
          return format(x.upright_recalculated, {w.path, i18n::tr(word)});
        }
        case Mode::Guided:
          return format(x.upright_guided, {w.path});
        case Mode::Unknown: break;
      }
      return format(x.upright_unknown, {w.path});
    }
    case Code::UnmappedXmp: {
      std::string fields;
      for (const auto& f : w.fields) fields += (fields.empty() ? "" : ", ") + f;
      return format(x.xmp_unmapped, {w.path, fields});
    }
    // Other codes show the message they carry, or the bare path if there is none, so a warning
    // does not become an empty line.
    default: return w.message.value_or(w.path);
  }
}

// A heading with the number of warnings, then one line for each. Callers check for an empty list
// first, as this would still write a heading with 0.
std::string xmp_warnings_text(const std::vector<engine::import::ImportWarning>& warnings) {
  std::string out = format(texts().warnings_head, {num(warnings.size())});
  for (const auto& w : warnings) out += "\n" + xmp_warning_text(w);
  return out;
}

}  // namespace ui::dialogs::import
