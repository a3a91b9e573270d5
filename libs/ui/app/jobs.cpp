#include "ui/app/jobs.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/cmd/command.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/cmd/param_rules.hpp"
#include "engine/cmd/preview/convert.hpp"
#include "engine/cmd/preview/previews.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/cmd/merge.hpp"
#include "engine/merge/filing.hpp"
#include "engine/media/probe.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/session.hpp"
#include "base/log.hpp"
#include "ui/app/app.hpp"
#include "ui/app/shown.hpp"
#include "ui/app/sync.hpp"
#include "ui/app/tasks.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/dialogs/merge/body.hpp"
#include "ui/dialogs/merge/texts.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::jobs {
namespace {

using catalog::model::PhotoId;
using i18n::Locale;
using Started = std::expected<json::Value, std::string>;

constexpr std::string_view kConvert = "photo.convertToDng";
constexpr std::string_view kContactSheet = "export.contactSheet";
constexpr std::string_view kEditCopies = "photo.editExternal";
constexpr std::string_view kBuildPreviews = "library.buildPreviews";
constexpr std::string_view kSmartPreviews = "library.smartPreviews";
constexpr std::array<std::string_view, 3> kMerges = {"merge.hdr", "merge.panorama", "merge.hdrPanorama"};
constexpr double kToastSeconds = 4.0;


std::size_t size_of(const json::Value& v, std::string_view key) {
  const json::Value* a = v.is_object() ? v.find(key) : nullptr;
  return a && a->is_array() ? a->as_array().size() : 0;
}

// ---- DNG conversion

using Written = std::vector<engine::cmd::convert::DngWritten>;

Started start_conversion(OmbrevalisApp& app, const json::Value& params) {
  auto plan = std::make_shared<const engine::cmd::convert::DngPlan>(engine::cmd::convert::plan_dng(app.session, params));
  const std::uint64_t total = plan->items.size();
  auto started = tasks::spawn_job<Written>(
      app, "Converting to DNG", "convert", total,
      [plan](tasks::JobProgress& progress) {
        Written out;
        for (std::size_t i = 0; i < plan->items.size() && !progress.cancelled(); ++i) {
          const auto& item = plan->items[i];
          progress.at(i, item.original.substr(item.original.rfind('/') + 1));
          out.push_back(engine::cmd::convert::write_dng_with(nullptr, item.original, item.packet));
        }
        return out;
      },
      [plan](OmbrevalisApp& a, gui::Context& ctx, std::uint64_t id, Written written) {
        const bool cancelled = written.size() < plan->items.size();
        auto done = a.session.run_command(kConvert, [&](engine::Session& s) {
          return engine::cmd::convert::commit_dng(s, *plan, written);
        });
        if (!done) {
          a.toast_error(&ctx, done.error().message());
          a.answer_job(id, std::unexpected(done.error().message()));
          return;
        }
        a.toast_for(&ctx, converted_toast(i18n::language(), *done, cancelled), kToastSeconds);
        a.answer_job(id, *done);
      });
  if (!started) return std::unexpected(started.error());
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(total)}});
}

// ---- copies rendered for another program

namespace convert = engine::cmd::convert;
using Rendered = std::vector<convert::EditRendered>;

}  // namespace

bool keep_place(OmbrevalisApp& app, const engine::view::Selection& started, const engine::view::Selection& before) {
  // A dialog or a right-click menu open meanwhile took its photos when it
  // opened: what is selected under it is no business of theirs.
  if (before == started) return false;
  app.session.selection = before;
  return true;
}

