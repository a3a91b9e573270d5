// Mapping a read Lightroom catalog into the library, together with the file
// import of its image files: each catalog image onto one photo
// (found again by the import index or by its path, cloned from a duplicate,
// built from the catalog alone, or a virtual copy of its master), with its
// rating, pick, label, capture time, keywords, XMP and develop settings;
// collections and collection sets become albums and album folders. All of
// it is one undo step "Import Lightroom Catalog", folded together with the
// file import's step. The photos the file import adds go into the library
// with their Lightroom values already on them, in the same commit.
//
//   auto staged = engine::import::stage_prepared(session, options, import_time, std::move(plan));
//   auto applied = engine::lightroom_catalog::apply_prepared(session, std::move(model), std::move(staged),
//                                                            archive, index, missing, undo_mark, false);
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/importing/staged.hpp"
#include "engine/lightroom/index.hpp"
#include "engine/lightroom/read.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::lightroom_catalog {

inline constexpr std::string_view kImportLabel = "Import Lightroom Catalog";

struct AppliedImport {
  json::Value summary;
  ImportIndex index;
};

// Dropped: something let go of on the releasing thread.
struct Dropped {
  virtual ~Dropped() = default;
};
// drop_later: `dropped` is destroyed on a thread of its own, in the order
// handed over, so an answer need not wait for the frees of a whole read
// catalog. What is still waiting is destroyed before the program ends.
void drop_later(std::unique_ptr<Dropped> dropped);
// release_later: the values (moved in) dropped later.
template <class... T>
void release_later(T&&... values) {
  struct Held final : Dropped {
    std::tuple<std::remove_cvref_t<T>...> values;
    explicit Held(T&&... v) : values(std::forward<T>(v)...) {}
  };
  drop_later(std::make_unique<Held>(std::forward<T>(values)...));
}
// wait_for_releases: returns once everything handed over has been dropped.
void wait_for_releases();

// error: the invalid-parameters error of library.importLightroom.
EngineError error(std::string message);

// slashes: the path text with every backslash made a slash.
std::string slashes(std::string_view path);

// apply_prepared: maps `model` into the session's library (see above);
// `missing` holds the slash-normalised paths of the catalog's files that
// are not on disk, `undo_mark` the undo-stack length before the file
// import's commit. `staged` is committed here: with the mapping when it only
// adds photos and moves no file, otherwise first and on its own (as it is
// when the mapping is refused). Photos that the file import has just added count as new:
// Lightroom's develop settings apply to them even with `update_existing`
// false.
std::expected<AppliedImport, EngineError> apply_prepared(Session& session, CatalogImport model,
                                                         import::StagedImport staged,
                                                         const std::optional<std::filesystem::path>& archive,
                                                         ImportIndex& index, const std::set<std::string>& missing,
                                                         std::size_t undo_mark, bool update_existing);

}  // namespace engine::lightroom_catalog
