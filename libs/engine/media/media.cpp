/*
 * Keeps decoded photo sources in a thumbnail store and two short lists, and trims them together
 * with the rendered previews to one byte budget. List entries carry ticks from
 * preview::lru::next_tick, and eviction compares these with the oldest ticks of the thumbnail
 * store and the preview cache to find the next item to go. Inserting a source, changing the budget
 * or changing the photo on screen ends in enforce_budget, which runs the eviction loop and then
 * reports the remaining bytes to the ledger. give_way enters the same loop with a limit worked out
 * from the ledger's overrun. Session::memory_report gathers the resulting figures.
 */
#include "engine/media/media.hpp"

#include "base/ledger.hpp"

#include <algorithm>
#include <limits>

#include "engine/session/memory.hpp"
#include "scenes/demo_cache.hpp"
#include "scenes/scene.hpp"

namespace engine::media {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sums and products stick at kMax instead of wrapping, so a huge cost still compares as over
// budget: add(kMax - 1, 5) gives kMax, not 3.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The test for zero comes first because kMax / b would otherwise divide by zero.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::uint64_t pixels(const SceneImage& image) { return image ? image->width * image->height : 0; }

// The demo painter sizes its cache from the engine's budget.
void wire_demo_budget() {
  // The hook is process-wide, so it is installed once however many caches are built.
  static std::once_flag once;
  std::call_once(once, [] { scenes::demo::set_budget_source(&memory::budget); });
}

}  // namespace

// The source's own facts win outright, and its separate camera_tone is then ignored. That curve
// replaces the fallback's only when there are no facts.
SourceInfo DecodedSource::info_or(const SourceInfo& fallback) const {
  if (info) return *info;
  SourceInfo out = fallback;
  if (camera_tone) out.camera_tone = camera_tone;
  return out;
}

std::uint64_t source_cost(const DecodedSource& s) {
  std::uint64_t cost = 2'112;
  if (s.info) {
    if (s.info->matte_bytes) cost = add(cost, *s.info->matte_bytes);
    if (s.info->local_tone_values) cost = add(cost, mul(*s.info->local_tone_values, 4));
  }
  cost = add(cost, mul(pixels(s.image), 12));
  // A twin is charged by its own image's size. A twin whose image is null adds nothing, since
  // pixels gives 0.
  if (s.twin) cost = add(cost, mul(pixels(s.twin->image), 24));
  return cost;
}

MediaCache::MediaCache() {
  wire_demo_budget();
  const std::uint64_t b = memory::budget();
  cache_budget_ = b / 2;
  thumbs_.set_budget(std::min(b / 2, kThumbStoreCap));
  preview_cache_ = preview::PreviewCache::memory(std::min(b / 8, kPreviewMemoryCap));
}

// Returns a copy, so the caller's source stays valid if the entry is evicted later. In the lists a
// hit takes a new tick, which makes the entry the last candidate for eviction.
std::optional<DecodedSource> MediaCache::get_source(PhotoId photo, SourceLevel level) {
  if (level == SourceLevel::Thumb) {
    if (DecodedSource* s = thumbs_.get(photo)) return *s;
    return std::nullopt;
  }
  for (auto& h : list(level)) {
    if (h.photo == photo) {
      h.tick = preview::lru::next_tick();
      return h.source;
    }
  }
  return std::nullopt;
}

// In the lists this leaves the tick alone, so asking does not prolong an entry's life; get_source
// does.
bool MediaCache::has_source(PhotoId photo, SourceLevel level) const {
  if (level == SourceLevel::Thumb) return thumbs_.contains(photo);
  const auto& l = list(level);
  return std::any_of(l.begin(), l.end(), [&](const Held& h) { return h.photo == photo; });
}

void MediaCache::insert_source(PhotoId photo, SourceLevel level, DecodedSource source) {
  if (level == SourceLevel::Thumb) {
    // The cost is taken in its own statement before the move, because the order in which call
    // arguments are evaluated is not fixed and a moved-from source would be charged too little.
    const std::uint64_t cost = source_cost(source);
    thumbs_.insert(photo, std::move(source), cost);
  } else {
    const std::uint64_t tick = preview::lru::next_tick();
    auto& l = list(level);
    // Dropping the photo's earlier entry keeps at most one per photo in a list, which lets
    // get_source stop at the first match.
    std::erase_if(l, [&](const Held& h) { return h.photo == photo; });
    l.push_back(Held{photo, std::move(source), tick});
    const std::size_t capacity = level == SourceLevel::Preview ? kPreviewSources : full_capacity_;
    // The capacity is at least 1 and the new entry has the latest tick, so the entry just added
    // survives this loop.
    while (l.size() > capacity) {
      auto oldest = std::min_element(l.begin(), l.end(), [](const Held& a, const Held& b) { return a.tick < b.tick; });
      l.erase(oldest);
    }
  }
  enforce_budget();
}

