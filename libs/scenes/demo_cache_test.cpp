#include "scenes/demo_cache.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.hpp"
#include "base/budget.hpp"
#include "base/parallel.hpp"

namespace {

using raster::Image;
using raster::Rgb;
using scenes::Scene;
using scenes::demo::PixelsResult;
using scenes::demo::SceneCache;

// small_image stands in for a painting: the requested size, one value.
Image<Rgb> small_image(const Scene& scene, std::uint64_t max_side) {
  const auto [w, h] = scene.fit_size(max_side);
  return Image<Rgb>::filled(w, h, Rgb{0.5f, 0.25f, 0.125f});
}

// wait_for_waiters blocks until `n` requests wait on the cache (at most a
// minute, so a fault fails the test instead of hanging it).
bool wait_for_waiters(const SceneCache& cache, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cache.waiting() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<PixelsResult> request_together(SceneCache& cache, const Scene& scene, std::uint64_t max_side, int n) {
  std::vector<PixelsResult> results(n, std::unexpected(scenes::demo::DemoError{}));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { results[i] = cache.pixels(scene, max_side); });
  for (auto& t : threads) t.join();
  return results;
}

constexpr std::uint64_t kLargeBudget = 1ull << 40;

TEST(DemoCache, ConcurrentRequestsForOneKeyPaintOnce) {
  std::atomic<int> paintings{0};
  SceneCache* self = nullptr;
  SceneCache cache(
      [&](const Scene& s, std::uint64_t m, bool) {
        ++paintings;
        EXPECT_TRUE(wait_for_waiters(*self, 7));
        return small_image(s, m);
      },
      [] { return kLargeBudget; });
  self = &cache;
  const Scene scene = *scenes::demo_scene(1);
  const auto results = request_together(cache, scene, 64, 8);
  EXPECT_EQ(paintings.load(), 1);
  ASSERT_TRUE(results[0].has_value());
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get(), results[0]->get());  // shared, not copied
  }
  EXPECT_EQ((*results[0])->width, 64u);
  EXPECT_EQ((*results[0])->height, 43u);
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST(DemoCache, AFailureReachesEveryWaiterAndTheNextRequestPaintsAgain) {
  std::atomic<int> paintings{0};
  SceneCache* self = nullptr;
  SceneCache cache(
      [&](const Scene& s, std::uint64_t m, bool) {
        if (++paintings == 1) {
          EXPECT_TRUE(wait_for_waiters(*self, 7));
          base::panic("painter broke");
        }
        return small_image(s, m);
      },
      [] { return kLargeBudget; });
  self = &cache;
  const Scene scene = *scenes::demo_scene(5);
  for (const auto& r : request_together(cache, scene, 100, 8)) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "the demo scene could not be generated");
  }
  EXPECT_EQ(paintings.load(), 1);
  EXPECT_EQ(cache.entry_count(), 0u);  // the failed entry is gone
  const PixelsResult again = cache.pixels(scene, 100);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(paintings.load(), 2);
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST(DemoCache, KeysOnThePaintedSizeAndThePaintingParameters) {
  std::atomic<int> paintings{0};
  SceneCache cache(
      [&](const Scene&, std::uint64_t, bool) {
        ++paintings;
        return Image<Rgb>::filled(1, 1, Rgb{});
      },
      [] { return kLargeBudget; });
  const Scene first = *scenes::demo_scene(1);
  // 6000 and 10000 both clamp to the nominal 6000 x 4000.
  const auto a = cache.pixels(first, 6000);
  const auto b = cache.pixels(first, 10000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(paintings.load(), 1);
  // Another size is another entry; a title is no part of the key.
  ASSERT_TRUE(cache.pixels(first, 1024));
  Scene renamed = first;
  renamed.title = "Renamed";
  ASSERT_TRUE(cache.pixels(renamed, 1024));
  EXPECT_EQ(paintings.load(), 2);
  EXPECT_EQ(cache.entry_count(), 2u);
  // Same kind, another seed.
  ASSERT_TRUE(cache.pixels(*scenes::demo_scene(11), 1024));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(scenes::demo::key_for(first, 0), scenes::demo::key_for(first, 1));  // both 1 x 1
}

TEST(DemoCache, TrimsLeastRecentlyUsedReadyImagesToHalfTheBudget) {
  std::atomic<int> paintings{0};
  // 30 x 20, 31 x 21 and 32 x 21 pixels of 12 bytes: 7200, 7812 and 8064.
  SceneCache cache(
      [&](const Scene& s, std::uint64_t m, bool) {
        ++paintings;
        return small_image(s, m);
      },
      [] { return std::uint64_t{2 * 16000}; });
  const Scene scene = *scenes::demo_scene(2);
  const auto held = cache.pixels(scene, 30);
  ASSERT_TRUE(cache.pixels(scene, 31));
  ASSERT_TRUE(cache.pixels(scene, 30));  // 30 is now more recent than 31
  ASSERT_TRUE(cache.pixels(scene, 32));  // 23076 bytes: 31 goes
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(paintings.load(), 3);
  ASSERT_TRUE(cache.pixels(scene, 30));
  EXPECT_EQ(paintings.load(), 3);
  ASSERT_TRUE(cache.pixels(scene, 31));  // painted again; now 32 is the oldest
  EXPECT_EQ(paintings.load(), 4);
  EXPECT_EQ(cache.entry_count(), 2u);
  // An image a caller still holds stays valid after its entry went.
  SceneCache tiny([](const Scene& s, std::uint64_t m, bool) { return small_image(s, m); },
                  [] { return std::uint64_t{0}; });
  const auto kept = tiny.pixels(scene, 30);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(tiny.entry_count(), 0u);
  EXPECT_EQ((*kept)->pixels.size(), 600u);
  EXPECT_EQ((*kept)->pixels[599], (Rgb{0.5f, 0.25f, 0.125f}));
  ASSERT_TRUE(held.has_value());
}

std::string thread_name() {
  std::array<char, 64> buf{};
  pthread_getname_np(pthread_self(), buf.data(), buf.size());
  return buf.data();
}

TEST(DemoCache, PaintsOnTheDemoPoolOrSeriallyInsideAPoolTask) {
  base::TaskPool* pool = scenes::demo::render_pool();
  ASSERT_NE(pool, nullptr);
  struct Call {
    bool parallel;
    std::thread::id thread;
    std::size_t threads;
  };
  std::mutex m;
  std::vector<Call> calls;
  std::set<std::string> worker_names;
  SceneCache cache(
      [&](const Scene& s, std::uint64_t max_side, bool parallel) {
        const auto me = std::this_thread::get_id();
        if (parallel) {
          base::parallel_for_each(32, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(m);
            if (std::this_thread::get_id() != me) worker_names.insert(thread_name());
          });
        }
        std::lock_guard lock(m);
        calls.push_back({parallel, me, base::thread_count()});
        return small_image(s, max_side);
      },
      [] { return kLargeBudget; });
  const Scene scene = *scenes::demo_scene(3);

  ASSERT_TRUE(cache.pixels(scene, 40));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].parallel);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());  // the caller blocks inside the pool
  EXPECT_EQ(calls[0].threads, pool->concurrency());
  for (const std::string& n : worker_names) EXPECT_EQ(n.rfind("zv-demo-scene-", 0), 0u) << n;

  std::thread::id body_thread;
  base::parallel_for_each(64, [&](std::size_t i) {
    if (i != 17) return;
    body_thread = std::this_thread::get_id();
    ASSERT_TRUE(cache.pixels(scene, 50));
  });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].parallel);
  EXPECT_EQ(calls[1].thread, body_thread);
}

