/*
 * Serves painted demo scenes from a memory cache, backed by an optional folder of saved paintings.
 * A request finds or adds the entry for its key, then returns the ready image, waits for the
 * thread that is painting it, or paints it itself. Painting runs outside both locks, so other keys
 * are not held up. Where both locks are needed, the cache's mutex is taken before a slot's, and
 * code holding a slot's mutex must not ask for the cache's. Each request ends by trimming the
 * ready images to half the memory budget.
 */
#include "scenes/demo_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/budget.hpp"

namespace scenes::demo {

namespace {

// Null means that no source was set and default_budget applies.
std::atomic<BudgetSource> g_budget_source{nullptr};

// Sums that would wrap stick at the maximum, so an overflow counts as over the limit rather than
// as a small total.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// A pixel is three 4-byte floats: 1000 x 1000 pixels count as 12,000,000 bytes.
std::uint64_t image_bytes(const raster::Image<raster::Rgb>& image) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(static_cast<std::uint64_t>(image.pixels.size()), std::uint64_t{12}, &r)
             ? std::numeric_limits<std::uint64_t>::max()
             : r;
}

raster::Image<raster::Rgb> default_painter(const Scene& scene, std::uint64_t max_side, bool parallel) {
  return parallel ? scene.render_fit(max_side) : scene.render_fit_serial(max_side);
}

}  // namespace

SharedImage SceneSlot::ready() const {
  std::lock_guard lock(mutex_);
  return state_.phase == Phase::Ready ? state_.image : nullptr;
}

// The key holds the fitted size, not max_side, so two limits that fit the scene to the same size
// share one entry.
SceneKey key_for(const Scene& scene, std::uint64_t max_side) {
  const auto [w, h] = scene.fit_size(max_side);
  return SceneKey{w, h, scene.seed, scene.width, scene.height, scene.kind};
}

SceneCache::SceneCache() : SceneCache(default_painter, memory_budget, kept_folder()) {}

SceneCache::SceneCache(Painter painter, Budget budget, std::string kept)
    : painter_(std::move(painter)), budget_(std::move(budget)), kept_(std::move(kept)) {}

std::size_t SceneCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

raster::Image<raster::Rgb> SceneCache::paint(const Scene& scene, std::uint64_t max_side) {
  // A thread already running a pool task never blocks on another pool.
  if (base::in_pool_task()) return painter_(scene, max_side, false);
  // Without a pool the scene is painted serially on the calling thread.
  if (base::TaskPool* pool = render_pool()) {
    return pool->run([&] { return painter_(scene, max_side, true); });
  }
  return painter_(scene, max_side, false);
}

