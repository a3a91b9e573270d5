/*
 * Runs a photo export or a contact sheet on a detached thread while the frame loop follows it
 * through one slot, `app.exporting`. The two start functions refuse while the slot is taken,
 * register an activity, spawn the thread and then install the task. The thread notes its position
 * under a mutex and sends at most one Message through a channel. `poll`, run by the frames, copies
 * that position into the activity; on a message or a closed channel it empties the slot, shows the
 * toast and answers the job. `stop` waits on the same channel but discards the outcome. The
 * remaining functions turn the results' JSON into texts and answers.
 */
#include "ui/app/export_task.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ledger.hpp"
#include "base/log.hpp"
#include "engine/exporting/contact_sheet.hpp"
#include "engine/exporting/run.hpp"
#include "engine/exporting/write.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/jobs.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::export_task {
namespace {

using i18n::Locale;
using engine::exports::Writer;

constexpr double kToastSeconds = 1.4;
// What a contact sheet stopped before its end answers.
constexpr std::string_view kSheetCancelled = "Contact sheet cancelled";
// An end toast with its button stays long enough to be clicked.
constexpr double kActionToastSeconds = 6.0;
// Used when the Photos outcome has an "error" key. Being above kActionToastSeconds, it is left as
// it is when `end_toast` raises shorter times.
constexpr double kPhotosErrorSeconds = 15.0;

// Null when `v` is no object, lacks the key or holds something other than a string there. The
// pointer is borrowed from `v`, so it must not outlive it.
const std::string* text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? m->if_string() : nullptr;
}

// Presence alone counts: a key that holds null or false is still there.
bool has(const json::Value& v, std::string_view key) { return v.is_object() && v.find(key) != nullptr; }

// Linux limits a thread name to 16 bytes with its terminator and refuses a longer one;
// "contact-sheet" takes 14. The result is not looked at, so a refused name changes nothing else.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Shared: what the task's thread and the frames share.
struct Shared {
  // Both members are shared pointers because the thread is detached: the copies in its closure
  // keep them alive whatever happens to the task in the slot.
  std::shared_ptr<ExportProgress> progress = std::make_shared<ExportProgress>();
  engine::activity::Flag cancel = std::make_shared<std::atomic<bool>>(false);
};

// tracker: the batch's progress call: the photo about to be exported is
// noted, and the batch goes on unless it was asked to stop.
engine::exports::Progress tracker(const Shared& shared) {
  // The call captures the two pointers by value, since it runs on the thread after `start` has
  // returned. `index` is also the number of photos before this one: at index 2 the status reads
  // done 2 while the third photo is under way.
  return [progress = shared.progress, cancel = shared.cancel](std::size_t index, const std::string& name) {
    {
      std::lock_guard lock(progress->mutex);
      progress->done = index;
      progress->current = name;
    }
    // Read outside the lock, as the flag is atomic. False ends the batch before the photo just
    // noted is exported.
    return !cancel->load();
  };
}

// wake: the frames are asked to run again, so the end shows at once.
std::function<void()> waker(const OmbrevalisApp& app) {
  // The context is copied here, on the caller's thread, so the returned call never touches `app`.
  // With neither source set it does nothing.
  std::optional<gui::Context> ctx = app.gui ? std::optional<gui::Context>(*app.gui) : app.tasks.context;
  return [ctx]() mutable {
    if (ctx) ctx->request_repaint();
  };
}

// The service is captured as a shared pointer, so the writer stays usable on the thread without
// `app`. The engine's plain `write_file` serves only contact sheets here, because `start` refuses
// to run without the shared writer.
Writer background_writer(const OmbrevalisApp& app) {
  auto shared = app.services.write_file_shared;
  if (!shared) {
    return std::make_shared<Writer::element_type>(
        [](const std::string& path, const engine::exports::Content& content) { return engine::exports::write_file(path, content); });
  }
  // An original copied as it is goes by the engine's own copy, a block at
  // a time: the platform's writer takes bytes.
  return std::make_shared<Writer::element_type>([shared](const std::string& path, const engine::exports::Content& content) {
    return content.file ? engine::exports::write_file(path, content) : (*shared)(path, content.bytes);
  });
}

