#include "ui/app/lightroom_import.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>

#include "base/utf8.hpp"
#include "engine/lightroom/apply.hpp"
#include "engine/session/session.hpp"
#include "engine/store/store.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/app/tasks.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::lightroom_import {

namespace {

namespace job = engine::lightroom_job;
using L = i18n::Locale;
using Reply = std::expected<json::Value, std::string>;

constexpr std::string_view kInspect = "library.inspectLightroom";
// The most characters of an error's text (which may quote the catalog) a
// toast shows.
constexpr std::size_t kQuotedChars = 160;

std::uint64_t count(const json::Value* v) {
  if (!v) return 0;
  if (auto u = v->unsigned_integer()) return *u;
  return 0;
}

std::uint64_t length(const json::Value* v) { return v && v->is_array() ? v->as_array().size() : 0; }

const json::Value* text_at(const json::Value& v, std::string_view key) {
  const json::Value* t = v.is_object() ? v.find(key) : nullptr;
  return t && t->is_string() ? t : nullptr;
}

std::string_view phase_name(LightroomPhase p) {
  switch (p) {
    case LightroomPhase::Reading: return "reading";
    case LightroomPhase::Committing: return "committing";
    case LightroomPhase::Finalizing: return "finalizing";
  }
  return "reading";
}

// warnings_of: the warnings of a task's result (an import's report or an
// inspection's answer).
std::vector<std::string> warnings_of(const json::Value& value) {
  const json::Value* report = value.is_object() ? value.find("report") : nullptr;
  const json::Value& m = report ? *report : value;
  const json::Value* list = m.is_object() ? m.find("warnings") : nullptr;
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& w : list->as_array()) {
    if (w.is_string()) out.push_back(w.as_string());
  }
  return out;
}

json::Value status_of(const LightroomTask& task) {
  const auto [stage, done, total] = task.progress.step();
  static constexpr std::string_view kSteps[] = {"catalog", "readPhotos", "addPhotos"};
  const float f = task.progress.fraction();
  return json::Value(json::Object{
      {"cancelled", json::Value(task.cancel_requested || task.cancel->load())},
      {"done", json::Value(done)},
      {"fraction", std::isfinite(f) ? json::Value(static_cast<double>(f)) : json::Value()},
      {"kind", json::Value(task.import ? "import" : "inspect")},
      {"path", json::Value(task.path)},
      {"phase", json::Value(phase_name(task.phase))},
      {"running", json::Value(true)},
      {"step", json::Value(kSteps[static_cast<std::size_t>(stage)])},
      {"total", json::Value(total)},
  });
}

const gui::Context* context_of(const OmbrevalisApp& app) { return app.tasks.context ? &*app.tasks.context : nullptr; }

// ended: the task (if it is still the running one) ends with `value`.
void end(OmbrevalisApp& app, const std::shared_ptr<LightroomTask>& task, json::Value value) {
  if (app.lightroom != task) return;
  terminal(app, context_of(app), std::move(value));
}

using Filed = std::expected<std::pair<job::LightroomArchiveFinalization, json::Value>, engine::EngineError>;

// The time a frame gives the filing of a batch, and the most images a batch
// holds.
constexpr double kFrameFilingSeconds = 0.015;
constexpr std::size_t kMostBatchImages = 8192;
// The batches whose records may wait for the one being written.
constexpr std::size_t kWaitingBatches = 3;

// hold_library: while the import files its photos, their records are
// written on the journal's thread (no frame waits for the disk) and the log
// is not compacted (each snapshot would write the whole growing library);
// let_library_go ends that.
void hold_library(OmbrevalisApp& app, LightroomTask& task) {
  task.held_write_behind = app.session.write_behind;
  app.session.write_behind = true;
  app.session.compaction_held = true;
}
void let_library_go(OmbrevalisApp& app, LightroomTask& task) {
  if (!task.held_write_behind) return;
  // A face scan started meanwhile writes behind as well.
  app.session.write_behind = *task.held_write_behind || app.detecting;
  app.session.compaction_held = false;
  task.held_write_behind.reset();
}

// stopped: the import ended before its summary: refused, failed, or taken
// back by the user while it filed the rest.
void stopped(OmbrevalisApp& app, const std::shared_ptr<LightroomTask>& task, const engine::EngineError& error) {
  task->filing.reset();
  let_library_go(app, *task);
  if (error.kind() == engine::EngineError::Kind::Message && error.message() == job::cancelled().message()) {
    return end(app, task, json::Value(json::Object{{"cancelled", json::Value(true)}}));
  }
  end(app, task, json::Value(json::Object{{"error", json::Value(error.message())}}));
}

