/*
 * Checks the layout arithmetic directly and the two widgets through a simulated interface. The
 * geometry and tab-fitting tests compare exact numbers, while the handle and tab tests run frames
 * in a harness, feed it drags, keys or accessibility events, and look at what the widgets
 * reported.
 */
#include "quolm_ui/layout/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "gui/harness.hpp"
#include "quolm_ui/layout/resize.hpp"
#include "quolm_ui/tabs.hpp"

namespace quolm_ui::layout {
namespace {

using geometry::SplitAxis;
using geometry::SplitSize;
using gui::pos2;

// The row starts at x = 10, so a result that forgot the rectangle's origin would show.
const gui::Rect kRow(pos2(10, 0), pos2(110, 20));

TEST(SplitGeometry, DividingARectangle) {
  // 100 wide less a gap of 4 leaves 96, half is 48: the first side ends at 58 and the divider at
  // 62.
  auto half = geometry::split_rect(kRow, SplitAxis::Horizontal, SplitSize::ratio(0.5f), 4, 0);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->first_rect, gui::Rect(pos2(10, 0), pos2(58, 20)));
  EXPECT_EQ(half->divider, gui::Rect(pos2(58, 0), pos2(62, 20)));
  EXPECT_EQ(half->second_rect, gui::Rect(pos2(62, 0), pos2(110, 20)));
  // 96 available less the fixed 30 leaves 66 for the first side.
  auto second = geometry::split_rect(kRow, SplitAxis::Horizontal, SplitSize::fixed_second(30), 4, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first_size, 66);
  EXPECT_EQ(second->second_rect.width(), 30);
  // The vertical span is only 20, so the gap of 50 takes it all and both sides end up flat.
  auto wide_gap = geometry::split_rect(kRow, SplitAxis::Vertical, SplitSize::ratio(0.5f), 50, 0);
  ASSERT_TRUE(wide_gap);
  EXPECT_EQ(wide_gap->available, 0);
  EXPECT_EQ(wide_gap->first_rect.height(), 0);
  EXPECT_EQ(wide_gap->second_rect.height(), 0);
  auto over = geometry::split_rect(kRow, SplitAxis::Horizontal, SplitSize::ratio(1.5f), 4, 0);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->first_size, over->available);
  // The excessive ratio was clamped to the full 96, so moving back by 10 responds at once and
  // gives 86 / 96.
  auto back = over->resized(SplitSize::ratio(1.5f), -10, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, SplitSize::ratio((over->available - 10) / over->available));
  auto kept = half->resized(SplitSize::fixed_second(48), 20, 10);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, SplitSize::fixed_second(28)) << "resizing keeps the kind";
  const float nan = std::nanf("");
  EXPECT_FALSE(geometry::split_rect(kRow, SplitAxis::Horizontal, SplitSize::ratio(nan), 4, 0));
  EXPECT_FALSE(geometry::split_rect(kRow, SplitAxis::Horizontal, SplitSize::ratio(0.5f), -1, 0));
  EXPECT_FALSE(geometry::split_rect(gui::Rect(pos2(5, 0), pos2(0, 1)), SplitAxis::Horizontal, SplitSize::ratio(0.5f), 0, 0));
  EXPECT_FALSE(half->resized(SplitSize::ratio(0.5f), nan, 0));
}

