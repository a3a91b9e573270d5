/*
 * Turns chosen sources, or a browsed folder, into either the import window or an import task.
 * `open` and `browse` each hand a detached thread its own input and one end of a channel, and keep
 * the other end in `app.import_scan`. The thread touches neither the app nor the session; it
 * shares just the progress object, whose counters and cancel flag both sides use. `poll_scan` must
 * run every frame, since it is what takes the result and branches on `local`: a listing goes to
 * `add_listed`, anything else becomes the window. The last functions describe the sources for
 * display.
 */
#include "ui/dialogs/import/scan.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "catalog/path_text.hpp"
#include "engine/cmd/library/browse.hpp"
#include "engine/session/session.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/import/dialog.hpp"
#include "ui/dialogs/import/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::dialogs::import {
namespace {

constexpr double kScanToast = 1.4;

// The flag refers to the `cancel` member inside the shared progress, so cancelling the activity,
// dropping the ScanTask and the check in `poll_scan` all meet in one variable.
engine::activity::Flag cancel_flag(const std::shared_ptr<engine::import::ScanProgress>& progress) {
  return engine::activity::Flag(progress, &progress->cancel);
}

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

}  // namespace

json::Value ScanTask::status() const {
  json::Value v = json::Value::object();
  v["done"] = progress ? progress->done.load() : 0;
  v["total"] = progress ? progress->total.load() : 0;
  return v;
}

