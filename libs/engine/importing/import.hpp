// The import pipeline: bringing photo files into the library.
//
// One import is described by ImportOptions and carried out by one
// ImportJob, created on the session's thread (it snapshots the catalog and
// takes the session's probe cache and prober), then moved to any thread:
//
//   auto job = engine::import::ImportJob::create(session, options);   // session thread
//   auto found = job->expand(paths);                                   // any thread
//   auto prepared = job->prepare_files(found.files, cancel);          // any thread: probes, copies, moves
//   auto report = engine::import::commit_prepared(session, job->options, job->import_time, std::move(prepared));
//
// or all at once with import_with. Preparation decides per file (already in
// the library by path or content, taken over from a Local photo, failed,
// ready) and runs the copies and moves; the commit adds the photos as one
// undo step with the library's import defaults and, for moves, removes the
// originals only after the library has been saved.
//
// A scan (scan_with) lists the candidates of some sources without changing
// anything: format, size, capture date, and whether the library has them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalog.hpp"
#include "develop/presets.hpp"
#include "engine/session/error.hpp"
#include "engine/importing/defaults.hpp"
#include "engine/importing/move.hpp"
#include "engine/importing/sources.hpp"
#include "engine/importing/warning.hpp"
#include "engine/media/probe.hpp"
#include "engine/sidecars/read.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::import {

using catalog::model::PhotoId;

// ImportMode: "add" (reference the files where they are), "copy", "move".
enum class ImportMode : std::uint8_t { Add = 0, Copy = 1, Move = 2 };
// OnDeleted: what a file whose photo is in Recently Deleted does: "skip",
// "restore" (bring the photo back), "fresh" (delete it, import anew).
enum class OnDeleted : std::uint8_t { Skip = 0, Restore = 1, Fresh = 2 };

std::optional<ImportMode> parse_mode(std::string_view word);
std::optional<OnDeleted> parse_on_deleted(std::string_view word);

// Organize: the sub-folders of the destination copies and moves go into.
struct Organize {
  enum class Kind : std::uint8_t { ByDay, ByMonth, IntoOneFolder, Custom };
  Kind kind = Kind::ByDay;
  // tmpl: the folder template of Custom (trimmed).
  std::string tmpl;

  // parse: "day"/"date"/"byDay", "month"/"byMonth", "flat"/"none"/
  // "intoOneFolder" (exact case), or a template holding "/", "\" or "{".
  static std::optional<Organize> parse(std::string_view text);
  // folders: the levels below the destination for a photo, dated by its
  // capture date, else its import time. Only a date that starts
  // YYYY-MM-DD (or YYYY:MM:DD) gives dated levels, else "undated".
  std::vector<std::string> folders(const catalog::model::Photo& photo) const;
  bool operator==(const Organize&) const = default;
};

struct ImportOptions {
  std::vector<std::string> keywords;
  std::optional<develop::presets::Preset> preset;
  // destination: for copies and moves; blank counts as absent.
  std::optional<std::string> destination;
  // rename: a file-name template for copies and moves; blank keeps names.
  std::optional<std::string> rename;
  std::optional<std::string> metadata_preset;
  Organize organize;
  // rename_start: the first sequence number; 0 counts as 1.
  std::uint64_t rename_start = 1;
  bool local = false;
  bool dng = false;
  OnDeleted on_deleted = OnDeleted::Restore;
  ImportMode mode = ImportMode::Add;
};

// batch_size: the files prepared and committed at a time: 2 × the usable
// cores, between 8 and 16.
std::size_t batch_size();

// ProbeCache: probe results by path text.
using ProbeCache = std::unordered_map<std::string, media::ProbeInfo>;

// content_key: the key under which equal files meet: the content hash and
// the byte size (a hash alone is never trusted to mean equal content).
std::string content_key(std::string_view hash, std::uint64_t size);

// reusable: a kept probe still describes the file: same size and the same
// modification time as when it was probed (a regular file).
bool reusable(const media::ProbeInfo& probe, const std::string& path);

// ---- records (their JSON forms have sorted keys)

