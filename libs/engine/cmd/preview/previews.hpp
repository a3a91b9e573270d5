// engine::cmd::previews: rendering the preview cache ahead of time.
// library.buildPreviews renders the grid thumbnail and the loupe view of
// many photos on a thread of its own ("zv-build-previews") with up to three
// scoped workers ("previews-N"); library.previewProgress and
// library.cancelPreviews read and stop the session's current build, which
// the smart-preview builds share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/session/activity.hpp"
#include "engine/session/error.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/services.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::previews {

// Size: standard (a long edge of `edge` pixels at most) or full size.
struct Size {
  bool full = false;
  std::uint64_t edge = 2048;
};

// worker_count: one worker per four processors, at most 4 and at most the
// number of photos (at least 1); full-size builds at most 2.
std::uint64_t worker_count(std::uint64_t processors, std::uint64_t photos, bool full);

// jobs_for: the photo's loupe and thumbnail jobs, the larger box first;
// empty for a photo the catalog does not hold.
std::vector<media::RenderJob> jobs_for(Session& session, catalog::model::PhotoId photo, Size size);

// run_photo: renders one photo's jobs into the preview cache, decoding its
// file once; true when every job rendered.
bool run_photo(std::vector<media::RenderJob> list);

// run_all: runs the whole build on the calling thread and `workers` - 1
// more, then drops its activity entry and marks it finished.
void run_all(std::vector<std::vector<media::RenderJob>> lists, PreviewBuild& build, activity::TaskGuard guard,
             std::uint64_t workers);

// set_processor_count: the processor count builds use instead of the
// system's (tests); 0 puts the system's back.
void set_processor_count(std::uint64_t count);

// ---- smart previews (previews_smart.cpp)

// SMART_WRITE: held by every writer of smart-preview files for one photo at
// a time, from the check of its file to the end of its write, so that the
// background build, a synchronous build and the look refresh never work on
// smart previews at the same moment.
extern std::mutex SMART_WRITE;

// SmartItem: one photo to build, repair, refresh or discard.
struct SmartItem {
  catalog::model::PhotoId id;
  // path: the photo's sharded smart-preview path.
  std::filesystem::path path;
  // source: where its pixels come from; none when discarding.
  std::optional<media::SourceRef> source;
  // fitted_look: the photo's raw format qualifies for the fitted camera
  // look (only then does an older look make its file stale).
  bool fitted_look = false;
  // original: the photo's file, whose permission bits its smart preview
  // never opens up (catalog::safe_file::derived_mode).
  std::filesystem::path original;
};

// SmartCounts: what a run did.
struct SmartCounts {
  std::uint64_t built = 0;
  std::uint64_t repaired = 0;
  std::uint64_t refreshed = 0;
  std::uint64_t stale_kept = 0;
  std::uint64_t removed = 0;
  std::vector<std::pair<catalog::model::PhotoId, std::string>> failed;
  // json: {built, repaired, refreshed, staleKept, removed, failed: [[id, text]]}.
  json::Value json() const;
  // add: the counts of another run added to these.
  void add(SmartCounts other);
};

// SmartPlan: what one library.smartPreviews run works through.
struct SmartPlan {
  std::filesystem::path folder;
  std::vector<SmartItem> items;
  bool custom = false;
  bool discard = false;
};

// plan_smart: the run library.smartPreviews `params` asks for (its
// targets, or the photos in view), made on the session's thread.
[[nodiscard]] std::expected<SmartPlan, EngineError> plan_smart(Session& session, const json::Value& params);

// smart_run: builds (or discards) the items' smart previews in `folder`,
// one photo at a time under SMART_WRITE. A custom folder must pass
// check_writable first; the default one is created. With a progress record
// the run stops when it is cancelled and counts into it. An error text only
// when the folder cannot be used.
std::expected<SmartCounts, std::string> smart_run(const std::filesystem::path& folder, std::vector<SmartItem> items,
                                                  bool custom, bool discard, PreviewBuild* build,
                                                  activity::TaskGuard* guard);

// has_smart_preview: the photo has a valid smart preview in the current
// folder.
bool has_smart_preview(const Session& session, catalog::model::PhotoId photo);

// location_json: {path, default, custom, available, count, bytes}.
json::Value location_json(const Session& session);

// refresh_stale_smart_previews: starts the look refresh ("zv-smart-look")
// of an opened library unless its folder is missing or already checked
// against the current look, or the session reads no photo files; the
// thread, or none.
std::optional<std::thread> refresh_stale_smart_previews(Session& session);

// refresh_stale: re-renders the items whose files are stale, then writes the
// folder's look marker; reports by logging.
void refresh_stale(const std::filesystem::path& folder, std::vector<SmartItem> items);

}  // namespace engine::cmd::previews
