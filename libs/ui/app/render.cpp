/*
 * Schedules picture renders on a worker pool and keeps the finished pictures as textures, keyed by
 * slot. A request is checked against what is pending, shown or failed for its slot, claimed with a
 * ticket and submitted; poll then collects finished results, and accept uses the ticket to sort
 * out outdated ones before make_texture uploads the pixels. Pending entries, tickets, textures and
 * failures belong together, so code that drops a waiting job has to clear its pending entry and
 * ticket as well. Stage caches, variants and thumbnails are bounded separately, by a memory budget
 * and by caps on their number.
 */
#include "ui/app/render.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "gpu/service.hpp"
#include "gui/context.hpp"
#include "preview/lru.hpp"
#include "preview/pool.hpp"

namespace ui::render {
namespace {

using engine::media::QuickJob;
using engine::media::RenderJob;
using engine::media::RenderResult;

constexpr std::string_view kLogTarget = "ombrevalis_ui::render";

// Indexed by the numeric value of SlotKind in Slot::text, so the order has to follow the enum's
// and a new kind needs its name at the matching position.
constexpr std::array<std::string_view, 16> kKindNames = {
    "Thumb",   "ThumbQuick", "Main",    "Region",  "RegionBefore", "Preview", "Before",      "Compare",
    "CompareRegion", "Prefetch", "Variant", "Hover", "Import",       "Second",  "HdrHistogram", "WatermarkPreview",
};

// Adds without wrapping: a is compared with the room left above b, so the test itself cannot
// overflow. The largest value plus 5 stays the largest value, which keeps a huge byte count above
// its limit instead of turning it into a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// present_result converts a result's picture for the monitor unless it is
// converted already.
void present_result(RenderResult& result, const engine::display::Display& display) {
  // A failed render carries an error in place of a picture, so there is nothing to convert.
  if (!result.rendered) return;
  // present works on an optional, so the image is moved into one and back again rather than
  // copied.
  std::optional<raster::Image<raster::Rgba8>> image(std::move(result.rendered->image));
  engine::display::present(image, result.display_key, display);
  result.rendered->image = std::move(*image);
}

// Puts a message on the error side of rendered, so a job without a picture travels as the same
// type as one with a picture.
RenderResult failed_result(std::string_view why) {
  RenderResult r;
  r.rendered = std::unexpected(std::string(why));
  return r;
}

// The worker pool of the media layer behind the scheduler's interface.
class WorkerPool final : public Pool {
 public:
  explicit WorkerPool(std::size_t workers) : pool_(workers, failed_result) {}

  void submit(const Slot& slot, std::uint64_t key, std::uint32_t priority, Work work) override {
    pool_.submit(slot, key, priority, std::move(work));
  }
  bool is_queued(const Slot& slot) const override { return pool_.is_queued(slot); }
  std::vector<Slot> drop_waiting(const std::function<bool(const Slot&, std::uint32_t)>& drop) override {
    // The pool's predicate says what to keep and this interface's says what to drop, hence the
    // negation. Callers use the returned slots to clear their own entries for those jobs.
    return pool_.reprioritize([&](const Slot& s, std::uint32_t p) { return !drop(s, p); });
  }
  std::optional<Finished> try_take() override { return finished(pool_.try_recv()); }
  std::optional<Finished> take_for(std::chrono::nanoseconds timeout) override {
    return finished(pool_.recv_for(timeout));
  }
  bool stop(std::chrono::nanoseconds timeout) override { return pool_.stop(timeout); }
  void hold() override { pool_.hold(); }
  void release() override { pool_.release(); }