// filed: the import filed: its summary made and the index written on a
// thread of their own ("Saving Lightroom import index…"), then the task's
// end.
void filed(OmbrevalisApp& app, const std::shared_ptr<LightroomTask>& task) {
  task->phase = LightroomPhase::Finalizing;
  task->refresh();
  auto filing = std::make_shared<job::Filing>(std::move(*task->filing));
  task->filing.reset();
  using Finished = std::shared_ptr<json::Value>;
  // A batch the library could not write (it stays in memory) fails the
  // task, the report kept.
  auto work = [filing, unsaved = task->unsaved]() -> Finished {
    Filed done = std::move(*filing).summed();
    if (!done) return std::make_shared<json::Value>(json::Object{{"error", json::Value(done.error().message())}});
    auto finished = done->first.finish();
    if (finished && !unsaved) return std::make_shared<json::Value>(std::move(done->second));
    auto value = std::make_shared<json::Value>(json::Object{{"report", std::move(done->second)}});
    if (unsaved) (*value)["error"] = json::Value(*unsaved);
    if (!finished) (*value)["indexWarning"] = json::Value(finished.error().message());
    return value;
  };
  // The task ends once the last batches' records are written behind as
  // well (tick), so that no frame writes them.
  auto started = tasks::spawn<Finished>(app, std::string(menus::LIGHTROOM_TASK), std::nullopt, work,
                                        [task](OmbrevalisApp&, gui::Context&, Finished value) {
                                          task->result = std::move(*value);
                                        });
  if (!started) task->result = std::move(*work());
}

// written: nothing of the library's waits to be written (or the library
// cannot write: the changes stay in memory, and the library says so).
bool written(const OmbrevalisApp& app) {
  const auto* folder = dynamic_cast<const engine::library::FolderLibrary*>(app.session.library.get());
  if (!folder) return true;
  return folder->write_error || (app.session.queued_ops.empty() && folder->in_flight.empty());
}

// file_batch: the frame's batch of the import filed into the library, as
// many images as fit the frame's time, the last batch followed by the
// collections.
void file_batch(OmbrevalisApp& app, const std::shared_ptr<LightroomTask>& task) {
  // A library that cannot write what is filed stops the import, saying how
  // far it got.
  if (auto stop = task->filing->unwritable(app.session)) return stopped(app, task, *stop);
  // The batches' records wait for the one being written: at most a few.
  const auto* folder = dynamic_cast<const engine::library::FolderLibrary*>(app.session.library.get());
  if (folder && !folder->in_flight.empty() && app.session.queued_ops.size() >= kWaitingBatches) {
    // A record whose write has ended is taken in here (the library's next
    // write starts, or it says it cannot write): no other command may come
    // to do it while the import waits.
    (void)app.session.persist();
    if (auto stop = task->filing->unwritable(app.session)) return stopped(app, task, *stop);
    return;
  }
  const auto t = std::chrono::steady_clock::now();
  std::optional<engine::EngineError> failed;
  bool done = false;
  auto ran = app.session.run_command("library.importLightroom", [&](engine::Session& session) -> engine::Result {
    // The photos the import adds get no sidecars written for them.
    session.skip_sidecars_once = true;
    if (!task->token.matches(session)) {
      failed = engine::lightroom_catalog::error("Lightroom import belongs to a different open library");
      return json::Value();
    }
    auto filed_all = task->filing->file(session, task->batch);
    if (!filed_all) {
      failed = std::move(filed_all.error());
    } else if (*filed_all) {
      if (auto f = task->filing->finish(session); !f) failed = std::move(f.error());
      done = true;
    }
    return json::Value();
  });
  if (!ran && !failed && !task->unsaved) task->unsaved = ran.error().message();
  if (!failed) {
    if (auto stop = task->filing->unwritable(app.session)) failed = std::move(*stop);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  // The next batch sized to the frame's time.
  if (took < kFrameFilingSeconds / 2) task->batch = std::min(task->batch * 2, kMostBatchImages);
  else if (took > kFrameFilingSeconds) task->batch = std::max<std::size_t>(task->batch / 2, 16);
  if (failed) return stopped(app, task, *failed);
  if (done) return filed(app, task);
  task->refresh();
}

void committed(OmbrevalisApp& app, const std::shared_ptr<LightroomTask>& task,
               std::expected<job::PreparedLightroom, engine::EngineError> prepared) {
  if (app.lightroom != task) {
    if (prepared) prepared->rollback();
    return;
  }
  if (!prepared) {
    end(app, task, task->cancel->load() ? json::Value(json::Object{{"cancelled", json::Value(true)}})
                                        : json::Value(json::Object{{"error", json::Value(prepared.error().message())}}));
    return;
  }
  task->token = prepared->token;
  if (task->cancel->load() || prepared->cancelled || !prepared->token.matches(app.session)) {
    prepared->rollback();
    end(app, task,
        task->cancel->load()
            ? json::Value(json::Object{{"cancelled", json::Value(true)}})
            : json::Value(json::Object{{"error", json::Value("Lightroom import belongs to a different open library")}}));
    return;
  }
  task->phase = LightroomPhase::Committing;
  if (task->activity) task->activity->set_cancellable(false);
  // Filed a batch a frame from the next frame on (tick), each photo numbered
  // as it is filed: what else is filed meanwhile is kept beside it.
  std::optional<std::expected<job::Filing, engine::EngineError>> started;
  (void)app.session.run_command("library.importLightroom", [&](engine::Session& session) -> engine::Result {
    session.skip_sidecars_once = true;
    started = job::Filing::start(session, std::move(*prepared));
    return json::Value();
  });
  if (!*started) return stopped(app, task, started->error());
  task->filing.emplace(std::move(**started));
  hold_library(app, *task);
  task->refresh();
}

// awaited: a request that waits for the running task is answered when it
// ends (terminal); meanwhile the window keeps drawing.
Reply awaited(OmbrevalisApp& app) {
  if (app.lightroom && app.lightroom->activity) {
    app.started_job = app.lightroom->activity->id();
    return status_of(*app.lightroom);
  }
  return app.lightroom_status ? *app.lightroom_status : json::Value();
}

}  // namespace