// The reread count rises even when nothing was cached, so a job already decoding the photo can
// still notice the change. clear_sources leaves these counts alone.
void MediaCache::forget(PhotoId photo) {
  ++rereads_[photo];
  thumbs_.remove(photo);
  std::erase_if(preview_, [&](const Held& h) { return h.photo == photo; });
  std::erase_if(full_, [&](const Held& h) { return h.photo == photo; });
  report_standing();
}

void MediaCache::clear_sources() {
  // cache_budget_ is already half the memory budget, so this is the same limit set_budget gives
  // the store.
  thumbs_ = preview::lru::Lru<PhotoId, DecodedSource>(std::min(cache_budget_, kThumbStoreCap));
  preview_.clear();
  full_.clear();
  report_standing();
}

// Collects the cached sources in the order thumbnail, preview, full. The first one with facts
// answers; if none has any, the first one found may still add its camera tone to the fallback.
SourceInfo MediaCache::source_facts(PhotoId photo, const SourceInfo& fallback) const {
  std::vector<const DecodedSource*> found;
  // peek reads the entry without going through get, which is not available to a const method.
  if (const auto* e = thumbs_.peek(photo)) found.push_back(&e->value);
  for (SourceLevel level : {SourceLevel::Preview, SourceLevel::Full}) {
    for (const auto& h : list(level)) {
      if (h.photo == photo) {
        found.push_back(&h.source);
        break;
      }
    }
  }
  for (const DecodedSource* s : found) {
    if (s->info) return s->info_or(fallback);
  }
  if (!found.empty()) return found.front()->info_or(fallback);
  return fallback;
}

// A change alters which full-size source is exempt: the previous photo's becomes evictable and
// counts again, so the budget must be applied anew.
void MediaCache::set_on_screen(std::optional<PhotoId> photo) {
  if (photo == on_screen_) return;
  on_screen_ = photo;
  enforce_budget();
}

// At least one slot is kept, because insert_source relies on it. Entries go by age alone here,
// with no exemption for the photo on screen.
void MediaCache::set_full_capacity(std::size_t n) {
  full_capacity_ = std::max<std::size_t>(n, 1);
  while (full_.size() > full_capacity_) {
    full_.erase(std::min_element(full_.begin(), full_.end(),
                                 [](const Held& a, const Held& b) { return a.tick < b.tick; }));
  }
}

void MediaCache::enforce_budget() {
  enforce_within(cache_budget_);
  report_standing();
}

void MediaCache::give_way() {
  const std::uint64_t over = base::ledger::standing_over();
  if (over == 0) return;
  // With 100 bytes kept and 30 over, the limit becomes 70; when the overrun is as large as
  // everything kept, it becomes 0.
  const std::uint64_t now = standing();
  enforce_within(now > over ? now - over : 0);
  report_standing();
}

std::uint64_t MediaCache::standing() const {
  std::uint64_t total = thumbs_.used();
  for (const auto& h : preview_) total = add(total, source_cost(h.source));
  for (const auto& h : full_) total = add(total, source_cost(h.source));
  return add(total, preview_cache_->mem_usage().second);
}

void MediaCache::report_standing() const { base::ledger::set_standing(standing()); }