Started start_edit_copies(OmbrevalisApp& app, const json::Value& params, AfterEdit after) {
  auto plan = convert::plan_edit_copies(app.session, params);
  if (!plan) return std::unexpected(plan.error().message());
  auto shared = std::make_shared<convert::EditPlan>(std::move(*plan));
  const std::uint64_t total = shared->items.size();
  const engine::view::Selection at_start = app.session.selection;
  // The copies are probed where they are rendered: the import that adds
  // them takes those probes, and reads no copy (as large as a full-size
  // 16-bit TIFF of the photo) on the window's thread.
  struct Made {
    Rendered rendered;
    std::map<std::string, engine::media::ProbeResult> probes;
  };
  const engine::media::SharedProber prober = app.session.prober;
  auto started = tasks::spawn_job<Made>(
      app, "Making edit copies", "export", total,
      [shared, prober](tasks::JobProgress& progress) {
        Made out;
        for (std::size_t i = 0; i < shared->items.size() && !progress.cancelled(); ++i) {
          progress.at(i, shared->items[i].name);
          out.rendered.push_back(convert::render_edit_copy(shared->items[i], shared->options));
          if (out.rendered.back().error) break;
          if (prober)
            for (const auto& path : out.rendered.back().written)
              if (path.ends_with(shared->extension)) out.probes.emplace(path, (*prober)(path));
        }
        return out;
      },
      [shared, after = std::move(after), at_start, prober](OmbrevalisApp& a, gui::Context& ctx, std::uint64_t id,
                                                           Made made) {
        const engine::view::Selection before = a.session.selection;
        auto probes = std::make_shared<const std::map<std::string, engine::media::ProbeResult>>(std::move(made.probes));
        const engine::media::SharedProber kept = a.session.prober;
        if (kept == prober && prober)
          a.session.prober = std::make_shared<const engine::media::Prober>(
              [probes, prober](const std::string& path) -> engine::media::ProbeResult {
                if (auto it = probes->find(path); it != probes->end()) return it->second;
                return (*prober)(path);
              });
        auto filed = a.session.run_command(kEditCopies, [&](engine::Session& s) {
          return convert::file_edit_copies(s, *shared, made.rendered);
        });
        a.session.prober = kept;
        (void)keep_place(a, at_start, before);
        if (!filed) {
          a.toast_error(&ctx, filed.error().message());
          a.answer_job(id, std::unexpected(filed.error().message()));
          return;
        }
        a.answer_job(id, after ? after(a, std::move(*filed)) : Started(std::move(*filed)));
      });
  if (!started) return std::unexpected(started.error());
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(total)}});
}

namespace {

// ---- a merge asked for by command: read, merged, written beside its first
// source and prepared for the import on its thread; the frame that takes
// it in only commits it. A preview is merged and encoded on its thread too.

using Placed = std::expected<engine::merge::PlacedMerge, std::string>;
using Previewed = std::expected<engine::cmd::merge::Previewed, std::string>;
// The steps of a merge's progress (a fraction of the whole).
constexpr std::uint64_t kMergeSteps = 100;

bool is_merge(std::string_view id) { return std::ranges::find(kMerges, id) != kMerges.end(); }

// refuse_merge: a merge's failure toasted and answered, both in the
// interface language, as the dialog says it.
void refuse_merge(OmbrevalisApp& app, gui::Context& ctx, std::uint64_t job_id, const std::string& error) {
  app.toast_error(&ctx, error);
  app.answer_job(job_id, std::unexpected(ui::dialogs::merge::reason(i18n::language(), error)));
}

// in_language: a merge's answer with its "warning" in the window's
// language, as the dialog and the toast say it.
json::Value in_language(OmbrevalisApp& app, std::string_view command, json::Value answer) {
  if (json::Object* o = answer.if_object(); o && o->contains("warning")) {
    const std::string text =
        ui::dialogs::merge::warning_text(i18n::language(), command, answer, ui::dialogs::merge::file_name_in(app));
    if (!text.empty()) o->insert_or_assign("warning", text);
  }
  return answer;
}

// merged: the job run with its progress shown in the activity list.
std::expected<engine::merge::MergeOutput, std::string> merged(const engine::merge::MergeJob& job,
                                                              tasks::JobProgress& progress) {
  return engine::merge::MergeJob::run(job, [&progress](float fraction, std::string_view step) {
    progress.at(static_cast<std::uint64_t>(std::clamp(fraction, 0.0f, 1.0f) * kMergeSteps), std::string(step));
    return !progress.cancelled();
  });
}

// in_percent: the activity of the job just started counts percent.
void in_percent(OmbrevalisApp& app) {
  if (!app.tasks.running.empty() && app.tasks.running.back().guard) {
    app.tasks.running.back().guard->set_unit(engine::activity::Unit::percent);
  }
}

Started start_merge(OmbrevalisApp& app, std::string_view id, const json::Value& params) {
  auto options = engine::merge::parse(id, params);
  if (!options) return std::unexpected(options.error().message());
  auto plan = engine::merge::plan_merge(app.session, *options, app.session.targets(params), false);
  if (!plan) return std::unexpected(plan.error().message());
  auto filing = engine::merge::start_filing(app.session, *plan);
  if (!filing) return std::unexpected(filing.error().message());
  auto job = std::make_shared<const engine::merge::MergeJob>(std::move(*plan));
  auto shared = std::make_shared<engine::merge::MergeFiling>(std::move(*filing));
  const std::uint64_t library = app.session.library_gen;
  const engine::view::Selection at_start = app.session.selection;
  auto started = tasks::spawn_job<Placed>(
      app, "Merging photos", "merge", kMergeSteps,
      [job, shared](tasks::JobProgress& progress) -> Placed {
        auto out = merged(*job, progress);
        if (!out) return std::unexpected(out.error());
        auto placed = shared->place(std::move(*out));
        if (!placed) return std::unexpected(placed.error().message());
        return std::move(*placed);
      },
      [command = std::string(id), library, at_start](OmbrevalisApp& a, gui::Context& ctx, std::uint64_t job_id,
                                                     Placed placed) {
        if (placed && a.session.library_gen != library) {
          placed->take_back();
          placed = std::unexpected(std::string(engine::merge::kLibrarySwitched));
        }
        if (!placed) {
          refuse_merge(a, ctx, job_id, placed.error());
          return;
        }
        const engine::view::Selection before = a.session.selection;
        auto filed = a.session.run_command(command, [&](engine::Session& s) {
          return engine::merge::commit_filing(s, std::move(*placed));
        });
        const bool moved = keep_place(a, at_start, before);
        if (!filed) {
          refuse_merge(a, ctx, job_id, filed.error().message());
          return;
        }
        // Filed without a step it could not apply, or leaving a photo out:
        // the window says so as the dialog's merge does.
        const auto toast = ui::dialogs::merge::filed_toast(i18n::language(), command, *filed,
                                                           ui::dialogs::merge::file_name_in(a), !moved);
        if (toast.warns) a.toast_for(&ctx, toast.text, 6.0, state::ToastKind::warning);
        a.answer_job(job_id, in_language(a, command, std::move(*filed)));
      });
  if (!started) return std::unexpected(started.error());
  in_percent(app);
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(kMergeSteps)}});
}