void LightroomTask::refresh() {
  if (!activity) return;
  const auto [stage, done, total] = progress.step();
  switch (phase) {
    case LightroomPhase::Reading: {
      activity->progress(done, total);
      static constexpr std::string_view kDetail[] = {"Reading Lightroom catalog…", "Reading photos…", "Adding photos…"};
      activity->detail(import ? i18n::tr(kDetail[static_cast<std::size_t>(stage)]) : std::string_view());
      break;
    }
    case LightroomPhase::Committing:
      if (filing) activity->progress(filing->filed(), filing->images());
      else activity->progress(0, 0);
      activity->detail(i18n::tr("Adding Lightroom photos…"));
      break;
    case LightroomPhase::Finalizing:
      activity->progress(0, 0);
      activity->detail(i18n::tr("Saving Lightroom import index…"));
      break;
  }
}

std::optional<std::string> busy(const OmbrevalisApp& app) {
  if (app.lightroom) return "a Lightroom catalog task is already running";
  if (app.import_task || (app.import_scan && !app.import_scan->local)) return "an import is running";
  return std::nullopt;
}

json::Value inspect_report(const engine::lightroom_catalog::CatalogImport& catalog) {
  json::Array missing, warnings;
  for (auto& m : engine::lightroom_catalog::missing_files(catalog)) missing.emplace_back(std::move(m));
  for (const auto& w : catalog.warnings) warnings.emplace_back(w);
  return json::Value(json::Object{
      {"collections", json::Value(static_cast<std::uint64_t>(engine::lightroom_catalog::user_collections(catalog)))},
      {"missing", json::Value(std::move(missing))},
      {"photos", json::Value(static_cast<std::uint64_t>(catalog.photos.size()))},
      {"warnings", json::Value(std::move(warnings))}});
}