PixelsResult SceneCache::pixels(const Scene& scene, std::uint64_t max_side) {
  const SceneKey key = key_for(scene, max_side);
  std::shared_ptr<SceneSlot> slot;
  {
    std::lock_guard lock(mutex_);
    // The clock counts requests, not time; trim compares these numbers to find the entry unused
    // for longest.
    ++clock_;
    for (SceneEntry& e : entries_) {
      if (e.key == key) {
        e.last_used = clock_;
        slot = e.slot;
        break;
      }
    }
    // The slot is shared, so a thread that is painting or waiting keeps it alive after its entry
    // has left the list.
    if (!slot) {
      slot = std::make_shared<SceneSlot>();
      entries_.push_back(SceneEntry{clock_, slot, key});
    }
  }

  // The error stands unless a branch below sets an image, as when the painting waited for fails.
  PixelsResult result = std::unexpected(DemoError{});
  bool paints = false;
  {
    std::unique_lock lock(slot->mutex_);
    SlotState& st = slot->state_;
    switch (st.phase) {
      case Phase::Ready:
        result = st.image;
        break;
      case Phase::Rendering: {
        // The generation tells one painting from the next on the same slot. If the painting fails
        // and another thread restarts the slot before this one wakes, the phase is Rendering again
        // but the number has changed, so the wait ends with an error instead of lasting through
        // the second attempt.
        const std::uint64_t generation = st.generation;
        ++waiting_;
        slot->done_.wait(lock, [&] { return st.phase != Phase::Rendering || st.generation != generation; });
        --waiting_;
        if (st.phase == Phase::Ready && st.generation == generation) result = st.image;
        break;
      }
      case Phase::Empty:
      case Phase::Failed:
        // Setting Rendering under the slot's lock makes this thread the slot's only painter; later
        // arrivals take the waiting branch.
        ++st.generation;
        st.phase = Phase::Rendering;
        paints = true;
        break;
    }
  }

  if (paints) {
    SharedImage image;
    try {
      std::optional<raster::Image<raster::Rgb>> kept;
      if (!kept_.empty()) kept = read_kept(kept_, key);
      if (kept) {
        image = std::make_shared<const raster::Image<raster::Rgb>>(std::move(*kept));
      } else {
        image = std::make_shared<const raster::Image<raster::Rgb>>(paint(scene, max_side));
        if (!kept_.empty()) keep(kept_, key, *image);
      }
    } catch (...) {
      // Any failure of the painting (a panic, memory exhaustion) fails this
      // painting only; the entry goes so that the next request paints anew.
      image = nullptr;
    }
    // The entry goes before the failure is announced, so that a woken caller who asks again gets a
    // new slot. It also has to happen before the slot's lock is taken, because remove_slot takes
    // the cache's mutex.
    if (!image) remove_slot(slot);
    {
      std::lock_guard lock(slot->mutex_);
      // Phase and image change under one lock, so whoever sees Ready also sees the image.
      slot->state_.phase = image ? Phase::Ready : Phase::Failed;
      slot->state_.image = image;
    }
    slot->done_.notify_all();
    if (image) result = image;
  }

  trim();
  return result;
}

void SceneCache::remove_slot(const std::shared_ptr<SceneSlot>& slot) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].slot == slot) {
      // The last entry fills the gap; the order of entries_ carries no meaning, as age is kept in
      // last_used.
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      return;
    }
  }
}

// Drops the least recently used ready images until the rest fit. With a limit of 50 MB and three
// images of 20 MB, the total of 60 drops the oldest and the next pass stops at 40. An image larger
// than the limit is dropped too, though its caller still gets it.
void SceneCache::trim() {
  std::lock_guard lock(mutex_);
  // The budget function runs with the cache's mutex held, so it must not call back into the cache.
  const std::uint64_t limit = budget_() / 2;
  while (!entries_.empty()) {
    std::uint64_t total = 0;
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const SharedImage image = entries_[i].slot->ready();
      // Slots still being painted are neither counted nor dropped.
      if (!image) continue;
      total = sat_add(total, image_bytes(*image));
      if (!oldest || entries_[i].last_used < entries_[*oldest].last_used) oldest = i;
    }
    if (total <= limit || !oldest) return;
    // A caller that still holds the image keeps it alive.
    entries_[*oldest] = std::move(entries_.back());
    entries_.pop_back();
  }
}

namespace {

constexpr char kKeptMagic[8] = {'O', 'V', 'D', 'E', 'M', 'O', '1', '\n'};

// All six fields of the key are in the name, so different keys get different files.
std::filesystem::path kept_path(const std::string& folder, const SceneKey& key) {
  return std::filesystem::path(folder) /
         ("scene-" + std::to_string(key.kind) + "-" + std::to_string(key.seed) + "-" + std::to_string(key.width) + "x" +
          std::to_string(key.height) + "-" + std::to_string(key.out_width) + "x" + std::to_string(key.out_height) +
          ".rgbf");
}

}  // namespace

// The variable is read once, at the first call; unset gives an empty name, which turns off both
// reading and keeping.
const std::string& kept_folder() {
  static const std::string folder = [] {
    const char* v = std::getenv("OMBREVALIS_DEMO_PAINTINGS");
    return std::string(v ? v : "");
  }();
  return folder;
}