 private:
  using JobPool = preview::pool::JobPool<Slot, RenderResult>;
  // Translates the pool's record into the scheduler's and moves the picture along. A negative time
  // becomes 0, as the time of a Main render later feeds the estimate in wait_for_draft.
  static std::optional<Finished> finished(std::optional<JobPool::DoneT> done) {
    if (!done) return std::nullopt;
    return Finished{done->slot, std::move(done->result), std::max(done->millis, 0.0)};
  }
  JobPool pool_;
};

// Two pointers share an owner when neither orders before the other, which can be asked of a weak
// reference without locking it. Both the photo and its develop settings have to match.
bool same_record(const ThumbMemory& kept, const std::shared_ptr<const catalog::model::Photo>& photo) {
  // Owner identity: a record that died keeps its control block alive for
  // the weak reference, so no new record can be taken for it. The same
  // holds for its settings, which an edit in place replaces.
  return !kept.photo.owner_before(photo) && !photo.owner_before(kept.photo) &&
         !kept.settings.owner_before(photo->develop) && !photo->develop.owner_before(kept.settings);
}

}  // namespace

// Names a slot for logs, textures and pending_slots. Kinds that exist many times over add their
// payload: photo 7 gives Thumb(PhotoId(7)) and variant 42 gives Variant(42), while Main is just
// its name.
std::string Slot::text() const {
  std::string out(kKindNames[static_cast<std::size_t>(kind)]);
  switch (kind) {
    case SlotKind::Thumb:
    case SlotKind::ThumbQuick: return out + "(PhotoId(" + std::to_string(payload) + "))";
    case SlotKind::Compare:
    case SlotKind::CompareRegion:
    case SlotKind::Prefetch:
    case SlotKind::Variant:
    case SlotKind::Import: return out + "(" + std::to_string(payload) + ")";
    default: return out;
  }
}

// Decides which kinds take the display transform in request and job_for. A kind moved in or out of
// this list gets jobs with other keys.
bool on_screen(SlotKind k) {
  switch (k) {
    case SlotKind::Main:
    case SlotKind::Region:
    case SlotKind::RegionBefore:
    case SlotKind::Before:
    case SlotKind::Compare:
    case SlotKind::CompareRegion:
    case SlotKind::Hover:
    case SlotKind::Second: return true;
    default: return false;
  }
}

// Kinds whose successive renders share one StageCache, held in stage_caches under the slot. Their
// memory is what trim_stages bounds, so a kind added here also gets a rank there through the
// default cases.
bool has_stage_cache(SlotKind k) {
  switch (k) {
    case SlotKind::Main:
    case SlotKind::Region:
    case SlotKind::RegionBefore:
    case SlotKind::Before:
    case SlotKind::Hover:
    case SlotKind::HdrHistogram: return true;
    default: return false;
  }
}

// For these kinds request runs the job inside an active BackgroundScope. The function prefetch
// does not ask here and sets the scope itself.
bool background(SlotKind k) {
  return k == SlotKind::Thumb || k == SlotKind::ThumbQuick || k == SlotKind::Prefetch ||
         k == SlotKind::WatermarkPreview;
}

// For these kinds accept may show an outdated result while a newer one is still rendering.
bool progressive(SlotKind k) { return has_stage_cache(k); }

// Turns straight alpha into the premultiplied form, pixel by pixel. Opaque pixels pass unchanged
// and fully transparent ones become all zero, so the multiplication is left to the alphas from 1
// to 254.
gui::ColorImage color_image(const raster::Image<raster::Rgba8>& image) {
  gui::ColorImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(image.pixels.size());
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const auto& p = image.pixels[i];
    const std::uint8_t a = p[3];
    if (a == 255) {
      out.pixels[i] = gui::Color32(p[0], p[1], p[2], 255);
    } else if (a == 0) {
      out.pixels[i] = gui::Color32(0, 0, 0, 0);
    } else {
      out.pixels[i] = gui::Color32(premultiply(p[0], a), premultiply(p[1], a), premultiply(p[2], a), a);
    }
  }
  return out;
}

std::unique_ptr<Pool> worker_pool(std::size_t workers) { return std::make_unique<WorkerPool>(workers); }

// Binds the renderer's clock and memory figures to the real ones. The renderer reads them through
// these hooks alone when it trims or measures idleness, so a constructor call with other hooks can
// drive both.
Hooks Hooks::system() {
  Hooks h;
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.release_memory = [] {
    gpu::trim_pool(0);
    engine::memory::release();
  };
  h.cpu_stage_bytes = [](pipeline::StageCache& c) { return c.bytes(); };
  h.gpu_stage_bytes = [](pipeline::StageCache& c) { return gpu::stage_bytes(c); };
  h.shared_source_bytes = [] { return gpu::shared_source_bytes(); };
  h.budget = [] { return engine::memory::budget(); };
  return h;
}

Renderer Renderer::with_worker_threads(std::size_t n) {
  // Keeps the number of workers between 1 and 6: 0 becomes 1, 16 becomes 6.
  return Renderer(worker_pool(std::clamp<std::size_t>(n, 1, 6)), Hooks::system());
}

Renderer::Renderer(std::unique_ptr<Pool> pool, Hooks hooks) : pool_(std::move(pool)), hooks_(std::move(hooks)) {}

// ---- requests

bool Renderer::request_needed(const Slot& slot, std::uint64_t key, std::uint32_t priority) const {
  // Pending comes before textures on purpose. If A is on screen and B is on its way, asking for A
  // again has to count as needed, or B's result would replace it. With the same key only a changed
  // priority matters, and only while the job still waits, since a running one gains nothing from
  // it.
  if (auto p = pending.find(slot); p != pending.end()) {
    if (p->second.first != key) return true;
    if (p->second.second == priority) return false;
    return pool_->is_queued(slot);
  }
  if (auto t = textures.find(slot); t != textures.end() && t->second.key == key) return false;
  // A failure blocks its key only for the catalog revision it happened in. Once the revision moves
  // on, the same key may be tried again.
  if (auto f = failures.find(slot); f != failures.end() && f->second.key == key &&
                                    f->second.generation == catalog_generation) {
    return false;
  }
  return true;
}

RenderJob Renderer::job_for(const Slot& slot, RenderJob job) const {
  // Follows the same rule as request, so the returned job carries the key under which request
  // would register it.
  if (on_screen(slot.kind)) return std::move(job).with_display(display);
  return job;
}

void Renderer::submit(const Slot& slot, std::uint64_t key, std::uint32_t priority, Pool::Work work) {
  pool_->submit(slot, key, priority, std::move(work));
}

