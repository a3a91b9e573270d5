// Commands that read files the user names (LUTs and their archives and
// folders, preset files, curve presets, a keyword list, a track log, a
// face model), those that read a photo's file whole (All Metadata,
// Reload from Disk, Duplicate, Locate Photo) and those that read and write
// its sidecar (Save Metadata to File, Read Metadata from File), run in two
// halves: the files
// are read and parsed away from the session, on any thread, then what they
// hold is taken into the session on its own thread. The window runs the first half as a job of
// the activity list, so that no frame waits for a large file; execute runs
// the two one after the other.
//
//   auto planned = engine::cmd::reads::plan(session, id, params);   // the session's thread
//   engine::cmd::reads::Take take = planned->read(progress);         // any thread
//   auto answer = session.run_command(id, take);                     // the session's thread
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "engine/cmd/command.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::reads {

// Progress: what a first half tells as it goes, and whether it is asked to
// stop (it then ends after the file it is at, and what it read so far is
// taken in).
class Progress {
 public:
  virtual ~Progress() = default;
  // at: the item it is at (counting from 0, of its Read's total), and the
  // name of the file it reads.
  virtual void at(std::uint64_t index, std::string_view name);
  virtual bool stopped() const;
};

// Take: the second half: what the files held taken into the session; the
// command's answer (a failure of the read included).
using Take = std::function<std::expected<json::Value, EngineError>(Session&)>;

// Read: a command's first half: `total` items (the paths it was given),
// read by `read`, which touches no session (all it needs of it was copied
// when it was planned).
struct Read {
  std::uint64_t total = 1;
  std::function<Take(Progress&)> read;
  // kept_when_stopped: a first half stopped part way has done what it did
  // (written files): its second half is taken in all the same.
  bool kept_when_stopped = false;
};

// Planned: a first half, or the refusal of the parameters (given at once,
// before anything is read).
using Planned = std::expected<Read, EngineError>;
using Planner = Planned (*)(Session& s, const json::Value& params);

// planner: the planner of command `id` when it reads files the user names,
// else null.
Planner planner(std::string_view id);
// ids: every command that does.
std::span<const std::string_view> ids();
// plan: planner(id) run; none for another command.
std::optional<Planned> plan(Session& s, std::string_view id, const json::Value& params);
// whole: the two halves of a planned command one after the other, on the
// session's thread.
std::expected<json::Value, EngineError> whole(Session& s, Planned planned);
// handler: the command table's handler of a reading command: plan and
// whole.
Handler handler(Planner planner);
// answered: a second half that only answers `outcome` (a file that could
// not be read, an answer that needs nothing of the session).
Take answered(std::expected<json::Value, EngineError> outcome);

// The planners, each beside its command.
Planned plan_profile_import(Session& s, const json::Value& params);   // profile.import
Planned plan_preset_import(Session& s, const json::Value& params);    // preset.import
Planned plan_curve_import(Session& s, const json::Value& params);     // curve.importPresets
Planned plan_keyword_import(Session& s, const json::Value& params);   // keyword.import
Planned plan_tracklog(Session& s, const json::Value& params);         // photo.autoTagTracklog
Planned plan_model_inspect(Session& s, const json::Value& params);    // faces.models.inspect
Planned plan_model_install(Session& s, const json::Value& params);    // faces.models.install
Planned plan_all_metadata(Session& s, const json::Value& params);     // photo.allMetadata
Planned plan_reload(Session& s, const json::Value& params);           // photo.reload
Planned plan_duplicate(Session& s, const json::Value& params);        // photo.duplicate
Planned plan_relink(Session& s, const json::Value& params);           // photo.relink
Planned plan_save_metadata(Session& s, const json::Value& params);    // photo.saveMetadataToFile
Planned plan_read_metadata(Session& s, const json::Value& params);    // photo.readMetadataFromFile

}  // namespace engine::cmd::reads