// A folder of kept paintings: the first program start paints and keeps,
// the next reads back the same values without painting; a kept file that
// is not whole, or of another size, is painted again.
TEST(DemoCache, KeptPaintingsAreReadBackBitForBit) {
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / ("ov-demo-kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::atomic<int> paintings{0};
  auto painter = [&](const Scene& s, std::uint64_t m, bool) {
    ++paintings;
    return s.render_fit_serial(m);
  };
  const Scene scene = *scenes::demo_scene(3);
  const auto key = scenes::demo::key_for(scene, 40);
  Image<Rgb> painted;
  {
    SceneCache first(painter, [] { return kLargeBudget; }, folder.string());
    const auto a = first.pixels(scene, 40);
    ASSERT_TRUE(a);
    painted = **a;
  }
  EXPECT_EQ(paintings.load(), 1);
  ASSERT_TRUE(scenes::demo::read_kept(folder.string(), key));
  EXPECT_EQ(*scenes::demo::read_kept(folder.string(), key), painted);
  // Only the file itself is left: nothing half-written beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  {
    SceneCache next(painter, [] { return kLargeBudget; }, folder.string());
    const auto b = next.pixels(scene, 40);
    ASSERT_TRUE(b);
    EXPECT_EQ(**b, painted);
    EXPECT_EQ(paintings.load(), 1);
  }
  // Each file that is not the painting: cut short, one byte too many, another size in its header.
  const std::filesystem::path file = std::filesystem::directory_iterator(folder)->path();
  const auto whole = std::filesystem::file_size(file);
  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"cut short", [&] { std::filesystem::resize_file(file, whole - 4); }},
      {"a byte too many", [&] { std::ofstream(file, std::ios::binary | std::ios::app).put('x'); }},
      {"another size", [&] {
         std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(8);
         const std::uint64_t w = key.out_width + 1;
         f.write(reinterpret_cast<const char*>(&w), sizeof w);
       }},
  };
  for (const auto& d : damages) {
    scenes::demo::keep(folder.string(), key, painted);
    d.apply();
    EXPECT_FALSE(scenes::demo::read_kept(folder.string(), key)) << d.what;
    const int before = paintings.load();
    SceneCache again(painter, [] { return kLargeBudget; }, folder.string());
    const auto c = again.pixels(scene, 40);
    ASSERT_TRUE(c) << d.what;
    EXPECT_EQ(**c, painted) << d.what;
    EXPECT_EQ(paintings.load(), before + 1) << d.what;
    // The painting made again was kept again, whole.
    EXPECT_EQ(scenes::demo::read_kept(folder.string(), key), std::optional<Image<Rgb>>(painted)) << d.what;
  }
  // A folder that cannot be written keeps nothing and paints all the same.
  SceneCache nowhere(painter, [] { return kLargeBudget; }, (folder / "missing").string());
  EXPECT_TRUE(nowhere.pixels(scene, 40));
  std::filesystem::remove_all(folder);
}

