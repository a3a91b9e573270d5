/*
 * Holds the derived catalogue values and size fitting to fixed results. The first two tests build
 * the whole list through demo_library and read a scene by its number minus one. One checks six
 * rows and a few facts of the first scene in full, and the other checks the rules that hold across
 * all 24. The last test takes one wide and one upright scene from demo_scene and runs fit_size
 * over its edge cases.
 */
#include "scenes/scene.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using scenes::Scene;

// The number is 1-based and also picks the scene to compare. Focal length and aperture are
// compared exactly, hence the 2.8f literals.
struct Expected {
  std::uint32_t number;
  std::string_view title;
  std::string_view camera;
  std::string_view lens;
  float focal;
  float aperture;
  std::string_view shutter;
  std::uint32_t iso;
  std::string_view captured;
  std::uint32_t width;
  std::uint32_t height;
};

TEST(SceneCatalogue, DerivedValuesOfTheTable) {
  const std::vector<Scene> scenes = scenes::demo_library();
  ASSERT_EQ(scenes.size(), 24u);
  for (std::uint32_t i = 0; i < 24; ++i) EXPECT_EQ(scenes[i].number, i + 1);
  // The defaulted operator== compares every field, floats included, so a value that changed
  // between two calls would fail here.
  EXPECT_EQ(scenes, scenes::demo_library());

  // Rows 1 and 13 have indexes 0 and 12, which agree modulo 3 and modulo 4, so lens, aperture,
  // shutter and ISO repeat.
  const Expected rows[] = {
      {1, "Lake at first light", "Synthetic S1", "24-70mm f/2.8", 35, 2.8f, "1/250", 100, "2026-03-01T05:00:00", 6000,
       4000},
      {6, "Lavender rows", "Synthetic X2", "16-35mm f/4", 18, 8, "1/500", 200, "2026-08-26T05:25:00", 6000, 4000},
      // Kind 6 takes the macro lens although 6 mod 3 would pick the first row.
      {7, "Cosmos bloom", "Synthetic X2", "90mm f/2.8 Macro", 90, 11, "1/125", 64, "2026-09-04T08:42:00", 4000, 6000},
      {13, "Afternoon sand", "Synthetic S1", "24-70mm f/2.8", 35, 2.8f, "1/250", 100, "2026-08-07T11:24:00", 4000,
       6000},
      {15, "Pink petals", "Synthetic X2", "90mm f/2.8 Macro", 90, 11, "1/125", 64, "2026-03-17T17:58:00", 6000, 4000},
      {24, "Wind lines", "Synthetic X2", "16-35mm f/4", 18, 4, "1/1000", 100, "2026-05-08T14:31:00", 6000, 4000},
  };
  for (const Expected& e : rows) {
    SCOPED_TRACE(e.number);
    const Scene& s = scenes[e.number - 1];
    EXPECT_EQ(s.title, e.title);
    EXPECT_EQ(s.camera, e.camera);
    EXPECT_EQ(s.camera.size(), 12u);
    EXPECT_EQ(s.lens, e.lens);
    EXPECT_EQ(s.focal_mm, e.focal);
    EXPECT_EQ(s.aperture, e.aperture);
    EXPECT_EQ(s.shutter, e.shutter);
    EXPECT_EQ(s.iso, e.iso);
    EXPECT_EQ(s.captured, e.captured);
    EXPECT_EQ(s.width, e.width);
    EXPECT_EQ(s.height, e.height);
  }

  const Scene& first = scenes[0];
  EXPECT_EQ(first.location, "Dolomites");
  // Vector equality makes the order of the keywords part of the expectation.
  EXPECT_EQ(first.keywords, (std::vector<std::string_view>{"mountains", "lake", "sunrise"}));
  EXPECT_EQ(first.seed, 11u);
  EXPECT_EQ(first.kind, 0);
  EXPECT_TRUE(first.has_keyword("lake"));
  EXPECT_FALSE(first.has_keyword("Lake"));
}

