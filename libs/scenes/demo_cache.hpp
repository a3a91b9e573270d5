// Demo pixels on demand: the process-wide cache of painted demo scenes.
//
// A demo photo has no file; the media layer asks scene_pixels for its
// scene at the longest side it needs and gets a shared image of
// scene-linear Rec. 2020 pixels. Painted images are held in one cache for
// the whole process, keyed by the scene (seed, nominal size, kind) and the
// size actually painted, so requests that clamp to the same size share an
// entry. However many threads ask for one key at once, one of them paints
// and the others wait for its result; a painting that fails reaches every
// waiter as DemoError and its entry is dropped, so the next request paints
// again. Painting runs on a dedicated pool ("zv-demo-scene-" threads) so
// the shared pool stays free for the pipeline; a caller that is already
// running a pool task paints on its own thread instead. Ready images are
// kept up to half of the memory budget, least recently used out first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "raster/image.hpp"
#include "scenes/scene.hpp"

namespace scenes::demo {

// DemoError is the one failure of demo painting.
struct DemoError {
  std::string message() const { return "the demo scene could not be generated"; }
  bool operator==(const DemoError&) const = default;
};

using SharedImage = std::shared_ptr<const raster::Image<raster::Rgb>>;
using PixelsResult = std::expected<SharedImage, DemoError>;

enum class Phase { Empty, Rendering, Ready, Failed };

// SlotState is what a slot's mutex guards. `generation` counts paintings
// started in the slot, so a waiter can tell its painting from a later one.
struct SlotState {
  Phase phase = Phase::Empty;
  SharedImage image;  // set when Ready
  std::uint64_t generation = 0;
};

// SceneSlot is shared by a cache entry and every request that uses it.
class SceneSlot {
 public:
  // ready returns the slot's image when it is Ready, else nullptr.
  SharedImage ready() const;

 private:
  friend class SceneCache;
  mutable std::mutex mutex_;
  SlotState state_;
  std::condition_variable done_;
};

// SceneKey identifies a painted image: the scene's painting parameters and
// the size painted (after clamping to the nominal size).
struct SceneKey {
  std::uint64_t out_width = 0;
  std::uint64_t out_height = 0;
  std::uint32_t seed = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t kind = 0;
  bool operator==(const SceneKey&) const = default;
};

struct SceneEntry {
  std::uint64_t last_used = 0;
  std::shared_ptr<SceneSlot> slot;
  SceneKey key;
};

class SceneCache {
 public:
  // Painter paints `scene` for a request of `max_side`; `parallel` says the
  // call runs inside the demo pool and may spread its rows over it.
  using Painter = std::function<raster::Image<raster::Rgb>(const Scene& scene, std::uint64_t max_side, bool parallel)>;
  // Budget returns the memory budget in bytes; Ready images are kept up to
  // half of it.
  using Budget = std::function<std::uint64_t()>;

  // SceneCache paints with Scene::render_fit (render_fit_serial off the
  // pool) and takes the process memory budget (memory_budget()).
  // The default one also reads and keeps paintings in the folder
  // kept_folder() names, when it names one.
  SceneCache();
  // kept: a folder of paintings kept between program starts (read_kept,
  // keep); empty: none.
  SceneCache(Painter painter, Budget budget, std::string kept = {});
  SceneCache(const SceneCache&) = delete;
  SceneCache& operator=(const SceneCache&) = delete;

  // pixels returns the scene painted for `max_side` (Scene::fit_size),
  // painting it at most once per key; callable from any thread.
  [[nodiscard]] PixelsResult pixels(const Scene& scene, std::uint64_t max_side);

  // entry_count is the number of entries held.
  std::size_t entry_count() const;

  // waiting is the number of requests now waiting for another thread's
  // painting.
  std::size_t waiting() const { return waiting_.load(); }

 private:
  raster::Image<raster::Rgb> paint(const Scene& scene, std::uint64_t max_side);
  void remove_slot(const std::shared_ptr<SceneSlot>& slot);
  void trim();

  Painter painter_;
  Budget budget_;
  std::string kept_;
  mutable std::mutex mutex_;  // guards entries_ and clock_
  std::vector<SceneEntry> entries_;
  std::uint64_t clock_ = 0;
  std::atomic<std::size_t> waiting_{0};
};

// key_for is the cache key of a request.
SceneKey key_for(const Scene& scene, std::uint64_t max_side);

// Paintings kept between program starts: the window tests start the
// program dozens of times, and each start painted the 24 demo photos again.
// kept_folder is OMBREVALIS_DEMO_PAINTINGS (read once; unset or empty:
// none), the folder the tests point every start of one build of the
// program at. A painting is kept there under its key, its scene-linear
// values as painted, so one read back is the painted one bit for bit.
// read_kept is the painting of `key` kept in `folder`, or nothing when none
// is (or the file is not one, or not whole); keep writes it (whole or not
// at all: written beside, then renamed), quietly doing nothing when it
// cannot.
const std::string& kept_folder();
std::optional<raster::Image<raster::Rgb>> read_kept(const std::string& folder, const SceneKey& key);
void keep(const std::string& folder, const SceneKey& key, const raster::Image<raster::Rgb>& image);

// scene_cache is the process-wide cache, built on first use.
SceneCache& scene_cache();

// painting_cap is the longest side a demo scene is painted at for the
// program: OMBREVALIS_DEMO_MAX_SIDE, a whole number of pixels of at least
// kSmallestPaintingCap, read once; unset or anything else, no cap. Window
// tests that never look at a demo photo's full-size pixels set it, so that
// previews and full sizes cost them no more than they look at.
inline constexpr std::uint64_t kSmallestPaintingCap = 64;
std::uint64_t painting_cap();

// painting_cap_from reads such a value (nullptr when unset); the largest
// number when it sets no cap.
std::uint64_t painting_cap_from(const char* value);

// scene_pixels is scene_cache().pixels(scene, max_side), painted at most
// at painting_cap().
[[nodiscard]] PixelsResult scene_pixels(const Scene& scene, std::uint64_t max_side);

// render_pool is the demo painting pool, built on first use with one thread
// per logical processor, its workers named "zv-demo-scene-" and an index;
// nullptr when it could not be built (painting then stays on the callers'
// threads).
base::TaskPool* render_pool();

// BudgetSource returns the process memory budget in bytes.
using BudgetSource = std::uint64_t (*)();

// set_budget_source makes the process-wide cache take its budget from
// `source` (the engine's memory settings); nullptr restores the default.
void set_budget_source(BudgetSource source);

// default_budget is the budget used until a source is set: the process's
// budget rule (base/budget.hpp), computed once.
std::uint64_t default_budget();

// memory_budget is the budget of the installed source, or default_budget().
std::uint64_t memory_budget();

}  // namespace scenes::demo
