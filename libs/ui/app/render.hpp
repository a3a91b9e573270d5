// The display render scheduler: every photo pixel the interface shows is
// asked for here, each frame, as a render job addressed to a slot (a named
// place on screen) with a priority. The scheduler drops a request whose
// result is already shown, running or known to fail; hands the others to
// a pool of render workers; and in `poll` turns the finished results into
// textures, judging each by its ticket so that an outdated picture never
// replaces a newer one. It also keeps its memory in bounds: stage caches
// against the memory budget, variant tiles against what the views want,
// thumbnails against the visible set, and one release to the system after
// three idle seconds.
//
// Everything runs on the GUI thread; the workers own what they run.
//
//   auto renderer = ui::render::Renderer::with_worker_threads(4);
//   renderer.request(ui::render::Slot::main(), std::move(*job), 100);
//   ...
//   renderer.poll(ctx, session);                 // once per frame
//   if (auto it = renderer.textures.find(ui::render::Slot::main()); it != renderer.textures.end()) draw(it->second);
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/photo.hpp"
#include "engine/media/display.hpp"
#include "engine/media/render_job.hpp"
#include "gui/image.hpp"
#include "gui/softpaint.hpp"
#include "gui/texture.hpp"
#include "json/value.hpp"
#include "pipeline/stage_cache.hpp"
#include "preview/cache.hpp"
#include "raster/histogram.hpp"
#include "ui/app/flat_map.hpp"

namespace gui {
class Context;
}
namespace engine {
class Session;
}

namespace ui::render {

using catalog::model::PhotoId;

enum class SlotKind : std::uint8_t {
  Thumb,
  ThumbQuick,
  Main,
  Region,
  RegionBefore,
  Preview,
  Before,
  Compare,
  CompareRegion,
  Prefetch,
  Variant,
  Hover,
  Import,
  Second,
  HdrHistogram,
  WatermarkPreview,
};

// Slot: a kind and its payload (a photo id, a tile index, a job key or an
// import index; 0 for the kinds without one), compared as a whole.
struct Slot {
  SlotKind kind = SlotKind::Main;
  std::uint64_t payload = 0;

  static Slot thumb(PhotoId id) { return {SlotKind::Thumb, id.value}; }
  static Slot thumb_quick(PhotoId id) { return {SlotKind::ThumbQuick, id.value}; }
  static Slot main() { return {SlotKind::Main, 0}; }
  static Slot region() { return {SlotKind::Region, 0}; }
  static Slot region_before() { return {SlotKind::RegionBefore, 0}; }
  static Slot preview() { return {SlotKind::Preview, 0}; }
  static Slot before() { return {SlotKind::Before, 0}; }
  static Slot compare(std::uint8_t i) { return {SlotKind::Compare, i}; }
  static Slot compare_region(std::uint8_t i) { return {SlotKind::CompareRegion, i}; }
  static Slot prefetch(std::uint8_t i) { return {SlotKind::Prefetch, i}; }
  static Slot variant(std::uint64_t key) { return {SlotKind::Variant, key}; }
  static Slot hover() { return {SlotKind::Hover, 0}; }
  static Slot import(std::uint32_t i) { return {SlotKind::Import, i}; }
  static Slot second() { return {SlotKind::Second, 0}; }
  static Slot hdr_histogram() { return {SlotKind::HdrHistogram, 0}; }
  static Slot watermark_preview() { return {SlotKind::WatermarkPreview, 0}; }

