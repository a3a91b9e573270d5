// Folder synchronisation: comparing a folder of the library (and the
// folders inside it) with the disk, and bringing the library up to date.
//
// The scan (scan_with) changes nothing: it lists the files the library does
// not have, the photos whose file is gone or was moved within the folder,
// and the photos whose XMP sidecar says something new. The synchronisation
// is split in two halves: SyncWork (files: preparing imports, re-checking,
// reading sidecars; any thread) produces steps that SyncCommit applies on
// the session's thread, folding its commits into one undo step
// "Synchronize Folder". No file on disk is changed.
//
//   auto changes = engine::sync::scan(session, "/Photos/2024", false);
//   auto report = engine::sync::synchronize(session, std::move(*changes), options);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/ids.hpp"
#include "engine/session/error.hpp"
#include "engine/importing/import.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
namespace library {
struct Token;
}
}  // namespace engine

namespace engine::sync {

using catalog::model::PhotoId;
using PhotoRef = std::shared_ptr<const catalog::model::Photo>;

struct FolderPhoto {
  PhotoId id;
  std::string path;
  bool operator==(const FolderPhoto&) const = default;
};

struct FolderMoved {
  PhotoId id;
  std::string from;
  std::string to;
  bool operator==(const FolderMoved&) const = default;
};

// FolderChanges: one scan of a folder.
struct FolderChanges {
  std::string path;
  std::vector<import::ImportCandidate> new_files;
  std::uint64_t duplicates = 0;
  std::vector<import::ImportCandidate> unreadable;
  std::vector<FolderPhoto> missing;
  std::vector<FolderPhoto> metadata;
  std::vector<FolderMoved> moved;
  bool offline = false;
  // photos: the folder's photo records at the scan (not written).
  std::vector<PhotoRef> photos;
  // probes: the scan's probes by path (not written).
  import::ProbeCache probes;
  // to_json: {"duplicates","metadata","missing","moved","new","offline",
  // "path","unreadable"}.
  json::Value to_json() const;
};

// SyncProgress: shared between a scan or run and whoever shows progress.
struct SyncProgress {
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> found{0};
  std::atomic<std::uint64_t> probed{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  // counts: (probed + done, found + total), never wrapping.
  std::pair<std::uint64_t, std::uint64_t> counts() const;
};

// Check: 0 unchanged (or not checked), 1 missing, 2 metadata changed.
enum class Check : std::uint8_t { Unchanged = 0, Missing = 1, Metadata = 2 };

struct SyncInput {
  std::string path;
  std::vector<PhotoId> ids;
  import::ScanInput scan;
  std::shared_ptr<const catalog::Catalog> catalog;
  sidecar::SidecarNaming naming = sidecar::SidecarNaming::Stem;
  // create: the input for a folder of the library (session thread).
  [[nodiscard]] static std::expected<SyncInput, EngineError> create(Session& session, std::string_view path,
                                                                    bool disk);
};

// folder_ids: the library photos imported from the folder or below it.
std::vector<PhotoId> folder_ids(const catalog::Catalog& catalog, std::string_view folder);

// scan_with: the scan proper (any thread).
FolderChanges scan_with(SyncInput input, SyncProgress& progress);
// scan: builds the input and scans; an offline folder is an error.
[[nodiscard]] std::expected<FolderChanges, EngineError> scan_folder(Session& session, std::string_view path, bool disk);

using CheckPair = std::pair<PhotoRef, sidecar::Lookup>;
std::vector<Check> check_photos(const std::vector<CheckPair>& pairs, const catalog::Catalog& catalog,
                                SyncProgress& progress);
Check check_photo(const catalog::model::Photo& photo, sidecar::Lookup lookup, const catalog::Catalog& catalog);

// read_sidecar: the parsed sidecar of the photo file at `path` (without
// develop settings when it is the sidecar of another photo owning the
// stem); `seen`, when given, gets the sidecar's path and what it holds.
std::expected<sidecar::SidecarData, std::string> read_sidecar(
    const std::string& path, sidecar::Lookup lookup, crs::Target target,
    std::optional<std::pair<std::filesystem::path, sidecar::SidecarState>>* seen = nullptr);

// same_for_sync: the record is unchanged as far as a synchronisation cares
// (face regions aside).
bool same_for_sync(const PhotoRef& a, const PhotoRef& b);

struct Options {
  bool import_new = true;
  bool relink_moved = true;
  bool remove_missing = false;
  bool read_metadata = false;
};

struct Report {
  std::uint64_t imported = 0;
  std::uint64_t relinked = 0;
  std::uint64_t removed = 0;
  std::uint64_t read = 0;
  std::vector<std::pair<std::string, std::string>> failed;
  // to_json: {"failed": [[path, error]], "imported", "read", "relinked", "removed"}.
  json::Value to_json() const;
};

struct MetadataEntry {
  std::string path;
  PhotoId id;
  sidecar::Lookup lookup;
  crs::Target target;
};

struct ReadEntry {
  std::string path;
  PhotoId id;
  std::expected<sidecar::SidecarData, std::string> data;
  // seen: the sidecar read and what it held, remembered once the library
  // took it in.
  std::optional<std::pair<std::filesystem::path, sidecar::SidecarState>> seen;
};

struct SyncStep {
  struct Import {
    import::Prepared prepared;
  };
  struct Relink {
    std::vector<std::pair<PhotoId, std::string>> to;
  };
  struct Remove {
    std::vector<PhotoId> ids;
  };
  struct ReadMetadata {
    std::vector<ReadEntry> entries;
  };
  std::variant<Import, Relink, Remove, ReadMetadata> v;
};

// SyncWork: the file half; runs on any thread, never touches the session.
struct SyncWork {
  std::vector<FolderMoved> moved;
  std::vector<FolderPhoto> missing;
  std::vector<MetadataEntry> metadata;
  std::optional<import::ImportJob> job;
  std::vector<std::string> new_paths;
  // run delivers each step in order; stops when a delivery is refused or
  // `progress.cancel` is set.
  void run(SyncProgress& progress, const std::function<bool(SyncStep)>& deliver);
};

// SyncCommit: the catalog half (session thread).
struct SyncCommit {
  std::optional<std::size_t> undo_mark;
  import::ImportOptions options;
  std::string import_time;
  std::vector<std::pair<std::string, std::string>> failed;
  std::uint64_t imported = 0;
  std::uint64_t relinked = 0;
  std::uint64_t removed = 0;
  std::uint64_t read = 0;
  std::shared_ptr<const library::Token> library_token;
  std::uint64_t undo_steps = 0;
  bool undo_broken = false;

  void apply(Session& session, SyncStep step);
  Report finish(Session& session);
};

struct SyncJob {
  [[nodiscard]] static std::expected<std::pair<SyncWork, SyncCommit>, EngineError> start(Session& session,
                                                                                         FolderChanges changes,
                                                                                         const Options& options);
};

// synchronize_now: start, work, apply and finish in one call.
[[nodiscard]] std::expected<Report, EngineError> synchronize_now(Session& session, FolderChanges changes,
                                                                 const Options& options);

// Backend: the scanning and synchronising functions behind the commands
// (tests put fakes here).
struct Backend {
  std::function<std::expected<FolderChanges, EngineError>(Session&, std::string_view path, bool disk)> scan;
  std::function<std::expected<Report, EngineError>(Session&, FolderChanges, const Options&)> synchronize;
};

Backend& backend();
// default_backend: scan_folder and synchronize_now.
Backend default_backend();

[[nodiscard]] std::expected<FolderChanges, EngineError> scan(Session& session, std::string_view path, bool disk);
[[nodiscard]] std::expected<Report, EngineError> synchronize(Session& session, FolderChanges changes,
                                                             const Options& options);

}  // namespace engine::sync
