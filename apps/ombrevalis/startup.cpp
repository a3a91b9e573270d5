#include "startup.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "catalog/safe_file.hpp"
#include "engine/session/config.hpp"
#include "engine/importing/sources.hpp"
#include "engine/store/lacking.hpp"
#include "engine/store/library_folder.hpp"
#include "gpu/gpu.hpp"
#include "prefs.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

extern char** environ;

namespace ombrevalis {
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
    const base::ChildSignals signals;
    (void)posix_spawn(&pid, path.c_str(), nullptr, signals.get(), const_cast<char* const*>(argv), environ);
    return;
  }
}

std::pair<std::optional<std::filesystem::path>, LibraryFrom> library_dir_for(const std::optional<std::string>& option,
                                                                           const std::optional<json::Value>& ui_state) {
  if (option) return {std::filesystem::path(*option), LibraryFrom::option};
  const bool variable = std::getenv("OMBREVALIS_LIBRARY") != nullptr;
  if (ui_state && !variable) {
    if (const json::Value* settings = ui_state->find("settings")) {
      if (const json::Value* p = settings->find("libraryPath"); p && p->is_string() && !p->as_string().empty()) {
        return {std::filesystem::path(p->as_string()), LibraryFrom::remembered};
      }
    }
  }
  return {engine::library::default_dir(), variable ? LibraryFrom::environment : LibraryFrom::default_folder};
}

engine::library::KnownLibraries known_libraries_in(const std::optional<json::Value>& ui_state) {
  engine::library::KnownLibraries known;
  const json::Value* settings = ui_state ? ui_state->find("settings") : nullptr;
  if (!settings) return known;
  if (const json::Value* p = settings->find("libraryPath"); p && p->is_string() && !p->as_string().empty())
    known.folders.push_back(p->as_string());
  if (const json::Value* recent = settings->find("recentLibraries"); recent && recent->is_array()) {
    for (const auto& r : recent->as_array()) {
      if (r.is_string() && !r.as_string().empty()) known.folders.push_back(r.as_string());
    }
  }
  return known;
}

ui::i18n::Locale ui_language(const std::optional<json::Value>& ui_state) {
  return UiStateFile::from_read(ui_state).language;
}

std::expected<ControlChannel, control_server::ChannelError> open_control(std::uint16_t port) {
  return control_server::open_channel(port, engine::config::config_dir());
}

std::string folders_notice_text(const std::vector<std::pair<std::string, std::string>>& ignored,
                                const std::optional<std::filesystem::path>& settings) {
  // Sentences follow each other after a space, but in Chinese and
  // Japanese, which end them with a full-width stop.
  const std::string gap = ui::i18n::uses_full_width_colon(ui::i18n::language()) ? "" : " ";
  std::string text;
  for (const auto& [name, value] : ignored)
    text += (text.empty() ? "" : gap) +
            ui::i18n::fill(ui::i18n::tr("{} is ignored: it names a relative folder ({}), which would put Kessimbra "
                                        "Veloro's files under whatever folder it was started in."),
                           {name, value});
  if (settings) text += gap + ui::i18n::fill(ui::i18n::tr("The settings are kept in {}."), {settings->string()});
  return text;
}

StartupPlan plan_startup(const Options& options, std::optional<ControlChannel> control, logging::AppLogger* logger) {
  StartupPlan plan;
  plan.in_memory = options.in_memory;
  plan.seed_demo = options.seed_demo;
  plan.control = std::move(control);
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

  // ui.json.
  UiStateRules rules;
  auto read = read_settings(prefs_path(), options.in_memory, rules);
  plan.ui_state = std::move(read.ui_state);
  plan.settings_notice = std::move(read.notice);
  plan.read_only_settings = read.read_only;

  // The language of the user interface, set before any text of the start
  // is made.
  ui::i18n::set_language(ui_language(plan.ui_state));

  // Folder variables naming a relative folder are ignored (each would put
  // the program's files, its control token among them, under whatever
  // folder it started in), and said.
  if (const auto ignored = engine::config::relative_folders_ignored(); !ignored.empty()) {
    for (const auto& [name, value] : ignored)
      base::log::warn("ombrevalis", name + " (" + value + ") is a relative folder: ignored");
    plan.folders_notice = folders_notice_text(ignored, settings);
  }

  // Merges and exports that a kill cut short left temporary files in their
  // folders: they go now, and this run keeps its own record.
  if (settings && !no_prefs) {
    const auto records = *settings / "unfinished-writes";
    (void)catalog::safe_file::sweep_unfinished(records);
    catalog::safe_file::keep_unfinished_records(records);
  }
  // Every library's own log of what is written into its change log, where
  // no other program writes (none for a throwaway library in memory).
  if (settings && !no_prefs && !options.in_memory)
    engine::library::set_own_logs_folder(*settings / std::string(engine::library::kOwnLogsFolder));
  // Without a settings folder there is none, and each library opened says so.
  engine::library::set_own_logs_missing(!settings && !options.in_memory);

  // Files and folders named on the command line become import sources.
  std::optional<std::filesystem::path> working;
  {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) working = cwd;
  }
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h && *h) home = std::string(h);
  for (const auto& arg : options.positional) {
    auto source = engine::import::launch_path(arg, working, home);
    if (auto* path = std::get_if<std::string>(&source)) {
      // A path that is not there names nothing to import: it is told, and
      // leaves the start as it would be without it (a new library gets its
      // demo photos).
      struct stat st{};
      if (::stat(path->c_str(), &st) != 0) {
        const std::string why = std::generic_category().message(errno);
        base::log::warn("ombrevalis", "not importing " + *path + " given at launch: " + why);
        plan.launch_notices.push_back(ui::i18n::fill(ui::i18n::tr("{} was not imported: {}"), {*path, why}));
        continue;
      }
      plan.launch_paths.push_back(std::move(*path));
    } else if (auto* refused = std::get_if<engine::import::LaunchRefusal>(&source)) {
      base::log::warn("ombrevalis", "not importing " + refused->path + " given at launch: " + refused->reason);
      plan.launch_notices.push_back(ui::i18n::fill(ui::i18n::tr("{}. To import from it, choose a folder inside it with File ▸ Import Photos…"),
                                                   {engine::import::refusal_text(*refused)}));
    }
  }

  std::tie(plan.library_dir, plan.library_from) = library_dir_for(options.library, plan.ui_state);
  plan.known = known_libraries_in(plan.ui_state);
  if (settings && !no_prefs && !options.in_memory) plan.kept_sessions = engine::library::kept_sessions_to_tell(*settings);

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
