// A prepared import made into its changes before they are committed, for a
// caller that commits them together with changes of its own.
//
//   auto staged = engine::import::stage_prepared(session, options, import_time, std::move(prepared));
//   ... change staged.ops, or commit them with more ...
//   auto report = engine::import::commit_staged(session, std::move(staged));
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "catalog/op.hpp"
#include "engine/importing/import.hpp"

namespace engine::import {

// StagedImport: the changes of a prepared import (new photos, restores,
// Local photos taken in), not yet committed. `label` names its undo step;
// `moves` point into `prepared`, which the import keeps.
struct StagedImport {
  ImportReport report;
  std::vector<catalog::Op> ops;
  std::string label;
  std::vector<const import_move::Placed*> moves;
  Prepared prepared;
};

// stage_prepared: the changes of the prepared files (photo ids are taken
// from the catalog now).
[[nodiscard]] StagedImport stage_prepared(Session& session, const ImportOptions& options, const std::string& import_time,
                                          Prepared prepared);
// commit_staged: the changes as one undo step, then the moves finished, as
// commit_prepared does.
[[nodiscard]] std::expected<ImportReport, EngineError> commit_staged(Session& session, StagedImport staged);
// finish_moves: the second half of commit_staged, for changes the caller
// committed: moved originals are removed once the library is saved.
ImportReport finish_moves(Session& session, StagedImport staged);

}  // namespace engine::import