Started start_merge_preview(OmbrevalisApp& app, std::string_view id, const json::Value& params) {
  auto options = engine::merge::parse(id, params);
  if (!options) return std::unexpected(options.error().message());
  auto plan = engine::merge::plan_merge(app.session, *options, app.session.targets(params), true);
  if (!plan) return std::unexpected(plan.error().message());
  auto job = std::make_shared<const engine::merge::MergeJob>(std::move(*plan));
  const json::Value* path = params.find("previewPath");
  const bool png = path && path->is_string();
  auto started = tasks::spawn_job<Previewed>(
      app, "Merging photos", "merge", kMergeSteps,
      [job, png, command = std::string(id)](tasks::JobProgress& progress) -> Previewed {
        auto out = merged(*job, progress);
        if (!out) return std::unexpected(out.error());  // the photos' failure, not the parameters'
        auto encoded = engine::cmd::merge::encode_preview(command, std::move(*out), png);
        if (!encoded) return std::unexpected(encoded.error().message());
        return std::move(*encoded);
      },
      [command = std::string(id), params](OmbrevalisApp& a, gui::Context& ctx, std::uint64_t job_id, Previewed done) {
        std::expected<json::Value, std::string> answer = std::unexpected(std::string());
        if (done) {
          auto r = engine::cmd::merge::finish_preview(a.session, command, params, std::move(*done));
          answer = r ? std::expected<json::Value, std::string>(std::move(*r))
                     : std::unexpected(r.error().message());
        } else {
          answer = std::unexpected(done.error());
        }
        if (!answer) {
          refuse_merge(a, ctx, job_id, answer.error());
          return;
        }
        a.answer_job(job_id, in_language(a, command, std::move(*answer)));
      });
  if (!started) return std::unexpected(started.error());
  in_percent(app);
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(kMergeSteps)}});
}

// ---- previews

namespace previews = engine::cmd::previews;

// A preview build that is waited for runs on its threads as every build
// does; the request is answered once it has ended (step looks each frame).
Started start_waited_previews(OmbrevalisApp& app, json::Value params) {
  if (params.is_object()) params.as_object().erase("wait");
  auto done = app.session.execute(kBuildPreviews, params);
  if (!done) return std::unexpected(done.error().message());
  std::shared_ptr<const previews::PreviewBuild> build = app.session.preview_build;
  if (!build) return std::move(*done);
  if (build->finished.load()) return build->json();
  app.waited_previews.push_back(build);
  app.started_job = build->activity;
  return std::move(*done);
}

// Smart previews asked for without `background` are built on a thread
// of their own, photo by photo, and answered with the counts at the end.
using SmartDone = std::expected<previews::SmartCounts, std::string>;

Started start_smart_previews(OmbrevalisApp& app, const json::Value& params) {
  auto plan = previews::plan_smart(app.session, params);
  if (!plan) return std::unexpected(plan.error().message());
  auto shared = std::make_shared<const previews::SmartPlan>(std::move(*plan));
  const std::uint64_t total = shared->items.size();
  auto started = tasks::spawn_job<SmartDone>(
      app, shared->discard ? "Discarding smart previews" : "Building smart previews", "smartPreviews", total,
      [shared](tasks::JobProgress& progress) -> SmartDone {
        previews::SmartCounts sum;
        for (std::size_t i = 0; i < shared->items.size() && !progress.cancelled(); ++i) {
          progress.at(i, shared->items[i].path.filename().string());
          auto one = previews::smart_run(shared->folder, {shared->items[i]}, shared->custom, shared->discard, nullptr,
                                         nullptr);
          if (!one) return std::unexpected(one.error());
          sum.add(std::move(*one));
        }
        return sum;
      },
      [](OmbrevalisApp& a, gui::Context& ctx, std::uint64_t id, SmartDone done) {
        if (!done) {
          const std::string text = done.error();  // the disk's failure, not the parameters'
          a.toast_error(&ctx, text);
          a.answer_job(id, std::unexpected(text));
          return;
        }
        a.answer_job(id, done->json());
      });
  if (!started) return std::unexpected(started.error());
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(total)}});
}

