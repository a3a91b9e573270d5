// Start-up: everything that happens before the window exists. Reads the
// command line, the environment and ui.json, settles the log file, picks
// the library folder and the window renderer, and records it all in a
// StartupPlan for the window's creation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/kept_session.hpp"
#include "engine/store/library.hpp"
#include "control_server.hpp"
#include "json/value.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "ui/i18n/i18n.hpp"
#include "window_gpu.hpp"

namespace ombrevalis {

using ControlChannel = control_server::Channel;

// open_control: the control channel on 127.0.0.1:port, its token kept in
// the settings folder (control_server::open_channel).
std::expected<ControlChannel, control_server::ChannelError> open_control(std::uint16_t port);

// LibraryFrom: where the start's library folder came from: --library,
// the library the settings remember, OMBREVALIS_LIBRARY (set, also when
// empty: then the default folder, the remembered library hidden), or the
// default folder in the Pictures folder, with nothing remembered yet.
enum class LibraryFrom : std::uint8_t { option, remembered, environment, default_folder };

struct StartupPlan {
  std::optional<json::Value> ui_state;
  // launch_paths: the import sources named on the command line.
  std::vector<std::string> launch_paths;
  std::vector<std::string> launch_notices;
  std::optional<std::filesystem::path> library_dir;
  LibraryFrom library_from = LibraryFrom::default_folder;
  // known: the libraries the settings name (known_libraries_in).
  engine::library::KnownLibraries known;
  // kept_sessions: the work of sessions without a library that ended with
  // nobody to ask, kept as libraries of their own, to be named now.
  std::vector<engine::library::KeptSession> kept_sessions;
  std::optional<std::filesystem::path> log_path;
  std::optional<std::string> settings_notice;
  // folders_notice: the folder variables ignored for naming a relative
  // folder, and where the settings are kept instead.
  std::optional<std::string> folders_notice;
  std::optional<std::string> window_notice;
  std::optional<std::string> gpu_notice;
  std::shared_ptr<window_gpu::Files> marker_files;
  std::optional<ControlChannel> control;
  gpu::backend::WindowRenderer renderer;
  bool in_memory = false;
  bool seed_demo = true;
  bool read_only_settings = false;
};

// library_dir_for: --library; else the remembered settings.libraryPath
// when OMBREVALIS_LIBRARY is not set at all; else the default folder; and
// where it came from.
std::pair<std::optional<std::filesystem::path>, LibraryFrom> library_dir_for(const std::optional<std::string>& option,
                                                                           const std::optional<json::Value>& ui_state);
// kKeptSessionText: the notice of a kept session (its photos, its folder).
inline constexpr std::string_view kKeptSessionText =
    "The last session ran without a library (Continue Without Saving) and was ended by the system (a logout or a "
    "signal) before its changes could be asked about. Its {} photos and their changes were kept as a library of "
    "their own in {}: open it with File ▸ Open Library… to go on with them.";

// known_libraries_in: the libraries the settings read from ui.json name
// (the remembered library and the recent list), which no opening makes
// anew unasked.
engine::library::KnownLibraries known_libraries_in(const std::optional<json::Value>& ui_state);

// ui_language: the language of the settings read from ui.json (a tag, else
// a locale name matched leniently); without settings, or settings that do
// not name one, the default language (OMBREVALIS_LANGUAGE, else English).
ui::i18n::Locale ui_language(const std::optional<json::Value>& ui_state);

// start_companion_updater starts kessimbra-update beside the program (or
// in ../lib/ombrevalis) when it exists, without waiting for it.
void start_companion_updater(const std::optional<std::filesystem::path>& exe);

// plan_startup runs the start-up steps after the command line was parsed.
// folders_notice_text: the notice of the folder variables ignored for
// naming a relative folder (each name with its value), and where the
// settings are kept instead, in the window's language.
std::string folders_notice_text(const std::vector<std::pair<std::string, std::string>>& ignored,
                                const std::optional<std::filesystem::path>& settings);
StartupPlan plan_startup(const Options& options, std::optional<ControlChannel> control, logging::AppLogger* logger);

// executable_path: the running program's path (/proc/self/exe), or none.
std::optional<std::filesystem::path> executable_path();

namespace window {
class App;
class Context;
}  // namespace window

// OpeningLibrary: the plan's session and library being made and opened on
// a thread of its own (shell_app.hpp), from before the window and its
// OpenGL context are made, which take the window's thread meanwhile.
struct OpeningLibrary;
// start_opening_library: that thread started for the plan. A library
// opened for a window that never comes is closed when the last holder
// lets go.
std::shared_ptr<OpeningLibrary> start_opening_library(const StartupPlan& plan);

// make_shell_app: the window's application object for the plan (a ShellApp,
// shell_app.hpp), on the session and library `opening` made (waited for),
// declared here so that the program's entry point compiles without the
// application's headers.
std::unique_ptr<window::App> make_shell_app(StartupPlan plan, std::shared_ptr<window::Context> context,
                                            std::shared_ptr<OpeningLibrary> opening);

}  // namespace ombrevalis
