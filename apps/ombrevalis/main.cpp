#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/buffers.hpp"
#include "base/log.hpp"
#include "control_server.hpp"
#include "engine/session/guard.hpp"
#include "engine/session/memory.hpp"
#include "icon.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "startup.hpp"
#include "sysmem/sysmem.hpp"
#include "ui/widgets/labels.hpp"
#include "window.hpp"
#include "window_gpu.hpp"

int main(int argc, char** argv) {
  using namespace ombrevalis;
  if (auto shown = window::message_box_process(argc, argv)) return *shown;
  window::name_windows();
  window::watch_signals();
  // Every file the program opens, and the control channel's waiting
  // connections, take from the open-file limit: the soft one is raised to
  // the hard one before anything is opened.
  (void)control_server::raise_file_limit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto exe = executable_path();
  start_companion_updater(exe);

  logging::AppLogger* logger = logging::install();
  if (auto panics = engine::guard::default_log_path()) engine::guard::install_hook(*panics);
  if (logger) logging::record_panics(*logger);
  engine::memory::set_release_hook(sysmem::release_free_memory);
  // The window's thread never waits for the system to take back a large
  // picture's pages (a render's decoded source dropped there).
  base::buffers::give_back_elsewhere();

  std::optional<std::string> port_variable;
  if (const char* v = std::getenv("OMBREVALIS_CONTROL_PORT"); v && *v) port_variable = v;
  ParseOutcome parsed = parse_options(args);
  if (parsed.exit) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  ControlAsk control_ask = control_asked(port_variable, parsed.options.control);

  // The window icon is decoded while the display is probed and the start
  // planned.
  auto icon_image = std::async(std::launch::async, icon::image);

  // Before anything is set up for a window: without a display there is none.
  if (auto problem = window::display_problem()) {
    base::log::error("ombrevalis", "Kessimbra Veloro could not open its window: " + *problem);
    std::fprintf(stderr, "Error: %s\n", problem->c_str());
    return 1;
  }

  // The control channel listens before anything is opened for the window:
  // a window nobody can see is reached only through it, so without it such
  // a start ends here, saying why.
  std::optional<ControlChannel> control;
  // Another port helps only when the one given is no port number or could
  // not be bound, and it was not a free one already.
  bool other_port_helps = control_ask.problem.has_value();
  if (control_ask.port) {
    if (auto opened = open_control(*control_ask.port)) {
      control = std::move(*opened);
    } else {
      control_ask.problem = opened.error().text;
      other_port_helps = opened.error().port && *control_ask.port != 0;
    }
  }
  if (control_ask.problem && window::headless()) {
    const std::string text = *control_ask.problem +
                             ". The window is on no screen anyone sees, so nothing could reach it without its control "
                             "channel: Kessimbra Veloro ends" +
                             (other_port_helps ? " (--control 0 takes a free port)" : "");
    base::log::error("ombrevalis", text);
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return 1;
  }

  StartupPlan plan = plan_startup(parsed.options, std::move(control), logger);
  auto marker_files = plan.marker_files;
  const auto renderer = plan.renderer;
  const auto log_path = plan.log_path;

  // The library opens while the window and its OpenGL context are made.
  auto opening = start_opening_library(plan);

  window::Options options;
  options.renderer = renderer;
  options.icon = icon_image.get();
  auto ran = window::run(options, [plan = std::move(plan), opening](std::shared_ptr<window::Context> context) mutable {
    return make_shell_app(std::move(plan), std::move(context), std::move(opening));
  });
  if (ran) return 0;
  // No window: the library opened for it is closed before anything else
  // (the control channel and its token went with the plan).
  opening.reset();

  // The next renderer is tried in this same process, whose exit status is
  // then that attempt's: a start that cannot open its window at all ends
  // with status 1, whoever waits for it.
  auto tried = window_gpu::tried_before();
  tried.push_back({renderer.name(), ran.error()});
  (void)window_gpu::relaunch_after_failure(*marker_files, args, exe, tried);
  const std::string failure = window_gpu::failure_text(tried);
  base::log::error("ombrevalis", "Kessimbra Veloro could not open its window: " + failure);
  std::fprintf(stderr, "Error: %s\n", failure.c_str());
  std::fflush(stderr);
  // A box besides, only for a person at the screen whom nothing else
  // tells; it holds the end a while at most.
  window::FailureWitnesses witnesses;
  witnesses.terminal = ::isatty(STDERR_FILENO) == 1;
  witnesses.controlled = control_ask.asked();
  witnesses.headless = window::headless();
  witnesses.no_prefs = std::getenv("OMBREVALIS_NO_PREFS") != nullptr;
  witnesses.screen = window::on_screen();
  if (window::failure_box_wanted(witnesses)) {
    // In the window's language, set from the settings before the start.
    const std::optional<std::string> log = log_path ? std::optional(log_path->string()) : std::nullopt;
    const ui::i18n::StartupMessage m = ui::i18n::startup_failed_message(failure, log);
    (void)window::message_box(m.title, m.body, window::kFailureBoxWait);
  }
  return 1;
}