// ---- commands that read files the user names

namespace reads = engine::cmd::reads;
using Outcome = std::expected<json::Value, std::string>;

// Why what was read is not taken in: another library was opened meanwhile.
constexpr std::string_view kReadsSwitched = "the library was switched while the files were read";

// PlannedRead: a command with its first half, or its outcome already (a
// refusal before anything was read).
struct PlannedRead {
  ReadCommand command;
  std::optional<reads::Read> read;
  std::optional<Outcome> outcome;
};

// JobReads: a first half's progress told to the job's, its items counted
// after those of the commands before it.
class JobReads final : public reads::Progress {
 public:
  JobReads(tasks::JobProgress& job, std::uint64_t before) : job_(job), before_(before) {}
  void at(std::uint64_t index, std::string_view name) override { job_.at(before_ + index, std::string(name)); }
  bool stopped() const override { return job_.cancelled(); }

 private:
  tasks::JobProgress& job_;
  std::uint64_t before_;
};

// Taken: the second halves the job's thread made, in the commands' order
// (none for a command planned with its outcome), and whether it was
// stopped.
struct Taken {
  std::vector<std::optional<reads::Take>> takes;
  bool stopped = false;
};

// take_reads: the second halves run one after the other, each as its
// command; their outcomes.
std::vector<Outcome> take_reads(OmbrevalisApp& app, const std::vector<PlannedRead>& planned, Taken& taken,
                                bool switched, bool journal) {
  std::vector<Outcome> out;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const PlannedRead& p = planned[i];
    if (p.outcome) {
      out.push_back(*p.outcome);
      continue;
    }
    if (switched || !taken.takes[i]) {
      out.push_back(std::unexpected(std::string(taken.stopped && !switched ? "cancelled" : kReadsSwitched)));
      continue;
    }
    auto done = app.session.run_command(p.command.id, *taken.takes[i]);
    if (!done) {
      std::string message = done.error().message();
      base::log::write(base::log::Level::warn, "ombrevalis_ui", p.command.id + ": " + message);
      app.state.message = message;
      out.push_back(std::unexpected(std::move(message)));
      continue;
    }
    if (journal) app.session.journal_command(p.command.id, p.command.params);
    // What the window makes of the command's answer (a toast naming the
    // originals found missing), as when it runs at once.
    app.engine_follow_up(p.command.id, p.command.params, *done);
    out.push_back(std::move(*done));
  }
  return out;
}

// answered: the job's answer: `after`'s, else the one command's outcome.
Outcome answered(OmbrevalisApp& app, const AfterReads& after, std::vector<Outcome> outcomes) {
  if (after) return after(app, std::move(outcomes));
  return outcomes.empty() ? Outcome(json::Value()) : std::move(outcomes.front());
}

Started run_reads(OmbrevalisApp& app, std::string_view label, std::vector<PlannedRead> planned, AfterReads after,
                  bool journal) {
  std::uint64_t total = 0;
  for (const auto& p : planned) total += p.read ? p.read->total : 0;
  if (std::none_of(planned.begin(), planned.end(), [](const PlannedRead& p) { return p.read.has_value(); })) {
    std::vector<Outcome> outcomes;
    for (auto& p : planned) outcomes.push_back(std::move(*p.outcome));
    return answered(app, after, std::move(outcomes));
  }
  auto shared = std::make_shared<std::vector<PlannedRead>>(std::move(planned));
  const std::uint64_t library = app.session.library_gen;
  auto started = tasks::spawn_job<Taken>(
      app, std::string(label), "read", total,
      [shared](tasks::JobProgress& progress) {
        Taken out;
        std::uint64_t before = 0;
        for (const PlannedRead& p : *shared) {
          if (!p.read || progress.cancelled()) {
            out.takes.emplace_back();
            continue;
          }
          JobReads told(progress, before);
          out.takes.emplace_back(p.read->read(told));
          before += p.read->total;
        }
        out.stopped = progress.cancelled();
        return out;
      },
      [shared, after = std::move(after), label = std::string(label), library, journal](
          OmbrevalisApp& a, gui::Context& ctx, std::uint64_t id, Taken taken) {
        // Stopped from its card: what a command did before it stopped
        // (the files it wrote) is taken in all the same; nothing else.
        bool kept = false;
        for (std::size_t i = 0; i < shared->size(); ++i) {
          const auto& read = (*shared)[i].read;
          if (taken.stopped && !(read && read->kept_when_stopped)) taken.takes[i].reset();
          kept = kept || taken.takes[i].has_value();
        }
        if (taken.stopped && !kept) {
          const Locale l = i18n::language();
          a.toast_for(&ctx, joined(l, i18n::tr(l, label), cancelled_suffix(l)), kToastSeconds);
          a.answer_job(id, std::unexpected(std::string("cancelled")));
          return;
        }
        auto outcomes = take_reads(a, *shared, taken, a.session.library_gen != library, journal);
        // A command run as it is (from a menu, a key or the control
        // channel) that failed once its files were read says why in an
        // error toast, in the window's language, as a refusal at once does.
        if (!after)
          for (const Outcome& o : outcomes)
            if (!o) a.toast_error(&ctx, o.error());
        a.answer_job(id, answered(a, after, std::move(outcomes)));
      });
  if (!started) return std::unexpected(started.error());
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(total)}});
}

