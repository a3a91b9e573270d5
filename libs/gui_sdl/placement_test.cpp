/*
 * Runs place_window over a table of sizes, stored positions and display layouts and compares the
 * exact results, then checks that having no usable display gives no placement.
 */
#include "gui_sdl/placement.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace gui_sdl {
namespace {

gui::Rect r(float x, float y, float w, float h) { return gui::Rect::from_min_size(gui::pos2(x, y), gui::vec2(w, h)); }

TEST(Placement, WindowsLandInsideAUsableArea) {
  const std::vector<gui::Rect> small{r(0, 0, 1280, 1024)};
  const std::vector<gui::Rect> panel{r(0, 0, 1920, 1050)};
  const std::vector<gui::Rect> dock_left{r(64, 0, 1216, 1024)};
  const std::vector<gui::Rect> two{r(0, 0, 1920, 1080), r(1920, 0, 1920, 1080)};
  struct Case {
    const char* what;
    gui::Vec2 size;
    std::optional<gui::Pos2> position;
    // A reference, so the vectors above must outlive the table.
    const std::vector<gui::Rect>& displays;
    Placement want;
  };
  // In the first case 1600 is cut to 1280 and (1024 - 1000) / 2 gives y 12. The window stored half
  // off the edge keeps its y and is pulled left to 1920 - 800 = 1120. The one at y -500 shows none
  // of its top strip, so its position is dropped and it is centred at (560, 225).
  const Case cases[] = {
      {"too wide for the screen", gui::vec2(1600, 1000), std::nullopt, small, {gui::pos2(0, 12), gui::vec2(1280, 1000)}},
      {"centred above a panel", gui::vec2(1600, 1000), std::nullopt, panel, {gui::pos2(160, 25), gui::vec2(1600, 1000)}},
      {"beside a dock", gui::vec2(1600, 1000), std::nullopt, dock_left, {gui::pos2(64, 12), gui::vec2(1216, 1000)}},
      {"stored on the second display", gui::vec2(800, 600), gui::pos2(2000, 100), two,
       {gui::pos2(2000, 100), gui::vec2(800, 600)}},
      {"stored half off the edge", gui::vec2(800, 600), gui::pos2(1800, 100), panel,
       {gui::pos2(1120, 100), gui::vec2(800, 600)}},
      {"stored off every display", gui::vec2(800, 600), gui::pos2(4000, 100), two,
       {gui::pos2(560, 240), gui::vec2(800, 600)}},
      {"stored with its top above the screen", gui::vec2(800, 600), gui::pos2(100, -500), panel,
       {gui::pos2(560, 225), gui::vec2(800, 600)}},
      {"stored larger than its display", gui::vec2(2500, 1400), gui::pos2(1920, 0), two,
       {gui::pos2(1920, 0), gui::vec2(1920, 1080)}},
  };
  for (const Case& c : cases) {
    const auto got = place_window(c.size, c.position, c.displays);
    // Ends the test before an empty result could be dereferenced below.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->position, c.want.position) << c.what << ": " << got->position.x << "," << got->position.y;
    EXPECT_EQ(got->size, c.want.size) << c.what << ": " << got->size.x << "x" << got->size.y;
  }
  EXPECT_FALSE(place_window(gui::vec2(800, 600), std::nullopt, std::vector<gui::Rect>{}));
  // A display without area counts as no display.
  EXPECT_FALSE(place_window(gui::vec2(800, 600), std::nullopt, std::vector<gui::Rect>{r(0, 0, 0, 0)}));
}

}  // namespace
}  // namespace gui_sdl