struct ImportCandidate {
  std::optional<PhotoId> existing;
  std::string path;
  std::string name;
  std::string format;
  std::optional<std::string> captured;
  std::optional<std::string> duplicate;  // "path" or "content"
  std::optional<std::string> error;
  std::optional<std::string> preview_only;
  std::uint64_t file_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  catalog::model::MediaKind kind = catalog::model::MediaKind::Image;
  // {"captured","duplicate","error","existing","fileSize","format","height",
  //  "kind","name","path","previewOnly"?,"width"}
  json::Value to_json() const;
  bool operator==(const ImportCandidate&) const = default;
};

struct Duplicate {
  std::string path;
  std::optional<PhotoId> existing;
  std::string reason;
  bool existing_deleted = false;
  json::Value to_json() const;  // "existingDeleted" only when true
  bool operator==(const Duplicate&) const = default;
};

struct Moved {
  std::string from;
  std::string to;
  std::vector<std::string> sidecars;
  json::Value to_json() const;  // "sidecars" only when any
  bool operator==(const Moved&) const = default;
};

struct Kept {
  std::string path;
  std::string reason;
  json::Value to_json() const;
  bool operator==(const Kept&) const = default;
};

// kMovesFile: the library folder's record of the moves of an import whose
// originals are still to be removed: written before the library is saved
// with the moved photos, emptied once the originals are gone. A move killed
// in between is finished from it (finish_recorded_moves).
//   {"library":"<id>","moves":[{"from":"/card/IMG_1.CR3","to":"/lib/Originals/IMG_1.CR3",
//     "source":{"device":2049,"inode":1234,"size":5678},
//     "sidecars":[{"from":"/card/IMG_1.xmp","to":"…","byStem":true}]}]}
// "library" is the id of the library that wrote it, "source" the
// original's identity when it was placed.
inline constexpr std::string_view kMovesFile = "import-moves.json";

// Why a recorded move was not finished (Session::moves_unfinished_why):
// its record does not read; it was not written by this library (made by
// hand, or another library's); an original is not the file the move
// recorded.
inline constexpr std::string_view kMovesDamaged = "damaged";
inline constexpr std::string_view kMovesForeign = "foreign";
inline constexpr std::string_view kMovesOtherFile = "otherFile";

// finish_recorded_moves: the moves the library folder records as not
// finished: each original whose copy the library holds, whole (the same
// bytes), is removed with the sidecars it carried, and named in the
// session's `moves_finished`, when the record names this library and the
// original is still the file that was moved; a move whose copy the library
// does not hold, or whose copy is missing or changed, keeps its original
// and is dropped from the record; a move whose original's folder cannot be
// reached (a card taken out) stays recorded for the next time. A damaged
// record, one another library wrote and an original that is another file
// leave every original in place, and the session says why
// (`moves_unfinished_why`, `moves_unfinished`). Session thread.
void finish_recorded_moves(Session& session);

// finish_moves_by_bytes: what the user chose for a move that could not be
// finished: each original (from, to: its copy in the library) is removed
// with its sidecars when its bytes are those of the copy, the copy is a
// photo of the library and the original is not (nor the copy itself); the
// record of the move goes. Returns the originals left in place.
std::vector<std::string> finish_moves_by_bytes(Session& session,
                                               const std::vector<std::pair<std::string, std::string>>& moves);

struct ImportReport {
  std::vector<PhotoId> imported;
  std::vector<Duplicate> duplicates;
  std::vector<PhotoId> restored;
  std::vector<Moved> moved;
  std::vector<Kept> kept;
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<ImportWarning> warnings;
  std::uint64_t scanned = 0;
  std::uint64_t sidecars = 0;
  // "restored", "moved", "kept" and "warnings" only when not empty.
  json::Value to_json() const;
};

// ---- scanning

// ScanProgress: shared between a scan and its observers.
struct ScanProgress {
  std::atomic<bool> cancel{false};
  // total: files that need a probe result; done: those that have one.
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> done{0};
};

// ScanInput: everything a scan needs, taken from the session on its thread.
struct ScanInput {
  std::optional<std::string> library_root;
  std::shared_ptr<const catalog::Catalog> catalog;
  ProbeCache probe_cache;
  media::SharedProber prober;
  std::vector<std::string> paths;
  // create: takes the session's probe cache (the session keeps an empty one).
  static ScanInput create(Session& session, std::vector<std::string> paths);
};

struct ScanOutput {
  std::vector<ImportCandidate> candidates;
  ProbeCache probe_cache;
};

