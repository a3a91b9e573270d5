#include "shell_app.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "base/log.hpp"
#include "catalog/journal.hpp"
#include "engine/importing/sources.hpp"
#include "engine/session/config.hpp"
#include "engine/store/kept_session.hpp"
#include "engine/store/store.hpp"
#include "engine/store/verdict.hpp"
#include "gpu/service.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "json/value.hpp"
#include "platform.hpp"
#include "ui/app/xmp_writes.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/dialogs/import/scan.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/notices.hpp"
#include "ui/state/workspace.hpp"

namespace ombrevalis {
namespace {

constexpr const char* kTarget = "ombrevalis";

engine::Session fresh_session(bool demo) {
  engine::Session s = demo ? engine::Session::with_demo() : engine::Session();
  // The real file system: photo files are read, probed and imported.
  s.with_fs();
  s.with_default_denoise_models();
  s.with_system_clock();
  return s;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// seconds_since_start: how long the process has run (to the system clock's
// tick, a hundredth of a second), or nothing when it can't be read.
std::optional<double> seconds_since_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the program's name, which may hold spaces, from the
  // state (the third field) on; the start time is the 22nd.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int k = 3; k < 22; ++k) fields >> field;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
         static_cast<double>(ticks) / static_cast<double>(per_second);
}

}  // namespace

ShellApp::ShellApp(std::shared_ptr<window::Context> context, engine::Session session, ui::state::UiState state,
                   PrefsWriter prefs)
    : context_(std::move(context)), prefs_(std::move(prefs)) {
  ui_app_.session = std::move(session);
  attach_session();
  ui_app_.state = std::move(state);
}

void ShellApp::attach_session() {
  // The library's files are watched on a thread that wakes the window
  // when they look touched, so that an idle window checks them too.
  ui_app_.session.wake_window = [window = std::weak_ptr<window::Context>(context_)] {
    if (auto w = window.lock()) w->request_repaint();
  };
  ui_app_.masks = ui::frame_services::session_mask_service(ui_app_.session);
  ui::xmp_writes::install(ui_app_);
}

void ShellApp::adopt(OpenedLibrary opened) {
  engine::Session& session = opened.session;
  session.face_model_dir = [] () -> std::optional<std::string> {
    auto d = engine::config::default_face_models_dir();
    return d ? std::optional<std::string>(d->string()) : std::nullopt;
  }();
  session.in_desktop_app = true;
  session.hold_opening_writes = true;
  session.with_default_sam3_model();
  ui_app_.library_opened(std::move(session));
  attach_session();
  // The default library, once opened, is the one the next start opens,
  // wherever the Pictures folder is then (a desktop's language may move
  // it).
  if (!opened.problem && remember_library_ && ui_app_.state.settings.libraryPath.empty()) {
    if (const auto* lib = engine::library::folder_library(session_)) {
      ui_app_.state.settings.libraryPath = lib->folder().string();
      base::log::info(kTarget, "library " + ui_app_.state.settings.libraryPath + " is remembered for the next start");
    }
  }
  for (auto& w : ui::panels::notices::take_library_warnings(session_))
    notices_.push_back(ui::Notice{std::move(w.text), ui::state::ToastKind::warning, std::move(w.title), true, {}});
  if (const auto* lib = engine::library::folder_library(session_); lib && opened.made) {
    const std::string folder = lib->folder().string();
    base::log::info(kTarget, "library " + folder + " was made" +
                                 (opened.photos_there.empty() ? std::string()
                                                              : ", beside " + std::to_string(opened.photos_there.size()) +
                                                                    " photo files already there"));
    // A library made among photos, or in a place that was not there (named
    // on the command line or in the environment: a typo leaves one
    // elsewhere), is said to be new, and where.
    if (!opened.photos_there.empty() && launch_paths_.empty()) {
      ui_app_.toast_for(nullptr,
                        ui::i18n::fill(ui::i18n::tr("Made a new library in {}, without demo photos: the photos "
                                                    "already there wait in the import window, to be added where "
                                                    "they are"),
                                       {folder}),
                        kMadeToast);
      if (auto offered = ui::dialogs::import::open(ui_app_, opened.photos_there); !offered)
        base::log::warn(kTarget, "import of the photos in the new library: " + offered.error());
    } else if (named_library_ && opened.parents_made) {
      ui_app_.toast_for(nullptr, ui::i18n::fill(ui::i18n::tr("Made a new library in {}"), {folder}), kMadeToast);
    }
  }
  if (opened.problem) {
    opened.problem->pending_import = launch_paths_;
    state_.set_library_problem(true);
    ui_app_.set_library_problem(std::move(*opened.problem));
  } else if (!launch_paths_.empty()) {
    // Added where they lie, as dropped files are: the import's summary
    // says what came in and what did not.
    if (auto started = ui::dialogs::import::start_paths(ui_app_, launch_paths_); !started) {
      base::log::warn(kTarget, "import at launch: " + started.error());
      std::string named;
      for (const auto& p : launch_paths_) named += (named.empty() ? "" : ", ") + p;
      notices_.push_back(ui::Notice{ui::i18n::fill("{} was not imported: {}", {named, started.error()}),
                                    ui::state::ToastKind::warning, "Not imported", false, {}});
    }
    ui_app_.state.view = ui::state::ViewMode::photoGrid;
  }
}

bool ShellApp::adopt_if_opened() {
  if (!opening_) return true;
  if (opening_->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  OpenedLibrary opened = opening_->result.get();
  opening_.reset();
  adopt(std::move(opened));
  return true;
}

std::unique_ptr<window::App> make_shell_app(StartupPlan plan, std::shared_ptr<window::Context> context,
                                            std::shared_ptr<OpeningLibrary> opening) {
  return ShellApp::create(std::move(plan), std::move(context), std::move(opening));
}

OpeningLibrary::~OpeningLibrary() {
  if (!result.valid()) return;
  OpenedLibrary left = result.get();
  if (!left.session.library) return;
  if (auto closed = left.session.close_library(); !closed)
    base::log::error(kTarget, "closing the library failed: " + closed.error().message());
  left.session.library.reset();
}

std::shared_ptr<OpeningLibrary> start_opening_library(const StartupPlan& plan) {
  auto opening = std::make_shared<OpeningLibrary>();
  StartupPlan what;
  what.library_dir = plan.library_dir;
  what.library_from = plan.library_from;
  what.known = plan.known;
  what.launch_paths = plan.launch_paths;
  what.in_memory = plan.in_memory;
  what.seed_demo = plan.seed_demo;
  opening->result = std::async(std::launch::async, [what = std::move(what)] {
    ::pthread_setname_np(::pthread_self(), "zv-library-open");
    OpenedLibrary opened = open_library_for(what);
    // The catalog's capture-date order, which every view sorted by capture
    // date reads, is made here too while the window is still being made:
    // the first view's query then only reads it off.
    if (!opened.problem) (void)opened.session.catalog.query(catalog::query::Filter{}, catalog::query::Sort{});
    return opened;
  });
  return opening;
}

OpenedLibrary open_library_for(const StartupPlan& plan) {
  std::optional<LibraryProblem> problem;
  engine::Session session;
  bool made = false;
  bool parents_made = false;
  std::vector<std::string> photos_there;
  const bool seed = plan.seed_demo && plan.launch_paths.empty();
  if (plan.in_memory) {
    session = fresh_session(seed);
  } else if (!plan.library_dir) {
    base::log::warn(kTarget, "no library location (set --library or OMBREVALIS_LIBRARY)");
    session = fresh_session(false);
    problem = LibraryProblem::make("", "There is no home folder to keep the library in. Choose a folder for it.");
  } else {
    auto started = std::chrono::steady_clock::now();
    session = fresh_session(false);
    // What the opening writes in the background waits for the window's
    // first frame with the library.
    session.hold_opening_writes = true;
    // The libraries the settings name (the remembered one among them: the
    // drive it is on may come back) are never made anew unasked.
    session.known_libraries = plan.known;
    if (plan.library_from == LibraryFrom::remembered)
      session.known_libraries.folders.push_back(plan.library_dir->string());
    // A folder the opening's verdict makes a new library (nothing knows it
    // for one): the photos it holds already (a folder of the user's own
    // named by mistake, say) are offered for import rather than demo photos
    // painted beside them.
    const auto& dir = *plan.library_dir;
    const auto facts = engine::library::survey(dir, session.known_libraries);
    made = engine::library::judge(facts).verdict == engine::library::Verdict::make_new;
    std::error_code ec;
    if (made && facts.exists && std::filesystem::is_directory(dir, ec))
      photos_there = engine::import::expand({dir.string()}, std::nullopt).files;
    // A library whose folders above it are made with it names a place that
    // was not there (a mistyped path, most likely).
    const auto above = dir.parent_path();
    parents_made = made && !facts.exists && !above.empty() && !std::filesystem::exists(above, ec);
    auto opened = session.open_library(dir, seed && photos_there.empty());
    if (opened) {
      const catalog::journal::LoadReport* report = *opened;
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      base::log::info(kTarget, "library " + plan.library_dir->string() + ": " +
                                   std::to_string(session.catalog.photos().size()) + " photos, " +
                                   std::to_string(report ? report->applied : 0) + " log records replayed" +
                                   (report && report->torn_bytes > 0 ? ", torn tail repaired" : "") + " (" +
                                   one_decimal(ms) + " ms)");
    } else {
      base::log::error(kTarget, "can't open library " + plan.library_dir->string() + ": " + opened.error().message());
      session = fresh_session(false);
      problem = LibraryProblem::make(plan.library_dir->string(), opened.error().message());
      made = false;
      parents_made = false;
      photos_there.clear();
    }
  }
  return OpenedLibrary{std::move(session), std::move(problem), made, parents_made, std::move(photos_there)};
}

std::unique_ptr<ShellApp> ShellApp::create(StartupPlan plan, std::shared_ptr<window::Context> context,
                                           std::shared_ptr<OpeningLibrary> opening) {
  plan.marker_files->started();

  // The window is drawn while the library opens beside it: until it is
  // open, an empty session stands in for it (the grid says that it is
  // opening, and nothing acts on it).
  std::optional<OpenedLibrary> opened;
  if (!opening || !opening->result.valid()) {
    opened = open_library_for(plan);
    opening.reset();
  }
  platform::report_hdr();

  ui::state::UiState state = UiStateFile::from_read(plan.ui_state);
  ui::i18n::set_language(state.language);
  std::optional<std::filesystem::path> ui_json;
  if (!plan.in_memory) ui_json = prefs_path();
  auto loaded = state.pretty();
  PrefsWriter prefs(ui_json, loaded ? *loaded : std::string(), state.settings.libraryPath, plan.read_only_settings);

  std::unique_ptr<ShellApp> app(new ShellApp(context, fresh_session(false), std::move(state), std::move(prefs)));
  app->launch_paths_ = plan.launch_paths;
  // A switch to another library reads it beside the window.
  app->ui_app_.switch_in_background = true;
  app->remember_library_ = plan.library_from == LibraryFrom::default_folder && !plan.in_memory;
  app->named_library_ = plan.library_from == LibraryFrom::option || plan.library_from == LibraryFrom::environment;
  std::weak_ptr<window::Context> weak = context;
  app->services_ = make_services(
      [weak] {
        if (auto c = weak.lock()) c->request_repaint();
      },
      plan.log_path);
  app->ui_app_.services = app->services_;
  // Photos are rendered and painted once the first frame is on the screen.
  app->ui_app_.renderer.hold();
  const auto notice = [&](std::string text, std::string_view title) {
    app->notices_.push_back(ui::Notice{std::move(text), ui::state::ToastKind::warning, std::string(title), false, {}});
  };
  if (plan.settings_notice) notice(*plan.settings_notice, "Settings file problem");
  if (plan.folders_notice) notice(*plan.folders_notice, "Settings folder");
  for (auto& n : plan.launch_notices) notice(n, "Not imported");
  // (Shown whole, as what an opening finds is: the folder it names is what
  // the user opens.)
  for (const auto& kept : plan.kept_sessions)
    app->notices_.push_back(ui::Notice{ui::i18n::fill(kKeptSessionText, {std::to_string(kept.photos), kept.folder.string()}),
                                       ui::state::ToastKind::warning, "Work Kept from the Last Session", true, {}});
  if (plan.window_notice) notice(*plan.window_notice, "Window renderer changed");
  if (plan.gpu_notice) {
    app->ui_app_.state.settings.gpu = false;
    notice(*plan.gpu_notice, "GPU rendering turned off");
  }
  // Told at once, not only when a command first needs a file dialog.
  if (app->services_.no_file_dialog) {
    if (auto why = app->services_.no_file_dialog()) notice(*why, "No file dialog");
  }
  if (opened) {
    app->adopt(std::move(*opened));
  } else {
    app->opening_ = std::move(opening);
    app->ui_app_.library_opening = true;
    (void)app->adopt_if_opened();
  }

  if (plan.control) {
    // (open_control wrote the token's file, or there is no channel.)
    app->token_file_ = plan.control->file;
    auto started = control_server::start(std::move(*plan.control->listener), std::move(plan.control->token), context);
    app->ui_app_.with_control(std::move(started.requests));
    app->control_port_ = started.port;
    app->unwritten_ = started.unwritten;
    // The file a client reads the token from, wherever the settings are,
    // so that whoever started the program can tell its clients where it is.
    if (app->token_file_) std::printf("control token in %s\n", app->token_file_->path().c_str());
    std::printf("control server listening on 127.0.0.1:%u\n", static_cast<unsigned>(*started.port));
    std::fflush(stdout);
  }
  return app;
}

void ShellApp::logic(window::Context& context) {
  // The library, once open, takes its stand-in's place before the frame
  // (until then the window looks again shortly: ui_logic).
  (void)adopt_if_opened();
  if (!after_first_frame_ && ui_app_.drawn_frames > 0) {
    // The first frame is on the screen: what was held back for it starts
    // (rendering and painting photos, probing the GPU).
    after_first_frame_ = true;
    if (auto s = seconds_since_start())
      base::log::info(kTarget, "first frame drawn " + std::to_string(static_cast<long>(*s * 1000.0 + 0.5)) +
                                   " ms after start");
    ui_app_.renderer.release();
    gpu::warm_up();
  }
  // Every notice is logged once and shown in the window's toast slot.
  for (; notices_logged_ < notices_.size(); ++notices_logged_) {
    const ui::Notice& n = notices_[notices_logged_];
    base::log::warn(kTarget, "notice: " + n.text);
    if (n.from_library) ui_app_.notify_library(n.text, n.title);
    else ui_app_.notify(n.text, n.kind, n.title);
  }
  for (auto& w : ui::panels::notices::take_library_warnings(session_))
    notices_.push_back(ui::Notice{std::move(w.text), ui::state::ToastKind::warning, std::move(w.title), true, {}});
  // ui.json is written again once a library is open.
  state_.set_library_problem(ui_app_.library_problem.has_value());
  std::vector<std::string> unsaved;
  prefs_.tick(context.now(), state_, unsaved);
  for (auto& text : unsaved)
    notices_.push_back(ui::Notice{std::move(text), ui::state::ToastKind::warning, "Settings not saved", false, {}});
}

void ShellApp::ui_logic(gui::Context& ctx) {
  if (opening_) ctx.request_repaint_after(kOpeningLook);
  // The user interface's state pass also writes queued library changes.
  ui_app_.logic(ctx);
}

void ShellApp::ui(gui::Context& ctx) {
  gui::central_panel(ctx, [this](gui::Ui& root) { ui_app_.ui(root); });
  // The next frame lets go of what the first one held back.
  if (!after_first_frame_ && ui_app_.drawn_frames > 0) ctx.request_repaint();
}

int ShellApp::shut_down() {
  if (auto saved = prefs_.save(state_); !saved) base::log::error(kTarget, saved.error());
  // A library opened meanwhile is closed as any other. One still opening
  // (its folder on a network share or a drive that stopped answering, a
  // large library) is not waited for: nothing of it is open, so nothing is
  // lost, and its lock goes with the process.
  if (opening_ && opening_->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    OpenedLibrary opened = opening_->result.get();
    opening_.reset();
    ui_app_.library_opened(std::move(opened.session));
  } else if (opening_) {
    base::log::warn(kTarget, "quit while the library was still opening: nothing of it was open yet");
  }
  int status = 0;
  // The work of a session without a library that nobody could be asked
  // about (the end came from a logout or a signal, not from Quit): kept as
  // a library of its own in the settings folder, which the next start
  // names.
  if (ui_app_.changes_at_risk() && !ui_app_.quit_confirmed) {
    if (const auto settings = engine::config::config_dir(); settings && !std::getenv("OMBREVALIS_NO_PREFS")) {
      if (auto kept = engine::library::keep_session(*settings, session_.catalog); !kept) {
        base::log::error(kTarget, "the session's changes could not be kept: " + kept.error());
        status = 1;
      }
    } else {
      base::log::error(kTarget, "the session's changes could not be kept: there is no settings folder");
      status = 1;
    }
  }
  // Quitting asked in the window when the closing snapshot failed; what
  // fails here once more is only logged.
  if (auto closed = session_.close_library(); !closed && session_.library_kept_aside()) {
    // Another program's files took the library's place: nothing more is
    // written to them, and nothing failed while the session's copy beside
    // them holds everything (or the user gave it up).
    base::log::warn(kTarget, "library: left as another program's files have it: " + closed.error().message());
  } else if (!closed) {
    base::log::error(kTarget, "saving the library failed: " + closed.error().message());
    status = 1;
  }
  // Renders in flight and the GPU get two seconds between them.
  const bool stopped = ui_app_.shutdown(std::chrono::seconds(2));
  if (!stopped) base::log::warn(kTarget, "rendering did not stop within 2 seconds; exiting anyway");
  // A library closed cleanly is let go with its lock's record, so that only
  // a program that ended without closing it leaves that record behind.
  if (status == 0 && stopped) session_.library.reset();
  return status;
}

bool ShellApp::on_close_requested() {
  if (ui_app_.may_close()) return true;
  context_->request_repaint();  // the prompt is drawn in the next frame
  return false;
}

void ShellApp::on_exit() {
  int status = shut_down();
  // The last replies (app.quit's among them) reach their clients first;
  // requests still queued are answered as dropped.
  ui_app_.control_requests.close();
  if (unwritten_) unwritten_->wait(std::chrono::seconds(1));
  if (token_file_) control_server::withdraw_token(*token_file_);
  base::log::info(kTarget, status == 0 ? "Kessimbra Veloro ended in order"
                                       : "Kessimbra Veloro ended: the library could not be saved");
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace ombrevalis