// The layout is 8 magic bytes, width and height as 64-bit integers, then the pixels as they lie in
// memory, so the numbers are in the machine's own byte order. Any mismatch counts as no kept
// painting and the scene is painted anew.
std::optional<raster::Image<raster::Rgb>> read_kept(const std::string& folder, const SceneKey& key) {
  std::ifstream in(kept_path(folder, key), std::ios::binary);
  if (!in) return std::nullopt;
  char magic[sizeof kKeptMagic] = {};
  std::uint64_t size[2] = {};
  in.read(magic, sizeof magic);
  in.read(reinterpret_cast<char*>(size), sizeof size);
  if (!in || std::memcmp(magic, kKeptMagic, sizeof magic) != 0 || size[0] != key.out_width ||
      size[1] != key.out_height) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  // The product is checked before the buffer is allocated: at most 2^32 pixels.
  if (__builtin_mul_overflow(size[0], size[1], &n) || n > (std::uint64_t{1} << 32)) return std::nullopt;
  raster::Image<raster::Rgb> image{raster::Pixels<raster::Rgb>(n), size[0], size[1]};
  in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(n * sizeof(raster::Rgb)));
  // The file must end right after the last pixel; a shorter or longer one is refused.
  if (!in || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return image;
}

// The painting is written beside its final name and then renamed, so a reader finds a complete
// file or none. Write and rename errors are not reported, since the image in memory is still good.
void keep(const std::string& folder, const SceneKey& key, const raster::Image<raster::Rgb>& image) {
  const std::filesystem::path path = kept_path(folder, key);
  std::filesystem::path beside = path;
  // Process and thread id keep simultaneous writers of the same painting on separate part files.
  beside += ".part-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  {
    std::ofstream out(beside, std::ios::binary | std::ios::trunc);
    const std::uint64_t size[2] = {image.width, image.height};
    out.write(kKeptMagic, sizeof kKeptMagic);
    out.write(reinterpret_cast<const char*>(size), sizeof size);
    out.write(reinterpret_cast<const char*>(image.pixels.data()),
              static_cast<std::streamsize>(image.pixels.size() * sizeof(raster::Rgb)));
    // Closing flushes the last bytes, so the test of the stream has to come after it to notice a
    // full disk.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(beside, ignored);
      return;
    }
  }
  std::error_code failed;
  std::filesystem::rename(beside, path, failed);
  if (failed) std::filesystem::remove(beside, failed);
}

SceneCache& scene_cache() {
  static SceneCache* cache = new SceneCache();  // lives until the process ends
  return *cache;
}

// At most nine digits are accepted, so the value stays below 1,000,000,000 and can't overflow.
// Anything but plain digits, such as "12a" or "-5", means no cap, as does a number below
// kSmallestPaintingCap.
std::uint64_t painting_cap_from(const char* value) {
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  if (value == nullptr || *value == '\0' || std::strlen(value) > 9) return none;
  std::uint64_t n = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return none;
    n = n * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return n >= kSmallestPaintingCap ? n : none;
}

std::uint64_t painting_cap() {
  static const std::uint64_t cap = painting_cap_from(std::getenv("OMBREVALIS_DEMO_MAX_SIDE"));
  return cap;
}

PixelsResult scene_pixels(const Scene& scene, std::uint64_t max_side) {
  // The cap applies before the key is made: with a cap of 1000, requests for 2000 and 4000 share
  // one entry.
  return scene_cache().pixels(scene, std::min(max_side, painting_cap()));
}

base::TaskPool* render_pool() {
  // Created once and released from its owner, so the pool is not destroyed at exit.
  static base::TaskPool* pool = base::TaskPool::create(0, "zv-demo-scene-").release();
  return pool;
}

void set_budget_source(BudgetSource source) { g_budget_source.store(source); }

std::uint64_t default_budget() {
  static const std::uint64_t budget = base::budget::default_budget();
  return budget;
}

// The source is asked on each call, so a changed budget takes effect at the next trim, while the
// default is computed once.
std::uint64_t memory_budget() {
  if (BudgetSource source = g_budget_source.load()) return source();
  return default_budget();
}

}  // namespace scenes::demo