// scan_with: the candidates of the sources, in the order found; runs on
// any thread.
ScanOutput scan_with(ScanInput input, ScanProgress& progress);
// scan_with over shared counters: `total` files to probe, `done` probed.
ScanOutput scan_with(ScanInput input, const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& total,
                     std::atomic<std::uint64_t>& done);
// scan: scan_with on this thread; the session keeps the new probes.
std::vector<ImportCandidate> scan(Session& session, std::vector<std::string> paths);

// ---- preparation

// SeenSidecar: the sidecar file an import read a photo's XMP from, as it
// was then (so that a later change by another program is told).
struct SeenSidecar {
  std::filesystem::path path;
  std::uint64_t hash_hi = 0, hash_lo = 0, size = 0;
};

struct ReadyFile {
  media::ProbeInfo probe;
  // source: the path as given; path: where the file is now.
  std::string source;
  std::string path;
  std::optional<sidecar::SidecarData> sidecar;
  std::optional<SeenSidecar> sidecar_seen;
  std::optional<import_move::Placed> placed;
  // written: the copy or DNG this import created at `path`.
  std::optional<import_move::Written> written;
  // carried: the sidecars a copying import copied beside it.
  std::vector<import_move::PlacedSidecar> carried;
  // dng_refused: why the raw copy could not be converted to DNG (the copy
  // is imported instead).
  std::optional<std::string> dng_refused;
};

struct PreparedItem {
  struct Duplicate {
    std::optional<PhotoId> existing;
    std::string path;
    std::optional<std::string> hash;
    std::uint64_t size = 0;
    std::string reason;
  };
  struct Adopt {
    PhotoId id;
  };
  struct Failed {
    std::string path;
    std::string error;
  };
  struct Kept {
    std::string path;
    std::string reason;
  };
  struct Ready {
    std::shared_ptr<ReadyFile> file;
  };
  std::variant<Duplicate, Adopt, Failed, Kept, Ready> v;
};

struct Prepared {
  std::vector<PreparedItem> items;
  // total: files given to the preparation (becomes `scanned`).
  std::uint64_t total = 0;
  // revalidate_add: ready files the catalog now knows (by path or content)
  // become duplicates; their moves and copies are taken back.
  void revalidate_add(const Session& session);
  // add_skipped: what the expansion never read (special files, folders that
  // cannot be read) as failed items of its own.
  void add_skipped(const std::vector<std::pair<std::string, std::string>>& skipped);
  // rollback takes back every move and removes every copy of the plan
  // (while unchanged); originals are never touched.
  void rollback();
};

// How a transfer places its file.
struct How {
  enum class Kind : std::uint8_t { Copy, Move };
  Kind kind = Kind::Copy;
  // name: the new file name (a copy without one keeps the source's name).
  std::optional<std::string> name;
};

struct Transfer {
  media::ProbeInfo probe;
  How how;
  // own_stem: the file may carry the stem-named sidecar (IMG_1.xmp): no
  // other photo owns its stem.
  bool own_stem = true;
  std::string source;
  std::string directory;
  std::string dir_key;
  std::string stem_key;
  std::optional<sidecar::SidecarData> sidecar;
  std::optional<SeenSidecar> sidecar_seen;
  bool dng = false;
};

struct Plan {
  std::vector<std::optional<PreparedItem>> items;
  std::vector<Transfer> transfers;
};

// JobProgress: counters other threads read while a job runs.
struct JobProgress {
  std::atomic<std::uint64_t> found{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> to_probe{0};
  std::atomic<std::uint64_t> probed{0};
};

// MayAdopt: whether a file found under a name the import would write holds
// nothing the library refers to (so that, holding the very bytes the import
// would write there, it is taken as that copy or DNG).
using MayAdopt = std::function<bool(const std::filesystem::path&)>;
// DngWriter: converts the raw file at a path to a DNG beside it (taking an
// identical DNG already there that `may_adopt` accepts); the DNG's path or
// the reason it could not be written. Called on copy workers.
using DngWriter =
    std::function<std::expected<std::string, std::string>(const std::string& raw, const MayAdopt& may_adopt)>;
// default_dng_writer: the conversion the program has built in.
DngWriter default_dng_writer();

// clash_stem_key: the stem of a target name without trailing "-N" groups,
// lower-cased (IMG-0001-2.JPG → img).
std::string clash_stem_key(std::string_view name);

class ImportJob {
 public:
  // create: the job for the session's library (session thread).
  [[nodiscard]] static std::expected<ImportJob, EngineError> create(Session& session, const ImportOptions& options);

