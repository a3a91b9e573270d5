// File moves with sidecars: planning new names for a batch of photos,
// moving one file (a change of letter case alone goes through a temporary
// name), moving a photo file together with its XMP sidecars and undoing
// what it can when a step fails, moving a batch with roll-back, and the
// bookkeeping that lets a half-done sidecar move be finished safely later.
//
// Nothing is ever overwritten and nothing is lost: a failure leaves every
// file at its old place or at its new place, and the message says which;
// sidecar moves that could not be finished come back as pending moves for
// the session to keep and retry once the packets they carry are unchanged.
//
// All file access goes through MoveFs (engine/files/move_fs.hpp).
//
//   engine::rename::RealFs fs;
//   if (auto e = engine::rename::move_all(fs, {{"/a/IMG_1.CR3", "/a/Trip_001.CR3"}}))
//     keep(e->sidecars), report(e->message);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/op.hpp"
#include "engine/files/move_fs.hpp"
#include "engine/sidecars/move.hpp"
#include "json/value.hpp"

namespace engine::rename {

// RenamePlan: one planned rename: the photo, its present and new file
// names, and its present and new full paths (none for a photo without a
// file).
struct RenamePlan {
  catalog::model::PhotoId id;
  std::string from;
  std::string to;
  std::optional<std::string> from_path;
  std::optional<std::string> to_path;
  bool operator==(const RenamePlan&) const = default;

  // to_json: {from, from_path?, id, to, to_path?}.
  json::Value to_json() const;
};

using PhotoRef = std::shared_ptr<const catalog::model::Photo>;
using MovePair = std::pair<std::string, std::string>;
using ExistsFn = std::function<bool(const std::string&)>;
using SameFileFn = std::function<bool(const std::string&, const std::string&)>;

// rename_photos: the photos of the ids, in order: unknown ids skipped, a
// file that several ids share taken once (for its first id), photos
// without a file always taken.
std::vector<PhotoRef> rename_photos(const catalog::Catalog& catalog, const std::vector<catalog::model::PhotoId>& ids);

// plan_rename_core: one plan per photo: the template's name for sequence
// numbers from `start`; a name taken on disk (`exists`) or by an earlier
// photo of the batch gets -1, -2 …; the photo's own path, or a new
// spelling of it (`same_file`), is never a collision. Nothing on disk
// changes.
std::vector<RenamePlan> plan_rename_core(const std::vector<PhotoRef>& photos, std::string_view tmpl,
                                         std::uint64_t start, const ExistsFn& exists, const SameFileFn& same_file);

// plan_rename_photos: plan_rename_core with RealFs's same_file.
std::vector<RenamePlan> plan_rename_photos(const std::vector<PhotoRef>& photos, std::string_view tmpl,
                                           std::uint64_t start, const ExistsFn& exists);

// is_respelling: `to` is `from` with other letter case on a file system
// that ignores case (different paths, same text lower-cased, and `to`
// exists as the same file).
bool is_respelling(MoveFs& fs, const std::filesystem::path& from, const std::filesystem::path& to);

// move_one: rename_no_replace, or for a respelling a move through the
// temporary name ".zv-rename-{pid}-{n}" in the same folder.
[[nodiscard]] IoResult<> move_one(MoveFs& fs, const std::filesystem::path& from, const std::filesystem::path& to);

// SidecarNaming of a candidate: IMG_1.xmp (stem) or IMG_1.CR3.xmp (full).
enum class Naming : std::uint8_t { Stem, Full };

struct SidecarCandidate {
  std::filesystem::path path;
  Naming naming = Naming::Stem;
  bool upper = false;
};

// sidecars: the four sidecar candidates of a photo path: P.XMP, P.xmp,
// P.ext.XMP, P.ext.xmp.
std::vector<SidecarCandidate> sidecars(const std::filesystem::path& photo);
// sidecar_destination: where the candidate goes when its photo moves to
// `to` (the same naming and letter case).
std::filesystem::path sidecar_destination(const SidecarCandidate& c, const std::filesystem::path& to);

// MoveError: a failed photo move: the message, the sidecar moves it leaves
// pending, and whether the photo file is at its new path.
struct MoveError {
  std::string message;
  std::vector<SidecarMove> sidecars;
  bool moved = false;
};

// move_file_with moves a photo file and its present sidecars. Refused
// before anything moves when the target, or a present sidecar's target,
// is taken ("{} already exists"). A failure moves back what it can.
std::optional<MoveError> move_file_with(MoveFs& fs, const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// BatchMoveError: a failed batch: the message, the (from, to) moves that
// stayed done (`stuck`), and every pending sidecar move.
struct BatchMoveError {
  std::string message;
  std::vector<MovePair> stuck;
  std::vector<SidecarMove> sidecars;
};

// move_all moves the (from, to) path texts in order; at the first failure
// the moves done so far are undone, last first.
std::optional<BatchMoveError> move_all(MoveFs& fs, const std::vector<MovePair>& moves);

// ---- retained packets and pending moves

// packet_aliases: the retained paths equal to `path` or naming its file.
std::vector<std::filesystem::path> packet_aliases(const std::vector<RetainedPacket>& retained,
                                                  const std::filesystem::path& path, MoveFs& fs);
// advance_packets: the retained packet of the aliases now lives at
// `new_path` (after a move the old entries whose files are gone go).
void advance_packets(std::vector<RetainedPacket>& retained, const std::vector<std::filesystem::path>& aliases,
                     const std::filesystem::path& new_path, bool copied, MoveFs& fs);
// note_companions: every pending move carries a copy of the retained list.
void note_companions(std::vector<SidecarMove>& pending, const std::vector<RetainedPacket>& retained);

// validate: none when the packet file still has its recorded version.
std::optional<std::string> validate(const RetainedPacket& packet, MoveFs& fs);

// validate_repair: whether the pending move is to be done as a copy, or
// why it cannot be finished now.
std::expected<bool, std::string> validate_repair(const SidecarMove& move, MoveFs& fs);

// touches: `path` names `move_path` (equal, same file, or the same name in
// the same folder, which catches a path that does not exist yet).
bool touches(const std::filesystem::path& move_path, const std::filesystem::path& path, MoveFs& fs);

// apply_repair finishes pending[index] and removes it; the list is
// unchanged on failure. An index past the end does nothing.
std::optional<std::string> apply_repair(MoveFs& fs, std::vector<SidecarMove>& pending, std::size_t index);

// retry_sidecars_for_paths finishes the pending moves that touch the paths
// (all are validated first), refusing when one of the paths holds a file
// the move does not know.
std::optional<std::string> retry_sidecars_for_paths(MoveFs& fs, std::vector<SidecarMove>& pending,
                                                    const std::vector<std::filesystem::path>& paths);

// ---- catalog side

// last_set_files: per photo the last setFile of the operation (batches
// walked depth first), in the order the photos were first met.
std::vector<catalog::ops::SetFile> last_set_files(const catalog::Op& op);

// set_file_ops_to appends to `out` the last setFile of each photo whose new
// file path is one of `targets`.
void set_file_ops_to(const catalog::Op& op, const std::set<std::string>& targets, std::vector<catalog::Op>& out);

// move_text: "{from} → {to}".
std::string move_text(const MovePair& move);

}  // namespace engine::rename