TEST(DemoCache, ProcessCachePaintsTheScene) {
  const Scene scene = *scenes::demo_scene(7);
  const PixelsResult r = scenes::demo::scene_pixels(scene, 48);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->width, 32u);
  EXPECT_EQ((*r)->height, 48u);
  EXPECT_EQ(**r, scene.render_fit_serial(48));
  const PixelsResult again = scenes::demo::scene_pixels(scene, 48);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), r->get());
  EXPECT_GT(scenes::demo::memory_budget(), 0u);
  // Until the engine hands its budget over, the rule is the process's own.
  EXPECT_EQ(scenes::demo::default_budget(), base::budget::default_budget());
}

}  // namespace

namespace {

// The cap a test run sets on demo paintings: a whole number of at least 64
// pixels; anything else leaves paintings at the size asked.
TEST(DemoCache, PaintingCapReadsAWholeNumberOfPixels) {
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* value;
    std::uint64_t cap;
  } cases[] = {
      {nullptr, none}, {"", none},      {"512", 512},    {"64", 64},        {"63", none},
      {"0", none},     {"-512", none},  {"512px", none}, {" 512", none},    {"1.5", none},
      {"000000600", 600}, {"1000000000", none}, {"999999999", 999999999},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scenes::demo::painting_cap_from(c.value), c.cap) << (c.value ? c.value : "(unset)");
  // This test program sets none.
  EXPECT_EQ(scenes::demo::painting_cap(), none);
}

}  // namespace
