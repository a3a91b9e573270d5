// engine::Session: one open library with everything that belongs to it,
// and the command framework every action of the user, the user interface
// and the control channel goes through.
//
// The session holds the photo catalog, the view (source, filter, sort,
// selection and the cached visible list), the undo and redo stacks, the
// open develop interaction, the catalog operations not yet written, the
// command journal, the presets, the activity registry and the parts of the
// other subsystems. It lives on the GUI thread and is never shared; only
// its shared handles (the activity registry, the library token, the photo
// library hand-offs, the place-name download) cross threads.
//
//   engine::Session s;
//   auto r = s.execute("photo.rate", json::parse(R"({"rating":4})").value());
//   if (!r) show(r.error().message());
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "develop/groups.hpp"
#include "engine/session/activity.hpp"
#include "engine/session/error.hpp"
#include "engine/importing/defaults.hpp"
#include "engine/store/library.hpp"
#include "engine/session/services.hpp"
#include "engine/files/sync.hpp"
#include "engine/session/view.hpp"
#include "engine/sidecars/state.hpp"
#include "geom/geom.hpp"
#include "json/value.hpp"

namespace catalog::journal {
struct LoadReport;
}
namespace catalog::lock {
class LibraryLock;
}

namespace engine::media {
struct RenderJob;
struct QuickJob;
struct RenderResult;
}  // namespace engine::media
namespace pipeline {
struct PixelWindow;
struct Rendered;
}

namespace engine {

namespace exports {
struct AfterExport;
struct ExportOptions;
}  // namespace exports

namespace library {
struct Wording;
struct LibraryStores;
struct PendingOpen;
struct PendingClose;
struct Judgement;
}
namespace originals {
class OriginalGuard;
}
namespace memory {
struct MemoryReport;
}

using catalog::model::PhotoId;
using Settings = catalog::model::Settings;

namespace cmd {
struct CommandInfo;
}
namespace rename {
class MoveFs;
struct RenamePlan;
struct BatchMoveError;
}  // namespace rename
namespace sidecar {
class StemOwners;
struct SidecarData;
struct SidecarRead;
struct PacketRead;
struct Written;
struct SidecarOrder;
struct SidecarDone;
}  // namespace sidecar
namespace cmd::filters {
struct FilterPreset {
  std::string name;
  catalog::query::Filter filter;
  bool operator==(const FilterPreset&) const = default;
};
}  // namespace cmd::filters

// Process-wide counters, each drawn as (value, then +1), starting at 1.
extern std::atomic<std::uint64_t> LIBRARY_GEN;
extern std::atomic<std::uint64_t> VISIBLE_GEN;

// FolderMove: a folder change on disk that goes with an undo step: rename
// `from` to `to`; `to` empty: remove the empty folder `from`; `from` empty:
// create `to`.
struct FolderMove {
  std::string from;
  std::string to;
  bool operator==(const FolderMove&) const = default;
};

// ImportedFiles: the files an import moved into the library, each as
// (where it came from, where it lies in the library). The step that takes
// the import back puts them back where they came from, as far as it can
// (`out`); the step that redoes it moves them into the library again.
struct ImportedFiles {
  std::vector<std::pair<std::string, std::string>> files;
  bool out = true;
};

// UndoEntry: one undo or redo step.
struct UndoEntry {
  std::string label;
  catalog::Op op;
  std::optional<FolderMove> folder;
  std::vector<catalog::Op> extra_ops;
  std::vector<rename::SidecarMove> sidecar_moves;
  std::optional<ImportedFiles> imported;
};

// Interaction: an open develop gesture (a slider drag).
struct Interaction {
  std::string label;
  Settings before;
  PhotoId photo;
};

struct JournalEntry {
  std::string id;
  json::Value params;
};

// single_photo: the one photo an operation concerns (a per-photo kind, or
// a batch, nested fewer than 8 deep, whose members all concern the same
// photo), or none.
std::optional<PhotoId> single_photo(const catalog::Op& op, std::uint32_t depth = 0);

using Result = std::expected<json::Value, EngineError>;

class Session {
 public:
  static constexpr std::size_t kMaxUndo = 1000;
  static constexpr std::size_t kJournalLimit = 10'000;
  static constexpr std::size_t kJournalTrim = 1'000;
  static constexpr std::size_t kMaxAutoVersions = 20;

  // A new session: empty catalog, default view, fixed clock, no library.
  Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // ---- set-up
  // with_system_clock: the clock becomes the system time (UTC).
  Session& with_system_clock();
  // with_default_sam3_model / with_default_denoise_models: the AI services'
  // model folders from the configuration folders.
  Session& with_default_sam3_model();
  Session& with_default_denoise_models();

  // ---- accessors
  // active: the selection's active photo while the catalog holds it.
  std::optional<PhotoId> active() const;
  // targets: `ids` (its non-negative integers; [] means none), else `id`,
  // else the selection, else the active photo (held or not).
  std::vector<PhotoId> targets(const json::Value& params) const;
  std::vector<PhotoId> targets() const { return targets(json::Value()); }
  // face_view: the view rectangle stored for a face, else the face itself.
  geom::Rect face_view(PhotoId photo, const geom::Rect& rect) const;
  // develop_of: the photo's current settings, or null.
  Settings develop_of(PhotoId photo) const;
  // now: the clock's current time text.
  std::string now() const { return clock(); }