// install: the task takes the slot with its activity.
json::Value install(OmbrevalisApp& app, Shared shared, Receiver<Message> receiver,
                    engine::activity::TaskGuard activity, std::uint64_t total, std::string folder) {
  // Reached only after the thread has started, so its message may already be waiting; the channel
  // keeps it until the next `poll`.
  ExportTask task;
  task.receiver = std::move(receiver);
  task.progress = std::move(shared.progress);
  task.cancel = std::move(shared.cancel);
  task.activity.emplace(std::move(activity));
  task.total = total;
  task.folder = std::move(folder);
  // The same id that `poll` later hands to `answer_job`, which is how a waiting request is matched
  // with this task.
  app.started_job = task.activity->id();
  app.exporting.emplace(std::move(task));
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(total)}});
}

// spawn: `body` on a new thread that owns the sending end; the system's
// error text when no thread can be made. A body that throws leaves the
// channel closed without a message.
template <class Body>
std::expected<void, std::string> spawn(const char* name, Sender<Message> tx, std::function<void()> wake, Body body) {
  try {
    // `name` is captured as a bare pointer and read on the new thread, so callers pass string
    // literals. Everything else is moved in, and the thread owns it.
    std::thread([name, tx = std::move(tx), wake = std::move(wake), body = std::move(body)]() mutable {
      name_this_thread(name);
      try {
        tx.send(body());
      } catch (const std::exception& e) {
        // An exception that left a thread's function would end the whole process, so it is logged
        // here instead. Nothing has been sent then, and `poll` sees the channel closed.
        base::log::error("ombrevalis_ui", std::string(name) + " panicked: " + e.what());
      } catch (...) {
        base::log::error("ombrevalis_ui", std::string(name) + " panicked");
      }
      // The sending end goes before the wake: the frame that is woken must find the channel closed
      // if the body threw. In the other order it could still read "nothing yet" and wait for a
      // later frame.
      tx.reset();
      wake();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// An exact file path wins over folder and subfolder: "/o/a.jpg" gives "/o". Otherwise the
// subfolder, when there is one, is joined to the folder.
std::string folder_of(const engine::exports::ExportOptions& options, const engine::exports::Destination& d) {
  if (d.path) return std::filesystem::path(*d.path).parent_path().string();
  return options.subfolder.empty() ? d.folder : engine::exports::join_path(d.folder, options.subfolder);
}

// end_toast: the summary shown as a toast of `kind`, with "Show in Folder"
// when a file was written and the platform can show one.
void end_toast(OmbrevalisApp& app, gui::Context& ctx, std::string text, double seconds,
               std::optional<std::string> file, state::ToastKind kind) {
  // Raises but never shortens: 1.4 becomes 6.0, while the 15.0 of a Photos error stays.
  if (file && app.services.reveal) seconds = std::max(seconds, kActionToastSeconds);
  app.toast_for(&ctx, std::move(text), seconds, kind);
  // Follows `toast_for`, since the button is attached to the toast which that call has just put
  // into the state.
  if (file && app.services.reveal) app.state.toast->action = state::ToastAction{"Show in Folder", std::move(*file)};
}

}  // namespace

// The two changing values are copied together under the lock, so the name belongs to the index. A
// task without progress answers 0 and an empty name.
json::Value ExportTask::status() const {
  std::uint64_t done = 0;
  std::string current;
  if (progress) {
    std::lock_guard lock(progress->mutex);
    done = progress->done;
    current = progress->current;
  }
  return json::Value(json::Object{
      {"current", json::Value(std::move(current))}, {"done", json::Value(done)}, {"total", json::Value(total)}});
}

// Both refusals come before anything is registered or spawned, so a refused call leaves the
// running task alone. All that needs `app` is gathered on the caller's thread; the body works on
// its own copies.
std::expected<json::Value, std::string> start(OmbrevalisApp& app, std::vector<engine::exports::PreparedExport> records,
                                              const engine::exports::ExportOptions& options,
                                              engine::exports::Destination destination,
                                              engine::exports::AfterExport after) {
  if (app.exporting) return std::unexpected(std::string("an export is already running"));
  if (!app.services.write_file_shared) return std::unexpected(std::string("no background writer"));
  Shared shared;
  // Counted now because `records` is moved into the body below.
  const std::uint64_t total = records.size();
  auto activity = app.session.activity.start("export", "Exporting", engine::activity::CancelMode::shared(shared.cancel));
  activity.progress(0, total);
  // Translated on the caller's thread, so the body only carries a finished text. The folder after
  // it must likewise be worked out before `destination` is moved away.
  const std::string adding(i18n::tr("Adding to Apple Photos…"));
  const std::string folder = folder_of(options, destination);
  auto [tx, rx] = channel<Message>();
  auto started = spawn(
      "export", std::move(tx), waker(app),
      [records = std::move(records), options, destination = std::move(destination), after = std::move(after),
       writer = background_writer(app), progress = tracker(shared), shared, handle = activity.handle(),
       adding]() mutable -> Message {
        // A cancel from the activity list ends the decode, render or wait
        // under way, and no file is written after it.
        const base::ledger::CancelScope stop_with(shared.cancel);
        auto results = engine::exports::run_batch(std::move(records), options, destination, writer,
                                                  engine::exports::file_exists(), false, progress);
        // An error of the batch as a whole ends here and skips the Photos step; failures of single
        // photos travel inside the results instead.
        if (!results) return std::unexpected(results.error());
        if (after.reservation) {
          // From here the activity list no longer offers a cancel, and the progress shows the
          // Photos text in place of a file name. `stop` can still set the flag.
          handle.set_cancellable(false);
          std::lock_guard lock(shared.progress->mutex);
          shared.progress->current = adding;
        }
        // Read once, so the Photos step and the reported outcome agree even if the flag changes in
        // between.
        const bool cancelled = shared.cancel->load();
        Finished out;
        // Must come before the next line, which moves the results away.
        out.photos = after.run(*results, cancelled);
        out.results = std::move(*results);
        out.cancelled = cancelled;
        return out;
      });
  // When no thread could be made, nothing is installed and the slot stays free for another
  // attempt.
  if (!started) return std::unexpected(started.error());
  return install(app, std::move(shared), std::move(rx), std::move(activity), total, folder);
}

std::expected<json::Value, std::string> start_contact_sheet(OmbrevalisApp& app, const json::Value& params) {
  if (app.exporting) return std::unexpected(std::string("an export is already running"));
  const std::string* given = text_of(params, "path");
  // An empty text counts as blank too, since no character is found that is not white space.
  const auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; };
  if (!given || blank(*given)) return std::unexpected(std::string("missing path"));
  // Copied because `given` points into the caller's `params`, which the thread may outlive.
  const std::string path = *given;
  if (auto refused = app.session.check_write_target(std::filesystem::path(path))) return std::unexpected(*refused);
  // The target is checked twice: above through the session, and again on the thread right before
  // writing. The second check goes through this guard, so the body needs no access to the session.
  const auto guard = engine::exports::target_guard(app.session);
  // The step that takes the session runs on the caller's thread; the slow `run` then works from
  // the prepared sheet alone.
  auto sheet = engine::contact_sheet::prepare(app.session, params);
  if (!sheet) return std::unexpected(sheet.error());
  Shared shared;
  const std::uint64_t total = sheet->photos.size();
  auto activity = app.session.activity.start("export", "Exporting contact sheet",
                                             engine::activity::CancelMode::shared(shared.cancel));
  activity.progress(0, total);
  auto [tx, rx] = channel<Message>();
  auto started = spawn("contact-sheet", std::move(tx), waker(app),
                       [sheet = std::move(*sheet), path, guard, writer = background_writer(app),
                        progress = tracker(shared), cancel = shared.cancel]() mutable -> Message {
                         // Called on an rvalue: the prepared sheet is used up by its one run.
                         auto made = std::move(sheet).run(progress);
                         if (!made) return std::unexpected(made.error());
                         // A stop seen here wins over the finished PDF: the sheet ends as an error
                         // and no file is written.
                         if (cancel->load()) return std::unexpected(std::string(kSheetCancelled));
                         if (auto refused = guard->check(path)) return std::unexpected(*refused);
                         // Writing is the last step that can fail, so each earlier error leaves
                         // the target untouched by this task.
                         if (auto w = (*writer)(path, made->pdf); !w) return std::unexpected(w.error());
                         Finished out;
                         // The "contactSheet" mark is what `summary` and `reply_of` recognise a
                         // sheet by; `reply_of` takes it out again.
                         out.results.emplace_back(json::Object{
                             {"bytes", json::Value(static_cast<std::uint64_t>(made->pdf.size()))},
                             {"contactSheet", json::Value(true)},
                             {"pages", json::Value(made->pages)},
                             {"path", json::Value(path)},
                             {"photos", json::Value(made->photos)}});
                         // A stop that arrived during the write did not prevent the file, so the
                         // result keeps the path and is marked cancelled as well.
                         out.cancelled = cancel->load();
                         return out;
                       });
  if (!started) return std::unexpected(started.error());
  return install(app, std::move(shared), std::move(rx), std::move(activity), total,
                 std::filesystem::path(path).parent_path().string());
}

void poll(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.exporting) return;
  ExportTask& task = *app.exporting;
  Message message;
  // Does not block the frame. `timeout` means still running, `closed` that the thread ended
  // without a message, and otherwise `message` is filled.
  const Recv got = task.receiver.recv_now(message);
  if (got == Recv::timeout) {
    std::uint64_t done = 0;
    std::string current;
    {
      // Copied out so that the activity is updated without holding the mutex the thread needs at
      // its next photo.
      std::lock_guard lock(task.progress->mutex);
      done = task.progress->done;
      current = task.progress->current;
    }
    task.activity->progress(done, task.total);
    task.activity->detail(current);
    // Keeps the progress moving when no input would cause another frame.
    ctx.request_repaint_after(0.1);
    return;
  }
  // The task leaves the slot (and the activity list) in this frame.
  const std::uint64_t id = task.activity->id();
  // Id and total are saved first because `task` refers into the slot, and the reset below leaves
  // that reference dangling.
  const std::uint64_t total = task.total;
  app.exporting.reset();
  if (got == Recv::closed) {
    const std::string text(i18n::tr("Export stopped unexpectedly"));
    app.toast_for(&ctx, text, kToastSeconds, state::ToastKind::error);
    app.answer_job(id, std::unexpected(text));
    return;
  }
  // Ending with an error, here or by a closed channel above, leaves `last_export` at its earlier
  // value. Only the toast is translated; the waiting request gets the text as it was sent.
  if (!message) {
    // A contact sheet the user stopped is said in the window's language.
    if (message.error() == kSheetCancelled) {
      app.toast_for(&ctx, std::string(i18n::tr(kSheetCancelled)), kToastSeconds);
    } else {
      app.toast_for(&ctx, message.error(), kToastSeconds, state::ToastKind::error);
    }
    app.answer_job(id, std::unexpected(message.error()));
    return;
  }
  const Finished& f = *message;
  const std::string text = summary(i18n::language(), f.results, total, f.cancelled, f.photos);
  // These three keys are there each time, with null for a missing Photos outcome, whereas
  // `reply_of` leaves out what does not apply.
  app.last_export = json::Value(json::Object{{"applePhotos", f.photos ? *f.photos : json::Value()},
                                             {"cancelled", json::Value(f.cancelled)},
                                             {"files", json::Value(json::Array(f.results.begin(), f.results.end()))}});
  const double seconds = f.photos && has(*f.photos, "error") ? kPhotosErrorSeconds : kToastSeconds;
  // An export that wrote nothing because every photo failed is an error,
  // as its answer is.
  auto reply = reply_of(f);
  end_toast(app, ctx, text, seconds, shown_file(f.results), reply ? state::ToastKind::info : state::ToastKind::error);
  // Last, because the reply is moved away and the toast's kind was read from it.
  app.answer_job(id, std::move(reply));
}

void poll_photos(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.session.photos_imports) return;
  bool running = false;
  for (const auto& job : app.session.photos_imports->all()) {
    // Asked before the announcement is taken: a job that finishes between the two still counts as
    // running, so one more frame comes to announce it.
    if (!job->finished()) running = true;
    if (!job->take_announcement()) continue;
    const json::Value j = job->json();
    app.toast_for(&ctx, apple_photos_note(j), has(j, "error") ? kPhotosErrorSeconds : kToastSeconds);
  }
  if (running) ctx.request_repaint_after(0.25);
}

