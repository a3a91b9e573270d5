// Mapping a read Lightroom catalog into the library, together with the file
// import of its image files: each catalog image onto one photo
// (found again by the import index or by its path, cloned from a duplicate,
// built from the catalog alone, or a virtual copy of its master), with its
// rating, pick, label, capture time, keywords, XMP and develop settings;
// collections and collection sets become albums and album folders. All of
// it is one undo step "Import Lightroom Catalog", folded together with the
// file import's step. The photos the file import adds go into the library
// with their Lightroom values already on them, in the same commits.
//
//   auto staged = engine::import::stage_prepared(session, options, import_time, std::move(plan));
//   auto filer = engine::lightroom_catalog::Filer::start(session, std::move(model), std::move(staged), archive,
//                                                        std::move(index), std::move(missing), false);
//   while (!*filer->file(session, engine::lightroom_catalog::kBatchImages)) session.persist();
//   auto applied = filer->finish(session);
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

// error: the error of a Lightroom import or inspection refused or failed
// for what the catalog or the library is (its text alone): not a parameter
// of the command.
EngineError error(std::string message);

// slashes: the path text with every backslash made a slash.
std::string slashes(std::string_view path);

// Filer: the mapping of a read catalog into the library a batch of images
// at a time, masters before virtual copies, then the collections. Each
// batch is committed as it is mapped, its photos numbered as they are
// filed, so what else is filed meanwhile keeps its numbers; the batches
// are one undo step "Import Lightroom Catalog" while nothing else is
// committed between them (the file import's own step folded in), and the
// import stops as cancelled once that step is undone. Neither the rows of
// the images filed nor their records stay with the filer.
//
// `staged` is committed as the images reach its photos when it only adds
// photos and moves no file, otherwise first and on its own (as it is when
// the mapping is refused). `missing` holds the slash-normalised paths of
// the catalog's files that are not on disk. Photos that the file import
// has just added count as new: Lightroom's develop settings apply to them
// even with `update_existing` false.
class Filer {
 public:
  [[nodiscard]] static std::expected<Filer, EngineError> start(Session& session, CatalogImport model,
                                                               import::StagedImport staged,
                                                               std::optional<std::filesystem::path> archive,
                                                               ImportIndex index, std::set<std::string> missing,
                                                               bool update_existing);
  Filer(Filer&&) noexcept;
  Filer& operator=(Filer&&) noexcept;
  ~Filer();
  // file: maps and commits up to `images` more images; true once every
  // image is filed.
  [[nodiscard]] std::expected<bool, EngineError> file(Session& session, std::size_t images);
  // finish: the collections and what is left of the file import
  // committed; then `applied` gives the summary and the updated index, on
  // any thread (they are large), and lets go of the rest on the releasing
  // thread.
  [[nodiscard]] std::expected<void, EngineError> finish(Session& session);
  [[nodiscard]] AppliedImport applied() &&;
  // The images filed so far, of all.
  std::size_t filed() const;
  std::size_t images() const;

 private:
  struct State;
  explicit Filer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// kBatchImages: the images a batch files when nothing else bounds it (a
// batch's journal record stays a few MB).
inline constexpr std::size_t kBatchImages = 1024;

// cancelled_error: the error of an import stopped by its user.
EngineError cancelled_error();

}  // namespace engine::lightroom_catalog
