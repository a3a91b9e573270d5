#include "preview/cache.hpp"

#include <gtest/gtest.h>

#include "preview/testing.hpp"

namespace preview {
namespace {

namespace fs = std::filesystem;
using preview::testing::gradient;
using preview::testing::ScratchDir;

SharedImage img(std::uint64_t w, std::uint64_t h, std::uint8_t seed = 0) {
  return std::make_shared<const Rgba8Image>(gradient(w, h, seed));
}

hash::Hash128 key(int i) { return hash::Hasher128().u64(static_cast<std::uint64_t>(i)).finish(); }

TEST(PreviewCache, GenerationsGuardReadsAndWrites) {
  auto cache = PreviewCache::memory(1 << 20);
  const auto g0 = cache->generation();
  EXPECT_EQ(g0, 0u);
  cache->put_at(g0, key(1), img(4, 4));
  ASSERT_TRUE(cache->get(key(1)));
  cache->clear();
  const auto g1 = cache->generation();
  EXPECT_EQ(g1, 1u);
  EXPECT_FALSE(cache->get(key(1)));
  cache->put_at(g1, key(1), img(4, 4));
  // A job built before the clear sees nothing, even though the key is back.
  EXPECT_FALSE(cache->get_at(g0, key(1)));
  cache->put_at(g0, key(2), img(4, 4));  // ignored
  EXPECT_EQ(cache->mem_usage().first, 1u);
  EXPECT_TRUE(cache->get_at(g1, key(1)));

  cache->retire();
  EXPECT_EQ(cache->generation(), PreviewCache::kRetired);
  EXPECT_EQ(cache->mem_usage().first, 0u);
  cache->put_at(g1, key(3), img(4, 4));
  cache->put_at(PreviewCache::kRetired, key(3), img(4, 4));
  EXPECT_FALSE(cache->get_at(PreviewCache::kRetired, key(3)));
  cache->clear();
  EXPECT_EQ(cache->generation(), PreviewCache::kRetired);
}

TEST(PreviewCache, MemoryBudgetByImageCost) {
  EXPECT_EQ(image_cost(gradient(10, 5)), 10u * 5 * 4 + 64);
  auto cache = PreviewCache::memory(3 * image_cost(gradient(10, 10)));
  for (int i = 0; i < 3; ++i) cache->put_at(0, key(i), img(10, 10));
  EXPECT_EQ(cache->mem_usage().first, 3u);
  ASSERT_TRUE(cache->get(key(0)));  // 1 is now the oldest
  cache->put_at(0, key(3), img(10, 10));
  EXPECT_FALSE(cache->get(key(1)));
  EXPECT_TRUE(cache->get(key(0)));
  // One image above the whole budget keeps only itself.
  cache->put_at(0, key(9), img(100, 100));
  EXPECT_EQ(cache->mem_usage(), (std::pair<std::uint64_t, std::uint64_t>{1, image_cost(gradient(100, 100))}));
  // The same key twice is one entry counted once.
  cache->set_mem_budget(1 << 20);
  cache->put_at(0, key(5), img(10, 10));
  cache->put_at(0, key(5), img(10, 10, 7));
  EXPECT_EQ(cache->mem_usage().first, 2u);
  EXPECT_EQ((*cache->get(key(5))).pixels[0][2], 7 * 8);
  cache->set_mem_budget(0);
  EXPECT_EQ(cache->mem_usage().first, 1u);
  EXPECT_TRUE(cache->get(key(5)));
  auto oldest = cache->oldest_tick();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(cache->evict_oldest(), image_cost(gradient(10, 10)));
  EXPECT_FALSE(cache->evict_oldest());
  EXPECT_FALSE(cache->oldest_tick());
}

TEST(PreviewCache, DiskPartSurvivesAndFillsMemory) {
  ScratchDir dir;
  {
    auto cache = PreviewCache::with_disk(1 << 20, dir.path(), 1 << 30);
    cache->put_at(0, key(1), img(32, 16));
    cache->retire();  // files stay
  }
  auto again = PreviewCache::with_disk(1 << 20, dir.path(), 1 << 30);
  EXPECT_EQ(again->mem_usage().first, 0u);
  auto hit = again->get(key(1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->width, 32u);
  EXPECT_EQ(again->mem_usage().first, 1u);
  EXPECT_EQ(again->disk()->hits(), 1u);
  ASSERT_TRUE(again->get(key(1)));
  EXPECT_EQ(again->disk()->hits(), 1u);  // the second read came from memory
  again->clear();
  EXPECT_TRUE(again->disk()->scan().empty());
}

TEST(PreviewCache, DeferredWritesReachDiskUnlessCleared) {
  ScratchDir dir;
  auto cache = PreviewCache::with_disk(1 << 20, dir.path(), 1 << 30);
  const auto g = cache->generation();
  cache->put_deferred_at(g, key(1), img(16, 16));
  EXPECT_EQ(cache->mem_usage().first, 1u);
  flush_deferred_writes();
  EXPECT_TRUE(fs::exists(cache->disk()->path(key(1))));

  // Many writes at once: all of them land, whether queued or written by
  // the caller when the queue is full.
  for (int i = 10; i < 10 + int(kDeferredQueue) * 3; ++i) cache->put_deferred_at(g, key(i), img(8, 8));
  flush_deferred_writes();
  EXPECT_EQ(cache->disk()->scan().size(), 1 + kDeferredQueue * 3);

  // A write whose cache was cleared before it ran writes nothing.
  cache->clear();
  cache->put_deferred_at(g, key(2), img(16, 16));  // stale generation: nothing at all
  EXPECT_EQ(cache->mem_usage().first, 0u);
  const auto g1 = cache->generation();
  for (int i = 100; i < 140; ++i) cache->put_deferred_at(g1, key(i), img(64, 64));
  cache->clear();
  flush_deferred_writes();
  EXPECT_TRUE(cache->disk()->scan().empty());
}

}  // namespace
}  // namespace preview