// busy_refusal: why no engine command runs now (a library still opening,
// or being written), told in the window as the command road tells it.
std::optional<std::string> busy_refusal(OmbrevalisApp& app) {
  std::string_view why;
  if (app.library_opening) why = OmbrevalisApp::kLibraryOpening;
  else if (app.session.library_work()) why = OmbrevalisApp::kLibraryWriting;
  else return std::nullopt;
  std::string text(i18n::tr(why));
  app.toast_for(nullptr, text, 3.0, state::ToastKind::warning);
  return text;
}

}  // namespace

Started start_reads(OmbrevalisApp& app, std::string_view label, std::vector<ReadCommand> commands, AfterReads after) {
  if (auto busy = busy_refusal(app)) return std::unexpected(std::move(*busy));
  std::vector<PlannedRead> planned;
  for (auto& c : commands) {
    // A command on photos is taken in on the photos it was asked for, not
    // on whatever is selected when its files are read.
    const bool named = c.params.is_object() && (c.params.find("ids") || c.params.find("id"));
    if (!named && dialogs::takes_photo_ids(c.id)) {
      if (!c.params.is_object()) c.params = json::Value::object();
      json::Array ids;
      for (const auto id : ControlRoad::active() ? app.session.targets() : shown_targets(app)) ids.emplace_back(id.value);
      c.params["ids"] = json::Value(std::move(ids));
    }
    PlannedRead p{std::move(c), std::nullopt, std::nullopt};
    if (auto ok = app.session.may_run(p.command.id, p.command.params); !ok) {
      p.outcome = std::unexpected(ok.error().message());
    } else if (auto read = reads::plan(app.session, p.command.id, p.command.params); !read) {
      auto now = app.session.execute(p.command.id, p.command.params);
      p.outcome = now ? Outcome(std::move(*now)) : Outcome(std::unexpected(now.error().message()));
    } else if (!*read) {
      p.outcome = std::unexpected(read->error().message());
    } else {
      p.read = std::move(**read);
    }
    planned.push_back(std::move(p));
  }
  return run_reads(app, label, std::move(planned), std::move(after), true);
}

// ---- Detect Faces from the window

namespace detect = engine::cmd::face_detect;

// Detecting: the run's plan and answer so far on the GUI thread's side;
// the photos to search and those searched, handed over under the mutex,
// on the thread's side. Its end stops the thread and waits for it (it
// finishes the photo it holds).
struct Detecting {
  detect::Plan plan;
  engine::activity::TaskGuard guard;
  std::optional<gui::Context> ctx;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::size_t next = 0;    // the next target to hand over
  std::size_t handed = 0;  // handed over and not taken in yet
  json::Array photos;
  bool applied = false;
  // The run's undo steps, and whether they follow each other on the stack
  // with nothing between (the commit count and stack size after the last).
  std::size_t steps = 0;
  bool adjacent = true;
  std::uint64_t commits_after = 0;
  std::size_t undo_after = 0;
  // The library the run stores its faces in, and why it stopped before
  // its end when something else than its cancel stopped it.
  std::uint64_t library = 0;
  std::optional<std::string> stopped;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<PhotoId, std::optional<engine::media::RenderJob>>> todo;
  std::vector<std::pair<PhotoId, detect::Searched>> back;
  bool closing = false;
  std::thread thread;