  bool operator==(const Slot&) const = default;
  // text: "Main", "Compare(2)", "Thumb(PhotoId(42))".
  std::string text() const;
};

struct SlotHash {
  std::size_t operator()(const Slot& s) const noexcept {
    return std::hash<std::uint64_t>{}(s.payload * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(s.kind));
  }
};
// SlotBits: a slot's key bits for a FlatMap, the kind above the payload.
struct SlotBits {
  std::uint64_t operator()(const Slot& s) const noexcept {
    return s.payload ^ (static_cast<std::uint64_t>(s.kind) << 56);
  }
};

// The kinds' properties: the display transform goes into on-screen jobs;
// the stage-cache kinds keep a per-slot stage cache; background jobs wait
// for room under the memory budget; a progressive slot may show an
// outdated result while a newer one renders.
bool on_screen(SlotKind kind);
bool has_stage_cache(SlotKind kind);
bool background(SlotKind kind);
bool progressive(SlotKind kind);

// Tex: one texture held for a slot.
struct Tex {
  // What a frame reads of a held texture comes first, ahead of the
  // histogram's four kilobytes: a lookup and the picture's size and handle
  // touch one or two cache lines.
  std::uint64_t key = 0;
  std::uint64_t width = 0, height = 0;
  gui::TextureHandle handle;
  PhotoId photo;
  std::optional<raster::histogram::Histogram> histogram;
  double render_ms = 0;
  std::shared_ptr<const gui::ColorImage> cpu_image;
  // quick_source: 0 the preview cache, 1 the embedded preview, 2 a full
  // render as the quick job's fall-back, 255 not a quick result.
  std::uint8_t quick_source = 255;
  // partial: drawn from a file that gave only part of the picture.
  bool partial = false;
};

// premultiply: c·a/255 rounded to the nearest.
constexpr std::uint8_t premultiply(std::uint8_t c, std::uint8_t a) {
  const std::uint32_t t = std::uint32_t{c} * a + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}
// color_image: straight-alpha RGBA8 as the toolkit's premultiplied image.
gui::ColorImage color_image(const raster::Image<raster::Rgba8>& image);

// Finished: a result as the worker pool delivers it.
struct Finished {
  Slot slot;
  engine::media::RenderResult result;
  double millis = 0;
};

// Pool: the render workers as the scheduler uses them: a waiting job per
// slot (a newer submission replaces it), at most one running job per slot,
// the highest priority first and the newest among equals.
class Pool {
 public:
  using Work = std::move_only_function<engine::media::RenderResult()>;
  virtual ~Pool() = default;
  virtual void submit(const Slot& slot, std::uint64_t key, std::uint32_t priority, Work work) = 0;
  virtual bool is_queued(const Slot& slot) const = 0;
  // drop_waiting: drops the waiting jobs for which drop(slot, priority) is
  // true and returns their slots; running jobs are not touched.
  virtual std::vector<Slot> drop_waiting(const std::function<bool(const Slot&, std::uint32_t)>& drop) = 0;
  virtual std::optional<Finished> try_take() = 0;
  // take_for: waits up to `timeout` for a result; none on time-out or when
  // the pool is gone.
  virtual std::optional<Finished> take_for(std::chrono::nanoseconds timeout) = 0;
  // stop: waiting jobs dropped, running ones waited for up to `timeout`;
  // true when every worker ended in time.
  virtual bool stop(std::chrono::nanoseconds timeout) = 0;
  // hold / release: see Renderer::hold.
  virtual void hold() {}
  virtual void release() {}
};

// worker_pool: `workers` threads named "zv-job-{n}", started with the first
// submission; a job that throws answers with an error result.
std::unique_ptr<Pool> worker_pool(std::size_t workers);

// Hooks: what the scheduler asks of the world, replaceable in tests.
struct Hooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  // release_memory: the idle release (GPU buffer pool trimmed, freed
  // memory returned to the system).
  std::function<void()> release_memory;
  std::function<std::uint64_t(pipeline::StageCache&)> cpu_stage_bytes;
  std::function<std::uint64_t(pipeline::StageCache&)> gpu_stage_bytes;
  std::function<std::uint64_t()> shared_source_bytes;
  std::function<std::uint64_t()> budget;
  static Hooks system();
};

struct ThumbMemory {
  std::weak_ptr<const catalog::model::Photo> photo;
  // settings: the record's settings when remembered; the catalog changes a
  // record it alone holds in place, replacing only its settings.
  std::weak_ptr<const develop::settings::DevelopSettings> settings;
  std::uint64_t bucket = 0;
  std::uint64_t key = 0;
  bool has_quick = false;
  // tex: where the Thumb texture was found, while the textures' erasures
  // are `tex_erasures` (a cell looks it up every frame).
  mutable const struct Tex* tex = nullptr;
  mutable std::uint64_t tex_erasures = 0;
};