// Makes this the slot's current request: the new ticket replaces the old one, so a result still to
// come from an earlier job no longer matches in accept. The caller has to store the returned
// ticket in job.tick before the job is moved into the work.
std::uint64_t Renderer::claim(const Slot& slot, std::uint64_t key, std::uint32_t priority) {
  pending[slot] = {key, priority};
  const std::uint64_t ticket = preview::lru::next_tick();
  tickets[slot] = ticket;
  return ticket;
}

void Renderer::request(const Slot& slot, RenderJob job, std::uint32_t priority) {
  // Only on-screen kinds take the display transform; the others (every
  // thumbnail) are looked at as they came, without moving the job.
  if (on_screen(slot.kind)) job = std::move(job).with_display(display);
  // Read after the display transform is set, since the transform takes part in the key; pending,
  // textures and failures are compared with this value.
  const std::uint64_t key = job.job_key;
  if (!request_needed(slot, key, priority)) return;
  job.tick = claim(slot, key, priority);
  if (has_stage_cache(slot.kind)) {
    // The cache is shared with the job, so a running render keeps its cache alive even if release
    // or forget_all removes the entry meanwhile.
    auto& stages = stage_caches[slot];
    if (!stages) stages = std::make_shared<pipeline::StageCache>();
    job = std::move(job).with_stages(stages);
  }
  submit(slot, key, priority,
         [job = std::move(job), bg = background(slot.kind), shown = display]() mutable {
           // Runs on a worker. The display was copied into the closure at submission, so the
           // worker does not read the renderer's own member, which may change in the meantime.
           engine::memory::BackgroundScope scope(bg);
           RenderResult r = RenderJob::run(std::move(job));
           if (shown) present_result(r, *shown);
           return r;
         });
}

void Renderer::request_quick(const Slot& slot, QuickJob job, std::uint32_t priority) {
  const std::uint64_t key = job.job_key;
  // Remembers the last key asked for, not its outcome: the same quick job is refused even after it
  // finished or failed, until an eviction, forget_all or forget_imports drops the entry.
  if (auto q = quick_keys.find(slot); q != quick_keys.end() && q->second == key) return;
  quick_keys[slot] = key;
  job.tick = claim(slot, key, priority);
  submit(slot, key, priority, [job = std::move(job), shown = display]() mutable {
    RenderResult r = QuickJob::run(std::move(job));
    if (shown) present_result(r, *shown);
    return r;
  });
}

// Renders ahead without display transform or stage cache. The result goes no further than
// session.accept: accept makes no texture of it and does not log its failure. A key equal to the
// slot's last one is skipped until forget_all.
void Renderer::prefetch(const Slot& slot, RenderJob job, std::uint32_t priority) {
  const std::uint64_t key = job.job_key;
  if (auto q = prefetch_keys.find(slot); q != prefetch_keys.end() && q->second == key) return;
  prefetch_keys[slot] = key;
  job.tick = claim(slot, key, priority);
  submit(slot, key, priority, [job = std::move(job)]() mutable {
    engine::memory::BackgroundScope scope(true);
    return RenderJob::run(std::move(job));
  });
}

const Tex* Renderer::variant(const RenderJob& job) {
  const std::uint64_t key = job.job_key;
  // Noted on every call, even when the texture exists, because evict_variants takes a variant not
  // asked for lately as stale.
  variant_frames[key] = frame;
  const Slot slot = Slot::variant(key);
  // The key is the slot's payload, so a texture found under this slot has the right content
  // without a comparison of keys.
  if (auto t = textures.find(slot); t != textures.end()) return &t->second;
  // A variant slot takes the job as it is (no display transform), so its
  // key is the job's: a picture already on its way costs no copy.
  if (!request_needed(slot, key, 6)) return nullptr;
  request(slot, job, 6);
  auto t = textures.find(slot);
  return t != textures.end() ? &t->second : nullptr;
}

bool Renderer::has_variant(std::uint64_t key) const { return textures.contains(Slot::variant(key)); }

// Frees what the slot holds but cancels nothing: pending and tickets stay, so the result of a job
// under way is still accepted.
void Renderer::release(const Slot& slot) {
  textures.erase(slot);
  stage_caches.erase(slot);
  pictures.erase(slot);
}

// ---- thumbnail bookkeeping

void Renderer::remember_thumb(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket,
                              std::uint64_t key, bool has_quick) {
  const PhotoId id = photo->id;
  // Only a new photo can make the map grow, so replacing an entry evicts nothing. At the cap,
  // entries whose photo is gone are dropped first; if that frees no room, whichever entry comes
  // first has to go.
  if (thumb_memory.size() >= kThumbMemoryCap && !thumb_memory.contains(id)) {
    thumb_memory.erase_if([](const auto& e) { return e.second.photo.expired(); });
    if (thumb_memory.size() >= kThumbMemoryCap) thumb_memory.erase(thumb_memory.begin());
  }
  // Replaces the whole entry, with it the texture pointer that current_thumb_texture had stored
  // for the previous key.
  thumb_memory[id] = ThumbMemory{photo, photo->develop, bucket, key, has_quick};
  // The ids noted below let evict_thumbs look at the newcomers alone. Without a known previous
  // list they would be of no use.
  if (!kept_before_known_) return;
  if (remembered_since_.size() < kThumbMemoryCap)
    remembered_since_.push_back(id);
  else {
    // Too many newcomers to follow one by one: the next evict_thumbs goes over the whole memory
    // again.
    kept_before_known_ = false;
    remembered_since_.clear();
  }
}