  Detecting(detect::Plan p, engine::activity::TaskGuard g) : plan(std::move(p)), guard(std::move(g)) {}
  Detecting(const Detecting&) = delete;
  Detecting& operator=(const Detecting&) = delete;
  ~Detecting() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  void loop() {
    for (;;) {
      std::pair<PhotoId, std::optional<engine::media::RenderJob>> item{PhotoId{0}, std::nullopt};
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return closing || !todo.empty(); });
        if (closing) return;
        item = std::move(todo.front());
        todo.pop_front();
      }
      detect::Searched found = detect::search(plan, std::move(item.second));
      {
        std::lock_guard lock(mutex);
        back.emplace_back(item.first, std::move(found));
      }
      if (ctx) ctx->request_repaint();
    }
  }
};

namespace {

constexpr std::string_view kDetect = "faces.detect";
constexpr std::string_view kOtherLibrary = "another library was opened";
// Photos handed to the thread at once: one searched, one waiting.
constexpr std::size_t kDetectAhead = 2;

Started start_detect(OmbrevalisApp& app, const json::Value& params) {
  if (app.detecting) return std::unexpected(std::string(i18n::tr("Faces are being detected already")));
  auto planned = detect::plan(app.session, params);
  if (!planned) return std::unexpected(planned.error().message());
  const std::uint64_t total = planned->targets.size();
  auto guard = app.session.activity.start("detect", "Detect Faces", engine::activity::CancelMode::new_flag());
  guard.progress(0, total);
  app.started_job = guard.id();
  auto run = std::make_shared<Detecting>(std::move(*planned), std::move(guard));
  run->library = app.session.library_gen;
  if (app.gui) run->ctx = *app.gui;
  try {
    run->thread = std::thread([raw = run.get()] {
      pthread_setname_np(pthread_self(), "zv-task-faces");
      raw->loop();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(i18n::fill("{}: could not start: {}", {std::string(kDetect), e.what()}));
  }
  app.detecting = std::move(run);
  // Each photo's faces are committed as they come: their records are
  // written on the journal's thread, not in the frame.
  app.session.write_behind = true;
  return json::Value(json::Object{{"background", json::Value(true)}, {"total", json::Value(total)}});
}

// take_in: one photo's faces stored as its own undo step, as the scan
// stores its searches, and its entry in the answer; a search by a detector
// no longer in use stops the run.
void take_in(OmbrevalisApp& app, Detecting& run, PhotoId id, const detect::Searched& found) {
  namespace recognize = engine::cmd::face_recognize::imp;
  engine::Session& s = app.session;
  if (!found || !run.plan.apply || !s.catalog.photo(id)) {
    run.photos.push_back(detect::photo_entry(id, found));
    return;
  }
  const std::uint64_t commits = s.commit_count;
  const std::size_t undo = s.undo.size();
  recognize::Taken taken;
  auto stored = s.run_command(kDetect, [&](engine::Session& in) -> engine::Result {
    auto t = recognize::take_searches(in, {recognize::Search{id, run.plan.detector_id, detect::boxes_of(*found)}},
                                      recognize::Road::detect);
    if (!t) return std::unexpected(std::move(t.error()));
    taken = t->front();
    return json::Value();
  });
  if (!stored) {
    run.photos.push_back(detect::photo_entry(id, std::unexpected(stored.error().message())));
    return;
  }
  if (taken.kind == recognize::Taken::Kind::stale) {
    run.photos.push_back(detect::photo_entry(id, std::unexpected(std::string(detect::kOtherDetector))));
    run.stopped = std::string(detect::kOtherDetector);
    return;
  }
  if (taken.kind != recognize::Taken::Kind::stored) {
    run.photos.push_back(detect::photo_entry(id, std::unexpected(taken.why)));
    return;
  }
  run.adjacent = run.adjacent && (run.steps == 0 || (commits == run.commits_after && undo == run.undo_after));
  ++run.steps;
  run.commits_after = s.commit_count;
  run.undo_after = s.undo.size();
  run.applied = true;
  run.photos.push_back(detect::photo_entry(id, found));
}

void detect_step(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.detecting) return;
  Detecting& run = *app.detecting;
  std::vector<std::pair<PhotoId, detect::Searched>> back;
  {
    std::lock_guard lock(run.mutex);
    back = std::exchange(run.back, {});
  }
  // Another library opened meanwhile: its photos are not the ones
  // searched; what came back is not stored, and the run ends.
  if (app.session.library_gen != run.library && !run.stopped) run.stopped = std::string(kOtherLibrary);
  for (const auto& [id, found] : back) {
    --run.handed;
    if (!run.stopped) take_in(app, run, id, found);
  }
  const std::size_t total = run.plan.targets.size();
  const bool stopping = run.guard.is_cancelled() || run.stopped;
  if (stopping) {
    // What waits is not searched; the photo being searched is taken in.
    std::lock_guard lock(run.mutex);
    run.handed -= run.todo.size();
    run.todo.clear();
  } else {
    while (run.handed < kDetectAhead && run.next < total) {
      const PhotoId id = run.plan.targets[run.next++];
      auto job = detect::photo_job(app.session, id);
      {
        std::lock_guard lock(run.mutex);
        run.todo.emplace_back(id, std::move(job));
      }
      run.wake.notify_one();
      ++run.handed;
    }
  }
  run.guard.progress(run.photos.size(), total);
  // The photo being searched: the first handed over and not back yet.
  if (run.handed > 0) {
    if (const auto* p = app.session.catalog.photo(run.plan.targets[run.next - run.handed])) run.guard.detail(p->file_name);
  }
  if (run.handed > 0 || (!stopping && run.next < total)) {
    ctx.request_repaint_after(0.1);
    return;
  }
  const std::shared_ptr<Detecting> ended = std::move(app.detecting);
  app.session.write_behind = false;
  // The scan's steps are one undo step when nothing came between them nor
  // after the last (an edit or an undo while the last photos were searched).
  const bool untouched = app.session.commit_count == ended->commits_after && app.session.undo.size() == ended->undo_after;
  // (Stopped by another library, its steps are not this library's.)
  if (ended->adjacent && untouched && ended->steps > 1 && ended->stopped != kOtherLibrary)
    app.session.merge_undo(ended->steps, "Detect Faces");
  const bool cancelled = ended->photos.size() < total;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ended->start).count();
  const std::uint64_t id = ended->guard.id();
  ended->guard.end();
  json::Value result = detect::answer(ended->plan, ended->applied, std::move(ended->photos), ms);
  if (ended->stopped) result.as_object().insert_or_assign("stopped", json::Value(*ended->stopped));
  // Cancelled from its card: the answer says so, as the toast does.
  else if (cancelled) result.as_object().insert_or_assign("cancelled", json::Value(true));
  app.state.message = detect_summary(result);
  app.toast_for(&ctx, detected_toast(result, cancelled), kToastSeconds);
  app.answer_job(id, result);
}

}  // namespace