bool stop(OmbrevalisApp& app, std::chrono::milliseconds limit) {
  if (!app.exporting) return true;
  // Set before the wake, so that whatever wakes finds the flag already raised.
  app.exporting->cancel->store(true);
  base::ledger::wake();
  const auto until = std::chrono::steady_clock::now() + limit;
  Message message;
  // Receives before looking at the clock, so even a limit of zero notices a task that has ended. A
  // message and a closed channel both end the loop; the message is dropped, with no toast,
  // `last_export` or answer.
  while (app.exporting->receiver.recv_now(message) == Recv::timeout) {
    // The task stays in the slot when time runs out, so `poll` can go on following it.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app.exporting.reset();
  return true;
}

std::string summary(Locale locale, const std::vector<json::Value>& results, std::uint64_t total, bool cancelled,
                    const std::optional<json::Value>& photos) {
  std::uint64_t exported = 0, skipped = 0;
  std::vector<const json::Value*> failed;
  for (const auto& r : results) {
    // The keys of each result decide what it counts as. `total` comes from the caller, as a
    // stopped batch has fewer results than photos: two paths of 32 read "2 of 32".
    if (has(r, "path")) ++exported;
    if (has(r, "skipped")) ++skipped;
    if (has(r, "error")) failed.push_back(&r);
  }
  std::string out;
  // A contact sheet has a single result, so looking at the first is enough. It takes its counts
  // from that result and ignores `total`.
  const json::Value* first = results.empty() ? nullptr : &results.front();
  if (first && first->is_object() && first->find("contactSheet") && first->find("contactSheet")->is_bool() &&
      first->find("contactSheet")->as_bool()) {
    const auto count = [&](std::string_view key) {
      const json::Value* v = first->find(key);
      return v ? v->unsigned_integer().value_or(0) : std::uint64_t{0};
    };
    const std::uint64_t sheet_photos = count("photos"), pages = count("pages");
    out = i18n::fill(i18n::tr(locale, "Exported contact sheet: {}, {}"),
                     {i18n::fill(i18n::tr_count(locale, sheet_photos, "{} photo", "{} photos"),
                                 {std::to_string(sheet_photos)}),
                      i18n::fill(i18n::tr_count(locale, pages, "{} page", "{} pages"), {std::to_string(pages)})});
  } else {
    // Named places let a translation change the order; the Japanese text puts the total before the
    // exported count. The plural form follows `total`, not the exported count.
    out = menus::fill(i18n::tr_count(locale, total, "Exported {exported} of {total} photo",
                                     "Exported {exported} of {total} photos"),
                      {}, {{"exported", std::to_string(exported)}, {"total", std::to_string(total)}});
  }
  if (skipped > 0)
    out = jobs::joined(locale, out,
                       i18n::fill(i18n::tr_count(locale, skipped, "{} skipped (file exists)", "{} skipped (file exists)"),
                                  {std::to_string(skipped)}));
  if (!failed.empty()) {
    // Only the first failure's reason is shown, next to the count of all. An error that is not a
    // string becomes the plain word "error".
    const json::Value* error = failed.front()->find("error");
    const std::string why = error && error->is_string() ? i18n::tr_filled(locale, error->as_string()) : std::string("error");
    const std::uint64_t n = failed.size();
    out = jobs::joined(locale, out,
                       i18n::fill(i18n::tr_count(locale, n, "{} failed: {}", "{} failed: {}"), {std::to_string(n), why}));
  }
  if (cancelled) out = jobs::joined(locale, out, jobs::cancelled_suffix(locale));
  // The note takes the window's language rather than `locale`; in `poll` the two are the same.
  if (photos) out = jobs::joined(locale, out, apple_photos_note(*photos));
  return out;
}

std::string apple_photos_note(const json::Value& job) {
  const Locale locale = i18n::language();
  // An error wins over a skip, and a skip over the imported count, so a job holding several of
  // these keys gives one clause.
  if (const std::string* error = text_of(job, "error"))
    return i18n::fill(i18n::tr(locale, "not added to Apple Photos: {}"), {*error});
  if (const std::string* skipped = text_of(job, "skipped")) {
    const json::Value* c = job.find("cancelled");
    // A cancelled skip has a fixed text, and its own reason is left out. `job` is known to be an
    // object here, or `skipped` would be null.
    if (c && c->is_bool() && c->as_bool()) return std::string(i18n::tr(locale, "not added to Apple Photos (cancelled)"));
    return i18n::fill(i18n::tr(locale, "not added to Apple Photos: {}"), {*skipped});
  }
  const json::Value* imported = job.is_object() ? job.find("imported") : nullptr;
  // A missing or unusable count reads as 0 rather than failing.
  const std::uint64_t count = imported ? imported->unsigned_integer().value_or(0) : 0;
  const std::string n = std::to_string(count);
  std::string out;
  if (const std::string* album = text_of(job, "album")) {
    out = menus::fill(i18n::tr_count(locale, count, "{count} added to Apple Photos album “{album}”",
                                     "{count} added to Apple Photos album “{album}”"),
                      {}, {{"count", n}, {"album", *album}});
  } else {
    out = menus::fill(i18n::tr_count(locale, count, "{count} added to Apple Photos", "{count} added to Apple Photos"), {},
                      {{"count", n}});
  }
  if (const std::string* warning = text_of(job, "warning")) out += " (" + *warning + ")";
  return out;
}

std::expected<json::Value, std::string> reply_of(const Finished& finished) {
  const auto& results = finished.results;
  // A contact sheet answers with its file: {bytes, pages, path, photos}.
  if (results.size() == 1 && has(results.front(), "contactSheet")) {
    // A copy, so that erasing the mark leaves the results whole for the caller.
    json::Value sheet = results.front();
    sheet.as_object().erase("contactSheet");
    return sheet;
  }
  // The test for empty is needed because `all_of` is true for no results: a batch stopped before
  // its first photo answers with an empty "files" list, not an error. One skipped photo among
  // failures also makes it an ordinary answer.
  const bool all_failed = !results.empty() && std::all_of(results.begin(), results.end(), [](const json::Value& r) {
    return has(r, "error");
  });
  if (all_failed) {
    // Never null here, since each result was just found to have the key. An error that is not a
    // string is written out as JSON.
    const json::Value* first = results.front().find("error");
    return std::unexpected(
        i18n::fill("no photo could be exported: {}", {first->is_string() ? first->as_string() : json::to_text(*first)}));
  }
  json::Value out = json::Value(json::Object{{"files", json::Value(json::Array(results.begin(), results.end()))}});
  if (finished.photos) out["applePhotos"] = *finished.photos;
  if (finished.cancelled) out["cancelled"] = json::Value(true);
  return out;
}

std::optional<std::string> shown_file(const std::vector<json::Value>& results) {
  // A skipped photo has no "path", so the file that was already there is not offered.
  for (const auto& r : results) {
    if (const std::string* path = text_of(r, "path")) return *path;
  }
  return std::nullopt;
}

}  // namespace ui::export_task
