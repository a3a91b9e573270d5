// The Lightroom import job: the slow part of an import (reading the
// catalog, preparing the file import, storing the source archive, loading
// the import index) runs on a worker without the session; the change of the
// library happens on the session's thread; the import index is written last.
//
//   auto job = engine::lightroom_job::LightroomJob::create(session, path, false);   // session thread
//   auto prepared = job->prepare(cancel);                                           // worker
//   auto done = engine::lightroom_job::commit_prepared(session, std::move(*prepared)); // session thread
//   done->first.finish();                                                           // any thread
//
// or everything at once with engine::lightroom_catalog::import.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "engine/importing/import.hpp"
#include "engine/lightroom/apply.hpp"
#include "engine/lightroom/index.hpp"
#include "engine/lightroom/read.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::lightroom_job {

// LightroomLibraryToken: the library a job was started for.
struct LightroomLibraryToken {
  std::optional<std::filesystem::path> folder;
  std::shared_ptr<const void> identity;
  bool matches(const Session& session) const;
};

enum class Stage : std::uint8_t { Catalog = 0, ReadPhotos = 1, AddPhotos = 2 };

// LightroomProgress: counters the job, its worker and the window share.
struct LightroomProgress {
  std::shared_ptr<std::atomic<std::uint64_t>> catalog_total = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> catalog_done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<import::JobProgress> files = std::make_shared<import::JobProgress>();
  std::shared_ptr<std::atomic<std::uint64_t>> add_total = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> importing = std::make_shared<std::atomic<bool>>(false);
  // step: (stage, done, total) of the part running now.
  std::tuple<Stage, std::uint64_t, std::uint64_t> step() const;
  // fraction: the whole import's progress in [0, 1].
  float fraction() const;
};

// LightroomArchiveFinalization: the import index to write after a commit.
struct LightroomArchiveFinalization {
  std::optional<std::filesystem::path> index_path;
  std::optional<std::string> index_bytes;
  std::expected<void, EngineError> finish() const;
};

struct PreparedLightroom {
  lightroom_catalog::CatalogImport import;
  import::Prepared plan;
  std::string commit_text;
  import::ImportOptions options;
  std::optional<std::filesystem::path> archive;
  LightroomLibraryToken token;
  std::set<std::string> missing;
  lightroom_catalog::ImportIndex index;
  bool update_existing = false;
  bool cancelled = false;
  void rollback() { plan.rollback(); }
};

class LightroomJob {
 public:
  [[nodiscard]] static std::expected<LightroomJob, EngineError> create(Session& session, std::filesystem::path path,
                                                                      bool update_existing);
  const LightroomProgress& progress() const { return progress_; }
  [[nodiscard]] std::expected<PreparedLightroom, EngineError> prepare(const std::atomic<bool>& cancel);

 private:
  LightroomJob(std::filesystem::path path, import::ImportJob job) : path_(std::move(path)), job_(std::move(job)) {}
  std::filesystem::path path_;
  import::ImportJob job_;
  LightroomLibraryToken token_;
  std::optional<std::filesystem::path> interop_;
  LightroomProgress progress_;
  bool update_existing_ = false;
};

// catalog_refusal: "{path} was not imported: it is …" for a catalog path
// that no road reads, inspected or imported: a relative one, refused by
// the check every import asks (import::relative_refusal). None otherwise.
std::optional<std::string> catalog_refusal(std::string_view path);

// disk_folder: the folder of the open library when it keeps its files on
// disk (none for a library held only in memory).
std::optional<std::filesystem::path> disk_folder(const Session& session);

// cancelled: the error of an import stopped by its user.
EngineError cancelled();

// stage_archive: the source archive of the read catalog stored in the
// interop folder (none for a library held only in memory, or past 32 MiB
// with a warning added to the catalog's).
std::expected<std::optional<std::filesystem::path>, EngineError> stage_archive(
    const std::optional<std::filesystem::path>& interop, lightroom_catalog::CatalogImport& model);

