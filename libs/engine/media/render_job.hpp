// engine::media::RenderJob: one self-contained request for the pixels of a
// photo, built on the GUI thread (engine::Session::thumb_job, loupe_job,
// export_job …) and run on any thread without the session; and
// QuickJob, which answers at once from the preview caches or a raw's
// embedded preview before the full render is ready.
//
//   auto job = session.thumb_job(photo, 256);
//   if (job) pool.submit(slot, job->job_key, 0, [j = std::move(*job)]() mutable {
//     return engine::media::RenderJob::run(std::move(j)); });
//   ... session.accept(result);   // back on the GUI thread
//
// Every key change made by a modifier is an exclusive or, so taking an
// option back restores the job's key.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/media/display.hpp"
#include "engine/media/face_tiles.hpp"
#include "engine/media/media.hpp"
#include "pipeline/output.hpp"
#include "pipeline/render.hpp"
#include "pipeline/stage_cache.hpp"
#include "pipeline/visualize.hpp"
#include "pipeline/window.hpp"
#include "preview/cache.hpp"
#include "preview/hash.hpp"
#include "raster/histogram.hpp"


namespace engine::media {

// Rendered: a display image (sRGB RGBA8, or monitor colours) with its
// histogram, and the export pixels of a deep output.
using Rendered = pipeline::Rendered;

// RenderOptions: what a render is asked for besides the settings.
using RenderOptions = pipeline::RenderRequest;

// pipeline_info: the render pipeline's record of a source's facts.
pipeline::SourceInfo pipeline_info(const SourceInfo& facts);

// Renderer: a develop renderer standing in for the render pipeline (tests
// and benchmarks install one with set_renderer; null puts the pipeline
// back).
using Renderer = std::function<std::expected<Rendered, std::string>(
    const raster::Image<raster::Rgb>& source, const SourceInfo& facts, const develop::settings::DevelopSettings& settings,
    const RenderOptions& options, pipeline::StageCache* stages)>;
void set_renderer(std::shared_ptr<const Renderer> renderer);

struct Developed {
  std::expected<Rendered, std::string> rendered;
  std::optional<std::string> gpu_note;  // why the GPU was not used, when it failed
};
// develop_reporting: one render of the source, on the GPU when allowed and
// possible, else on the CPU.
// develop_taking: the same, whose CPU render may take the pixels of a
// writable source held by `source` alone (take_pixels).
Developed develop_reporting(const SceneImage& source, const SourceInfo& facts,
                            const develop::settings::DevelopSettings& settings, const RenderOptions& options,
                            pipeline::StageCache* stages, bool gpu_allowed);
Developed develop_taking(SceneImage source, const SourceInfo& facts, const develop::settings::DevelopSettings& settings,
                         const RenderOptions& options, bool gpu_allowed);

using SharedSettings = std::shared_ptr<const develop::settings::DevelopSettings>;
using SharedCache = std::shared_ptr<preview::PreviewCache>;

struct RenderResult;

struct RenderJob {
  std::optional<preview::hash::Hash128> source_key;
  std::optional<pipeline::PixelWindow> region;
  std::optional<pipeline::output::DisplaySpace> display_space;
  std::optional<pipeline::output::Proof> proof;
  pipeline::visualize::Overlay overlay;
  std::uint64_t max_width = 1;
  std::uint64_t max_height = 1;
  bool final_quality = true;
  bool apply_crop = true;
  std::uint8_t deep_output = 0;
  std::uint8_t output_space = 0;
  SourceInfo info;
  SharedCache thumb_cache;
  std::optional<preview::hash::Hash128> thumb_key;
  SharedCache view_cache;
  std::optional<preview::hash::Hash128> view_key;
  std::optional<std::string> path;
  // file_size: the size of the photo's file at `path`, as the catalog
  // records it (what cover_bytes holds of it read whole).
  std::uint64_t file_size = 0;
  std::optional<face_tiles::PreviewCut> preview_cut;
  SourceRef source_ref;
  SharedSettings settings;
  std::uint64_t tick = 0;
  std::uint64_t cache_generation = 0;
  // rereads: MediaCache::rereads of the photo when the job was built.
  std::uint64_t rereads = 0;
  PhotoId photo;
  std::uint64_t job_key = 0;
  std::shared_ptr<pipeline::StageCache> stages;
  std::shared_ptr<const display::Display> display;
  SourceLevel source_level = SourceLevel::Thumb;
  // take_source: the render may use the decoded source's pixels as its
  // working image (a job whose source is not wanted afterwards, such as an
  // export's); the result then carries no decoded source.
  bool take_source = false;
  // rows: the sink an 8-bit whole-frame render hands its finished rows to
  // in strips (see pipeline::RenderRequest::rows); the GPU does not, and
  // a render it makes arrives whole as ever.
  std::shared_ptr<pipeline::finish::RowSink> rows;
  // cover_bytes: the most the job holds at once (its source's decode, the
  // source picture and the render), reserved as one in the memory budget
  // before it starts (base::ledger::Cover), so that a large render waits
  // for its room or is refused as too large; 0 for a job whose steps
  // reserve as they go (the decode of a small one is all it holds).
  std::uint64_t cover_bytes = 0;

