#include "startup.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/log.hpp"
#include "engine/config.hpp"
#include "engine/library_folder.hpp"
#include "gpu/gpu.hpp"
#include "prefs.hpp"

extern char** environ;

namespace ombrevalis {
namespace {

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void start_companion_updater(const std::optional<std::filesystem::path>& exe) {
  if (!exe || !exe->has_parent_path()) return;
  std::filesystem::path dir = exe->parent_path();
  for (const auto& candidate : {dir / "kessimbra-update", dir / ".." / "lib" / "ombrevalis" / "kessimbra-update"}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    std::string path = candidate.string();
    const char* argv[] = {path.c_str(), "--background", "--app", "ombrevalis", "--version", "0.8.3", nullptr};
    pid_t pid = 0;
    (void)posix_spawn(&pid, path.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ);
    return;
  }
}

std::optional<std::filesystem::path> library_dir_for(const std::optional<std::string>& option,
                                                     const std::optional<json::Value>& ui_state) {
  if (option) return std::filesystem::path(*option);
  if (ui_state && std::getenv("OMBREVALIS_LIBRARY") == nullptr) {
    if (const json::Value* settings = ui_state->find("settings")) {
      if (const json::Value* p = settings->find("libraryPath"); p && p->is_string() && !p->as_string().empty()) {
        return std::filesystem::path(p->as_string());
      }
    }
  }
  return engine::library::default_dir();
}

StartupPlan plan_startup(const Options& options, std::optional<std::uint16_t> control_port,
                         logging::AppLogger* logger) {
  StartupPlan plan;
  plan.in_memory = options.in_memory;
  plan.seed_demo = options.seed_demo;
  plan.control_port = control_port;
  const bool no_prefs = std::getenv("OMBREVALIS_NO_PREFS") != nullptr;
  const auto settings = engine::config::config_dir();

  // The log file.
  if (logger) {
    if (no_prefs || !settings || options.in_memory) {
      logger->no_file();
    } else {
      auto attached = logger->attach_dir(*settings / "logs");
      if (attached) {
        plan.log_path = *attached;
        base::log::info("ombrevalis", "Kessimbra Veloro 0.8.3, log file " + attached->string());
      } else {
        base::log::warn("ombrevalis", "no log file: " + attached.error());
      }
    }
  }

  // Files named on the command line go to the import, which this build
  // does not have yet: say so instead of dropping them silently.
  for (const auto& arg : options.positional) {
    if (blank(arg)) continue;
    plan.launch_args.push_back(arg);
    base::log::warn("ombrevalis", "not importing " + arg + " given at launch: importing is not available yet");
    plan.launch_notices.push_back(arg + " was not imported: importing photos is not available in this build yet.");
  }

  // ui.json.
  UiStateRules rules;
  auto read = read_settings(prefs_path(), options.in_memory, rules);
  plan.ui_state = std::move(read.ui_state);
  plan.settings_notice = std::move(read.notice);
  plan.read_only_settings = read.read_only;

  plan.library_dir = library_dir_for(options.library, plan.ui_state);

  // GPU rendering: off after a GPU start that crashed, else as the user set it.
  plan.gpu_notice = window_gpu::gpu_startup(settings, options.in_memory);
  bool gpu_pref = true;
  if (plan.ui_state) {
    if (const json::Value* s = plan.ui_state->find("settings")) {
      if (const json::Value* g = s->find("gpu"); g && g->is_bool()) gpu_pref = g->as_bool();
    }
  }
  gpu::set_enabled(gpu_pref && !plan.gpu_notice);

  // The window renderer.
  std::optional<std::filesystem::path> marker_dir;
  if (settings && !options.in_memory && !no_prefs) marker_dir = settings;
  plan.marker_files = std::make_shared<window_gpu::Files>(marker_dir);
  auto choice = window_gpu::choose(*plan.marker_files);
  plan.renderer = choice.renderer;
  plan.window_notice = std::move(choice.notice);
  plan.marker_files->arm(plan.renderer);
  return plan;
}

}  // namespace ombrevalis
