/*
 * Tests the media cache's costs, capacities, eviction order, facts and disk attachment, using
 * small black images whose byte costs can be worked out by hand. Tests that are about counts or
 * facts first set a budget of 2^40 bytes, so that only the list capacities can evict. Tests about
 * the budget set a small one and read the outcome through usage, has_source and the shared preview
 * cache handle.
 */
#include "engine/media/media.hpp"

#include <gtest/gtest.h>

#include "engine/session/memory.hpp"
#include "preview/testing.hpp"
#include "scenes/demo_cache.hpp"
#include "scenes/scene.hpp"

namespace engine::media {
namespace {

PhotoId P(std::uint64_t id) { return PhotoId{id}; }

// With no facts and no twin, such a source costs 2,112 + 12 × w × h bytes; a 4 × 4 one costs
// 2,304.
DecodedSource source(std::uint64_t w, std::uint64_t h) {
  auto img = std::make_shared<raster::Image<raster::Rgb>>();
  img->width = w;
  img->height = h;
  img->pixels.assign(w * h, raster::Rgb{0, 0, 0});
  return DecodedSource{img, std::nullopt, nullptr, std::nullopt, nullptr};
}

TEST(MediaCache, TheDemoPainterTakesTheEngineBudget) {
  // The cache must exist before the checks, since its constructor connects the painter to the
  // engine's budget.
  MediaCache m;
  EXPECT_EQ(scenes::demo::memory_budget(), memory::budget());
  EXPECT_EQ(m.cache_budget(), memory::budget() / 2);
  EXPECT_EQ(m.demo_scenes().size(), 24u);
}

TEST(MediaCache, SourceCosts) {
  EXPECT_EQ(source_cost(source(10, 10)), 2'112u + 1'200u);
  DecodedSource s = source(10, 10);
  s.info = SourceInfo{};
  s.info->matte_bytes = 500;
  s.info->local_tone_values = 25;
  auto twin = std::make_shared<Twin>();
  twin->image = source(10, 10).image;
  s.twin = twin;
  // 25 local-tone values at 4 bytes make 100, and 100 pixels make 1,200 for the image and 2,400
  // for the twin.
  EXPECT_EQ(source_cost(s), 2'112u + 500 + 100 + 1'200 + 2'400);
}

TEST(MediaCache, PreviewAndFullListsKeepTheirCapacity) {
  MediaCache m;
  m.set_budget(std::uint64_t{1} << 40);
  m.insert_source(P(1), SourceLevel::Preview, source(4, 4));
  // The second insert replaces the first, so the count stays at 1.
  m.insert_source(P(1), SourceLevel::Preview, source(4, 4));
  EXPECT_EQ(m.usage().preview_count, 1u);
  for (std::uint64_t i = 2; i <= 4; ++i) m.insert_source(P(i), SourceLevel::Preview, source(4, 4));
  ASSERT_TRUE(m.get_source(P(1), SourceLevel::Preview));  // a hit counts as a use
  // The fifth photo exceeds the capacity of four. Photo 1 was just read, which leaves photo 2 with
  // the oldest tick.
  m.insert_source(P(5), SourceLevel::Preview, source(4, 4));
  EXPECT_TRUE(m.has_source(P(1), SourceLevel::Preview));
  EXPECT_FALSE(m.has_source(P(2), SourceLevel::Preview));
  EXPECT_EQ(m.usage().preview_count, 4u);

  m.set_full_capacity(0);
  EXPECT_EQ(m.full_capacity(), 1u);
  m.set_full_capacity(3);
  for (std::uint64_t i = 1; i <= 3; ++i) m.insert_source(P(i), SourceLevel::Full, source(4, 4));
  m.set_on_screen(P(1));
  m.set_full_capacity(1);  // the oldest go at once, even the one on screen
  EXPECT_FALSE(m.has_source(P(1), SourceLevel::Full));
  EXPECT_TRUE(m.has_source(P(3), SourceLevel::Full));

  m.insert_source(P(3), SourceLevel::Thumb, source(2, 2));
  m.forget(P(3));
  for (auto level : {SourceLevel::Thumb, SourceLevel::Preview, SourceLevel::Full}) {
    EXPECT_FALSE(m.has_source(P(3), level));
  }
  // Forgetting a photo that was never cached must be harmless to the rest.
  m.forget(P(99));
  EXPECT_EQ(m.usage().thumb_count, 0u);
}

TEST(MediaCache, TheBudgetSparesTheSourceOnScreenAndTheNewestPreview) {
  MediaCache m;
  m.set_budget(std::uint64_t{1} << 40);
  // Room for two full-size sources, so that it is the budget and not the capacity that later
  // removes photo 2's.
  m.set_full_capacity(2);
  m.insert_source(P(1), SourceLevel::Full, source(100, 100));
  m.insert_source(P(2), SourceLevel::Full, source(100, 100));
  for (std::uint64_t i = 1; i <= 3; ++i) m.insert_source(P(i), SourceLevel::Preview, source(50, 50));
  for (std::uint64_t i = 1; i <= 5; ++i) m.insert_source(P(i), SourceLevel::Thumb, source(10, 10));
  auto cache = m.preview_cache();
  // The rendered preview goes straight into the shared cache, giving the eviction loop a candidate
  // of the fourth kind.
  cache->put_at(cache->generation(), preview::hash::hash_bytes("r"),
                std::make_shared<const preview::Rgba8Image>(preview::testing::gradient(8, 8)));
  m.set_on_screen(P(1));
  // A budget far below the source on screen.
  m.set_budget(2 * 1000);
  const auto u = m.usage();
  EXPECT_EQ(u.full_count, 1u);
  EXPECT_TRUE(m.has_source(P(1), SourceLevel::Full));
  EXPECT_EQ(u.preview_count, 1u);
  EXPECT_TRUE(m.has_source(P(3), SourceLevel::Preview));
  EXPECT_EQ(u.thumb_count, 0u);
  EXPECT_EQ(cache->mem_usage().first, 0u);
}

TEST(MediaCache, OnScreenChangesEnforceTheBudgetOnlyWhenTheyChange) {
  MediaCache m;
  m.set_budget(4 * 100'000);
  auto cache = m.preview_cache();
  // set_budget left the preview cache a limit of 50,000 bytes, which would not hold ten images.
  // Raising it lets the cache go over the joint budget unnoticed.
  cache->set_mem_budget(std::uint64_t{1} << 30);
  auto put = [&](int i) {
    cache->put_at(cache->generation(), preview::hash::Hasher128().u64(i).finish(),
                  std::make_shared<const preview::Rgba8Image>(preview::testing::gradient(100, 100)));
  };
  m.set_on_screen(P(1));
  for (int i = 0; i < 10; ++i) put(i);  // 10 × 40,064 bytes: over the 200,000 of the cache budget
  const auto before = cache->mem_usage().first;
  // Setting the same photo returns early, so the overrun of about 400,640 bytes stays.
  m.set_on_screen(P(1));
  EXPECT_EQ(cache->mem_usage().first, before);
  // Going to no photo is a change, so the budget is enforced and the oldest rendered previews go.
  m.set_on_screen(std::nullopt);
  EXPECT_LE(cache->mem_usage().second, m.cache_budget());
  EXPECT_LT(cache->mem_usage().first, before);
}

TEST(MediaCache, FactsOfTheBestCachedSource) {
  MediaCache m;
  m.set_budget(std::uint64_t{1} << 40);
  SourceInfo fallback;
  fallback.wb_temperature = 5000;
  EXPECT_EQ(m.source_facts(P(1), fallback), fallback);
  DecodedSource thumb = source(4, 4);
  // The thumbnail has a tone curve but no facts, so the result is the fallback with only its curve
  // replaced.
  thumb.camera_tone = CameraTone{{{0.f, 0.f}, {1.f, 0.9f}}};
  m.insert_source(P(1), SourceLevel::Thumb, thumb);
  SourceInfo expected = fallback;
  expected.camera_tone = thumb.camera_tone;
  EXPECT_EQ(m.source_facts(P(1), fallback), expected);
  DecodedSource full = source(4, 4);
  full.info = SourceInfo{};
  full.info->wb_temperature = 3200;
  m.insert_source(P(1), SourceLevel::Full, full);
  // The thumbnail is still found first, but it has no facts, so the full-size source's facts are
  // used.
  EXPECT_EQ(m.source_facts(P(1), fallback).wb_temperature, 3200);
}

TEST(MediaCache, DiskCacheAttachment) {
  preview::testing::ScratchDir dir;
  MediaCache m;
  m.attach_disk_cache(dir / "thumbs", 1 << 20);
  auto first = m.preview_cache();
  first->put_at(first->generation(), preview::hash::hash_bytes("k"),
                std::make_shared<const preview::Rgba8Image>(preview::testing::gradient(8, 8)));
  // The same folder keeps the cache object and changes only its disk budget, so the entry in
  // memory survives.
  m.set_disk_cache_bytes(dir / "thumbs", 5 << 20);
  EXPECT_EQ(m.preview_cache(), first);
  EXPECT_EQ(first->disk()->budget(), 5u << 20);
  EXPECT_EQ(first->mem_usage().first, 1u);
  // Another folder needs a new cache; the old one is retired but stays readable through the handle
  // held here.
  m.set_disk_cache_bytes(dir / "other", 1 << 20);
  EXPECT_NE(m.preview_cache(), first);
  EXPECT_TRUE(first->retired());
  EXPECT_EQ(m.preview_cache()->disk()->root(), dir / "other");
}

}  // namespace
}  // namespace engine::media
