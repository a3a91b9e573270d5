// The 24 demo photos rendered end to end at 1024 pixels through the whole
// pipeline, with default settings and with edits, at a fixed thread count
// against stored hashes of the 8-bit output, and edited at other thread
// counts against that output.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "pipeline/render.hpp"
#include "scenes/scene.hpp"

namespace {

using develop::settings::DevelopSettings;
namespace pl = pipeline;
namespace ds = develop::settings;

// The edits the demo library is seeded with (scenes 3, 4 and 9); every
// other scene gets one edit touching each stage: white balance, noise
// reduction, clarity and dehaze planes, a spot, a graduated mask, tone,
// colour, grading, vignette, grain and a turned crop.
DevelopSettings edited(std::uint32_t number) {
  DevelopSettings d;
  switch (number) {
    case 3:
      d.light.highlights = -60;
      d.light.shadows = 35;
      d.color.vibrance = 25;
      d.vignette.amount = -20;
      return d;
    case 4:
      d.light.exposure = 0.35;
      d.effects.clarity = 20;
      d.effects.dehaze = 15;
      return d;
    case 9:
      d.treatment = ds::Treatment::Bw;
      d.light.contrast = 35;
      return d;
    default:
      break;
  }
  d.wb.mode = ds::WbMode::Custom;
  d.wb.temp = 5200;
  d.wb.tint = 8;
  d.light.exposure = 0.2;
  d.light.contrast = 15;
  d.light.highlights = -40;
  d.light.shadows = 25;
  d.color.vibrance = 20;
  d.effects.clarity = 25;
  d.effects.dehaze = 10;
  d.detail.nr_luminance = 20;
  d.grading.shadows.hue = 220;
  d.grading.shadows.sat = 20;
  d.vignette.amount = -15;
  d.grain.amount = 10;
  d.crop.geometry.angle = 2.5;
  d.crop.geometry.rect = {0.05, 0.05, 0.9, 0.9};
  ds::Spot spot;
  spot.mode = ds::SpotMode::Heal;
  spot.points = {{0.3, 0.4}};
  spot.size = 0.02;
  d.spots.push_back(spot);
  ds::Mask mask;
  mask.id = 1;
  ds::MaskComponent grad;
  grad.shape = ds::shape::Linear{{0.5, 0.0}, {0.5, 0.5}};
  mask.components.push_back(grad);
  mask.adjust.exposure = -0.5;
  d.masks.push_back(mask);
  return d;
}

std::uint64_t fnv(const raster::Image<raster::Rgba8>& image) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (const auto& p : image.pixels)
    for (const std::uint8_t c : p) mix(c);
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(image.width >> (8 * i)));
  return h;
}

struct Output {
  std::uint64_t plain = 0;
  std::uint64_t edit = 0;
};

// render_all renders every `step`-th scene on a pool of `threads` threads,
// with default settings too unless `edited_only` (its `plain` stays 0).
std::vector<Output> render_all(const std::vector<std::shared_ptr<const raster::Image<raster::Rgb>>>& sources,
                               unsigned threads, std::size_t step = 1, bool edited_only = false) {
  auto pool = base::TaskPool::create(threads, "ov-scenes-");
  if (!pool) return {};
  std::vector<Output> out;
  pool->run([&] {
    const auto library = scenes::demo_library();
    for (std::size_t i = 0; i < library.size(); i += step) {
      pl::SourceInfo info;
      info.scene_referred = true;
      pl::RenderRequest request;
      request.width = 1024;
      request.height = 1024;
      Output o;
      if (!edited_only) o.plain = fnv(pl::render(*sources[i], info, DevelopSettings{}, request).image);
      o.edit = fnv(pl::render(*sources[i], info, edited(library[i].number), request).image);
      out.push_back(o);
    }
  });
  return out;
}