Reply open(OmbrevalisApp& app, std::vector<std::string> paths) {
  // A running scan is refused here, not replaced, even when it is a folder listing; `browse` does
  // replace a listing.
  if (app.import_scan) return std::unexpected(std::string("a scan is already running"));
  auto input = engine::import::ScanInput::create(app.session, paths);
  auto progress = std::make_shared<engine::import::ScanProgress>();
  auto [tx, rx] = channel<engine::import::ScanOutput>();
  try {
    // The thread is detached, so it may outlive the task: everything it uses is moved in or, like
    // `progress`, held by shared_ptr. A reference to `app` in here could dangle.
    std::thread([tx = std::move(tx), input = std::move(input), progress]() mutable {
      tx.send(engine::import::scan_with(std::move(input), *progress));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start: ") + e.what());
  }
  // The activity starts after the thread does, so a failed start leaves no entry behind.
  auto guard =
      app.session.activity.start("scan", "Scanning folder", engine::activity::CancelMode::shared(cancel_flag(progress)));
  app.import_scan.emplace(std::move(rx), std::move(paths), progress, std::move(guard));
  return json::Value(json::Object{{"scanning", json::Value(true)}});
}

Reply browse(OmbrevalisApp& app, const std::string& path, std::optional<bool> subfolders) {
  namespace browse = engine::cmd::browse;
  auto absolute = browse::browsed_folder(path);
  if (!absolute) return std::unexpected(absolute.error());
  if (!is_folder(catalog::native_path(*absolute))) return std::unexpected(i18n::fill("{}: not a folder", {path}));
  if (auto why = browse::browse_refusal(path, catalog::native_path(*absolute))) return std::unexpected(std::move(*why));
  // An absent task counts as local. A scan or import that belongs to the window blocks browsing,
  // while a listing or its adding may be replaced further down.
  const bool scan_local = !app.import_scan || app.import_scan->local;
  const bool import_local = !app.import_task || app.import_task->local;
  if (!scan_local || !import_local) return std::unexpected(std::string("an import is running"));
  // Trailing separators go so that "/photos/trip/" and "/photos/trip" compare equal as the browsed
  // folder; the length test keeps "/" itself.
  std::string folder = *absolute;
  while (folder.size() > 1 && (folder.ends_with('/') || folder.ends_with('\\'))) folder.pop_back();
  // Without an explicit choice the setting of the folder now browsed carries over, or false when
  // there is none.
  const bool sub = subfolders.value_or(app.session.browse ? app.session.browse->subfolders : false);
  json::Value reply(json::Object{{"path", json::Value(folder)}, {"subfolders", json::Value(sub)}, {"scanning", json::Value(true)}});

  const engine::view::Browse wanted{folder, sub};
  const bool listing = app.import_scan && app.import_scan->local;
  const bool adding = app.import_task && app.import_task->local;
  // Work under way for the same folder and the same subfolder setting is kept. If neither a
  // listing nor an adding is running, the folder is read again.
  if (app.session.browse == wanted && (listing || adding)) {
    app.session.source = engine::view::LibrarySource::of(engine::view::LibrarySource::Kind::Folder);
    return reply;
  }
  // A new listing: whatever was listed or being added for another folder
  // stops (its result is never used).
  app.import_scan.reset();
  // Dropping the task also ends its run: ImportRun's destructor waits for the worker and rolls
  // back batches not yet committed.
  app.import_task.reset();
  app.session.browse = wanted;
  app.session.source = engine::view::LibrarySource::of(engine::view::LibrarySource::Kind::Folder);
  // The paths stay empty here because walking the folder may be slow; the thread fills them in.
  auto input = engine::import::ScanInput::create(app.session, {});
  // The listing is the whole list: nothing in it is left out for lying in
  // the library folder.
  input.library_root.reset();
  auto progress = std::make_shared<engine::import::ScanProgress>();
  auto [tx, rx] = channel<engine::import::ScanOutput>();
  try {
    std::thread([tx = std::move(tx), input = std::move(input), progress, folder, sub]() mutable {
      auto files = browse::folder_files(folder, sub);
      // A folder that cannot be listed is scanned as an empty list, so a result is still sent and
      // `poll_scan` ends the task in the usual way.
      input.paths = files ? std::move(*files) : std::vector<std::string>();
      tx.send(engine::import::scan_with(std::move(input), *progress));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start: ") + e.what());
  }
  auto guard =
      app.session.activity.start("scan", "Reading folder", engine::activity::CancelMode::shared(cancel_flag(progress)));
  app.import_scan.emplace(std::move(rx), std::vector<std::string>(), progress, std::move(guard));
  app.import_scan->local = true;
  app.import_scan->folder = folder;
  app.renderer.forget_imports();
  return reply;
}

namespace {

// The new files of a folder listing become Local photos.
void add_listed(OmbrevalisApp& app, const ScanTask& done, const engine::import::ScanOutput& out) {
  std::vector<std::string> paths;
  for (const auto& c : out.candidates) {
    // Only a candidate already known by its path is left out as a duplicate; one matched in
    // another way is still added. Candidates with errors are skipped too.
    if (!c.error && c.duplicate != "path") paths.push_back(c.path);
  }
  // Stamping takes every candidate, including those not added, so it has to come before the early
  // return for a listing without new files.
  std::vector<std::string> files;
  files.reserve(out.candidates.size());
  for (const auto& c : out.candidates) files.push_back(c.path);
  (void)engine::cmd::browse::stamp_browsed(app.session, files, done.folder);
  if (paths.empty()) return;
  // The task has no worker yet; `tick` starts it. The undo size taken now marks where this
  // import's undo steps begin, for merging them at the end.
  app.import_task.emplace(ImportTask::create(
      std::move(paths),
      json::Value(json::Object{{"mode", json::Value("add")}, {"local", json::Value(true)}}),
      app.session.undo.size(), true));
}

}  // namespace

void poll_scan(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.import_scan) return;
  // Asks for another frame in a tenth of a second, so that polling goes on while the user does
  // nothing.
  ctx.request_repaint_after(0.1);
  ScanTask& task = *app.import_scan;
  engine::import::ScanOutput out;
  // A zero wait keeps the frame from blocking: timeout means still scanning, closed means the
  // sender went away without a result.
  switch (task.receiver.recv_for(std::chrono::milliseconds(0), out)) {
    case Recv::timeout: {
      // Cancelling drops the task at once and does not wait for the thread, whose late result has
      // no receiver.
      if (task.guard.is_cancelled()) {
        app.import_scan.reset();
        return;
      }
      const std::uint64_t total = task.progress->total.load();
      task.guard.progress(task.progress->done.load(), total);
      task.guard.detail(total == 0 ? "Looking for photos…" : "");
      return;
    }
    case Recv::closed:
      app.import_scan.reset();
      app.toast_for(&ctx, std::string(i18n::tr("Scan failed")), kScanToast);
      return;
    case Recv::value: break;
  }
  // Moving out empties the old task's `progress` pointer, so the destructor run by `reset` does
  // not set the cancel flag. Were the pointer copied, the check below would discard every result.
  // `task` must not be used after this.
  ScanTask done = std::move(*app.import_scan);
  app.import_scan.reset();
  // Catches a cancel that came after the last timeout poll but before the result was taken.
  if (done.progress->cancel.load()) return;
  app.session.probe_cache = std::move(out.probe_cache);
  if (done.local) {
    add_listed(app, done, out);
    return;
  }
  if (out.candidates.empty()) {
    app.toast_for(&ctx, std::string(i18n::tr("No photos found")), kScanToast);
    return;
  }
  app.renderer.forget_imports();
  ImportDialog d = ImportDialog::create(std::move(out.candidates));
  std::vector<bool> flags;
  flags.reserve(d.candidates.size());
  for (const auto& c : d.candidates) {
    // One flag per candidate, in the same order: true where the matching catalog photo exists and
    // is deleted.
    const auto* p = c.duplicate && c.existing ? app.session.catalog.photo(*c.existing) : nullptr;
    flags.push_back(p && p->deleted);
  }
  d.set_trashed(std::move(flags));
  // The last import's choices; a card or camera is always copied from.
  if (app.import_choices) app.import_choices->apply_to(d);
  // Has to follow `apply_to`, which would otherwise put the last import's copy setting back.
  if (done.start_copying) d.copy = true;
  if (done.album) {
    const auto* a = app.session.catalog.album(*done.album);
    // The album is looked up again because it may have gone during the scan; folders and smart
    // albums are not taken as a target.
    if (a && !a->folder && !a->smart) d.album = done.album;
  }
  d.sources = done.sources;
  app.state.dialog = state::Dialog{state::dialogs::ImportPhotos{state::Boxed<ImportDialog>(std::move(d))}};
}

SourceSummary inspect_sources(const std::string& key) {
  std::vector<std::string> sources;
  std::size_t start = 0;
  // Splits at each newline and keeps empty pieces, so even an empty key gives one source and
  // `front()` below is valid.
  for (;;) {
    const std::size_t nl = key.find('\n', start);
    sources.push_back(key.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (sources.size() == 1) {
    const std::filesystem::path p(sources.front());
    // "/photos/trip/" has an empty filename, so the parent's is used, giving "trip"; "/" has
    // neither and is shown as it is.
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    if (name.empty()) name = sources.front();
    if (is_folder(sources.front())) return {SourceSummary::Folder{name}};
    return {SourceSummary::File{name}};
  }
  SourceSummary::Several s;
  for (const auto& src : sources) s.folders += is_folder(src) ? 1 : 0;
  // Whatever is not a folder counts as a file, including a path that no longer exists.
  s.files = sources.size() - s.folders;
  return {s};
}

std::string SourceSummary::display() const {
  const Templates t = texts();
  if (const auto* f = std::get_if<Folder>(&v)) return i18n::fill(t.folder_source, {f->name});
  if (const auto* f = std::get_if<File>(&v)) return f->name;
  const auto& s = std::get<Several>(v);
  const std::string files = std::to_string(s.files), folders = std::to_string(s.folders);
  if (s.folders == 0) return i18n::fill(i18n::tr_count(s.files, "{} file", "{} files"), {files});
  if (s.files == 0)
    return i18n::fill(i18n::tr_count(s.folders, "{} folder (and its subfolders)", "{} folders (and their subfolders)"),
                      {folders});
  return format(i18n::tr_count(s.folders, "{0} files and {1} folder", "{0} files and {1} folders"), {files, folders});
}

}  // namespace ui::dialogs::import