TEST(SceneCatalogue, ExposureRulesByKindAndUprightScenes) {
  // ISO cycles with the 0-based index, except for the kinds that fix their own. Scene 7 has index
  // 6, and 6 mod 4 is 2, which gives 64.
  constexpr std::uint32_t kIsos[4] = {100, 200, 64, 100};
  for (const Scene& s : scenes::demo_library()) {
    SCOPED_TRACE(s.number);
    const std::size_t i = s.number - 1;
    const bool upright = s.number == 7 || s.number == 13 || s.number == 17 || s.number == 21;
    EXPECT_EQ(s.width, upright ? 4000u : 6000u);
    EXPECT_EQ(s.height, upright ? 6000u : 4000u);
    switch (static_cast<scenes::SceneKind>(s.kind)) {
      case scenes::SceneKind::Aurora:  // scenes 4 and 14
        EXPECT_TRUE(s.number == 4 || s.number == 14);
        EXPECT_EQ(s.shutter, "8");
        EXPECT_EQ(s.iso, 3200u);
        break;
      case scenes::SceneKind::BlueHourPeaks:  // scenes 10 and 20
        EXPECT_TRUE(s.number == 10 || s.number == 20);
        EXPECT_EQ(s.shutter, "1/4");
        EXPECT_EQ(s.iso, 400u);
        break;
      // Fog fixes only the shutter; ISO stays on the cycle. Scenes 5 and 16 have indexes 4 and 15,
      // and both land on 100.
      case scenes::SceneKind::FogForest:  // scenes 5 and 16
        EXPECT_EQ(s.shutter, "1/60");
        EXPECT_EQ(s.iso, kIsos[i % 4]);
        break;
      default:
        EXPECT_NE(s.shutter, "8");
        EXPECT_NE(s.shutter, "1/60");
        break;
    }
    // Months March to September, hours 05 to 19, seconds always 00.
    const int month = std::stoi(s.captured.substr(5, 2));
    const int hour = std::stoi(s.captured.substr(11, 2));
    EXPECT_GE(month, 3);
    EXPECT_LE(month, 9);
    EXPECT_GE(hour, 5);
    EXPECT_LE(hour, 19);
    // From offset 16 on, only the last colon and the seconds may remain, which also pins the text
    // to 19 characters.
    EXPECT_EQ(s.captured.substr(16), ":00");
  }
  ASSERT_TRUE(scenes::demo_scene(14).has_value());
  EXPECT_EQ(scenes::demo_scene(14)->title, "Green curtains");
  // Numbers start at 1, so 0 must give nothing rather than wrap round when turned into an index.
  EXPECT_FALSE(scenes::demo_scene(0).has_value());
  EXPECT_FALSE(scenes::demo_scene(25).has_value());
}

TEST(SceneSizing, FitsTheLongSideAndNeverEnlarges) {
  // The scenes are copied out of the temporary optionals, so the pointers in the cases stay valid.
  const Scene first = *scenes::demo_scene(1);
  const Scene upright = *scenes::demo_scene(7);
  struct Case {
    const Scene* scene;
    std::uint64_t max_side;
    std::uint64_t w, h;
  };
  // At 1024 the short side is 1024 · 4000 / 6000 = 682.67, so 683. A request of 10000 keeps the
  // nominal size, and 0 still gives one pixel per side.
  const Case cases[] = {
      {&first, 1024, 1024, 683}, {&upright, 1024, 683, 1024}, {&first, 10000, 6000, 4000},
      {&upright, 6000, 4000, 6000}, {&first, 0, 1, 1},          {&upright, 1, 1, 1},
      {&first, 2, 2, 1},  // 1.333 rounds to 1
      {&first, 3, 3, 2},  // 2 exactly
      {&first, 600, 600, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_side);
    EXPECT_EQ(c.scene->fit_size(c.max_side), std::make_pair(c.w, c.h));
  }
}

}  // namespace
