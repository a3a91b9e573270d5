// File and folder moves that go with undo steps. Folder changes are carried
// out here; the moves of photo files with their sidecars belong to the
// import pipeline's file operations. Until those land, the stand-ins below
// answer that moving files and repairing sidecar moves are not available
// whenever they are given work, so nothing is reported as done that wasn't.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/op.hpp"
#include "engine/services.hpp"

namespace engine {
class Session;
struct UndoEntry;
}

namespace engine::internal {

// folder_on_disk: rename `from` to `to`; `to` empty: remove the empty
// folder `from`; `from` empty: create `to` ("{to} already exists" when it
// does). Both empty: nothing. Returns an error text on failure.
std::optional<std::string> folder_on_disk(std::string_view from, std::string_view to);

// follow_folder: the session's remembered folders (browsed folder, shown
// library folder) that lie in `from` now lie in `to`.
void follow_folder(Session& session, std::string_view from, std::string_view to);

// validate_repair: none when a half-done sidecar move can still be
// repaired, else the reason.
std::optional<std::string> validate_repair(const rename::SidecarMove& move);
// apply_repair completes the first pending move and removes it.
std::optional<std::string> apply_repair(std::vector<rename::SidecarMove>& moves);

struct BatchMoveError {
  std::string text;
  std::vector<std::pair<std::string, std::string>> stranded;
  std::vector<rename::SidecarMove> sidecar_moves;
};

// move_all moves each file (old, new) with its sidecars; on failure it moves
// back what it can.
std::optional<BatchMoveError> move_all(const std::vector<std::pair<std::string, std::string>>& moves);

// follow_stuck: the operations that bring the catalog in line with files
// that stayed where a failed move left them.
std::vector<catalog::Op> follow_stuck(Session& session, const UndoEntry& entry, const BatchMoveError& error);

}  // namespace engine::internal