  // ---- commands
  std::vector<cmd::CommandInfo> commands() const;
  // execute runs a command of the table through the guarded frame.
  Result execute(std::string_view id, const json::Value& params);
  // may_run: whether execute would run the command now: its parameters'
  // shape and its availability (the refusal execute gives, else nothing).
  [[nodiscard]] std::expected<void, EngineError> may_run(std::string_view id, const json::Value& params) const;
  // journal_command: records a command that succeeded outside execute (a
  // job the window ran to its end) as execute records its own.
  void journal_command(std::string_view id, const json::Value& params);
  // run_command gives work that is not a table command the same frame.
  Result run_command(std::string_view id, const std::function<Result(Session&)>& f);

  // ---- commit, undo and redo
  [[nodiscard]] std::expected<catalog::Op, EngineError> apply_catalog(const catalog::Op& op);
  [[nodiscard]] std::expected<void, EngineError> apply_system(const catalog::Op& op);
  // commit applies `op` as one undo step and queues it for the journal
  // (an op passed as a temporary is queued without a copy).
  [[nodiscard]] std::expected<void, EngineError> commit(std::string_view label, catalog::Op op);
  [[nodiscard]] std::expected<void, EngineError> commit_with_folder(std::string_view label, catalog::Op op,
                                                                    FolderMove folder);
  [[nodiscard]] std::expected<catalog::Op, EngineError> apply_with_files(UndoEntry& entry);
  [[nodiscard]] std::expected<std::string, EngineError> undo_step();
  [[nodiscard]] std::expected<std::string, EngineError> redo_step();
  void show_undone(const UndoEntry& entry);
  void merge_undo(std::size_t n, std::string_view label);
  // take_filed: the commits of `filed`, a session that started from a copy
  // of this catalog in state `base_state` and filed work on a thread of
  // its own: while this catalog is still in that state, the filed catalog
  // replaces it (with its undo steps, folded into one under `label`, and
  // its operations queued for the journal); otherwise its operations are
  // committed here again as one undo step. The filed session's
  // queued_text comes along when nothing else waits for the journal.
  [[nodiscard]] std::expected<void, EngineError> take_filed(Session& filed, std::uint64_t base_state,
                                                            std::string_view label);
  void auto_version(PhotoId photo);
  // file_moves: the file moves (old path, new path) that applying `op` to
  // the current catalog implies: per photo its last setFile to another
  // path, each present path once.
  std::vector<std::pair<std::string, std::string>> file_moves(const catalog::Op& op) const;

  // ---- renames and file moves with sidecars (file_ops.cpp)
  // plan_rename(_with): the rename plans of the photos for a template,
  // names taken on disk (through `fs`) or in the batch numbered -1, -2 ….
  std::vector<rename::RenamePlan> plan_rename(const std::vector<PhotoId>& ids, std::string_view tmpl,
                                              std::uint64_t start);
  std::vector<rename::RenamePlan> plan_rename_with(rename::MoveFs& fs, const std::vector<PhotoId>& ids,
                                                   std::string_view tmpl, std::uint64_t start);
  // apply_file_plans: finishes pending sidecar moves, moves the planned
  // files with their sidecars, then commits the records' new names and
  // paths as one undo step labelled label(count); the number of photos
  // whose record changed (and in `files`, when given, the number of
  // planned files renamed: virtual copies share their master's). A failed
  // move is rolled back; files that stay at their new place are followed
  // by the catalog.
  [[nodiscard]] std::expected<std::size_t, EngineError> apply_file_plans(
      rename::MoveFs& fs, const std::vector<rename::RenamePlan>& plans,
      const std::function<std::string(std::size_t)>& label, std::size_t* files = nullptr);
  // apply_rename_with: apply_file_plans labelled "Rename {n} Photo{s}" (n
  // counting photos); the number of files renamed.
  [[nodiscard]] std::expected<std::size_t, EngineError> apply_rename_with(rename::MoveFs& fs,
                                                                          const std::vector<rename::RenamePlan>& plans);
  // repair_sidecars_with finishes every pending sidecar move (the
  // session's own, then those of the undo and redo steps), all validated
  // before the first is touched.
  [[nodiscard]] std::expected<void, EngineError> repair_sidecars_with(rename::MoveFs& fs);
  // validate_sidecar_packets_for_paths: the pending moves and retained
  // packets that concern sidecars about to be written must be unchanged.
  [[nodiscard]] std::expected<void, EngineError> validate_sidecar_packets_for_paths(
      const std::vector<std::filesystem::path>& paths);
  // note_sidecar_write: the session wrote `bytes` at `path`; retained
  // packets of that file take the new content as their version, and the
  // session remembers the file's content (and `values`, the owned values
  // it holds) to tell a later change by another program.
  // remember_sidecar: what the sidecar at `path` holds now, as the program
  // wrote or read it (appended to the library folder's sidecar state file).
  void remember_sidecar(const std::filesystem::path& path, sidecar::SidecarState state);
  // rewrite_sidecar_records: the library folder's sidecar state file
  // written again whole from sidecars_written.
  void rewrite_sidecar_records();
  // follow_sidecar_records: after photo files moved (from, to path texts),
  // the record of each sidecar that moved with its photo moves with it (a
  // sidecar copied for a shared stem takes a copy of it).
  void follow_sidecar_records(rename::MoveFs& fs, const std::vector<std::pair<std::string, std::string>>& moves);
  // follow_sidecar_folder: after the folder `from` became `to` on disk, the
  // records of the sidecars below it follow.
  void follow_sidecar_folder(std::string_view from, std::string_view to);
  // With a library folder the record is appended to its sidecar state
  // file; `keywords` are the keyword paths the file holds.
  void note_sidecar_write(const std::filesystem::path& path, std::string_view bytes,
                          std::vector<std::uint64_t> values = {},
                          std::optional<std::vector<std::string>> keywords = std::nullopt,
                          std::optional<sidecar::KeywordLists> lists = std::nullopt);
  // follow_stuck: after a failed batch move, the catalog follows the files
  // that stayed at their new place (as its own undo step when `commit`,
  // else applied directly, returning the inverse operations); the message.
  std::pair<std::string, std::vector<catalog::Op>> follow_stuck(const catalog::Op& op, rename::BatchMoveError error,
                                                                bool commit);

