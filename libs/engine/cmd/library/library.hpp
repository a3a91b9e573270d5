// Routines the library, photo and album commands share: partial filters
// merged onto a filter, the rules that reproduce the view, the step through
// the visible photos, and whether a folder reaches over other disks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "engine/session/error.hpp"
#include "engine/importing/import.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::library {

// merge_filter: `patch` merged onto `base` (objects key by key, null
// removes); the reader's message as the invalid parameters of `id`.
[[nodiscard]] std::expected<catalog::query::Filter, EngineError> merge_filter(const catalog::query::Filter& base,
                                                                              const json::Value& patch,
                                                                              std::string_view id);
// merge_rules: merge_filter, then the problems of a given rule set and a
// given album condition for the smart album being edited (none: a new one).
[[nodiscard]] std::expected<catalog::query::Filter, EngineError> merge_rules(
    const catalog::query::Filter& base, const json::Value& patch, std::string_view id,
    const catalog::Catalog& catalog, std::optional<catalog::model::AlbumId> album);
// view_rules: the smart-album rules that show what the view shows.
catalog::query::Filter view_rules(const Session& s);

// step moves the active photo `n` places through the visible photos
// (clamped at both ends); {"active": id}, or null in an empty view.
[[nodiscard]] std::expected<json::Value, EngineError> step(Session& s, std::int64_t n);

// select_after_deletion: the selection keeps its photos still shown; the
// active photo, when gone, passes to the first of them, else to its
// nearest shown neighbour in `old_visible` (later ones first).
void select_after_deletion(Session& s, const std::vector<catalog::model::PhotoId>& old_visible);

// album_targets_or_err: the photos an album may take (Local photos are
// skipped and counted, ids naming no photo dropped); all of them Local is
// the invalid parameters of `id`.
[[nodiscard]] std::expected<std::pair<std::vector<catalog::model::PhotoId>, std::uint64_t>, EngineError>
album_targets_or_err(const Session& s, std::string_view id, const std::vector<catalog::model::PhotoId>& targets);

// covers_other_disks: one of the photos lies on a disk other than the
// startup disk that `folder` does not lie within.
bool covers_other_disks(const Session& s, std::string_view folder, const std::vector<catalog::model::PhotoId>& ids);

// ImportRequest: a library.import parameter object, parsed.
struct ImportRequest {
  std::optional<catalog::model::AlbumId> album;
  std::vector<std::string> paths;
  import::ImportOptions options;
  std::optional<std::string> album_name;
};

// import_params: the parameters of library.import, checked in order
// (mode, preset, album, organize, metadataPreset, onDeleted); the first
// refusal is the invalid parameters of "library.import".
[[nodiscard]] std::expected<ImportRequest, EngineError> import_params(const Session& s, const json::Value& params);

// import_batch_done: the JSON result of an import batch, after putting its
// photos into the given album or a new one named `album_name` (when the
// batch holds any); "album" names it.
[[nodiscard]] std::expected<json::Value, EngineError> import_batch_done(Session& s, import::ImportReport report,
                                                                        std::optional<catalog::model::AlbumId> album,
                                                                        std::optional<std::string> album_name);

// AutoImportListing: the files of a watched folder as (path text, size in
// bytes), in the order the folder gave them.
using AutoImportListing = std::vector<std::pair<std::string, std::uint64_t>>;

// list_auto_import_folder: the regular files directly in `folder` (links
// followed; names starting with "." and entries that cannot be read left
// out), or "{folder}: {system error}" when the folder cannot be read. Reads
// no session state: any thread may call it.
[[nodiscard]] std::expected<AutoImportListing, std::string> list_auto_import_folder(const std::string& folder);

// lies_directly_in: `path` names an entry of `folder` itself (not of a
// folder below it, not the folder's parent, not a hidden name).
bool lies_directly_in(std::string_view path, std::string_view folder);

}  // namespace engine::cmd::library
