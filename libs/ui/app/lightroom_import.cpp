#include "ui/app/lightroom_import.hpp"

#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>

#include "base/utf8.hpp"
#include "engine/lightroom/apply.hpp"
#include "engine/session/session.hpp"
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

// filed_in: the filed import taken into the library (as one undo step),
// the index written, and the task's end.
void filed_in(OmbrevalisApp& app, const std::shared_ptr<LightroomTask>& task, job::Filing filing, Filed filed) {
  if (app.lightroom != task || task->cancel->load()) {
    engine::lightroom_catalog::release_later(std::move(filing.session), std::move(filed));
    if (app.lightroom == task) end(app, task, json::Value(json::Object{{"cancelled", json::Value(true)}}));
    return;
  }
  if (task->activity) task->activity->set_cancellable(false);
  std::optional<job::LightroomArchiveFinalization> finalization;
  json::Value report;
  auto run = app.session.run_command("library.importLightroom", [&](engine::Session& session) -> engine::Result {
    if (!filed) return std::unexpected(std::move(filed.error()));
    // The photos the import adds get no sidecars written for them.
    session.skip_sidecars_once = true;
    if (!task->token.matches(session)) {
      return std::unexpected(engine::lightroom_catalog::error("Lightroom import belongs to a different open library"));
    }
    if (auto taken = session.take_filed(*filing.session, filing.base_state, engine::lightroom_catalog::kImportLabel);
        !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    finalization = std::move(filed->first);
    report = std::move(filed->second);
    return json::Value();
  });
  engine::lightroom_catalog::release_later(std::move(filing.session));
  task->phase = LightroomPhase::Finalizing;
  task->refresh();
  if (!finalization) {
    end(app, task,
        json::Value(json::Object{
            {"error", json::Value(run ? std::string("Lightroom import did not commit") : run.error().message())}}));
    return;
  }
  // The index is written on a thread of its own ("Saving Lightroom import
  // index…"); the task ends when it is.
  auto index = std::make_shared<job::LightroomArchiveFinalization>(std::move(*finalization));
  auto held = std::make_shared<json::Value>(std::move(report));
  const std::optional<std::string> refused = run ? std::nullopt : std::optional(run.error().message());
  const auto finish = [task, held, refused](OmbrevalisApp& a, std::expected<void, engine::EngineError> finished) {
    json::Value value = std::move(*held);
    if (refused || !finished) {
      value = json::Value(json::Object{{"report", std::move(value)}});
      if (refused) value["error"] = json::Value(*refused);
      if (!finished) value["indexWarning"] = json::Value(finished.error().message());
    }
    end(a, task, std::move(value));
  };
  using Finished = std::expected<void, engine::EngineError>;
  auto started = tasks::spawn<Finished>(
      app, std::string(menus::LIGHTROOM_TASK), std::nullopt, [index] { return index->finish(); },
      [finish](OmbrevalisApp& a, gui::Context&, Finished finished) { finish(a, std::move(finished)); });
  if (!started) finish(app, index->finish());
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
  task->refresh();
  // Filed on a thread of its own, in a copy of the library's session; the
  // library takes the result in once it is ready (until then a cancel
  // drops it, and the library stays as it was).
  auto filing = std::make_shared<job::Filing>(job::Filing::start(app.session));
  auto held = std::make_shared<job::PreparedLightroom>(std::move(*prepared));
  auto started = tasks::spawn<std::shared_ptr<Filed>>(
      app, std::string(menus::LIGHTROOM_TASK), std::nullopt,
      [filing, held] { return std::make_shared<Filed>(filing->file(std::move(*held))); },
      [task, filing](OmbrevalisApp& a, gui::Context&, std::shared_ptr<Filed> filed) {
        filed_in(a, task, std::move(*filing), std::move(*filed));
      });
  if (!started) {
    held->rollback();
    end(app, task, json::Value(json::Object{{"error", json::Value(started.error())}}));
  }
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
      activity->progress(0, 0);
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
  if (has_job) app.answer_job(job, *app.lightroom_status);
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

void tick(OmbrevalisApp& app) {
  if (app.lightroom) app.lightroom->refresh();
}

}  // namespace ui::lightroom_import