void Renderer::remember_embedded_thumb(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket,
                                       std::uint64_t key) {
  remember_thumb(photo, bucket, key, true);
  // The second entry marks the quick picture as one that may stand for good; thumb_quick_is_final
  // looks only here.
  embedded_thumbs[photo->id] = ThumbMemory{photo, photo->develop, bucket, key, true};
}

bool Renderer::thumb_current(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket,
                             std::uint32_t priority) const {
  auto it = thumb_memory.find(photo->id);
  // An unknown photo, another size bucket or a replaced record or settings object means the
  // remembered key proves nothing, so the caller has to build the job anew.
  if (it == thumb_memory.end() || it->second.bucket != bucket || !same_record(it->second, photo)) return false;
  const ThumbMemory& e = it->second;
  const Slot thumb = Slot::thumb(photo->id);
  // While the full thumbnail has no texture, a quick job on its way with the same key is enough.
  if (e.has_quick && !textures.contains(thumb)) {
    if (auto p = pending.find(Slot::thumb_quick(photo->id)); p != pending.end() && p->second.first == e.key) {
      return true;
    }
    // From here the full thumbnail is judged at priority 3, whatever the caller passed. A job for
    // it still waiting at priority 8 is therefore reported as not current, so that it can be
    // requested again at another priority.
    priority = 3;
  }
  return !request_needed(thumb, e.key, priority);
}

const Tex* Renderer::current_thumb_texture(const std::shared_ptr<const catalog::model::Photo>& photo,
                                           std::uint64_t bucket) const {
  auto it = thumb_memory.find(photo->id);
  if (it == thumb_memory.end() || it->second.bucket != bucket || !same_record(it->second, photo)) return nullptr;
  const ThumbMemory& m = it->second;
  const Slot thumb = Slot::thumb(photo->id);
  // A pending thumbnail means the texture may be about to be replaced, so the shortcut does not
  // apply.
  if (!pending.empty() && pending.contains(thumb)) return nullptr;
  // A texture found before is where it was while no texture went; none
  // found is looked for again (one may have come).
  static_assert(std::is_same_v<TextureMap, FlatMap<Slot, Tex, SlotBits, true>>, "textures must stay in place");
  if (!m.tex || m.tex_erasures != textures.erasures()) {
    auto t = textures.find(thumb);
    m.tex = t != textures.end() ? &t->second : nullptr;
    m.tex_erasures = textures.erasures();
  }
  // The slot keeps its old picture until a new one arrives, so the key has to be compared even
  // when the pointer is still good.
  return m.tex && m.tex->key == m.key ? m.tex : nullptr;
}

bool Renderer::thumb_quick_pending(const std::shared_ptr<const catalog::model::Photo>& photo,
                                   std::uint64_t bucket) const {
  auto it = thumb_memory.find(photo->id);
  return it != thumb_memory.end() && it->second.bucket == bucket && same_record(it->second, photo) &&
         it->second.has_quick && pending.contains(Slot::thumb_quick(photo->id));
}

bool Renderer::thumb_quick_is_final(const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t bucket,
                                    std::uint32_t priority) const {
  auto it = embedded_thumbs.find(photo->id);
  if (it == embedded_thumbs.end() || it->second.bucket != bucket || !same_record(it->second, photo)) {
    return false;
  }
  // True when the quick slot has nothing left to ask for: its picture is there or on its way with
  // this key, or it failed in this catalog revision.
  return !request_needed(Slot::thumb_quick(photo->id), it->second.key, priority);
}

// ---- collection

bool Renderer::poll(gui::Context& ctx, engine::Session& session) {
  const auto& cache = session.media.preview_cache();
  const std::uint64_t generation = cache ? cache->generation() : 0;
  // Pictures rest on the preview cache, so another cache object or a new generation of the same
  // one makes the renderer forget everything. The first poll has no earlier cache to compare with
  // and forgets nothing.
  if (preview_cache && (preview_cache->lock() != cache || generation != preview_generation)) forget_all();
  preview_cache = std::weak_ptr<preview::PreviewCache>(cache);
  preview_generation = generation;

  // Set before collect, because accept stamps new failures with this revision.
  catalog_generation = session.catalog.revision();
  ++frame;

  trim_stages();
  const bool changed = collect(ctx, session);
  evict_variants();

  // Region textures count as busy even with nothing pending, so memory is not released while a
  // region is held.
  const bool busy = !pending.empty() || textures.contains(Slot::region()) || textures.contains(Slot::region_before());
  if (busy) {
    idle_since.reset();
  } else {
    const auto now = hooks_.now();
    if (!idle_since) {
      idle_since = now;
      idle_released = false;
    }
    // Memory is released once per idle period. Before the three seconds are over a repaint is
    // requested for the rest, for example in 2 seconds after 1 has passed, since without a frame
    // no poll would run to notice.
    if (!idle_released) {
      const auto passed = now - *idle_since;
      if (passed >= std::chrono::seconds(3)) {
        hooks_.release_memory();
        idle_released = true;
      } else {
        ctx.request_repaint_after(std::chrono::duration<double>(std::chrono::seconds(3) - passed).count());
      }
    }
  }
  // Finished results wait in the pool until somebody takes them, so frames have to keep coming
  // while anything is pending, about 60 a second.
  if (!pending.empty()) ctx.request_repaint_after(0.016);
  return changed;
}

