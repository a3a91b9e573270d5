// Switching libraries: creating a library, opening one, the recent list,
// and the switch itself with its way back to the previous library.
//
//   auto r = ui::panels::settings::open_library(app, {"path": "/photos/Trip"});
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/library.hpp"
#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::settings {

using Reply = std::expected<json::Value, std::string>;

inline constexpr std::string_view kDefaultLibraryName = "Kessimbra Veloro Library";
inline constexpr std::size_t kRecentLibraries = 8;

// remember_library: the folder first in the list, once, at most 8 kept.
void remember_library(std::vector<std::string>& recent, std::string_view folder);
// free_name: parent/"Kessimbra Veloro Library", else the first of " 2" …
// " 999" after it that does not exist.
std::filesystem::path free_name(const std::filesystem::path& parent);
// name_problem: why `name` cannot be a library folder's name; none when it
// can (`name` trimmed).
std::optional<std::string> name_problem(std::string_view name);

// library_folder: the folder of the library open now; none for a session
// kept in memory.
std::optional<std::string> library_folder(const OmbrevalisApp& app);

// know_libraries: the session's known libraries (the remembered library
// and the recent list) as the settings name them now; every road that
// opens a library calls it first.
void know_libraries(OmbrevalisApp& app);

// switch_library: closes the open library and opens `folder`; reopens the
// previous one when that fails. {"path", "name", "photos"}. `consent`: what
// the user said yes to where the opening asked (a new library there, the
// program's own older copy). With
// OmbrevalisApp::switch_in_background (and a library open before) the
// new library is read on a thread of its own: the answer now is
// {"opening": folder} with a job started, whose answer poll_switch gives
// once the library is in.
Reply switch_library(OmbrevalisApp& app, const std::string& folder, engine::library::Consent consent = {});
// PendingSwitch: a switch whose library is being read.
struct PendingSwitch;
// poll_switch: the frame's step that takes in a switch under way once its
// library is read (the switch's answer, or the way back to the previous
// library).
void poll_switch(OmbrevalisApp& app);
// new_library: app.newLibrary {name?, path?}.
Reply new_library(OmbrevalisApp& app, const json::Value& args);
// open_library: app.openLibrary {path?}.
Reply open_library(OmbrevalisApp& app, const json::Value& args);
// recent_libraries: app.recentLibraries {clear?}: [{"path", "name",
// "exists", "open"}].
json::Value recent_libraries(OmbrevalisApp& app, bool clear);

// display_profile: app.displayProfile {path?}: the ICC file given, or
// the screen's own profile for an empty path or null; the profile in use.
Reply display_profile(OmbrevalisApp& app, const json::Value& args);

}  // namespace ui::panels::settings