std::string toast_text(bool import, const json::Value& value) {
  using menus::fill;
  const json::Value* index_warning = text_at(value, "indexWarning");
  if (const json::Value* error = text_at(value, "error")) {
    // The reason alone (the control channel's words are not the window's),
    // in the UI language where the catalogs know it.
    const std::string_view reason = command_error::without_channel(error->as_string());
    std::string shown = command_error::reason(reason);
    if (shown == reason && i18n::language() != L::En) {
      shown = menus::fill(i18n::tr("The program reported (in English): {}"), {std::string(reason)});
    }
    const std::string why = base::utf8_excerpt(shown, kQuotedChars);
    if (index_warning)
      return fill(i18n::tr(import ? "Lightroom import failed: {}; index warning: {}"
                                  : "Lightroom inspection failed: {}; index warning: {}"),
                  {why, base::utf8_excerpt(index_warning->as_string(), kQuotedChars)});
    return fill(i18n::tr(import ? "Lightroom import failed: {}" : "Lightroom inspection failed: {}"), {why});
  }
  if (const json::Value* c = value.is_object() ? value.find("cancelled") : nullptr; c && *c == json::Value(true))
    return std::string(i18n::tr(import ? "Lightroom import cancelled" : "Lightroom inspection cancelled"));
  if (import) {
    const json::Value* report = value.is_object() ? value.find("report") : nullptr;
    const json::Value& m = report ? *report : value;
    // What the import added: the files it took in and the photos it made
    // from the catalog alone (those whose files are missing among them).
    const json::Value* made = m.is_object() ? m.find("added") : nullptr;
    const std::uint64_t added = count(made ? made : m.is_object() ? m.find("imported") : nullptr);
    const std::uint64_t missing = length(m.is_object() ? m.find("missing") : nullptr);
    // The files the file import could not take in that are there: a
    // missing file is not a failure of the import.
    std::uint64_t failed = length(m.is_object() ? m.find("failed") : nullptr);
    if (const json::Value* list = m.find("failed"); made && missing > 0 && failed > 0) {
      std::set<std::string_view> gone;
      for (const auto& g : m.find("missing")->as_array()) {
        if (g.is_string()) gone.insert(g.as_string());
      }
      failed = 0;
      for (const auto& f : list->as_array()) {
        const json::Value* path = f.is_array() && !f.as_array().empty() ? &f.as_array()[0] : nullptr;
        failed += !(path && path->is_string() && gone.contains(path->as_string()));
      }
    }
    // The form follows the count of photos added; the other counts stand
    // after a colon in the languages that agree words with them.
    using i18n::tr_count;
    if (!index_warning && made && missing > 0) {
      return failed > 0 ? fill(tr_count(added, "Lightroom import complete: {} photo added, {} missing, {} failed",
                                        "Lightroom import complete: {} photos added, {} missing, {} failed"),
                               {std::to_string(added), std::to_string(missing), std::to_string(failed)})
                        : fill(tr_count(added, "Lightroom import complete: {} photo added, {} missing",
                                        "Lightroom import complete: {} photos added, {} missing"),
                               {std::to_string(added), std::to_string(missing)});
    }
    if (index_warning)
      return fill(tr_count(added, "Lightroom import complete: {} photo added; index warning: {}",
                           "Lightroom import complete: {} photos added; index warning: {}"),
                  {std::to_string(added), base::utf8_excerpt(index_warning->as_string(), kQuotedChars)});
    if (failed > 0)
      return fill(tr_count(added, "Lightroom import complete: {} photo added, {} failed",
                           "Lightroom import complete: {} photos added, {} failed"),
                  {std::to_string(added), std::to_string(failed)});
    return fill(tr_count(added, "Lightroom import complete: {} photo added", "Lightroom import complete: {} photos added"),
                {std::to_string(added)});
  }
  const auto at = [&](std::string_view k) { return value.is_object() ? value.find(k) : nullptr; };
  // Each count in the form it takes ("1 Foto, 21 Sammlungen").
  const std::uint64_t photos = count(at("photos")), collections = count(at("collections")),
                      missing = length(at("missing"));
  return fill(i18n::tr("Lightroom catalog inspected: {}, {}, {}"),
              {fill(i18n::tr_count(photos, "{} photo", "{} photos"), {std::to_string(photos)}),
               fill(i18n::tr_count(collections, "{} collection", "{} collections"), {std::to_string(collections)}),
               fill(i18n::tr_count(missing, "{} missing", "{} missing"), {std::to_string(missing)})});
}

void terminal(OmbrevalisApp& app, const gui::Context* context, json::Value value) {
  std::shared_ptr<LightroomTask> task = std::move(app.lightroom);
  app.lightroom.reset();
  const bool import = task && task->import;
  const bool has_job = task && task->activity;
  const std::uint64_t job = has_job ? task->activity->id() : 0;
  if (task && value.is_object() && !value.find("path")) value["path"] = json::Value(task->path);
  std::string text = toast_text(import, value);
  const bool failed = text_at(value, "error") != nullptr;
  // The warnings, counted in the toast, whose button lists them.
  std::vector<std::string> warnings = warnings_of(value);
  if (!failed && !warnings.empty()) {
    text += menus::fill(i18n::tr_count(warnings.size(), " · {} warning", " · {} warnings"),
                        {std::to_string(warnings.size())});
  }
  const std::string catalog = text_at(value, "path") ? value.find("path")->as_string() : std::string();
  app.lightroom_status = std::move(value);
  task.reset();
  app.toast_for(context, std::move(text), 6.0, failed ? state::ToastKind::error : state::ToastKind::info);
  if (!failed && !warnings.empty() && app.state.toast) {
    app.state.toast->action = state::ToastAction{
        "Show Warnings", "", state::Dialog{state::dialogs::LightroomWarnings{catalog, std::move(warnings)}}};
  }
  // Answered to whoever waits for it (the value can be large: not copied
  // for no one).
  const auto waits = [&](const auto& list) {
    return std::ranges::any_of(list, [&](const auto& entry) { return entry.first == job; });
  };
  if (has_job && (waits(app.job_replies) || waits(app.job_commands))) app.answer_job(job, *app.lightroom_status);
}