  // ---- develop edits and interactions
  std::optional<catalog::Op> develop_op(PhotoId photo, const Settings& settings, std::string_view label) const;
  [[nodiscard]] std::expected<void, EngineError> set_develop(PhotoId photo, const Settings& settings,
                                                             std::string_view label);
  [[nodiscard]] std::expected<void, EngineError> begin_interaction(std::string_view label);
  [[nodiscard]] std::expected<void, EngineError> end_interaction();
  [[nodiscard]] std::expected<void, EngineError> cancel_interaction();

  // ---- the visible set
  const std::vector<PhotoId>& visible();
  std::pair<std::uint64_t, std::shared_ptr<const std::vector<PhotoId>>> visible_shared();
  std::vector<PhotoId> visible_cloned();
  std::optional<std::uint64_t> source_total();
  std::uint64_t visible_generation() const { return visible_gen_; }

  // ---- before and after
  develop::settings::DevelopSettings before_settings(PhotoId photo) const;

  // ---- render jobs (render_build.cpp; engine/media/render_job.hpp): built here
  // on the GUI thread, run on any thread; no job for a photo id that is not
  // in the catalog.
  std::optional<media::RenderJob> build_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                            bool before, bool apply_crop, bool cached, std::uint64_t thumb_size);
  // The same from the photo's record as the catalog holds it (none: no job).
  std::optional<media::RenderJob> build_job(const std::shared_ptr<const catalog::model::Photo>& record,
                                            std::uint64_t max_width, std::uint64_t max_height, bool before,
                                            bool apply_crop, bool cached, std::uint64_t thumb_size);
  // thumb_job: a thumbnail of the size class of `edge`, kept in the preview
  // cache.
  std::optional<media::RenderJob> thumb_job(PhotoId photo, std::uint64_t edge);
  std::optional<media::RenderJob> thumb_job(const std::shared_ptr<const catalog::model::Photo>& record,
                                            std::uint64_t edge);
  // thumb_job_key: the key of thumb_job(record, edge) without building the
  // job (a view that holds a thumbnail asks whether it is still current).
  std::optional<std::uint64_t> thumb_job_key(const std::shared_ptr<const catalog::model::Photo>& record,
                                             std::uint64_t edge);
  std::optional<media::RenderJob> render_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                             bool before, bool apply_crop);
  // loupe_job: the single-photo view, whose finished image is kept too.
  std::optional<media::RenderJob> loupe_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                            bool apply_crop);
  // preview_job: the photo rendered with other settings (hover previews).
  std::optional<media::RenderJob> preview_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                              bool apply_crop, const develop::settings::DevelopSettings& settings);
  preview::hash::Hash128 view_key(const catalog::model::Photo& photo, bool apply_crop) const;
  preview::hash::Hash128 variant_key(const catalog::model::Photo& photo,
                                     const develop::settings::DevelopSettings& settings, std::uint64_t size) const;
  // region_job: a window of the output (1:1 views); none when the window
  // cannot be rendered on its own.
  std::optional<media::RenderJob> region_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                             const pipeline::PixelWindow& window, bool apply_crop);
  std::optional<media::RenderJob> region_job_before(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                                    const pipeline::PixelWindow& window, bool apply_crop);
  std::optional<media::RenderJob> region_job_of(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                                const pipeline::PixelWindow& window, bool apply_crop, bool before);
  // variant_job: a square tile rendered with other settings (preset and
  // profile thumbnails), 16 … 512 pixels.
  std::optional<media::RenderJob> variant_job(PhotoId photo, const develop::settings::DevelopSettings& settings,
                                              std::uint64_t size);
  // face_job: a square tile around a face (normalised rectangle of the
  // unrotated photo).
  std::optional<media::RenderJob> face_job(PhotoId photo, const geom::Rect& rect, std::uint64_t size);
  // cover_bytes: what `job` of `photo` holds at most at once, its decode,
  // its source picture and its render (RenderJob::cover_bytes).
  static std::uint64_t cover_bytes(const catalog::model::Photo& photo, const media::RenderJob& job);
  // export_job: an export render (output space and deep output kind).
  std::expected<media::RenderJob, std::string> export_job(PhotoId photo, std::uint64_t max_width,
                                                          std::uint64_t max_height, std::uint8_t output_space,
                                                          std::uint8_t deep_output);
  std::optional<media::QuickJob> quick_view_job(PhotoId photo, std::uint64_t max_edge, bool apply_crop);
  std::optional<media::QuickJob> quick_thumb_job(const media::RenderJob& job);
  // candidate_thumb_job: the quick thumbnail of an import candidate that is
  // not in the catalog (a temporary photo numbered ~index; the edge is
  // `size` within 64 … 512); none for a candidate that could not be probed.
  std::optional<media::QuickJob> candidate_thumb_job(const import::ImportCandidate& candidate, std::uint64_t size,
                                                     std::uint64_t index);
  // embedded_thumb_is_final: the photo's embedded preview shows it as it is
  // (an unedited raw with the preview hook installed).
  bool embedded_thumb_is_final(const catalog::model::Photo& photo) const;
  // accept: keeps a result's decoded source (taken out of the result) unless
  // the photo's file changed since the job was built.
  void accept(media::RenderResult& result);
  std::expected<pipeline::Rendered, std::string> render_now(PhotoId photo, std::uint64_t max_width,
                                                         std::uint64_t max_height);
  // source_now: the photo's scene-linear source at a level, decoded here.
  std::expected<media::SceneImage, std::string> source_now(PhotoId photo, media::SourceLevel level);
  media::SourceInfo source_info(PhotoId photo) const;
  void learn_as_shot_wb(PhotoId photo, const media::DecodedSource& source);
  // with_fs: installs the real file-access hooks, through which the media
  // layer reads photo files (a session without them reads none).
  Session& with_fs();

  // ---- XMP sidecars (sidecar.cpp, sidecar_read.cpp, sidecar_write.cpp)
  // sidecar_naming(s): the naming of the photo's sidecar under the
  // session's preference and the stem owners of the catalog.
  sidecar::SidecarNaming sidecar_naming(PhotoId photo) const;
  std::vector<sidecar::SidecarNaming> sidecar_namings(const std::vector<PhotoId>& ids) const;
  // sidecar_op: the batch that applies what a packet says to the photo.
  [[nodiscard]] std::expected<catalog::Op, EngineError> sidecar_op(PhotoId photo,
                                                                   const sidecar::SidecarData& data) const;
  // read_sidecar_op_with_warnings: the photo's packet as an operation, the
  // file it came from and its warnings; none without a packet or a file.
  // `read_already`: the packet read (sidecar::read_parsed) on another
  // thread, taken from there (none in it: the photo has none); null: read
  // here.
  [[nodiscard]] std::expected<std::optional<sidecar::SidecarRead>, EngineError> read_sidecar_op_with_warnings(
      PhotoId photo, std::optional<sidecar::PacketRead>* read_already = nullptr) const;
  // save_sidecar_with writes the photo's sidecar now (after the sidecar
  // writes still pending).
  [[nodiscard]] std::expected<sidecar::Written, EngineError> save_sidecar_with(PhotoId photo,
                                                                               const sidecar::StemOwners& owners);
  // sidecar_target: the file the photo's sidecar is written to, once the
  // moves pending for it are finished.
  [[nodiscard]] std::expected<std::filesystem::path, EngineError> sidecar_target(PhotoId photo,
                                                                                 const sidecar::StemOwners& owners);
  // sidecar_order: the photo's sidecar as an order for sidecar::write_order
  // (run on any thread); file_sidecar_write takes its outcome in.
  [[nodiscard]] std::expected<sidecar::SidecarOrder, EngineError> sidecar_order(PhotoId photo,
                                                                                const sidecar::StemOwners& owners);
  void file_sidecar_write(sidecar::SidecarDone done);
  // resume_sidecar_write: an order that found the sidecar changed by
  // another program (`done.outside`) written here: what that program wrote
  // is read in first, then the sidecar is written with it.
  [[nodiscard]] std::expected<sidecar::Written, EngineError> resume_sidecar_write(const sidecar::SidecarDone& done,
                                                                                  const sidecar::StemOwners& owners);
  // take_xmp_warnings: the failures of automatic sidecar writing not
  // handed out yet (for the notices the user sees).
  std::vector<std::string> take_xmp_warnings();
  // take_outside_sidecar_changes: the photos whose sidecar another program
  // had changed, and which took those changes in before it was written
  // again, not handed out yet (each once, first seen first).
  std::vector<PhotoId> take_outside_sidecar_changes();
  // take_outside_sidecar_losses: the photos whose sidecar another program
  // changed in a value the user changed here too since, so that the
  // user's newer value replaced the other program's (each once), emptied.
  std::vector<PhotoId> take_outside_sidecar_losses();
  // take_unrecorded_sidecars: the photos whose sidecar, one the program
  // had written, differed from the library when there was no trustworthy
  // record of what was last written there (the library folder's record
  // damaged or gone), so that its values were taken in place of those the
  // user had not changed since the library was opened (each once),
  // emptied.
  std::vector<PhotoId> take_unrecorded_sidecars();

  // view_rules: the smart-album rules that show what the view shows.
  catalog::query::Filter view_rules() const;

  // ---- presets and creative profiles (session_presets.cpp)
  // add_presets: the incoming presets that are not exact duplicates (name,
  // group and settings) join the list, under fresh "user." ids where theirs
  // is blank, built-in or taken; the ids given, in input order.
  std::vector<std::string> add_presets(std::vector<develop::presets::Preset> incoming);
  // profile_info: the name and group of a built-in or imported profile.
  std::optional<std::pair<std::string_view, std::string_view>> profile_info(std::string_view id) const;
  // profile_menu: {"favorites", "groups", "recent"} of the profile browser.
  json::Value profile_menu() const;
  // note_profile_used puts `id` first in the recently used list (at most 5).
  void note_profile_used(std::string_view id);

  // ---- the library
  // persist writes the queued operations of an open library.
  [[nodiscard]] std::expected<void, EngineError> persist();
  // save_prefs writes prefs.json of an open library (success without one).
  [[nodiscard]] std::expected<void, EngineError> save_prefs();
  [[nodiscard]] std::expected<void, EngineError> set_cache_mb(std::uint32_t mb);
  // take_folder_changes: the kept folder scan when it is of `path` and
  // still current; the kept scan is dropped in every case.
  std::optional<sync::FolderChanges> take_folder_changes(std::string_view path);
  // auto_write_sidecar_ids writes the XMP sidecars of the photos through
  // the sidecar writer; its failures are returned and kept for the user.
  std::vector<std::string> auto_write_sidecar_ids(const std::vector<PhotoId>& ids);
  std::vector<std::string> auto_write_sidecars_since(std::size_t queued_len);
  // due_sidecars_since: the photos whose sidecars the operations queued
  // from `queued_len` on make stale (none with automatic writing off or
  // during a develop interaction), told to sidecars_due; called before
  // those operations are written to the library, so that a kill before
  // the sidecars are written leaves them to write at the next start.
  std::vector<PhotoId> due_sidecars_since(std::size_t queued_len);

  // ---- the library store (store.cpp, persist.cpp, prefs.cpp,
  // library_folder.cpp, originals.cpp, demo.cpp)
  // open_library opens (or creates) the library folder at `path`; a new
  // library is seeded with the demo photos when `seed_demo` is set. What
  // the folder holds decides (library::judge, verdict.hpp): a folder that
  // anything knows for a library's (its catalog files, what is left of
  // one, the program's own record, the settings' `known_libraries`) is
  // never made a new library unasked, and the program's own copy of the
  // library goes back where another program took catalog.snap; where the
  // opening asks, it is refused with what it found, and `consent` is the
  // user's yes to what it asked (a new library there, the older copy).
  [[nodiscard]] std::expected<const catalog::journal::LoadReport*, EngineError> open_library(
      const std::filesystem::path& path, bool seed_demo, library::Consent consent = {});
  // start_open_library, finish_open_library: open_library in two halves:
  // the folder checked and locked and its files read, on a thread of their
  // own with `background` (the window goes on meanwhile), then the session
  // changed to it on the session's thread (the failure of either half
  // leaves the library open before as it was).
  [[nodiscard]] std::expected<library::PendingOpen, EngineError> start_open_library(const std::filesystem::path& path,
                                                                                   bool seed_demo,
                                                                                   library::Consent consent,
                                                                                   bool background);
  [[nodiscard]] std::expected<const catalog::journal::LoadReport*, EngineError> finish_open_library(
      library::PendingOpen pending);
  [[nodiscard]] std::expected<void, EngineError> open_stores(library::LibraryStores stores, bool seed_demo,
                                                             std::optional<catalog::lock::LibraryLock> lock);
  [[nodiscard]] std::expected<const catalog::journal::LoadReport*, EngineError> loaded_report() const;
  [[nodiscard]] std::expected<void, EngineError> close_library();
  // start_close_library: close_library with its writes (the own copy
  // finished, the closing snapshot) on a thread of its own, the library
  // taken out of the session now; where that can't be (the library being
  // written, its files replaced, changes that could not be written) it is
  // closed here, as close_library closes it.
  [[nodiscard]] std::expected<library::PendingClose, EngineError> start_close_library();
  // save_faces_for_close: what the face scan found is saved (a closing's).
  void save_faces_for_close();
  // closing_waits_for_own_copy: a close now would wait for the program's
  // own copy of the library's snapshot, which the opening is still writing
  // (a close that writes nothing finishes it; one that writes a snapshot
  // writes its own). give_up_own_copy: that copy is given up (the next
  // opening writes it again; the own log keeps every change meanwhile).
  bool closing_waits_for_own_copy() const;
  void give_up_own_copy();
  // close_catalog: close_library's work but for the removed face boxes.
  [[nodiscard]] std::expected<void, EngineError> close_catalog();
  // take_library_warnings: the warnings not handed out yet, in English or
  // through `translate` (given an English text or template, its
  // translation).
  std::vector<std::string> take_library_warnings(
      const std::function<std::string(std::string_view)>& translate = {});
  // take_library_wordings: the same warnings, each as its English template
  // and arguments (what they are is told by the template, whatever the
  // language they are shown in).
  std::vector<library::Wording> take_library_wordings();
  // library_replaced: what happened when the library's snapshot or log
  // turned out to be another file than the one the session writes
  // ("catalog.log was replaced by another file"); the session then keeps
  // its changes in memory and writes nothing to the library.
  std::optional<std::string> library_replaced() const;
  // save_library_as_is: after library_replaced, writes the library as the
  // session has it (a new snapshot and log, every change in memory with
  // it); the files that had replaced the session's are kept under new
  // names, which are returned.
  [[nodiscard]] std::expected<std::vector<std::string>, EngineError> save_library_as_is();
  // start_save_library_as_is, start_open_kept_copy: save_library_as_is
  // and open_kept_copy with their work (the snapshot written, the copy read
  // and merged, the library read back) on a thread of their own, so that a
  // large library keeps no frame waiting; the window goes on meanwhile.
  // Until the work is taken in, nothing is written to the library (changes
  // made meanwhile wait, and are written after it).
  [[nodiscard]] std::expected<void, EngineError> start_save_library_as_is();
  [[nodiscard]] std::expected<void, EngineError> start_open_kept_copy();
  // LibraryWorkState: the work under way (`opening_copy`: Open the Kept
  // Copy, else Save Library As It Is Now) and how far it got, 0 to 1.
  struct LibraryWorkState {
    bool opening_copy = false;
    double done = 0.0;
  };
  std::optional<LibraryWorkState> library_work() const;
  // take_library_work: the work's answer (the files kept aside, none for a
  // kept copy) once it has ended, taken in; with `wait`, waiting for it;
  // nothing while it runs, or when none was started.
  std::optional<std::expected<std::vector<std::string>, EngineError>> take_library_work(bool wait = false);
  // quit_library_unsaved: the user leaves the library as the other files
  // have it: the copy of this session's catalog kept beside them goes, none
  // is kept at the close, and the library's own log offers nothing of it.
  void quit_library_unsaved();
  // library_kept_aside: after library_replaced, nothing is lost by a close
  // that could not write to the library: the session's copy beside its
  // files holds the catalog as it is now, or the user gave it up.
  bool library_kept_aside() const;
  // kept_session_copy: the copy of a catalog that a session kept after the
  // library's files were replaced, and that stopped before its user chose
  // (found in the library folder when it opened), offered to the user.
  std::optional<std::string> kept_session_copy() const;
  // open_kept_copy: makes the library that copy (the snapshot and the log
  // on disk kept beside it as "catalog.snap.replaced-N" and the like) and
  // opens it again; the copy goes. keep_library_as_is: the copy goes and
  // the library stays as it is.
  [[nodiscard]] std::expected<void, EngineError> open_kept_copy();
  void keep_library_as_is();
  // check_library: whether the session could switch to the library at
  // `path`, without opening anything; the folder it would open.
  [[nodiscard]] std::expected<std::filesystem::path, EngineError> check_library(
      const std::filesystem::path& path, library::Consent consent = {}) const;
  // judge_library: the verdict an opening of `path` would take (nothing
  // when it is no folder a library can be opened in: check_library says
  // why), without changing anything.
  std::optional<library::Judgement> judge_library(const std::filesystem::path& path,
                                                  library::Consent consent = {}) const;
  // known_libraries: the folders the settings name as libraries (the
  // remembered library, the recent list), which every opening takes as
  // knowing the folder.
  library::KnownLibraries known_libraries;
  // persist_if_dirty: the frame loop's write (failing disks retried at most
  // every two seconds), and the check of the library's files.
  void persist_if_dirty();
  // check_library_files: looks whether another program touched the
  // library's snapshot or log, at most every second (`now`: at once, as
  // when the window is focused again): once they were replaced, nothing
  // more is written to them and the session's catalog is kept beside them
  // at once. The files are also watched on a thread of its own, which
  // calls `wake_window` when they look touched, so that an idle window
  // checks them too.
  void check_library_files(bool now = false);
  std::function<void()> wake_window;
  // unsaved: (changes not in the library's files, last write error) while
  // writes fail: the queued operations; once the library's files were
  // replaced, the values they lack (counted once the session's copy is
  // written; before, the operations logged since the last snapshot too).
  // The face boxes the user removed that could not be written are counted
  // with them ("removed faces: " and the system's error).
  std::optional<std::pair<std::size_t, std::string>> unsaved() const;
  // unsaved_catalog: the same of the catalog's changes alone.
  std::optional<std::pair<std::size_t, std::string>> unsaved_catalog() const;
  // catalog_written: every change committed is in the library's files
  // (none queued, none being written); true without a library on disk.
  bool catalog_written() const;
  void compact_soon();
  [[nodiscard]] std::expected<void, EngineError> compact_library();
  // view_json: the view as view.json text; save_view writes it at closing.
  std::string view_json() const;
  void save_view();
  // original_guard / check_write_target: the protection of originals.
  originals::OriginalGuard original_guard() const;
  std::optional<std::string> check_write_target(const std::filesystem::path& target) const;
  memory::MemoryReport memory_report() const;

  // ---- exports (cmd/export_cmds.cpp, export_run.cpp)
  // all_export_presets: the built-in presets (true), then the user's (false).
  std::vector<std::pair<exports::ExportPreset, bool>> all_export_presets() const;
  // export_params: the parameters of an export with its `preset` resolved
  // and the given keys laid over the preset's.
  std::expected<json::Value, std::string> export_params(const json::Value& params) const;
  // after_export: the batch's step after its files are written (the hand-off
  // to Apple Photos when the options ask for it), or why it can't be made.
  std::expected<exports::AfterExport, std::string> after_export(const exports::ExportOptions& options) const;
  // with_demo: a throwaway session seeded with the demo photos.
  static Session with_demo();

  // ---- parts of the session, in declaration order
  catalog::Catalog catalog;
  catalog::query::Filter filter;
  view::Selection selection;
  std::vector<UndoEntry> undo;
  std::vector<UndoEntry> redo;
  std::vector<rename::SidecarMove> sidecar_repairs;
  std::optional<Interaction> interaction;
  denoise::State denoise;
  std::optional<std::string> face_model_dir;
  face_download::Downloads face_downloads;
  model_download::Downloads model_downloads;
  cmd::geocode::PlaceNames place_names;
  face_models::ModelCatalog face_model_catalog;
  faces_index::FacesState faces;
  std::optional<json::Value> clipboard;
  std::optional<view::Browse> browse;
  std::optional<std::string> library_folder;
  std::optional<json::Value> metadata_clipboard;
  std::vector<develop::presets::SettingsGroup> copy_groups;
  presets::PresetList presets;
  std::uint64_t preset_generation = 0;
  std::vector<std::string> profile_favorites;
  std::vector<std::string> profile_recent;
  std::deque<JournalEntry> journal;
  std::vector<catalog::Op> queued_ops;
  // QueuedText: the journal text of queued_ops as one frame
  // (catalog::journal::frame_text), made on another thread; good while
  // queued_ops holds exactly the `ops` operations it was made of and
  // commit_count is `at`.
  struct QueuedText {
    std::size_t ops = 0;
    std::uint64_t at = 0;
    std::string text;
  };
  std::optional<QueuedText> queued_text;
  // write_behind: every frame's record is written on the journal's thread,
  // whatever its size, while a job that commits photo by photo runs, so
  // that no frame waits for the disk's sync.
  bool write_behind = false;
  // compaction_held: while a bulk import files its photos a batch at a
  // time, the log is not compacted (each snapshot would write the whole
  // growing library again); the compaction follows its end.
  bool compaction_held = false;
  // hold_opening_writes: an opening's writes in the background (the
  // program's own copy of the snapshot, a compaction its log is due for)
  // start at the frame loop's first write (persist_if_dirty), so that the
  // library answers before them; set by the window before it opens one.
  bool hold_opening_writes = false;
  media::MediaCache media;
  std::function<std::string()> clock;
  segment::Segmenter segmenter;
  std::unique_ptr<library::Library> library;
  std::shared_ptr<const library::Token> library_token;
  std::optional<json::Value> last_export;
  std::vector<exports::ExportPreset> export_presets;
  std::vector<cmd::metadata::MetadataPreset> metadata_presets;
  std::vector<cmd::filters::FilterPreset> filter_presets;
  std::vector<cmd::curves::CurvePreset> curve_presets;
  std::vector<cmd::manage::LabelSet> label_sets;
  // target_album: where album.toggleTarget puts photos (none: the Quick
  // Collection); kept by the session only.
  std::optional<catalog::model::AlbumId> target_album;
  std::unordered_map<std::string, std::array<float, 64>> similarity_cache;
  std::vector<cmd::lut_profiles::LutProfile> lut_profiles;
  // lut_temp: the private folder of imported LUT copies while no library is
  // on disk (removed with the session), or null.
  std::shared_ptr<const void> lut_temp;
  // import_stamps: the watched folder's scan memory: path text → the size
  // seen at the last scan, or all bits set once handed to an import; in
  // memory only, emptied when a library opens.
  std::unordered_map<std::string, std::uint64_t> import_stamps;
  // moves_finished: the originals an earlier import's unfinished move left
  // at the source and that were removed since (its copies are whole in the
  // library), for the import window to say so; it empties them.
  std::vector<std::string> moves_finished;
  // files_left: the files the last undo of a moving import could not put
  // back where they came from, as (where they are, why); the undo's answer
  // names them, and empties this.
  std::vector<std::pair<std::string, std::string>> files_left;
  // moves_unfinished_why: a move an earlier import recorded that was not
  // finished because that could not be done safely (import::kMovesDamaged
  // and the others); moves_unfinished: its originals with their copies
  // (path texts; none when the record does not read). Until the user
  // chooses (import::finish_moves_by_bytes).
  std::optional<std::string> moves_unfinished_why;
  std::vector<std::pair<std::string, std::string>> moves_unfinished;
  std::vector<cmd::keywords::KeywordSet> keyword_sets;
  std::optional<std::string> keyword_set;
  std::vector<std::string> recent_keywords;
  std::unordered_map<PhotoId, Settings> before_states;
  std::unordered_map<std::string, media::ProbeInfo> probe_cache;
  std::optional<sync::FolderChanges> folder_changes;
  activity::Activity activity;
  std::shared_ptr<cmd::previews::PreviewBuild> preview_build;
  import::ImportDefaults import_defaults;
  std::optional<std::string> smart_previews_dir;
  // photo_library_runner: runs the Photos script (none where the system has
  // no Apple Photos: hand-offs are then refused).
  apple_photos::Runner photo_library_runner;
  std::shared_ptr<apple_photos::Imports> photos_imports;

  // plain fields
  view::LibrarySource source;
  catalog::query::Sort sort;
  // dates_in_album: the plain album the user asked to see by capture date
  // (library.sort with albumOrder false), which then shows its photos in
  // date order rather than its own; until another source is shown or
  // albumOrder true.
  std::optional<catalog::model::AlbumId> dates_in_album;
  std::optional<PhotoId> previous_photo;
  std::uint64_t library_gen = 0;
  std::uint32_t depth = 0;
  std::uint64_t commit_count = 0;
  std::uint32_t cache_mb = 0;
  std::uint32_t forget_local_days = 30;
  bool auto_write_xmp = false;
  std::uint8_t xmp_naming = 0;
  bool auto_sync = false;
  bool skip_sidecars_once = false;
  // xmp_warnings: failures of automatic sidecar writing for the user (the
  // newest 100).
  std::vector<std::string> xmp_warnings;
  // SidecarWritten: what the session last wrote into a sidecar (or read
  // from it at import); kept in the library folder too (sidecar::kStateFile)
  // and read back when the library opens.
  using SidecarWritten = sidecar::SidecarState;
  // sidecars_written: by the sidecar's path.
  std::unordered_map<std::string, SidecarWritten> sidecars_written;
  // sidecar_state_lines: about how many lines the library folder's sidecar
  // state file holds (its writes since the opening on top of what it had).
  std::size_t sidecar_state_lines = 0;
  // outside_sidecar_changes, outside_sidecar_losses: see
  // take_outside_sidecar_changes and take_outside_sidecar_losses.
  std::vector<PhotoId> outside_sidecar_changes;
  std::vector<PhotoId> outside_sidecar_losses;
  std::vector<PhotoId> unrecorded_sidecars;
  // sidecars_before: by the sidecar's path, what it held before the
  // session's last write there and when that was: for a short while, what
  // tells a program that wrote the file back over that write (having read
  // it before) from one that changed the values.
  struct SidecarBefore {
    sidecar::SidecarState state;
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<std::string, SidecarBefore> sidecars_before;
  // photos_at_open: the photos as they were when the library was opened:
  // what tells the values the user changed in this session.
  catalog::Catalog::PhotoMap photos_at_open;
  bool in_desktop_app = false;
  std::optional<std::uint32_t> selected_mask;
  std::optional<std::uint32_t> selected_spot;

  // prober: probes one photo file for import, relinking and reloading;
  // none: nothing is read (placeholder probes).
  media::SharedProber prober;
  // move_fs: the file system undo and redo move photo files through
  // (none: the real one).
  std::shared_ptr<rename::MoveFs> move_fs;

  // availability: the file-availability checker, installed with the
  // library store; without it no file counts as missing.
  std::shared_ptr<availability::Checker> availability;

  // sidecar_writer: writes the XMP sidecars of the given photos and
  // returns the failures (sidecar::auto_write unless replaced). Without it
  // nothing is written.
  std::function<std::vector<std::string>(Session&, const std::vector<PhotoId>&)> sidecar_writer;
  // finish_sidecar_writes: when the sidecar writer leaves writes pending,
  // writes them now; called before sidecars are written, moved or removed
  // by other means and before the library closes (none: nothing pending).
  std::function<void(Session&)> finish_sidecar_writes;
  // sidecars_due: told, before the catalog changes of an action are
  // written, which photos' sidecars the action will rewrite, so that a
  // writer that leaves writes pending can record them first and a kill
  // loses none (none: nothing recorded).
  std::function<void(Session&, const std::vector<PhotoId>&)> sidecars_due;

  // xmp_prefs: the XMP preferences as one record.
  sidecar::XmpPrefs xmp_prefs() const {
    return sidecar::XmpPrefs{auto_write_xmp, xmp_naming == 1 ? sidecar::SidecarNaming::Full : sidecar::SidecarNaming::Stem};
  }

 private:
  std::string visible_key() const;
  std::string source_key() const;
  void rebuild_visible(std::string key, std::uint64_t revision);

  std::shared_ptr<const std::vector<PhotoId>> visible_;
  std::uint64_t visible_gen_ = 0;
  std::optional<std::pair<std::uint64_t, std::string>> visible_key_;
  // What the key text above was made from: while these are equal (and
  // the list does not move with the clock) the text is the same, so it
  // need not be written again.
  struct VisibleInputs {
    view::LibrarySource source;
    catalog::query::Filter filter;
    catalog::query::Sort sort;
    std::optional<view::Browse> browse;
    std::optional<std::string> library_folder;
    std::optional<std::uint64_t> availability_changes;
    std::optional<catalog::model::AlbumId> dates_in_album;
    bool operator==(const VisibleInputs&) const = default;
  };
  std::optional<VisibleInputs> visible_inputs_;
  std::optional<std::tuple<std::uint64_t, std::string, std::uint64_t>> source_count_;

  // order_recently_added: `ids` in the Recently Added order (newest import
  // first, then file name, then id). The order last made is kept while that
  // source is shown, each photo with the record it was placed by, so that a
  // batch of newly filed photos is merged into it rather than the whole
  // list sorted again. Holding the records keeps them from being changed in
  // place: a photo whose record is no longer the catalog's has changed.
  void order_recently_added(std::vector<PhotoId>& ids);
  struct RecentEntry {
    PhotoId id;
    std::array<unsigned char, 16> prefix;  // the name's cmp_name prefix
    std::shared_ptr<const catalog::model::Photo> record;
  };
  std::vector<RecentEntry> recent_order_;
};

}  // namespace engine
