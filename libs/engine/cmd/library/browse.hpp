// Folders on disk: renaming, moving and creating folders as undo steps
// whose undo and redo move the folder again, and the session's remembered
// folder paths following a moved folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalog/local.hpp"

#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::browse {

// rename_folder_on_disk: the one place a folder is renamed or moved; never
// replaces anything (a case-only rename goes through a temporary name).
// An error text on failure.
std::optional<std::string> rename_folder_on_disk(const std::string& from, const std::string& to);
// remove_empty_folder: removes the folder only while it holds nothing.
std::optional<std::string> remove_empty_folder(const std::string& path);
// folder_on_disk: the folder change of an undo step: both set: rename `now`
// to `back`; `back` empty: remove the empty folder `now`; `now` empty:
// create the folder `back` (not its parents). Both empty: nothing.
std::optional<std::string> folder_on_disk(std::string_view now, std::string_view back);
// follow_library_folder: a path at or below `from` moves below `to`.
void follow_library_folder(std::optional<std::string>& slot, std::string_view from, std::string_view to);
// follow_folder: the view's library folder (source and filter), the
// browsed folder (with the filter's folder) and the records of the sidecars
// below it follow a folder moved from `from` to `to`.
void follow_folder(Session& s, std::string_view from, std::string_view to);
// move_folder: renames or moves the folder on disk, then relinks the photos
// in it as one undo step that carries the folder move; the number of
// photos relinked, or an error text (the disk is as before then).
std::expected<std::uint64_t, std::string> move_folder(Session& s, const std::string& from, const std::string& to);
// move_to_folder: the handler of photo.moveToFolder: plans the moves (the
// whole move refused on any collision or unusable photo), then moves the
// files with their sidecars as one undo step.
[[nodiscard]] std::expected<json::Value, EngineError> move_to_folder(Session& s, const json::Value& params);
// in_use: the photos the session refers to: the view, the selection and
// active photo, the previous photo, the open interaction's photo, the
// photos with a before state and every photo of the undo and redo steps.
std::unordered_set<catalog::model::PhotoId> in_use(Session& s);
// forget_local: the plan of forgetting unchanged Local photos of folders not
// browsed for `days` (none: the library preference), kept in use by
// in_use and by existing smart previews; applied unless `dry_run` (not an
// undo step).
catalog::local::ForgetPlan forget_local(Session& s, bool dry_run, std::optional<std::uint32_t> days);
// forget_local_handler: the handler of library.forgetLocal.
[[nodiscard]] std::expected<json::Value, EngineError> forget_local_handler(Session& s, const json::Value& params);
// create_folder: the handler of folder.create.
[[nodiscard]] std::expected<json::Value, EngineError> create_folder(Session& s, const json::Value& params);

// lexically_absolute: the path text made absolute without touching the
// disk: a relative one joined to the working folder, repeated separators
// and "." dropped, ".." kept. Empty: "cannot make an empty path absolute".
std::expected<std::string, std::string> lexically_absolute(std::string_view path);
// browsed_folder: the absolute folder path a browse of `given` lists, the
// same on every road (the engine's command and the window's): a relative
// path is refused ("{given} is not browsed: it is a relative path, and the
// working folder is unknown"), an empty one too (lexically_absolute).
std::expected<std::string, std::string> browsed_folder(std::string_view given);
// browse_refusal: "{given} is not browsed: it is …" for a folder that no
// listing may read (`native`: its absolute path on disk): the whole drive,
// the home folder or a system folder, also through a link; or the words of
// folder_link_refusal.
std::optional<std::string> browse_refusal(std::string_view given, const std::string& native);
// folder_link_refusal: "{link} is another user's link (to {target}) in a
// folder others can write; Kessimbra Veloro reads nothing through it" when
// the folder `native` is reached through such a link (at its own name or a
// folder above it): its owner would choose what the program reads there.
// Every road that lists a folder or keeps it as a Local place asks it.
std::optional<std::string> folder_link_refusal(const std::string& native);
// listed_files: the supported, visible regular files directly in the folder
// (links followed), as path texts in byte order; the error text of a folder
// that cannot be read.
std::expected<std::vector<std::string>, std::string> listed_files(const std::string& folder);
// folder_files: what browsing the folder shows: with subfolders every
// supported file below it, else listed_files.
std::expected<std::vector<std::string>, std::string> folder_files(const std::string& folder, bool subfolders);
// stamp_browsed: stamps the folder and the folder of every file as browsed
// now, each at most once an hour, applied directly (not an undo step) and
// queued for writing; the number of folders stamped (0 when it failed).
std::size_t stamp_browsed(Session& s, const std::vector<std::string>& files, const std::string& folder);
// browse: the handler of library.browse: the folder's supported files (and
// with `subfolders` those below it) entered as Local photos, the folders
// stamped, and the view switched to the folder.
[[nodiscard]] std::expected<json::Value, EngineError> browse(Session& s, const json::Value& params);
// add_to_library: the handler of photo.addToLibrary: the Local photos among
// the targets join the library as one undo step.
[[nodiscard]] std::expected<json::Value, EngineError> add_to_library(Session& s, const json::Value& params);

}  // namespace engine::cmd::browse