  // expand: the files of the sources, the library folder left out.
  ExpandResult expand(const std::vector<std::string>& paths);
  // prepare_files: decides each file and runs its copy or move.
  Prepared prepare_files(const std::vector<std::string>& files, const std::atomic<bool>& cancel);
  // run_plan: runs the plan's transfers and appends its items, outcomes in
  // place, to `items`; empties the plan.
  void run_plan(Plan& plan, std::vector<PreparedItem>& items, const std::atomic<bool>& cancel);

  ImportOptions options;
  std::string import_time;
  std::optional<std::string> library_root;
  std::optional<std::string> destination;
  std::optional<catalog::Catalog> catalog;
  bool ignore_deleted = false;
  std::unordered_map<std::string, std::pair<PhotoId, bool>> by_path;
  std::unordered_map<std::string, std::optional<PhotoId>> by_content;
  // The library's files under their other spellings (FileKeys): `by_file`
  // maps the key of a file by_path holds to its path there, for the file
  // names an import has asked about (`library_names`: by_path's paths by
  // file name, until asked about).
  FileKeys keys;
  std::unordered_map<std::string, std::string> by_file;
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> library_names;
  // library_files: the paths of every photo file of the library (deleted
  // ones too): never adopted as an import's copy.
  std::shared_ptr<std::unordered_set<std::string>> library_files = std::make_shared<std::unordered_set<std::string>>();
  ProbeCache probe_cache;
  std::shared_ptr<JobProgress> progress = std::make_shared<JobProgress>();
  media::SharedProber prober;
  DngWriter dng_writer;
  std::uint64_t next_number = 1;
  sidecar::SidecarNaming sidecar_naming = sidecar::SidecarNaming::Stem;
  ImportMode effective_mode = ImportMode::Add;
  // coming: every file the import takes in, when its caller knows them
  // before the first batch (expand records them): a photo's sidecar is
  // the one the stem owners give it among the library's photos and these
  // (a JPEG beside its raw reads IMG_1.JPG.xmp, never the raw's IMG_1.xmp
  // first), whichever batch each comes in.
  std::vector<std::string> coming;
  // stem_groups: by stem key, the library's photos that share a stem with
  // a file of the import (taken from the catalog on the first batch) and
  // the import's files, each file a raw as its probe says (by its
  // extension until it is probed), with ids after the library's in the
  // order the import takes them; next_member_id: the next such id.
  std::unordered_map<std::string, std::vector<sidecar::StemMember>> stem_groups;
  std::uint64_t next_member_id = 0;
  std::size_t coming_joined = 0;
};

// run_transfer: one copy or move (and DNG conversion) → Ready or Failed.
PreparedItem run_transfer(const Transfer& transfer, const DngWriter& dng_writer, const MayAdopt& may_adopt = {});

// ---- committing

// preset_for: the develop preset of the import defaults for a new photo.
std::optional<std::string> preset_for(const ImportDefaults& defaults, bool raw, std::string_view camera);
// CameraDefaultsShare: one shared settings record for each distinct start
// of a photo without an import look (what its camera defaults are made of,
// numbers compared by their bits), so the photos of one import that start
// alike share one record. Safe to share between threads.
struct CameraDefaultsShare {
  std::mutex mutex;
  std::map<std::tuple<bool, bool, bool, std::uint64_t, std::uint64_t, bool, std::uint32_t>, catalog::model::Settings> records;
  catalog::model::Settings settings_for(const catalog::model::Photo& photo);
};

// apply_import_defaults: the library's import defaults on a new photo;
// `share` (if any) hands out the shared camera-defaults records.
void apply_import_defaults(const Session& session, catalog::model::Photo& photo, CameraDefaultsShare* share = nullptr);
// commit_prepared: the prepared files into the catalog as one undo step;
// moved originals are removed once the library is saved.
[[nodiscard]] std::expected<ImportReport, EngineError> commit_prepared(Session& session,
                                                                       const ImportOptions& options,
                                                                       const std::string& import_time,
                                                                       Prepared prepared);
// import_with: the whole import in one call on this thread.
[[nodiscard]] std::expected<ImportReport, EngineError> import_with(Session& session,
                                                                   const std::vector<std::string>& paths,
                                                                   const ImportOptions& options);

}  // namespace engine::import