// Rendered with four threads; a change of any rendering step moves them.
// Regenerate by running with OMBREVALIS_PRINT_HASHES set.
constexpr std::array<Output, 24> kGolden = {{
    {0x7dbee1a829c638d3ull, 0x796856d9d18d8b8bull},
    {0xa7bde09d4e44e69eull, 0x0d0abc5836c0abe8ull},
    {0xca6ec8ae7d7e2b0cull, 0xedc903e1e3d98357ull},
    {0x4bcbbab8857018ffull, 0x3c840d0454715244ull},
    {0x8d681c137c9631b1ull, 0xadb89844ed453452ull},
    {0x9c7bc515c3c04b0dull, 0xd3ef46f3977336bdull},
    {0xcf54a8744bf5cab5ull, 0x248c91c2fb1a4068ull},
    {0x8561b1c4cad44f3aull, 0x1418f6a5189e1798ull},
    {0x48d8fcf0bb88d198ull, 0x14abd087bf466b3bull},
    {0xbd48b14e88145a33ull, 0xbba722c21165acebull},
    {0x1d9edf1138de1922ull, 0x1ada78a3d3c34c37ull},
    {0x9b77b60eca14e0e7ull, 0xfe856a68cfbb77e1ull},
    {0xfee5b364c1811906ull, 0x451b58decb54a8d6ull},
    {0x31d3511d4c03c3c0ull, 0xb6f7a1eca0411881ull},
    {0x9b24c9ffd782d62aull, 0x1cafe248a6ad0f74ull},
    {0x2ea7e91f06649c1dull, 0x80e33ec94ef89978ull},
    {0x83eb760605ea74a6ull, 0x7fc7e01c72779b86ull},
    {0x0c391b8b2b438152ull, 0xbc197aa22ecd4dd1ull},
    {0x6d1817ab11643949ull, 0x319674fab403a7a5ull},
    {0x51bef35aacd61776ull, 0x07b8473d845952c6ull},
    {0x80b7d00072473514ull, 0x8cd34b3af6c2d5e1ull},
    {0xc6e474e843a41614ull, 0x8eb0b9da24d4af7dull},
    {0x8d687a3c3fed0627ull, 0x5896be382486ff8cull},
    {0x0b4852f6370289cfull, 0xc469d517146d2999ull},
}};

TEST(DemoScenes, RenderEndToEndWithStableHashesAtAnyThreadCount) {
  std::vector<std::shared_ptr<const raster::Image<raster::Rgb>>> sources;
  auto pool = base::TaskPool::create(4, "ov-paint-");
  ASSERT_TRUE(pool);
  pool->run([&] {
    for (const auto& scene : scenes::demo_library())
      sources.push_back(std::make_shared<const raster::Image<raster::Rgb>>(scene.render_fit(1024)));
  });
  ASSERT_EQ(sources.size(), 24u);
  const auto four = render_all(sources, 4);
  ASSERT_EQ(four.size(), 24u);
  if (std::getenv("OMBREVALIS_PRINT_HASHES") != nullptr) {
    for (const auto& o : four) std::printf("    {0x%016llxull, 0x%016llxull},\n",
                                           static_cast<unsigned long long>(o.plain),
                                           static_cast<unsigned long long>(o.edit));
  }
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(four[i].plain, kGolden[i].plain) << "scene " << i + 1 << ", default settings";
    EXPECT_EQ(four[i].edit, kGolden[i].edit) << "scene " << i + 1 << ", edited";
    EXPECT_NE(four[i].plain, four[i].edit) << "scene " << i + 1;
  }
  // Every third scene again, edited, at one and at seven threads: the edits
  // run every stage the default settings run (and the neighbourhood ones,
  // whose tiles follow the thread count: noise reduction, clarity, dehaze,
  // the spot, grain, the turned crop), so the defaults are not run again.
  for (const unsigned threads : {1u, 7u}) {
    const auto other = render_all(sources, threads, 3, true);
    ASSERT_EQ(other.size(), 8u);
    for (std::size_t k = 0; k < other.size(); ++k) {
      const std::size_t i = 3 * k;
      EXPECT_EQ(other[k].edit, four[i].edit) << "scene " << i + 1 << " edited, at " << threads << " threads";
    }
  }
}

}  // namespace
