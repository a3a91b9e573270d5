// The export task of the window: an export or a contact sheet run on a
// thread of its own while the frames keep drawing. It is listed in the
// activity registry ("Exporting", "12 of 32 · IMG_0012.tif") and can be
// stopped there; every frame `poll` follows its progress, and when it ends
// one summary toast says what was written, with a "Show in Folder" button,
// and `last_export` keeps the outcome for ui.inspect.
//
//   auto prepared = engine::exports::prepare_batch(app.session, ids, options);
//   auto started = ui::export_task::start(app, std::move(*prepared), options, destination, std::move(after));
//   // {"background": true, "total": 32}; then every frame:
//   ui::export_task::poll(app, ctx);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/activity.hpp"
#include "gui/context.hpp"
#include "json/value.hpp"
#include "ui/app/channel.hpp"
#include "ui/i18n/i18n.hpp"

namespace engine::exports {
struct AfterExport;
struct Destination;
struct ExportOptions;
struct PreparedExport;
}  // namespace engine::exports

namespace ui {
class OmbrevalisApp;
}

namespace ui::export_task {

// ExportProgress: the photo the thread is at (its index, counting from 0,
// and its file name), written by the thread and read by `poll`.
struct ExportProgress {
  std::mutex mutex;
  std::uint64_t done = 0;
  std::string current;
};

// Finished: what the thread sends when the batch ran: the per-photo
// results, the Apple Photos outcome and whether it was stopped.
struct Finished {
  std::vector<json::Value> results;
  std::optional<json::Value> photos;
  bool cancelled = false;
};
// Message: the thread's one message, or the error that ended the batch.
using Message = std::expected<Finished, std::string>;

struct ExportTask {
  Receiver<Message> receiver;
  std::shared_ptr<ExportProgress> progress;
  engine::activity::Flag cancel;
  std::optional<engine::activity::TaskGuard> activity;
  std::uint64_t total = 0;
  // folder: where the files go (the folder "Show in Folder" opens when no
  // file was written).
  std::string folder;

  // status: {"current", "done", "total"}.
  json::Value status() const;
};

// start: the prepared batch exported on the thread "export" (refused while
// another export or contact sheet runs, or without the background writer):
// {"background": true, "total": n}.
std::expected<json::Value, std::string> start(OmbrevalisApp& app, std::vector<engine::exports::PreparedExport> records,
                                              const engine::exports::ExportOptions& options,
                                              engine::exports::Destination destination,
                                              engine::exports::AfterExport after);
// start_contact_sheet: the contact-sheet PDF of the command's parameters
// ("path", the sheet's options, "ids") made on the thread "contact-sheet":
// {"background": true, "total": photos}.
std::expected<json::Value, std::string> start_contact_sheet(OmbrevalisApp& app, const json::Value& params);

// poll: once per frame: the task's progress into its activity, and its end
// (toast, last_export, the control requests waiting for it).
void poll(OmbrevalisApp& app, gui::Context& ctx);
// poll_photos: once per frame: the Apple Photos hand-offs that finished in
// the background announced in a toast.
void poll_photos(OmbrevalisApp& app, gui::Context& ctx);
// stop: asks a running task to stop and waits up to `limit` for its thread
// to end (quitting); true when no task is left.
bool stop(OmbrevalisApp& app, std::chrono::milliseconds limit);

// summary: the end toast of a batch of `total` photos in `locale`
// ("Exported 3 of 5 photos · 2 skipped (file exists)").
std::string summary(i18n::Locale locale, const std::vector<json::Value>& results, std::uint64_t total, bool cancelled,
                    const std::optional<json::Value>& photos);
// apple_photos_note: what a Photos hand-off's JSON says, in the UI language.
std::string apple_photos_note(const json::Value& job);
// reply_of: what a control request that waited for the export is answered:
// {"files": results, "applePhotos"?, "cancelled"?}, or the first error when
// every photo failed; for a contact sheet its file {"bytes", "pages",
// "path", "photos"}.
std::expected<json::Value, std::string> reply_of(const Finished& finished);
// shown_file: the file "Show in Folder" selects: the first one written.
std::optional<std::string> shown_file(const std::vector<json::Value>& results);

}  // namespace ui::export_task