std::optional<Started> start(OmbrevalisApp& app, std::string_view id, const json::Value& params) {
  if (auto synchronizing = sync::start_command(app, id, params)) return synchronizing;
  if (auto importing = dialogs::import::start_command(app, id, params)) return importing;
  if (id == kContactSheet) {
    // The window's contact sheet is the export task's; without a path the
    // engine refuses it in its own words.
    const json::Value* path = params.find("path");
    if (!app.session.may_run(id, params) || !path || !path->is_string()) return std::nullopt;
    return export_task::start_contact_sheet(app, params);
  }
  if (id == kEditCopies) {
    if (!app.session.may_run(id, params)) return std::nullopt;
    return start_edit_copies(app, params, nullptr);
  }
  if (is_merge(id)) {
    // A refused merge is left to the engine, which says why.
    if (!app.session.may_run(id, params)) return std::nullopt;
    const json::Value* preview = params.find("preview");
    if (preview && preview->is_bool() && preview->as_bool()) return start_merge_preview(app, id, params);
    return start_merge(app, id, params);
  }
  if (id == kBuildPreviews) {
    // A build in the background answers at once, as the engine has it.
    if (!flag(params, "wait") || !app.session.may_run(id, params)) return std::nullopt;
    return start_waited_previews(app, params);
  }
  if (id == kSmartPreviews) {
    if (flag(params, "background") || !app.session.may_run(id, params)) return std::nullopt;
    return start_smart_previews(app, params);
  }
  if (reads::planner(id)) {
    // A command refused, or whose parameters are, is left to the engine,
    // which says why.
    if (!app.session.may_run(id, params)) return std::nullopt;
    auto read = reads::plan(app.session, id, params);
    if (!read || !*read) return std::nullopt;
    // Listed under the command's own name, as its menu shows it (every
    // such command has its row).
    const engine::cmd::CommandSpec* row = engine::cmd::find_command(id);
    if (!row) return std::nullopt;
    std::vector<PlannedRead> planned;
    planned.push_back(PlannedRead{ReadCommand{std::string(id), params}, std::move(**read), std::nullopt});
    // Entered in the journal by the road, as every job's command is.
    return run_reads(app, row->label, std::move(planned), nullptr, false);
  }
  if (id == kDetect) {
    // From the menus, a key or the control channel alike (which waits for
    // the job's answer while the window goes on drawing). A refusal (no
    // detector) is the engine's.
    if (!app.session.may_run(id, params)) return std::nullopt;
    if (!app.detecting && !detect::plan(app.session, params)) return std::nullopt;
    return start_detect(app, params);
  }
  if (id != kConvert) return std::nullopt;
  // A command that would be refused is left to the engine, which says why.
  if (!app.session.may_run(id, params) || !engine::cmd::check_targets(params, id)) return std::nullopt;
  return start_conversion(app, params);
}