bool Renderer::collect(gui::Context& ctx, engine::Session& session) {
  bool changed = false;
  // A result that wait_for_draft took out of the pool came before those still in it, so it goes
  // first. The member is emptied before accept runs, so it cannot be handled twice.
  if (held_result) {
    Finished done = std::move(*held_result);
    held_result.reset();
    accept(ctx, session, std::move(done), changed);
  }
  while (auto done = pool_->try_take()) accept(ctx, session, std::move(*done), changed);
  return changed;
}

void Renderer::accept(gui::Context& ctx, engine::Session& session, Finished done, bool& changed) {
  // Counts finished jobs, including those discarded below.
  ++renders_done;
  const Slot slot = done.slot;
  RenderResult& r = done.result;

  // A picture converted for a monitor that is no longer in force.
  if (r.display_key && (!display || display->profile().hash() != *r.display_key)) return;

  bool take = false;
  auto ticket = tickets.find(slot);
  // The slot's latest request is answered. Removing the ticket also shuts out older results: if
  // tick 12 arrives before tick 10, then 10 finds no ticket and is dropped.
  if (ticket != tickets.end() && ticket->second == r.tick) {
    tickets.erase(ticket);
    take = true;
  } else if (progressive(slot.kind) && ticket != tickets.end() && r.tick >= forget_epoch && r.rendered) {
    // An outdated picture of a progressive slot is shown while the newer
    // one renders, unless something newer is on screen already.
    auto shown = shown_tickets.find(slot);
    // With tick 12 still awaited, 10 is shown if nothing was shown before. If 11 is on screen
    // already, 10 is discarded, so the picture never steps back.
    take = shown == shown_tickets.end() || shown->second < r.tick;
  }
  if (!take) return;

  session.accept(r);
  if (slot.kind == SlotKind::WatermarkPreview) {
    // Kept in sRGB as pixels: its view composites and converts it.
    if (auto p = pending.find(slot); p != pending.end() && p->second.first == r.job_key) pending.erase(p);
    // Starts out as an error with no text; one of the two branches below replaces it with the
    // image or the render's message.
    Picture picture{r.job_key, std::unexpected(std::string())};
    if (r.rendered) picture.image = std::move(r.rendered->image);
    else picture.image = std::unexpected(r.rendered.error());
    pictures[slot] = std::move(picture);
    changed = true;
    return;
  }
  if (progressive(slot.kind)) shown_tickets[slot] = r.tick;
  // Covers jobs submitted before a display was set, whose picture comes back without a display
  // key.
  if (display) present_result(r, *display);
  // Cleared only when the keys agree. An outdated progressive result has to leave the newer
  // request registered.
  if (auto p = pending.find(slot); p != pending.end() && p->second.first == r.job_key) pending.erase(p);

  if (!r.rendered) {
    if (slot.kind == SlotKind::Prefetch) return;
    base::log::warn(kLogTarget, "render " + slot.text() + ": " + r.rendered.error());
    // Holds back further requests for this key until the catalog revision changes. The slot's
    // earlier texture is left in place.
    failures[slot] = Failure{r.rendered.error(), r.job_key, catalog_generation, r.photo};
    return;
  }
  failures.erase(slot);

  Slot target = slot;
  switch (slot.kind) {
    case SlotKind::ThumbQuick: {
      const Slot thumb{SlotKind::Thumb, slot.payload};
      // The full thumbnail is already there, so the late quick picture is dropped instead of
      // replacing it.
      if (textures.contains(thumb)) return;
      // A quick picture that came from the cache is stored as the full thumbnail itself, so a
      // request for that slot with the same key finds it done.
      if (r.quick_origin == engine::media::QuickOrigin::Cache) target = thumb;
      break;
    }
    case SlotKind::Prefetch: return;
    case SlotKind::HdrHistogram:
      // A picture that is not HDR leaves the previous histogram standing and reports no change.
      if (!r.rendered->histogram.hdr) return;
      hdr_histogram = HdrHistogram{r.photo, r.job_key, std::move(r.rendered->histogram)};
      changed = true;
      return;
    default: break;
  }
  make_texture(ctx, target, r, done.millis);
  changed = true;
}

