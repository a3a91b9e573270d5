/*
 * Answers requests for a photo's pixels by taking the cheapest source that can serve them: a
 * cached picture, a tile or embedded preview, and otherwise a decode followed by a develop on the
 * GPU or CPU. A job is shaped first through rvalue modifiers, which keep its key, caches and
 * options in step, and is then consumed by run, which turns a panic into an error result.
 * RenderJob::run_unguarded loads the source, passes it to develop_reporting or develop_taking,
 * converts to monitor colours and stores the picture; QuickJob can end in that same path through
 * its fallback. The installed renderer is process-wide state behind a mutex.
 */
#include "engine/media/render_job.hpp"

#include <atomic>
#include <bit>
#include <mutex>

#include "base/ledger.hpp"
#include "catalog/safe_file.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/guard.hpp"
#include "gpu/service.hpp"
#include "pipeline/lut.hpp"


namespace engine::media {
namespace {

std::mutex renderer_mutex;
std::shared_ptr<const Renderer> installed_renderer;

// Returns a copy of the shared pointer, so a render in progress keeps its renderer alive when
// set_renderer swaps it, and the lock is not held while the renderer runs.
std::shared_ptr<const Renderer> renderer() {
  std::lock_guard lock(renderer_mutex);
  return installed_renderer;
}

// Both multipliers are odd, so multiplying modulo 2^64 is reversible: two different hashes can't
// collapse into the same key term.
constexpr std::uint64_t kDisplayMix = 0xD6E8FEB86659FD93ull;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Gives the term a proof contributes to job_key. with_proof applies it by exclusive or, once to
// add a proof and once more to remove it, so it must depend on the proof's values alone.
std::uint64_t proof_mix(const pipeline::output::Proof& p) {
  // The warnings sit above the low byte: space value 0 gives 1 with no warnings, 257 with
  // dest_warning, 513 with display_warning and 769 with both.
  const std::uint64_t bytes = (static_cast<std::uint64_t>(p.space) + 1) + (std::uint64_t{p.dest_warning} << 8) +
                              (std::uint64_t{p.display_warning} << 9);
  return (std::rotl(p.profile, 16) ^ bytes) * 0xC2B2AE3D27D4EB4Full;
}

bool same_overlay(const pipeline::visualize::Overlay& a, const pipeline::visualize::Overlay& b) {
  return a.index() == b.index() && pipeline::visualize::key(a) == pipeline::visualize::key(b);
}

// take: a copy of a cached image's pixels (the cache keeps its own).
raster::Image<raster::Rgba8> take(const preview::SharedImage& image) { return *image; }

// Wraps bare pixels as a full result. The histogram is counted from the pixels again, and this has
// to happen before the image is moved away.
Rendered from_cache(raster::Image<raster::Rgba8> image) {
  Rendered r;
  r.histogram = raster::histogram::Histogram::of_srgb8(image);
  r.image = std::move(image);
  return r;
}

// Copies the fields that let the caller match a result to its request. It reads the job, so it
// must run before the job is moved from.
RenderResult result_of(const RenderJob& job) {
  RenderResult r;
  r.source_key = job.source_key;
  r.tick = job.tick;
  r.rereads = job.rereads;
  r.photo = job.photo;
  r.job_key = job.job_key;
  r.source_level = job.source_level;
  return r;
}

constexpr std::string_view kClosingText = "Kessimbra Veloro is closing";
constexpr std::string_view kCancelledText = "cancelled";

}  // namespace

void set_renderer(std::shared_ptr<const Renderer> r) {
  std::lock_guard lock(renderer_mutex);
  installed_renderer = std::move(r);
}

pipeline::SourceInfo pipeline_info(const SourceInfo& f) {
  pipeline::SourceInfo p;
  p.lens = f.lens;
  p.as_shot_temp = f.wb_temperature;
  p.as_shot_tint = f.wb_tint;
  p.raw = f.raw;
  p.relative_wb = f.relative_wb;
  p.fitted_look = f.fitted_look;
  p.scene_referred = f.raw;
  p.camera_color = f.camera_color;
  p.mattes = f.mattes;
  p.local_tone = f.local_tone;
  p.local_tone_usable = f.local_tone != nullptr;
  // Only a curve of exactly 32 knots is copied into the fixed-size Knots; with any other length
  // p.camera_tone keeps its initial value. Chroma is added only when make accepts the knots.
  if (f.camera_tone && f.camera_tone->knots.size() == 32) {
    pipeline::tone::CameraTone::Knots knots{};
    std::copy(f.camera_tone->knots.begin(), f.camera_tone->knots.end(), knots.begin());
    p.camera_tone = pipeline::tone::CameraTone::make(knots);
    if (p.camera_tone) p.camera_tone = p.camera_tone->with_chroma(f.camera_tone->chroma);
  }
  return p;
}

namespace {

// try_gpu: the render on the graphics card where the settings allow one,
// into `d`; false, with the card's reason in `d.gpu_note` when it declined,
// when the CPU must render.
bool try_gpu(Developed& d, const SceneImage& source, const pipeline::SourceInfo& info,
             const develop::settings::DevelopSettings& settings, const RenderOptions& options,
             pipeline::StageCache* stages) {
  // A hidden mask doesn't count: refine 5 with visible false still leaves the GPU open, while one
  // visible mask with refine above 0 sends the render to the CPU.
  const bool refined = std::any_of(settings.masks.begin(), settings.masks.end(),
                                   [](const develop::settings::Mask& m) { return m.visible && m.refine > 0; });
  // These cases are ruled out before the card is asked, so gpu_note stays empty; a note appears
  // only when try_render itself falls back.
  if (pipeline::lut::is_lut_profile(settings.profile.id) || refined || options.proof) return false;
  auto outcome = gpu::try_render(source, info, settings, options, stages);
  if (auto* done = std::get_if<pipeline::Rendered>(&outcome)) {
    d.rendered = std::move(*done);
    return true;
  }
  d.gpu_note = std::get<gpu::Fallback>(outcome).reason;
  return false;
}

}  // namespace

Developed develop_reporting(const SceneImage& source, const SourceInfo& facts,
                            const develop::settings::DevelopSettings& settings, const RenderOptions& options,
                            pipeline::StageCache* stages, bool gpu_allowed) {
  // Starts as an error with empty text, which doubles as the mark that nothing has been rendered
  // yet.
  Developed d{std::unexpected(std::string()), std::nullopt};
  // An installed renderer replaces the whole path, including the GPU attempt and the HDR
  // histogram, and receives the engine's own facts instead of the pipeline's record.
  if (auto r = renderer()) {
    d.rendered = (*r)(*source, facts, settings, options, stages);
    return d;
  }
  const pipeline::SourceInfo info = pipeline_info(facts);
  // The return value can be ignored because d.rendered holds a value only if the card delivered;
  // otherwise the CPU branch below runs and any gpu_note is kept beside its picture.
  if (gpu_allowed) try_gpu(d, source, info, settings, options, stages);
  if (!d.rendered) {
    d.rendered = stages ? pipeline::render_cached(source, info, settings, options, *stages)
                        : pipeline::render(*source, info, settings, options);
  }
  if (auto hdr = pipeline::hdr_histogram(*source, info, settings, options)) d.rendered->histogram = std::move(*hdr);
  return d;
}

Developed develop_taking(SceneImage source, const SourceInfo& facts, const develop::settings::DevelopSettings& settings,
                         const RenderOptions& options, bool gpu_allowed) {
  // The HDR histogram takes a second look at the source: only renders
  // without it may take the pixels.
  if (renderer() || settings.hdr.enabled || !source)
    return develop_reporting(source, facts, settings, options, nullptr, gpu_allowed);
  Developed d{std::unexpected(std::string()), std::nullopt};
  const pipeline::SourceInfo info = pipeline_info(facts);
  // The GPU gets its try while the source is still whole, since a refusal must leave the pixels
  // for the CPU render.
  if (gpu_allowed && try_gpu(d, source, info, settings, options, nullptr)) return d;
  // Taking needs `source` to be the last hold on a writable picture. When it is not, the source is
  // rendered in place and left unchanged.
  if (auto pixels = take_pixels(source)) {
    d.rendered = pipeline::render_taking(std::move(*pixels), info, settings, options);
  } else {
    d.rendered = pipeline::render(*source, info, settings, options);
  }
  return d;
}

// The content hash wins when there is one, so the identity then doesn't depend on path or size.
// Otherwise scene 3 gives "demo:3", and a file "a.jpg" of 1200 bytes gives "file:a.jpg:1200". This
// text is hashed into the source key, so changing its form changes the keys.
std::string source_identity(const catalog::model::Photo& photo) {
  if (photo.content_hash) return *photo.content_hash;
  if (const auto* demo = std::get_if<catalog::model::DemoSource>(&photo.source))
    return "demo:" + std::to_string(demo->scene);
  return "file:" + std::get<catalog::model::FileSource>(photo.source).path + ":" + std::to_string(photo.file_size);
}

preview::hash::Hash128 source_key(const catalog::model::Photo& photo) { return source_key_of(source_identity(photo)); }

preview::hash::Hash128 source_key_of(std::string_view identity) {
  preview::hash::Hasher128 h;
  h.str(identity);
  return h.finish();
}

RenderOptions RenderJob::options() const {
  RenderOptions o;
  o.region = region;
  o.display = display_space;
  o.proof = proof;
  o.overlay = overlay;
  o.width = max_width;
  o.height = max_height;
  o.full_quality = final_quality;
  o.crop = apply_crop;
  o.output = deep_output;
  // Clamps before the cast, so a stored 9 becomes 4 and no larger number reaches the enum.
  o.space = static_cast<pipeline::output::OutputSpace>(std::min<std::uint8_t>(output_space, 4));
  o.rows = rows;
  return o;
}

// Swaps the proof's term in job_key: the old one is cancelled and the new one added, so key K
// becomes K^A with proof A, K^B after a change to B, and K again with none. A proofed job loses
// its view cache, because the stored view is keyed without the proof; removing the proof restores
// the key but not the cache.
RenderJob RenderJob::with_proof(std::optional<pipeline::output::Proof> p) && {
  if (!proof && !p) return std::move(*this);
  if (!p) {
    job_key ^= proof_mix(*proof);
    proof.reset();
    return std::move(*this);
  }
  if (proof && *proof == *p) {
    view_cache.reset();
    view_key.reset();
    return std::move(*this);
  }
  if (proof) job_key ^= proof_mix(*proof);
  job_key ^= proof_mix(*p);
  proof = p;
  view_cache.reset();
  view_key.reset();
  return std::move(*this);
}

RenderJob RenderJob::with_overlay(pipeline::visualize::Overlay o) && {
  if (same_overlay(o, overlay)) {
    if (o.index() != 0) {
      view_cache.reset();
      view_key.reset();
    }
    return std::move(*this);
  }
  // The old term must be cancelled before `overlay` is overwritten, since it is computed from the
  // old value.
  job_key ^= pipeline::visualize::key(overlay) * kGolden;
  overlay = o;
  job_key ^= pipeline::visualize::key(overlay) * kGolden;
  // Alternative 0 is treated as having no overlay and may keep the view cache; any other picture
  // must neither be stored as the plain view nor be answered from it.
  if (o.index() != 0) {
    view_cache.reset();
    view_key.reset();
  }
  return std::move(*this);
}

RenderJob RenderJob::with_display(std::shared_ptr<const display::Display> d) && {
  // Thumbnail and deep-output jobs come back unchanged, which keeps monitor colours out of the
  // thumbnail cache and out of export pixels.
  if (thumb_cache || deep_output != 0) return std::move(*this);
  if (display) job_key ^= display->profile().hash() * kDisplayMix;
  if (d) job_key ^= d->profile().hash() * kDisplayMix;
  // The space is read before `d` is moved on the next line. The view cache can stay, because the
  // run stores an sRGB copy of a converted picture.
  display_space = d ? std::optional(d->space()) : std::nullopt;
  display = std::move(d);
  return std::move(*this);
}

// job_key is left alone, so a stage cache does not make it a different request. Attaching one does
// stop the run from taking the source's pixels.
RenderJob RenderJob::with_stages(std::shared_ptr<pipeline::StageCache> s) && {
  stages = std::move(s);
  return std::move(*this);
}

RenderJob RenderJob::with_hidden_grading(bool shadows, bool midtones, bool highlights) && {
  if (!shadows && !midtones && !highlights) return std::move(*this);
  // The settings are shared and const, so the wheels are neutralised in a private copy and other
  // holders see no change. At least one flag set means `settings` must not be null here.
  auto copy = std::make_shared<develop::settings::DevelopSettings>(*settings);
  auto neutral = [](develop::settings::Wheel& w) { w.hue = w.sat = w.lum = 0.0; };
  if (shadows) neutral(copy->grading.shadows);
  if (midtones) neutral(copy->grading.midtones);
  if (highlights) neutral(copy->grading.highlights);
  // One bit per wheel: shadows and highlights together give 1 | 4 = 5. If the hidden wheels were
  // neutral already, the two settings hashes cancel out and this term alone still changes the key.
  const std::uint64_t flags = std::uint64_t{shadows} | (std::uint64_t{midtones} << 1) | (std::uint64_t{highlights} << 2);
  job_key ^= copy->hash64() ^ settings->hash64() ^ (flags * kDisplayMix);
  settings = std::move(copy);
  thumb_cache.reset();
  thumb_key.reset();
  view_cache.reset();
  view_key.reset();
  // A tile cut from the embedded preview would skip the develop step and so ignore the hidden
  // wheels.
  preview_cut.reset();
  return std::move(*this);
}

namespace {

// cache_mode: the permission bits of a job's cached picture: never more
// readable than the photo's file (a demo photo has none).
mode_t cache_mode(const RenderJob& job) {
  return job.path ? catalog::safe_file::derived_mode(*job.path) : 0666;
}

}  // namespace

RenderResult RenderJob::run_unguarded(RenderJob job) {
  RenderResult r = result_of(job);
  // 1. A finished image in the cache.
  if (job.thumb_cache && job.thumb_key) {
    if (auto hit = job.thumb_cache->get_at(job.cache_generation, *job.thumb_key)) {
      r.rendered = from_cache(take(hit));
      return r;
    }
  }
  // A face tile cut from the embedded preview.
  if (job.preview_cut) {
    if (auto tile = job.preview_cut->cut()) {
      // The tile is copied into the cache first, because the result then takes the original by
      // move.
      if (job.thumb_cache && job.thumb_key)
        job.thumb_cache->put_at(job.cache_generation, *job.thumb_key,
                                std::make_shared<const raster::Image<raster::Rgba8>>(*tile), cache_mode(job));
      r.rendered = from_cache(std::move(*tile));
      return r;
    }
  }
  // 2. The source, within the job's room when it has one.
  if (gpu::shutting_down()) {
    r.rendered = std::unexpected(std::string(kClosingText));
    return r;
  }
  // Declared at function level so the reservation lasts through the load, the develop and the
  // stores, and ends on whichever return is taken.
  std::unique_ptr<base::ledger::Cover> cover;
  if (job.cover_bytes > 0) {
    // A file that alone passes the budget is refused for itself: its
    // picture may be small.
    if (job.path)
      if (auto beyond = regular::beyond_budget(*job.path, job.file_size)) {
        r.rendered = std::unexpected(std::move(*beyond));
        return r;
      }
    auto made = base::ledger::Cover::make(job.max_width, job.max_height, job.cover_bytes);
    if (!made) {
      r.rendered = std::unexpected(made.error().message());
      return r;
    }
    cover = std::move(*made);
  }
  // Checked after the reservation, which may have waited a long time for room, and before the
  // costly load.
  if (base::ledger::cancelled()) {
    r.rendered = std::unexpected(std::string(kCancelledText));
    return r;
  }
  auto source = job.source_ref.load_source();
  if (!source) {
    // A load broken off by cancellation reports "cancelled" instead of whatever error the
    // interrupted decode gave.
    r.rendered = std::unexpected(base::ledger::cancelled() ? std::string(kCancelledText) : source.error());
    return r;
  }
  if (gpu::shutting_down()) {
    r.rendered = std::unexpected(std::string(kClosingText));
    return r;
  }
  if (base::ledger::cancelled()) {
    r.rendered = std::unexpected(std::string(kCancelledText));
    // The decode is already paid for, so it is handed back even though the render is dropped,
    // unless the source is held in a cache already.
    if (!job.source_ref.is_cached()) r.decoded_source = std::move(*source);
    return r;
  }
  // 3. Develop.
  const float amount = job.settings ? job.settings->denoise_amount() : 0.0f;
  SceneImage image = source->image_for(amount);
  const SourceInfo facts = source->info_or(job.info);
  r.partial = facts.partial;
  if (!image) {
    r.rendered = std::unexpected(std::string("the source has no pixels"));
    return r;
  }
  // Both arms produce a temporary, a copy of the job's settings or the defaults, and the const
  // reference keeps it alive to the end of the function.
  const auto& settings = job.settings ? *job.settings : develop::settings::DevelopSettings{};
  // A job that takes its source hands the render the only hold on it.
  const bool taking = job.take_source && !job.stages && !job.thumb_cache && !job.view_cache;
  // Drops the decoded source's own hold so that `image` can be the last one, which take_pixels
  // needs. The image, facts and partial flag must be read before this point.
  if (taking) *source = DecodedSource{};
  Developed d = taking ? develop_taking(std::move(image), facts, settings, job.options(), true)
                       : develop_reporting(image, facts, settings, job.options(), job.stages.get(), !job.thumb_cache);
  r.gpu_note = std::move(d.gpu_note);
  if (d.rendered) {
    Rendered& out = *d.rendered;
    // 4. Monitor colours.
    bool converted = false;
    std::optional<raster::Image<raster::Rgba8>> srgb;
    if (job.display && job.display_space) {
      converted = true;
      // The last argument asks for an sRGB copy only when a final view may be stored, as the
      // conversion leaves monitor colours in out.image.
      auto finished = display::finish_render(out.image, job.display->profile(), job.view_cache && job.final_quality);
      srgb = std::move(finished.srgb);
      if (finished.histogram) out.histogram = std::move(*finished.histogram);
      r.display_key = job.display->profile().hash();
    }
    // 5. Stores: thumbnails at once, the view in the background; monitor
    // colours are never stored, nor is a render whose work was cancelled.
    if (base::ledger::cancelled()) {
      r.rendered = std::unexpected(std::string(kCancelledText));
      return r;
    }
    if (job.thumb_cache && job.thumb_key)
      job.thumb_cache->put_at(job.cache_generation, *job.thumb_key,
                              std::make_shared<const raster::Image<raster::Rgba8>>(out.image), cache_mode(job));
    // A converted picture without its sRGB copy is not stored. Drafts are skipped too, so a later
    // lookup can't find one under the view key.
    if (job.view_cache && job.view_key && job.final_quality && !(converted && !srgb)) {
      // The sRGB copy has no other user and is moved, while out.image is copied because it still
      // goes to the caller.
      auto pixels = converted ? std::make_shared<const raster::Image<raster::Rgba8>>(std::move(*srgb))
                              : std::make_shared<const raster::Image<raster::Rgba8>>(out.image);
      job.view_cache->put_deferred_at(job.cache_generation, *job.view_key, std::move(pixels), cache_mode(job));
    }
  }
  r.rendered = std::move(d.rendered);
  // A taken source was emptied above and a cached one needs no return, so only a fresh, intact
  // decode travels back.
  if (!taking && !job.source_ref.is_cached()) r.decoded_source = std::move(*source);
  return r;
}

RenderResult RenderJob::run(RenderJob job) {
  // Prepared up front because the lambda moves the job away; after a panic nothing would be left
  // to label the error with.
  RenderResult failed = result_of(job);
  auto r = guard::catch_panic("the render", [&] { return run_unguarded(std::move(job)); });
  if (r) return std::move(*r);
  failed.rendered = std::unexpected(r.error());
  return failed;
}

RenderResult QuickJob::run_unguarded(QuickJob job) {
  RenderResult r;
  r.tick = job.tick;
  r.photo = job.photo;
  r.job_key = job.job_key;
  r.source_level = SourceLevel::Thumb;
  // Caches are tried in list order and the first hit wins; null entries are skipped.
  for (const auto& [cache, key] : job.caches) {
    if (!cache) continue;
    if (auto hit = cache->get(key)) {
      r.rendered = from_cache(take(hit));
      r.quick_origin = QuickOrigin::Cache;
      return r;
    }
  }
  if (job.embedded && job.embedded->second) {
    if (auto image = (*job.embedded->second)(job.embedded->first, job.max_edge)) {
      r.rendered = from_cache(std::move(*image));
      r.quick_origin = QuickOrigin::Embedded;
      return r;
    }
  }
  if (job.fallback) {
    // This goes through the guarded run, so a panic in the fallback returns as an error result and
    // still gets the labels below.
    RenderResult f = RenderJob::run(std::move(*job.fallback));
    // The fallback carries its own tick and key; the quick job's replace them so the caller can
    // match the answer to what it submitted. The photo and source level stay the fallback's.
    f.tick = job.tick;
    f.job_key = job.job_key;
    f.quick_origin = QuickOrigin::Fallback;
    return f;
  }
  r.rendered = std::unexpected(std::string("no quick preview"));
  return r;
}

RenderResult QuickJob::run(QuickJob job) {
  // Built before the move, like RenderJob's; quick_origin stays None, which marks that no picture
  // was produced.
  RenderResult failed;
  failed.tick = job.tick;
  failed.photo = job.photo;
  failed.job_key = job.job_key;
  auto r = guard::catch_panic("the render", [&] { return run_unguarded(std::move(job)); });
  if (r) return std::move(*r);
  failed.rendered = std::unexpected(r.error());
  return failed;
}

}  // namespace engine::media
