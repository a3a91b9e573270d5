#include "ui/app/region.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ui/state/state.hpp"

namespace ui::region {
namespace {

state::UiState with_limit(std::uint32_t limit) {
  state::UiState s;
  s.settings.previewLimit = limit;
  return s;
}

TEST(RegionPlan, Sides) {
  struct Case {
    std::uint32_t limit;
    PlanInput in;
    RenderPlan want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      // Fit view, no zoom: the preview rounded up to 64; no region.
      {2560, {6000, 16384, 1200, 1500, 1, false}, {false, 0, 1216}},
      {2560, {6000, 16384, 1200, 1500, 1, true}, {false, 1200, 1216}},
      // Zoomed in past the view with a limit: a region.
      {2560, {6000, 16384, 5000, 1500, 1, true}, {true, 5000, 1536}},
      // Automatic limit: the preview at most 2560, a region whenever the
      // full size is well above it, zoomed or not.
      {0, {6000, 16384, 4000, 4000, 1, true}, {true, 4000, 2560}},
      {0, {6000, 16384, 3000, 3000, 1, true}, {false, 3000, 2560}},
      // While editing: 0.6 of the smaller of wanted and fit.
      {0, {6000, 16384, 3000, 1000, 0.6f, false}, {false, 0, 640}},
      // Never beyond the photo or the texture bound.
      {0, {300, 16384, 1200, 1500, 1, false}, {false, 0, 300}},
      {0, {6000, 1024, 3000, 3000, 1, false}, {false, 0, 1024}},
      // Unusable inputs take their defaults.
      {1600, {6000, 100, nan, nan, nan, false}, {false, 0, 64}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(with_limit(c.limit), c.in), c.want) << c.limit << " " << c.in.wanted;
}

TEST(RegionPlan, Windows) {
  const std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(window_for(6000, 4000, 1000, 1000, 1500, 1300, any), (pipeline::PixelWindow{256, 256, 1792, 1792}));
  // A small pan keeps the window.
  EXPECT_EQ(window_for(6000, 4000, 1010, 1020, 1510, 1320, any), (pipeline::PixelWindow{256, 256, 1792, 1792}));
  // Cut to the image, and to the largest side around the centre.
  EXPECT_EQ(window_for(6000, 4000, 5500, 3500, 7000, 5000, any), (pipeline::PixelWindow{4864, 2816, 1136, 1184}));
  EXPECT_EQ(window_for(6000, 4000, 0, 0, 6000, 4000, 2048), (pipeline::PixelWindow{1792, 768, 2048, 2048}));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(window_for(0, 4000, 0, 0, 10, 10, any), std::nullopt);
  EXPECT_EQ(window_for(6000, 4000, 0, 0, inf, 10, any), std::nullopt);
  EXPECT_EQ(window_for(6000, 4000, 100, 100, 100, 200, any), std::nullopt);
  EXPECT_EQ(window_for(6000, 4000, 7000, 100, 8000, 200, any), std::nullopt);
}

}  // namespace
}  // namespace ui::region