Reply command(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto flag = [&](std::string_view k) {
    const json::Value* v = args.is_object() ? args.find(k) : nullptr;
    return v && *v == json::Value(true);
  };
  const json::Value* path = text_at(args, "path");
  const json::Value* status = args.is_object() ? args.find("status") : nullptr;
  if (!path || (status && *status == json::Value(true))) {
    if (flag("cancel") && app.lightroom) {
      app.lightroom->cancel_requested = true;
      app.lightroom->cancel->store(true);
    }
    if (flag("wait") && app.lightroom) return awaited(app);
    if (app.lightroom) return status_of(*app.lightroom);
    return app.lightroom_status ? *app.lightroom_status : json::Value();
  }
  // Refused as the engine's commands refuse it, before a task starts.
  if (auto why = job::catalog_refusal(path->as_string())) return std::unexpected(std::move(*why));
  if (auto why = busy(app)) return std::unexpected(*why);
  const bool import = id != kInspect;
  auto task = std::make_shared<LightroomTask>();
  task->path = path->as_string();
  task->import = import;
  std::expected<void, std::string> started;
  if (import) {
    auto made = job::LightroomJob::create(app.session, path->as_string(), flag("updateExisting"));
    if (!made) return std::unexpected(made.error().message());
    task->progress = made->progress();
    auto shared = std::make_shared<job::LightroomJob>(std::move(*made));
    using Out = std::expected<job::PreparedLightroom, engine::EngineError>;
    started = tasks::spawn<std::shared_ptr<Out>>(
        app, std::string(menus::LIGHTROOM_TASK), std::nullopt,
        [shared, cancel = task->cancel] { return std::make_shared<Out>(shared->prepare(*cancel)); },
        [task](OmbrevalisApp& a, gui::Context&, std::shared_ptr<Out> out) { committed(a, task, std::move(*out)); });
  } else {
    using Out = std::expected<json::Value, std::string>;
    started = tasks::spawn<std::shared_ptr<Out>>(
        app, std::string(menus::LIGHTROOM_TASK), std::nullopt,
        [p = task->path, cancel = task->cancel, progress = task->progress] {
          auto read = engine::lightroom_catalog::read_validated(p, *cancel, *progress.catalog_total, *progress.catalog_done,
                                                                engine::lightroom_catalog::XmpText::CheckOnly);
          return std::make_shared<Out>(read ? Out(inspect_report(*read)) : Out(std::unexpected(read.error())));
        },
        [task](OmbrevalisApp& a, gui::Context&, std::shared_ptr<Out> out) {
          if (task->cancel->load()) return end(a, task, json::Value(json::Object{{"cancelled", json::Value(true)}}));
          end(a, task, *out ? std::move(**out) : json::Value(json::Object{{"error", json::Value(out->error())}}));
        });
  }
  if (!started) {
    return std::unexpected(i18n::fill(import ? "could not start Lightroom import: {}" : "could not start Lightroom inspect: {}",
                                      {started.error()}));
  }
  task->activity.emplace(app.session.activity.start(
      "lightroom", import ? "Importing Lightroom catalog" : "Reading Lightroom catalog",
      engine::activity::CancelMode::shared(task->cancel)));
  task->refresh();
  app.lightroom_status.reset();
  app.lightroom = task;
  if (flag("wait")) return awaited(app);
  return json::Value(json::Object{{"kind", json::Value(import ? "import" : "inspect")},
                                  {"path", json::Value(task->path)},
                                  {"running", json::Value(true)}});
}

void tick(OmbrevalisApp& app, gui::Context& ctx) {
  const std::shared_ptr<LightroomTask> task = app.lightroom;
  if (!task) return;
  if (task->filing) {
    file_batch(app, task);
    ctx.request_repaint();
    return;
  }
  if (task->result) {
    if (!written(app)) return ctx.request_repaint_after(0.02);
    // Written whole: nothing of the import is left to name at the next
    // opening.
    job::all_written(app.session);
    let_library_go(app, *task);
    json::Value value = std::move(*task->result);
    task->result.reset();
    return end(app, task, std::move(value));
  }
  task->refresh();
}

}  // namespace ui::lightroom_import