// PhotoMap: a flat map by photo (see flat_map.hpp).
struct PhotoIdBits {
  std::uint64_t operator()(PhotoId id) const noexcept { return id.value; }
};
template <class V>
using PhotoMap = FlatMap<PhotoId, V, PhotoIdBits>;

struct Failure {
  std::string text;
  std::uint64_t key = 0;
  std::uint64_t generation = 0;
  PhotoId photo;
};

// Picture: a slot's result kept as pixels rather than a texture (the
// watermark preview composites onto it); `job_key` names the job.
struct Picture {
  std::uint64_t job_key = 0;
  std::expected<raster::Image<raster::Rgba8>, std::string> image = std::unexpected(std::string());
};

struct HdrHistogram {
  PhotoId photo;
  std::uint64_t key = 0;
  std::optional<raster::histogram::Histogram> histogram;
};

template <class V>
using SlotMap = std::unordered_map<Slot, V, SlotHash>;
// TextureMap: the held textures, a flat map (a frame looks up every cell's
// thumbnail) whose values stay in place while others come and go, so a
// view may keep a texture's address through the frame.
using TextureMap = FlatMap<Slot, Tex, SlotBits, true>;

class Renderer {
 public:
  // with_worker_threads: n raised to 1 and cut to 6.
  static Renderer with_worker_threads(std::size_t n);
  Renderer(std::unique_ptr<Pool> pool, Hooks hooks);
  Renderer(Renderer&&) = default;
  Renderer& operator=(Renderer&&) = default;

  // hold: no render starts until release(); what is asked for meanwhile
  // waits in order (the window's first frame is drawn before any photo is
  // rendered or painted).
  void hold() {
    held_ = true;
    pool_->hold();
  }
  void release() {
    held_ = false;
    pool_->release();
  }
  bool held() const { return held_; }

  // The fields views read (and the frame logic and application object set).
  TextureMap textures;
  SlotMap<std::pair<std::uint64_t, std::uint32_t>> pending;  // (key, priority)
  std::shared_ptr<const engine::display::Display> display;
  std::optional<HdrHistogram> hdr_histogram;
  // pictures: the finished results of the picture kinds (WatermarkPreview),
  // in sRGB, for their views to take.
  SlotMap<Picture> pictures;
  // variant_demand: raised by views while drawing, read and reset by poll.
  std::uint64_t variant_demand = 0;
  bool keep_cpu_copies = false;

  // The rest of the bookkeeping, public for the inspection report and tests.
  SlotMap<std::uint64_t> tickets;
  SlotMap<std::uint64_t> shown_tickets;
  PhotoMap<ThumbMemory> thumb_memory;
  PhotoMap<ThumbMemory> embedded_thumbs;
  SlotMap<std::shared_ptr<pipeline::StageCache>> stage_caches;
  SlotMap<std::uint64_t> quick_keys;
  SlotMap<std::uint64_t> prefetch_keys;
  SlotMap<Failure> failures;
  std::unordered_map<std::uint64_t, std::uint64_t> variant_frames;
  std::uint64_t catalog_generation = 0;
  std::uint64_t frame = 0;
  std::uint64_t forget_epoch = 0;
  double last_main_ms = 0;
  std::uint64_t renders_done = 0;
  std::uint64_t stages_trimmed = 0;
  // preview_cache: the preview cache the textures belong to (none: not
  // known yet, as at start and after forget_all).
  std::optional<std::weak_ptr<preview::PreviewCache>> preview_cache;
  std::uint64_t preview_generation = 0;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  bool idle_released = false;
  std::optional<Finished> held_result;

  static constexpr std::size_t kThumbMemoryCap = 1024;