void Renderer::make_texture(gui::Context& ctx, const Slot& slot, RenderResult& r, double millis) {
  // The full thumbnail takes over from the quick one, whose texture is no longer needed.
  if (slot.kind == SlotKind::Thumb) textures.erase(Slot::thumb_quick(PhotoId(slot.payload)));
  const auto& image = r.rendered->image;
  gui::ColorImage pixels = color_image(image);
  std::shared_ptr<const gui::ColorImage> copy;
  // Taken before the pixels are moved into the texture below.
  if (keep_cpu_copies) copy = std::make_shared<const gui::ColorImage>(pixels);

  auto it = textures.find(slot);
  if (it != textures.end()) {
    // An existing entry gets new pixels through the same handle, so pointers to its Tex, such as
    // those in thumb_memory, stay good.
    it->second.handle.set(std::move(pixels), gui::TextureOptions::linear());
  } else {
    gui::TextureHandle handle = ctx.load_texture(slot.text(), std::move(pixels), gui::TextureOptions::linear());
    Tex fresh;
    fresh.handle = std::move(handle);
    it = textures.emplace(slot, std::move(fresh)).first;
  }
  Tex& tex = it->second;
  tex.histogram = r.rendered->histogram;
  tex.key = r.job_key;
  tex.photo = r.photo;
  tex.width = image.width;
  tex.height = image.height;
  tex.render_ms = millis;
  tex.cpu_image = std::move(copy);
  tex.quick_source = static_cast<std::uint8_t>(r.quick_origin);
  tex.partial = r.partial;
  if (slot.kind == SlotKind::Main) last_main_ms = millis;
}

void Renderer::wait_for_draft(gui::Context& ctx, engine::Session& session, std::chrono::nanoseconds timeout) {
  const double timeout_ms = std::chrono::duration<double, std::milli>(timeout).count();
  // Waits only if a Main render is likely to finish in time, taken as 1.5 times the last one. With
  // a timeout of 30 ms a last render of 16 ms gives 24 and waits; one of 20 ms gives 30 and
  // returns at once.
  if (held_ || 1.5 * last_main_ms >= timeout_ms) return;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Rejects a negative timeout and one so long that adding it to the start would overflow the
  // clock.
  if (timeout.count() < 0 || timeout > Clock::time_point::max() - start) return;
  const auto deadline = start + timeout;
  while (pending.contains(Slot::main())) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    // Blocks for one result only if none is held, then hands it to collect, which also takes
    // whatever else has finished. Results of other slots are accepted on the way, and the loop
    // goes on until Main is no longer pending.
    if (!held_result) {
      auto done = pool_->take_for(deadline - now);
      if (!done) return;
      held_result = std::move(done);
    }
    collect(ctx, session);
  }
}

// ---- memory

void Renderer::trim_stages() {
  struct Sized {
    SlotKind kind;
    pipeline::StageCache* cache;
    std::uint64_t bytes;
  };
  std::vector<Sized> sized;
  std::uint64_t total = 0;
  for (auto& [slot, cache] : stage_caches) {
    if (!cache) continue;
    const std::uint64_t b = saturating_add(hooks_.cpu_stage_bytes(*cache), hooks_.gpu_stage_bytes(*cache));
    total = saturating_add(total, b);
    if (b > 0) sized.push_back({slot.kind, cache.get(), b});
  }
  if (sized.empty()) return;
  // A quarter of the budget is the limit for the first pass; the second, harsher pass starts only
  // near the full budget.
  const std::uint64_t quarter = hooks_.budget() / 4;

  // rank: the order caches give up their memory; none: never by the budget.
  const auto first_rank = [](SlotKind k) -> std::optional<int> {
    // The large view's own caches are exempt here. Hover gives way first, then whatever kind is
    // left.
    if (k == SlotKind::Main || k == SlotKind::Region || k == SlotKind::RegionBefore || k == SlotKind::Before) {
      return std::nullopt;
    }
    return k == SlotKind::Hover ? 0 : 1;
  };
  // Only the region and before caches can go in the second pass, comparisons first. Main has no
  // rank in either pass, so its cache is kept whatever the total.
  const auto second_rank = [](SlotKind k) -> std::optional<int> {
    switch (k) {
      case SlotKind::RegionBefore: return 0;
      case SlotKind::Before: return 1;
      case SlotKind::Region: return 2;
      default: return std::nullopt;
    }
  };
  std::vector<pipeline::StageCache*> marked;
  // Marks caches in rank order and subtracts their bytes until the total fits. With a quarter of
  // 100 and Main 90, Hover 30 and HdrHistogram 20, the total of 140 falls to 110 and then to 90,
  // and the pass ends. The two rankings share no kind, so a cache is not marked twice.
  const auto pass = [&](auto rank, std::uint64_t limit) {
    std::vector<std::pair<int, const Sized*>> order;
    for (const auto& s : sized) {
      if (auto r = rank(s.kind)) order.emplace_back(*r, &s);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [r, s] : order) {
      if (total <= limit) return;
      marked.push_back(s->cache);
      total = total > s->bytes ? total - s->bytes : 0;
    }
  };
  pass(first_rank, quarter);
  pass(second_rank, quarter * 4);
  for (auto* cache : marked) {
    // Emptied but left in the map, so the slot's next job fills the same cache again.
    cache->clear();
    ++stages_trimmed;
  }
}

