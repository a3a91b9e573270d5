// engine::cmd::previews: rendering the preview cache ahead of time.
// library.buildPreviews renders the grid thumbnail and the loupe view of
// many photos on a thread of its own ("zv-build-previews") with up to three
// scoped workers ("previews-N"); library.previewProgress and
// library.cancelPreviews read and stop the session's current build, which
// the smart-preview builds share.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/activity.hpp"
#include "engine/render_job.hpp"
#include "engine/services.hpp"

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
// more, then marks it finished.
void run_all(std::vector<std::vector<media::RenderJob>> lists, PreviewBuild& build, activity::TaskGuard& guard,
             std::uint64_t workers);

// set_processor_count: the processor count builds use instead of the
// system's (tests); 0 puts the system's back.
void set_processor_count(std::uint64_t count);

}  // namespace engine::cmd::previews