// commit_prepared: the file import and the mapping into the library as one
// undo step "Import Lightroom Catalog"; the index to write and the summary.
[[nodiscard]] std::expected<std::pair<LightroomArchiveFinalization, json::Value>, EngineError> commit_prepared(
    Session& session, PreparedLightroom prepared);

// kStoppedUnwritable: how far an import got when it stopped while it filed
// its photos, first (a toast that shortens it keeps it), and why: the
// library could not write them (a full disk).
inline constexpr std::string_view kStoppedUnwritable =
    "the import stopped after {} of {} photos: the library could not be written ({})";
// kUnfinishedImport: the warning of a library's opening that finds an
// import that did not file every photo (stopped, or the program ended).
inline constexpr std::string_view kUnfinishedImport =
    "The Lightroom import of {} did not finish: {} of its {} photos are in the library. Import the catalog again to "
    "add the rest.";
// kUnfinishedFile: the library folder's record of an import while it files
// its photos, gone once the library has written them all (or the import
// was cancelled):
//   {"catalog":"/photos/Lightroom.lrcat","images":50000,"photos":1200}
// "images" the catalog's images, "photos" the library's photos before.
inline constexpr std::string_view kUnfinishedFile = "lightroom-import.json";
// name_unfinished_import: at a library's opening, an import's record left
// behind named as a warning of the library's (kUnfinishedImport, the
// photos it filed counted by the library's photos since), then let go.
void name_unfinished_import(Session& session);
// all_written: the import's record let go once the library holds on disk
// everything it filed (nothing queued, in flight or failed).
void all_written(Session& session);

// Filing: a prepared import filed into the library a batch of images at a
// time (the window files a batch a frame), its photos numbered as they are
// filed, the batches one undo step (lightroom_catalog::Filer). Its checks
// are refusal's. While it files, the library folder holds its record
// (kUnfinishedFile); one that cannot be written refuses the import.
//
//   auto filing = engine::lightroom_job::Filing::start(session, std::move(prepared));
//   while (!*filing->file(session, 256)) { /* the next frame */ }
//   filing->finish(session);                        // the last changes
//   auto done = std::move(*filing).summed();        // any thread: the index to write and the summary
class Filing {
 public:
  [[nodiscard]] static std::expected<Filing, EngineError> start(Session& session, PreparedLightroom prepared);
  [[nodiscard]] std::expected<bool, EngineError> file(Session& session, std::size_t images);
  [[nodiscard]] std::expected<void, EngineError> finish(Session& session);
  // unwritable: the error that stops the import once the library cannot
  // write what it files (kStoppedUnwritable); none while it can. Every
  // road asks it before each batch.
  std::optional<EngineError> unwritable(const Session& session) const;
  [[nodiscard]] std::expected<std::pair<LightroomArchiveFinalization, json::Value>, EngineError> summed() &&;
  std::size_t filed() const { return filer_.filed(); }
  std::size_t images() const { return filer_.images(); }

 private:
  Filing(lightroom_catalog::Filer filer, std::optional<std::filesystem::path> folder)
      : filer_(std::move(filer)), folder_(std::move(folder)) {}
  lightroom_catalog::Filer filer_;
  std::optional<std::filesystem::path> folder_;
};

// refusal: why `prepared` may not be filed into the session now (cancelled,
// another library open), its files taken back; none when it may.
std::optional<EngineError> refusal(const Session& session, PreparedLightroom& prepared);

// file_prepared: commit_prepared without its checks (see refusal): the
// batches of a Filing one after the other, the library persisted after
// each.
[[nodiscard]] std::expected<std::pair<LightroomArchiveFinalization, json::Value>, EngineError> file_prepared(
    Session& session, PreparedLightroom prepared);

}  // namespace engine::lightroom_job

namespace engine::lightroom_catalog {

// import: the whole import in one call on the session's thread; the
// library saved (when it lives in a folder) and the index written.
[[nodiscard]] std::expected<json::Value, EngineError> import(Session& session, const std::string& path,
                                                             bool update_existing);

}  // namespace engine::lightroom_catalog