TEST(TabFitting, FitAndSqueeze) {
  auto widths = [](const tabs::TabFit& f) {
    std::vector<float> w;
    for (auto [i, x] : f.visible) w.push_back(x);
    return w;
  };
  EXPECT_EQ(widths(tabs::fit({100, 100, 100}, 0, 240, 40, 22)), (std::vector<float>{80, 80, 80}));
  // The narrow tab keeps its 50 and only the wide one is cut, to the remaining 100.
  EXPECT_EQ(widths(tabs::fit({200, 50}, 0, 150, 40, 22)), (std::vector<float>{100, 50}));
  EXPECT_EQ(widths(tabs::fit({500}, 0, 150, 40, 22)), (std::vector<float>{150})) << "one tab takes the strip";
  // Ten minimums of 40 exceed 200. The button leaves 178; tab 7 reserves 40 first, then 0, 1 and 2
  // bring it to 160, and a fifth would need 200. The four share 178, 44.5 each.
  auto ten = tabs::fit(std::vector<float>(10, 120), 7, 200, 40, 22);
  EXPECT_EQ(ten.overflow_width, 22);
  std::vector<std::pair<std::size_t, float>> want = {{0, 44.5f}, {1, 44.5f}, {2, 44.5f}, {7, 44.5f}};
  EXPECT_EQ(ten.visible, want);
  EXPECT_EQ(ten.overflow, (std::vector<std::size_t>{3, 4, 5, 6, 8, 9}));
  // Tabs that fit keep their widths, even 30, which is below the minimum of 40.
  auto fits = tabs::fit({30, 40}, 1, 100, 40, 22);
  EXPECT_TRUE(fits.overflow.empty());
  EXPECT_EQ(widths(fits), (std::vector<float>{30, 40}));
  EXPECT_TRUE(tabs::fit({}, 0, 100, 40, 22).visible.empty());
  // Room is 60 - 22 = 38, less than even the active tab's minimum, yet that tab must not go to the
  // overflow.
  auto wide_active = tabs::fit({120, 400, 120}, 1, 60, 40, 22);
  ASSERT_FALSE(wide_active.visible.empty());
  EXPECT_EQ(wide_active.visible[0].first, 1u) << "the active tab always shows";
}

// Shows one handle per frame and sums its movement over all frames until a test resets total. The
// callback captures this, so a copied rig would still drive the original's handle. The rectangle
// is set anew each frame and does not follow the drag.
struct HandleRig {
  resize::ResizeHandle handle;
  float total = 0;
  gui::testing::Harness h;
  HandleRig()
      : h({}, [this](gui::Ui& ui) {
          handle.id = gui::Id("split");
          handle.label = "Resize";
          handle.rect = gui::Rect(pos2(100, 0), pos2(104, 300));
          total += handle.show(ui).delta;
        }) {
    h.run();
  }
};

TEST(ResizeHandle, PointerKeysAndAccessibility) {
  HandleRig r;
  r.handle.range = resize::Range{100, 50, 150};
  r.h.drag(pos2(102, 150), pos2(142, 150), 4);
  r.h.run();
  EXPECT_EQ(r.total, 40);
  r.total = 0;
  r.h.key(gui::Key::ArrowRight);
  r.h.run();
  EXPECT_EQ(r.total, 8) << "the drag left the focus on the handle";
  r.total = 0;
  // 400 is clamped to 150, and the range's current value is still 100, so the movement is 50.
  r.h.push_now(gui::Event::Access{gui::Id("split"), gui::AccessAction::SetValue, 400});
  r.h.step();
  EXPECT_EQ(r.total, 50) << "a value beyond the range goes to its end";
  r.total = 0;
  r.handle.range = resize::Range{100, 150, 50};
  r.h.run();
  r.h.drag(pos2(102, 150), pos2(140, 150), 4);
  r.h.run();
  EXPECT_EQ(r.total, 0) << "a handle with an empty range is inert";
  // The inert handle still has to appear in the accessibility tree, marked as disabled.
  auto node = r.h.node("Resize");
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->enabled);
}

TEST(TabWidget, ZeroWidthIsResetAndInert) {
  gui::Rect seen;
  bool painted = false;
  gui::testing::Harness h({}, [&](gui::Ui& ui) {
    tabs::Tab t;
    t.id = gui::Id("tab");
    t.label = "Library";
    t.sense = gui::Sense::click_and_drag();
    gui::Rect r(pos2(10, 10), pos2(10, 30));
    t.show_at(ui, r, [&](const gui::Painter&, gui::Rect) { painted = true; });
    seen = r;
  });
  h.run();
  h.drag(pos2(10, 20), pos2(80, 20), 4);
  h.run();
  // The callback copies the rectangle after show_at, so this sees the reset written back through
  // the reference.
  EXPECT_EQ(seen, gui::Rect(pos2(0, 0), pos2(0, 0)));
  EXPECT_FALSE(painted);
  EXPECT_TRUE(h.ctx().dragged_id().is_null());
}

}  // namespace
}  // namespace quolm_ui::layout