void MediaCache::enforce_within(std::uint64_t budget) {
  // The exempt full-size source is taken out of the total, so the budget limits the other items.
  // Otherwise one large picture on screen could push out everything else.
  std::uint64_t protected_bytes = 0;
  if (on_screen_) {
    for (const auto& h : full_) {
      if (h.photo == *on_screen_) protected_bytes = add(protected_bytes, source_cost(h.source));
    }
  }
  std::uint64_t total = thumbs_.used();
  for (const auto& h : preview_) total = add(total, source_cost(h.source));
  for (const auto& h : full_) total = add(total, source_cost(h.source));
  total = add(total, preview_cache_->mem_usage().second);
  total = total > protected_bytes ? total - protected_bytes : 0;

  enum Kind { kThumb, kPreview, kFull, kRendered };
  // Each round takes the oldest candidate of each kind, evicts the oldest of those and lowers the
  // total by what it cost.
  while (total > budget) {
    std::optional<std::pair<std::uint64_t, Kind>> best;
    auto offer = [&](std::optional<std::uint64_t> tick, Kind kind) {
      if (tick && (!best || *tick < best->first)) best = std::make_pair(*tick, kind);
    };
    offer(thumbs_.oldest_tick(), kThumb);
    // The newest preview source is never offered, so a list of one has no candidate.
    if (preview_.size() > 1) {
      auto newest = std::max_element(preview_.begin(), preview_.end(),
                                     [](const Held& a, const Held& b) { return a.tick < b.tick; });
      std::optional<std::uint64_t> oldest;
      for (auto it = preview_.begin(); it != preview_.end(); ++it) {
        if (it != newest && (!oldest || it->tick < *oldest)) oldest = it->tick;
      }
      offer(oldest, kPreview);
    }
    {
      std::optional<std::uint64_t> oldest;
      for (const auto& h : full_) {
        if (on_screen_ && h.photo == *on_screen_) continue;
        if (!oldest || h.tick < *oldest) oldest = h.tick;
      }
      offer(oldest, kFull);
    }
    offer(preview_cache_->oldest_tick(), kRendered);
    // Nothing evictable is left: the loop ends with the total still above the budget.
    if (!best) return;

    std::uint64_t freed = 0;
    switch (best->second) {
      case kThumb: freed = thumbs_.evict_oldest().value_or(0); break;
      case kPreview:
      case kFull: {
        auto& l = best->second == kPreview ? preview_ : full_;
        // Only the tick was kept from the search, so the entry is looked up again by it.
        auto it = std::find_if(l.begin(), l.end(), [&](const Held& h) { return h.tick == best->first; });
        if (it == l.end()) return;
        freed = source_cost(it->source);
        l.erase(it);
        break;
      }
      case kRendered: {
        auto cost = preview_cache_->evict_oldest();
        if (!cost) return;
        freed = *cost;
        break;
      }
    }
    // An eviction that frees nothing would leave the total unchanged, and the loop might never
    // end.
    if (freed == 0) return;
    total = total > freed ? total - freed : 0;
  }
}

// A budget of 400,000 gives 200,000 for everything, up to 200,000 of it for thumbnails and 50,000
// for rendered previews. The shares overlap, so the parts are limited first and the joint limit is
// applied last.
void MediaCache::set_budget(std::uint64_t budget) {
  cache_budget_ = budget / 2;
  thumbs_.set_budget(std::min(budget / 2, kThumbStoreCap));
  preview_cache_->set_mem_budget(std::min(budget / 8, kPreviewMemoryCap));
  enforce_budget();
}

// Covers decoded sources only; memory_report adds the rendered previews.
Usage MediaCache::usage() const {
  Usage u;
  u.thumb_count = thumbs_.size();
  u.thumb_bytes = thumbs_.used();
  u.preview_count = preview_.size();
  for (const auto& h : preview_) u.preview_bytes = add(u.preview_bytes, source_cost(h.source));
  u.full_count = full_.size();
  for (const auto& h : full_) u.full_bytes = add(u.full_bytes, source_cost(h.source));
  return u;
}

void MediaCache::attach_disk_cache(const std::filesystem::path& folder, std::uint64_t disk_bytes) {
  preview_cache_->retire();
  // A quarter of cache_budget_ is an eighth of the memory budget, the same share set_budget gives
  // rendered previews.
  preview_cache_ = preview::PreviewCache::with_disk(std::min(cache_budget_ / 4, kPreviewMemoryCap), folder, disk_bytes);
}

void MediaCache::set_disk_cache_bytes(const std::filesystem::path& folder, std::uint64_t disk_bytes) {
  // A cache without a disk part, or with another folder, falls through and is replaced, which
  // loses its place as the current handle.
  if (auto* disk = preview_cache_->disk(); disk && disk->root() == folder) {
    disk->set_budget(disk_bytes);
    return;
  }
  attach_disk_cache(folder, disk_bytes);
}

const std::vector<scenes::Scene>& MediaCache::demo_scenes() {
  if (!demo_scenes_) demo_scenes_ = std::make_shared<std::vector<scenes::Scene>>(scenes::demo_library());
  return *demo_scenes_;
}

}  // namespace engine::media

#include "engine/session/session.hpp"

namespace engine {

memory::MemoryReport Session::memory_report() const {
  memory::MemoryReport r;
  const auto u = media.usage();
  r.thumb_sources = {u.thumb_count, u.thumb_bytes};
  r.preview_sources = {u.preview_count, u.preview_bytes};
  r.full_source = {u.full_count, u.full_bytes};
  const auto [count, bytes] = media.preview_cache()->mem_usage();
  r.rendered = {count, bytes};
  r.engine_bytes = u.thumb_bytes + u.preview_bytes + u.full_bytes + bytes;
  r.gpu = memory::gpu_usage();
  r.budget = memory::budget();
  r.cache_budget = media.cache_budget();
  const auto [used, limit] = memory::work_gate().usage();
  r.work_bytes = used;
  r.work_limit = limit;
  r.heap = memory::heap_usage();
  return r;
}

}  // namespace engine