  RenderOptions options() const;

  // The modifiers (see each): every key change is an exclusive or.
  [[nodiscard]] RenderJob with_proof(std::optional<pipeline::output::Proof> proof) &&;
  [[nodiscard]] RenderJob with_overlay(pipeline::visualize::Overlay overlay) &&;
  [[nodiscard]] RenderJob with_display(std::shared_ptr<const display::Display> display) &&;
  [[nodiscard]] RenderJob with_stages(std::shared_ptr<pipeline::StageCache> stages) &&;
  // with_hidden_grading: the colour-grading wheels flagged (shadows,
  // midtones, highlights) rendered neutral; such a job never stores.
  [[nodiscard]] RenderJob with_hidden_grading(bool shadows, bool midtones, bool highlights) &&;

  // run: run_unguarded inside the panic guard ("the render"). A job run on
  // a thread whose work was cancelled (base::ledger::CancelScope) stops
  // waiting for room, makes and stores nothing more, and answers
  // "cancelled".
  static RenderResult run(RenderJob job);
  static RenderResult run_unguarded(RenderJob job);
};

// QuickOrigin: where a quick job's image came from.
enum class QuickOrigin : std::uint8_t { Cache = 0, Embedded = 1, Fallback = 2, None = 255 };

struct RenderResult {
  std::optional<preview::hash::Hash128> source_key;
  std::optional<std::uint64_t> display_key;
  std::expected<Rendered, std::string> rendered = std::unexpected(std::string());
  std::optional<DecodedSource> decoded_source;
  std::optional<std::string> gpu_note;
  std::uint64_t tick = 0;
  std::uint64_t rereads = 0;
  PhotoId photo;
  std::uint64_t job_key = 0;
  SourceLevel source_level = SourceLevel::Thumb;
  QuickOrigin quick_origin = QuickOrigin::None;
  // partial: the picture was developed from a file that gave only part of
  // it (SourceInfo::partial).
  bool partial = false;
};

struct QuickJob {
  std::vector<std::pair<SharedCache, preview::hash::Hash128>> caches;
  std::optional<std::pair<std::string, SharedPreviewLoader>> embedded;
  std::uint64_t max_edge = 1;
  std::uint64_t tick = 0;
  PhotoId photo;
  std::uint64_t job_key = 0;
  std::optional<RenderJob> fallback;

  static RenderResult run(QuickJob job);
  static RenderResult run_unguarded(QuickJob job);
};

// The render cache keys' layout number and the camera-profiles key fed
// into every cache key.
inline constexpr std::uint64_t kKeyLayout = 62;

// source_identity: the text that names a photo's pixels: its content hash,
// "demo:{scene}", or "file:{path}:{size}".
std::string source_identity(const catalog::model::Photo& photo);
preview::hash::Hash128 source_key(const catalog::model::Photo& photo);
// source_key_of: the same from the identity text.
preview::hash::Hash128 source_key_of(std::string_view identity);

}  // namespace engine::media

namespace engine::camera_profiles {
// cache_key: the process-wide value that names the camera profiles in use;
// cached renders made with other profiles are not found.
std::uint64_t cache_key();
// set_cache_key: replaces the value for the rest of the process (tests).
void set_cache_key(std::uint64_t key);
}  // namespace engine::camera_profiles