// A quarter more than the demand, held between 96 and 800: 40 gives 96, 200 gives 250 and 1000
// gives 800.
std::uint64_t Renderer::variant_cap(std::uint64_t demand) {
  return std::clamp<std::uint64_t>(saturating_add(demand, demand / 4), 96, 800);
}

void Renderer::evict_variants() {
  // A variant is stale when no frame of the last two asked for it: at frame 10, one last asked for
  // at 8 stays and one from 7 goes. The min keeps the unsigned difference from wrapping.
  const auto stale = [&](std::uint64_t key) {
    auto f = variant_frames.find(key);
    return f == variant_frames.end() || frame - std::min(f->second, frame) > 2;
  };
  for (const Slot& s : pool_->drop_waiting([&](const Slot& slot, std::uint32_t) {
         return slot.kind == SlotKind::Variant && stale(slot.payload);
       })) {
    // The dropped job will bring no result, so its entries have to go too, or request_needed would
    // take it as still on its way.
    pending.erase(s);
    tickets.erase(s);
  }

  const std::uint64_t cap = variant_cap(variant_demand);
  // The demand counts for one call and has to be given again for the next.
  variant_demand = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> variants;  // (frame, key)
  for (const auto& [slot, tex] : textures) {
    if (slot.kind != SlotKind::Variant) continue;
    auto f = variant_frames.find(slot.payload);
    // A texture without a recorded frame sorts as the oldest.
    variants.emplace_back(f != variant_frames.end() ? f->second : 0, slot.payload);
  }
  if (variants.size() > cap) {
    // Pairs sort by frame and then by key, so the variants unused for longest are at the front;
    // with 100 textures and a cap of 96, the first four go.
    std::sort(variants.begin(), variants.end());
    for (std::size_t i = 0; i < variants.size() - cap; ++i) {
      textures.erase(Slot::variant(variants[i].second));
      variant_frames.erase(variants[i].second);
    }
  }
  // Variants asked for but long gone would pile up here. Entries with a texture or a pending job
  // are kept, as their frame is still needed.
  if (variant_frames.size() > 4 * cap) {
    std::erase_if(variant_frames, [&](const auto& e) {
      const Slot s = Slot::variant(e.first);
      return !textures.contains(s) && !pending.contains(s);
    });
  }
}

void Renderer::evict_thumbs(const std::unordered_set<PhotoId>& keep, std::size_t cap) {
  evict_thumbs_by([&](PhotoId id) { return keep.contains(id); }, cap);
}

// keep_sorted has to be in ascending order: both the binary search and the walk below depend on
// it, and an unsorted list would evict photos that are on it.
void Renderer::evict_thumbs(const std::vector<PhotoId>& keep_sorted, std::size_t cap) {
  // The grid calls this every frame: the test is inlined, not called
  // through a function object per entry.
  const auto kept = [&](PhotoId id) { return std::binary_search(keep_sorted.begin(), keep_sorted.end(), id); };
  if (kept_before_known_ && remembered_since_.empty() && keep_sorted == kept_before_) {
    // The same list as last time and nothing remembered since (most frames
    // of a grid): the memory holds only photos on it.
    evict_thumbs_by(kept, cap, false);
    return;
  }
  if (kept_before_known_) {
    // The memory holds only photos the last list kept and those remembered
    // since: the ones of them outside this list go, without a pass over
    // the whole memory.
    // Both lists ascend: one walk along them.
    auto at = keep_sorted.begin();
    // With 1, 3, 5 kept before and 3, 4 wanted now, 1 goes because the walk stands at 3, 3 matches
    // and stays, and 5 goes because the list has ended.
    for (const PhotoId id : kept_before_) {
      while (at != keep_sorted.end() && *at < id) ++at;
      if (at == keep_sorted.end() || *at != id) thumb_memory.erase(id);
    }
    for (const PhotoId id : remembered_since_)
      if (!kept(id)) thumb_memory.erase(id);
    evict_thumbs_by(kept, cap, false);
  } else {
    evict_thumbs_by(kept, cap, true);
  }
  kept_before_.assign(keep_sorted.begin(), keep_sorted.end());
  remembered_since_.clear();
  // Set last, because evict_thumbs_by resets it when it goes over the whole memory.
  kept_before_known_ = true;
}

void Renderer::evict_thumbs_except(const std::function<bool(PhotoId)>& kept, std::size_t cap) {
  evict_thumbs_by(kept, cap);
}

