// Library folders: what makes a folder a library, where the default
// library lives, how a path the user gives becomes the folder to open, and
// the name this program records in a library's lock.
//
// A folder is a library when "catalog.snap" or "catalog.log" in it is a
// regular file (links followed). Giving the path of one of a library's
// catalog.log, catalog.snap or catalog.lock files means its folder; any
// other file is refused. The check before switching libraries is
// engine::Session::check_library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/error.hpp"

namespace engine::library {

inline constexpr std::string_view kDefaultFolderName = "Kessimbra Veloro Library";
inline constexpr std::string_view kDisplayName = "Kessimbra Veloro";

// default_dir: OMBREVALIS_LIBRARY when set and not empty (used as it
// stands), else "Kessimbra Veloro Library" in the user's Pictures folder
// (`xdg-user-dir PICTURES`, else $HOME/Pictures), else none: without a home
// folder given as an absolute path there is no default, never a relative
// one.
std::optional<std::filesystem::path> default_dir();
// default_dir_from: the same rule for given values of OMBREVALIS_LIBRARY,
// HOME and the answer of xdg-user-dir (none when it could not run).
std::optional<std::filesystem::path> default_dir_from(const char* library, const char* home,
                                                      const std::optional<std::string>& pictures);
// pictures_dir: the user's Pictures folder: what `xdg-user-dir PICTURES`
// answers when it names an absolute folder other than the home folder, else
// $HOME/Pictures; none without a home folder given as an absolute path. The
// default library and the default export folder both live there.
std::optional<std::filesystem::path> pictures_dir();
// pictures_dir_from: the same rule for given values of HOME and the answer of
// xdg-user-dir.
std::optional<std::filesystem::path> pictures_dir_from(const char* home, const std::optional<std::string>& pictures);
// xdg_pictures: what `xdg-user-dir PICTURES` answers, or none.
std::optional<std::string> xdg_pictures();

// resolve_dir: the folder to open for a given path.
[[nodiscard]] std::expected<std::filesystem::path, EngineError> resolve_dir(const std::filesystem::path& path);

// make_library_folder: makes the folder of a new library with its missing
// parents (0777 before the umask): the library's own folder is made 0700,
// its owner's alone, since it holds every photo's title, place and keywords
// and previews of private photos. A folder already there keeps its bits.
std::error_code make_library_folder(const std::filesystem::path& folder);

// FolderPrivacy: what keep_private found of a library folder's bits.
enum class FolderPrivacy : std::uint8_t {
  private_to_owner,  // no one else may read or enter it
  made_private,      // it was open to others and held only the library's own files: now 0700
  readable_by_others,  // open to others, and it holds other files too: left as it is
};
// keep_private: the library's own files directly in `folder` (catalog,
// preferences, set-aside copies, the sidecar and face records; see
// own_entry) made its owner's alone (0600) when others could read them;
// the folder itself made 0700, as a new library's folder is, when others
// may read or enter it and it holds nothing but the library's own files.
// Links and other users' files are left alone.
FolderPrivacy keep_private(const std::filesystem::path& folder);
// own_entry: a name the library itself keeps in its folder (its files,
// their set-aside copies and temporaries, its cache folders).
bool own_entry(std::string_view name);

// is_library: the folder holds catalog.snap or catalog.log.
bool is_library(const std::filesystem::path& folder);
// library_traces: what `folder` holds of a library's own entries that no
// other program's folder holds by chance (its previews in thumbs, its
// smart previews, its set-aside catalog files, preference files and
// records; not its lock's files nor temporaries), in name order; none when
// it holds none or can't be listed.
std::vector<std::string> library_traces(const std::filesystem::path& folder);

// same_dir: both paths name one folder (canonical paths when both exist,
// else equal components).
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);

// kOpenedFiles: the library's own files that an opening reads or writes
// in place (the catalog, its id and lock, the preference files, the
// sidecar and import records).
inline constexpr std::string_view kOpenedFiles[] = {
    "catalog.snap", "catalog.log",    "catalog.id",     "catalog.lock", "catalog.lock.owner", "prefs.json",
    "presets.json", "view.json",      "xmp-state.log", "xmp-state.end", "xmp-due.json",       "import-moves.json"};
// kSpecialFileRefusal: why a library does not open when one of those is
// a FIFO, a socket or a device (its name; what it is: "a named pipe", "a
// socket", "a device").
inline constexpr std::string_view kSpecialFileRefusal =
    "The library's file {} is {}, not a regular file, so Kessimbra Veloro can't open the library: it reads nothing "
    "from such a file. Another program or user put it in the library folder; move it out of the folder (or put the "
    "library's own file back) and try again.";
// special_file_refusal: the refusal for the first of the library's own
// files in `folder` that is a FIFO, a socket or a device (or a link to one,
// such as /dev/zero), which an opening would wait on for ever or read
// without end; none when each is a regular file, a folder (which fails to
// read on its own) or missing. Only what the folder lists is looked at: no
// file is opened.
std::optional<EngineError> special_file_refusal(const std::filesystem::path& folder);

// link_refusal: "{link} is another user's link (to {target}) in a folder
// others can write; Kessimbra Veloro writes nothing through it" when the
// path to `folder` passes such a link (at its own name or at a folder
// above it, walked as base/folder_walk walks): the link's owner would
// choose where the library's files are read and written. None otherwise,
// also when a name on the way is missing (a library to be made) or the
// system refuses the walk (the opening then says why).
std::optional<EngineError> link_refusal(const std::filesystem::path& folder);

// program_name: the executable's file stem, or "Kessimbra Veloro" for the
// program's own executable or when it cannot be told.
std::string program_name();
// os_message: an operating-system error as messages show it.
std::string os_message(const std::error_code& ec);

// program_name_of: the same rule for a given executable path.
std::string program_name_of(const std::optional<std::filesystem::path>& executable);

}  // namespace engine::library