  // ---- requests
  void request(const Slot& slot, engine::media::RenderJob job, std::uint32_t priority);
  void request_quick(const Slot& slot, engine::media::QuickJob job, std::uint32_t priority);
  void prefetch(const Slot& slot, engine::media::RenderJob job, std::uint32_t priority);
  // variant: the texture of the job's Variant slot, else requested (none).
  // (the job is copied only when it is requested).
  const Tex* variant(const engine::media::RenderJob& job);
  // has_variant: the texture of the Variant slot of that job key is made.
  bool has_variant(std::uint64_t key) const;
  // job_for: the job as request would run it.
  engine::media::RenderJob job_for(const Slot& slot, engine::media::RenderJob job) const;
  void release(const Slot& slot);
  bool request_needed(const Slot& slot, std::uint64_t key, std::uint32_t priority) const;
  // claim: the slot's render for `key` is now pending at `priority`; returns
  // the ticket its result must carry to be taken.
  std::uint64_t claim(const Slot& slot, std::uint64_t key, std::uint32_t priority);

  // ---- thumbnail bookkeeping
  void remember_thumb(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket,
                      std::uint64_t key, bool has_quick);
  void remember_embedded_thumb(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket,
                               std::uint64_t key);
  bool thumb_current(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket,
                     std::uint32_t priority) const;
  // current_thumb_texture: the photo's Thumb texture when it is the one
  // remembered for this record and bucket and no render of that slot is in
  // flight (then thumb_current holds and a cell shows that texture), else
  // none; two look-ups for the common frame of a grid cell.
  const Tex* current_thumb_texture(const std::shared_ptr<const catalog::model::Photo>& photo,
                                   std::uint64_t bucket) const;
  bool thumb_quick_pending(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket) const;
  bool thumb_quick_is_final(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket,
                            std::uint32_t priority) const;

  // ---- collection and memory
  // poll: the frame's step; true when a texture or the HDR histogram changed.
  bool poll(gui::Context& ctx, engine::Session& session);
  bool collect(gui::Context& ctx, engine::Session& session);
  void wait_for_draft(gui::Context& ctx, engine::Session& session, std::chrono::nanoseconds timeout);
  void forget_all();
  void forget_imports();
  void evict_thumbs(const std::unordered_set<PhotoId>& keep, std::size_t cap);
  // The same with the photos to keep in ascending order.
  void evict_thumbs(const std::vector<PhotoId>& keep_sorted, std::size_t cap);
  void evict_thumbs_except(const std::function<bool(PhotoId)>& kept, std::size_t cap);
  // trim_stages: the stage-cache budget pass of poll.
  void trim_stages();
  // evict_variants: the variant pass of poll.
  void evict_variants();
  // variant_cap: d + d/4, within 96 … 800.
  static std::uint64_t variant_cap(std::uint64_t demand);
  json::Value memory() const;
  gui::softpaint::TextureMap cpu_textures() const;
  std::vector<std::string> pending_slots() const;
  // queued: the renders in flight still waiting for a worker.
  std::size_t queued() const;

  // stop: see Pool::stop.
  bool stop(std::chrono::nanoseconds timeout) { return pool_->stop(timeout); }
  Hooks& hooks() { return hooks_; }

 private:
  void submit(const Slot& slot, std::uint64_t key, std::uint32_t priority, Pool::Work work);
  void accept(gui::Context& ctx, engine::Session& session, Finished done, bool& changed);
  void make_texture(gui::Context& ctx, const Slot& slot, engine::media::RenderResult& result, double millis);
  void drop_thumb_texture(const Slot& slot);
  template <class Kept>
  void evict_thumbs_by(const Kept& kept, std::size_t cap, bool memory = true);

  std::unique_ptr<Pool> pool_;
  bool held_ = false;
  Hooks hooks_;
  // The photos the last eviction by an ascending list kept (the thumbnail
  // memory holds no others, apart from those remembered since), so that
  // the next one needs to look only at the photos that left the list.
  std::vector<PhotoId> kept_before_;
  bool kept_before_known_ = false;
  std::vector<PhotoId> remembered_since_;
};

}  // namespace ui::render
