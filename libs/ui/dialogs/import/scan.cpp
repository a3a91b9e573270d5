#include "ui/dialogs/import/scan.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "engine/session/session.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/import/dialog.hpp"
#include "ui/dialogs/import/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::dialogs::import {
namespace {

constexpr double kScanToast = 1.4;

engine::activity::Flag cancel_flag(const std::shared_ptr<engine::import::ScanProgress>& progress) {
  return engine::activity::Flag(progress, &progress->cancel);
}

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
  if (app.import_scan) return std::unexpected(std::string("a scan is already running"));
  auto input = engine::import::ScanInput::create(app.session, paths);
  auto progress = std::make_shared<engine::import::ScanProgress>();
  auto [tx, rx] = channel<engine::import::ScanOutput>();
  try {
    std::thread([tx = std::move(tx), input = std::move(input), progress]() mutable {
      tx.send(engine::import::scan_with(std::move(input), *progress));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start: ") + e.what());
  }
  auto guard =
      app.session.activity.start("scan", "Scanning folder", engine::activity::CancelMode::shared(cancel_flag(progress)));
  app.import_scan.emplace(std::move(rx), std::move(paths), progress, std::move(guard));
  return json::Value(json::Object{{"scanning", json::Value(true)}});
}

void poll_scan(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.import_scan) return;
  ctx.request_repaint_after(0.1);
  ScanTask& task = *app.import_scan;
  engine::import::ScanOutput out;
  switch (task.receiver.recv_for(std::chrono::milliseconds(0), out)) {
    case Recv::timeout: {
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
  ScanTask done = std::move(*app.import_scan);
  app.import_scan.reset();
  if (done.progress->cancel.load()) return;
  app.session.probe_cache = std::move(out.probe_cache);
  if (out.candidates.empty()) {
    app.toast_for(&ctx, std::string(i18n::tr("No photos found")), kScanToast);
    return;
  }
  app.renderer.forget_imports();
  ImportDialog d = ImportDialog::create(std::move(out.candidates));
  std::vector<bool> flags;
  flags.reserve(d.candidates.size());
  for (const auto& c : d.candidates) {
    const auto* p = c.duplicate && c.existing ? app.session.catalog.photo(*c.existing) : nullptr;
    flags.push_back(p && p->deleted);
  }
  d.set_trashed(std::move(flags));
  d.copy = done.start_copying;
  if (done.album) {
    const auto* a = app.session.catalog.album(*done.album);
    if (a && !a->folder && !a->smart) d.album = done.album;
  }
  d.sources = done.sources;
  app.state.dialog = state::Dialog{state::dialogs::ImportPhotos{state::Boxed<ImportDialog>(std::move(d))}};
}

SourceSummary inspect_sources(const std::string& key) {
  std::vector<std::string> sources;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = key.find('\n', start);
    sources.push_back(key.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (sources.size() == 1) {
    const std::filesystem::path p(sources.front());
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    if (name.empty()) name = sources.front();
    if (is_folder(sources.front())) return {SourceSummary::Folder{name}};
    return {SourceSummary::File{name}};
  }
  SourceSummary::Several s;
  for (const auto& src : sources) s.folders += is_folder(src) ? 1 : 0;
  s.files = sources.size() - s.folders;
  return {s};
}

std::string SourceSummary::display() const {
  const Templates& t = texts();
  if (const auto* f = std::get_if<Folder>(&v)) return i18n::fill(t.folder_source, {f->name});
  if (const auto* f = std::get_if<File>(&v)) return f->name;
  const auto& s = std::get<Several>(v);
  const std::string files = std::to_string(s.files), folders = std::to_string(s.folders);
  if (s.folders == 0) return i18n::fill(t.files_source, {files});
  if (s.files == 0) return i18n::fill(t.folders_source, {folders});
  return i18n::fill(t.files_folders_source, {files, folders, s.folders == 1 ? "" : "s"});
}

}  // namespace ui::dialogs::import