void step(OmbrevalisApp& app, gui::Context& ctx) {
  detect_step(app, ctx);
  std::erase_if(app.waited_previews, [&](const std::shared_ptr<const previews::PreviewBuild>& build) {
    if (!build->finished.load()) return false;
    app.answer_job(build->activity, build->json());
    return true;
  });
  if (!app.waited_previews.empty()) ctx.request_repaint_after(0.1);
}

std::string detected_toast(const json::Value& result, bool cancelled) {
  std::string summary = detect_summary(result);
  const i18n::Locale l = i18n::language();
  // Photos searched whose faces could not be stored (the other detectors'
  // lists not written): how many, and why.
  std::uint64_t unstored = 0;
  std::string why;
  constexpr std::string_view kListsUnsaved = "could not save the list of searched photos: ";
  if (const json::Value* list = result.find("photos"); list && list->is_array())
    for (const json::Value& p : list->as_array())
      if (const json::Value* e = p.find("error"); e && e->is_string() && e->as_string().starts_with(kListsUnsaved)) {
        if (unstored++ == 0) why = e->as_string();
      }
  if (unstored > 0)
    summary = joined(l, summary,
                     i18n::fill(i18n::tr_count(l, unstored, "{} not stored: {}", "{} not stored: {}"),
                                {std::to_string(unstored), i18n::tr_filled(l, why)}));
  // Stopped by something else than its cancel: why.
  if (const json::Value* why = result.find("stopped"); why && why->is_string())
    return joined(l, summary,
                  std::string(why->as_string() == detect::kOtherDetector
                                  ? i18n::tr(l, "stopped: another face detector was chosen meanwhile")
                                  : i18n::tr(l, "stopped: another library was opened")));
  return cancelled ? joined(l, summary, cancelled_suffix(l)) : summary;
}

std::string cancelled_suffix(Locale locale) { return std::string(i18n::tr(locale, "cancelled")); }

std::string joined(Locale locale, std::string_view first, std::string_view then) {
  return i18n::fill(i18n::tr(locale, "{} · {}"), {first, then});
}

bool flag(const json::Value& params, std::string_view key, bool fallback) {
  const json::Value* v = params.find(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

std::string converted_toast(Locale locale, const json::Value& result, bool cancelled) {
  const std::uint64_t converted = size_of(result, "converted");
  std::string out = i18n::fill(i18n::tr_count(locale, converted, "Converted {} photo to DNG", "Converted {} photos to DNG"),
                               {std::to_string(converted)});
  if (const json::Value* skipped = result.find("skipped"); skipped && skipped->is_array() && !skipped->as_array().empty()) {
    const json::Value& first = skipped->as_array().front();
    const json::Value* why = first.is_array() && first.as_array().size() > 1 ? &first.as_array()[1] : nullptr;
    const std::uint64_t n = skipped->as_array().size();
    out = joined(locale, out,
                 i18n::fill(i18n::tr_count(locale, n, "{} not converted: {}", "{} not converted: {}"),
                            {std::to_string(n), why && why->is_string() ? i18n::tr_filled(locale, why->as_string()) : std::string()}));
  }
  if (cancelled) out = joined(locale, out, cancelled_suffix(locale));
  return out;
}

namespace {

// failed_clause: "{n} failed: {why of the first}" of a metadata job's
// `failed` list, the engine's reason in the window's words; none when
// nothing failed.
std::optional<std::string> failed_clause(Locale locale, const json::Value& result) {
  const json::Value* failed = result.find("failed");
  if (!failed || !failed->is_array() || failed->as_array().empty()) return std::nullopt;
  const json::Value* why = failed->as_array().front().find("error");
  const std::uint64_t n = failed->as_array().size();
  return i18n::fill(i18n::tr_count(locale, n, "{} failed: {}", "{} failed: {}"),
                    {std::to_string(n), why && why->is_string() ? i18n::tr_filled(locale, why->as_string()) : std::string()});
}

}  // namespace

std::string read_toast(Locale locale, const json::Value& result) {
  const std::uint64_t read = size_of(result, "read");
  std::string out = i18n::fill(i18n::tr_count(locale, read, "Read metadata from {} file", "Read metadata from {} files"),
                               {std::to_string(read)});
  // Nothing read: only why.
  if (auto failure = failed_clause(locale, result)) out = read == 0 ? *failure : joined(locale, out, *failure);
  return out;
}

std::string metadata_toast(Locale locale, const json::Value& result, bool cancelled) {
  const std::uint64_t written = size_of(result, "written");
  std::string out = i18n::fill(i18n::tr_count(locale, written, "Saved metadata to {} file", "Saved metadata to {} files"),
                               {std::to_string(written)});
  if (auto failure = failed_clause(locale, result)) out = joined(locale, out, *failure);
  if (cancelled) out = joined(locale, out, cancelled_suffix(locale));
  return out;
}

}  // namespace ui::jobs