// Evicts in up to three steps: remembered thumbnails if memory is set, then waiting jobs, then
// textures if there are too many. Photos for which kept is true are spared in all of them.
template <class Kept>
void Renderer::evict_thumbs_by(const Kept& kept, std::size_t cap, bool memory) {
  if (memory) {
    thumb_memory.erase_if([&](const auto& e) { return !kept(e.first); });
    // Evicted by another list than the ascending one: the next eviction by
    // that one looks at the whole memory again.
    kept_before_known_ = false;
    remembered_since_.clear();
  }
  const auto is_thumb = [](SlotKind k) { return k == SlotKind::Thumb || k == SlotKind::ThumbQuick; };
  for (const Slot& s : pool_->drop_waiting([&](const Slot& slot, std::uint32_t priority) {
         // Waiting thumbnail jobs with a priority number above 11 stay queued even for photos
         // outside the list.
         return is_thumb(slot.kind) && priority <= 11 && !kept(PhotoId(slot.payload));
       })) {
    pending.erase(s);
    tickets.erase(s);
    // Without this request_quick would refuse the same key later, although its job never ran.
    quick_keys.erase(s);
  }
  // Thumbnails are some of the textures: within the cap in all, no count.
  if (textures.size() <= cap) return;
  std::size_t count = 0;
  for (const auto& [slot, tex] : textures) count += is_thumb(slot.kind) ? 1 : 0;
  if (count <= cap) return;
  // Above the cap all thumbnails outside the list go, not just the excess. Those on the list stay
  // even if they alone exceed the cap.
  textures.erase_if([&](const auto& e) {
    if (!is_thumb(e.first.kind) || kept(PhotoId(e.first.payload))) return false;
    quick_keys.erase(Slot::thumb_quick(PhotoId(e.first.payload)));
    return true;
  });
}

// Running jobs cannot be taken back, only waiting ones. Clearing the tickets makes accept ignore
// their results, and the new epoch also shuts them out when a progressive slot is requested again
// before they finish.
void Renderer::forget_all() {
  tickets.clear();
  shown_tickets.clear();
  forget_epoch = preview::lru::next_tick();
  preview_cache.reset();
  (void)pool_->drop_waiting([](const Slot&, std::uint32_t) { return true; });
  // The list kept by evict_thumbs can stay as it is: an empty memory holds nothing outside it.
  thumb_memory.clear();
  textures.clear();
  stage_caches.clear();
  quick_keys.clear();
  failures.clear();
  prefetch_keys.clear();
  pending.clear();
}

void Renderer::forget_imports() {
  const auto is_import = [](const auto& e) { return e.first.kind == SlotKind::Import; };
  (void)pool_->drop_waiting([](const Slot& s, std::uint32_t) { return s.kind == SlotKind::Import; });
  std::erase_if(pending, is_import);
  // Import is not a progressive kind, so without its ticket the result of a running import job is
  // dropped in accept.
  std::erase_if(tickets, is_import);
  textures.erase_if(is_import);
  std::erase_if(quick_keys, is_import);
}

// Reports current use as JSON. budgetBytes is the quarter that trim_stages uses as its first
// limit, not the whole budget.
json::Value Renderer::memory() const {
  std::uint64_t cpu = 0, gpu_bytes = 0;
  for (const auto& [slot, cache] : stage_caches) {
    if (!cache) continue;
    cpu = saturating_add(cpu, hooks_.cpu_stage_bytes(*cache));
    gpu_bytes = saturating_add(gpu_bytes, hooks_.gpu_stage_bytes(*cache));
  }
  std::uint64_t tex_bytes = 0, copy_bytes = 0;
  for (const auto& [slot, tex] : textures) {
    // Four bytes a pixel: a texture of 1200 by 800 counts as 3840000 bytes.
    tex_bytes += tex.width * tex.height * 4;
    if (tex.cpu_image) copy_bytes += tex.cpu_image->pixels.size() * 4;
  }
  return json::Value(json::Object{
      {"stageCaches", json::Value(json::Object{
                          {"count", json::Value(static_cast<std::uint64_t>(stage_caches.size()))},
                          {"cpuBytes", json::Value(cpu)},
                          {"gpuBytes", json::Value(gpu_bytes)},
                          {"budgetBytes", json::Value(hooks_.budget() / 4)},
                          {"trimmed", json::Value(stages_trimmed)},
                          {"sharedSourceBytes", json::Value(hooks_.shared_source_bytes())},
                      })},
      {"textures", json::Value(json::Object{
                       {"count", json::Value(static_cast<std::uint64_t>(textures.size()))},
                       {"bytes", json::Value(tex_bytes)},
                       {"cpuCopyBytes", json::Value(copy_bytes)},
                   })},
  });
}

// Lists textures by handle id, sharing the pixel copies rather than duplicating them. Only
// textures made while keep_cpu_copies was set have one; the others are left out.
gui::softpaint::TextureMap Renderer::cpu_textures() const {
  gui::softpaint::TextureMap out;
  for (const auto& [slot, tex] : textures) {
    if (tex.cpu_image) out.emplace(tex.handle.id().value, gui::softpaint::CpuTexture{tex.cpu_image, 1, 1});
  }
  return out;
}

std::vector<std::string> Renderer::pending_slots() const {
  std::vector<std::string> out;
  out.reserve(pending.size());
  for (const auto& [slot, p] : pending) out.push_back(slot.text());
  return out;
}

// Counts the pending slots whose job still waits in the pool; jobs already running or finished but
// not collected are pending too, yet not counted.
std::size_t Renderer::queued() const {
  std::size_t n = 0;
  for (const auto& [slot, _] : pending) n += pool_->is_queued(slot) ? 1 : 0;
  return n;
}

}  // namespace ui::render
