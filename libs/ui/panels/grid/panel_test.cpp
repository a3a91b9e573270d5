#include "ui/panels/grid/panel.hpp"

#include <gtest/gtest.h>

#include "gui/context.hpp"
#include "ui/app/app.hpp"

namespace ui::panels::grid {
namespace {

using catalog::model::PhotoId;

// One frame of `events` with the drag feedback drawn after everything.
void frame(OmbrevalisApp& app, gui::Context& ctx, std::vector<gui::Event> events) {
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(800, 600));
  raw.events = std::move(events);
  ctx.run(std::move(raw), [&](gui::Context& c) { drag_feedback(app, c); });
}

TEST(GridDrag, TheDraggedPhotosLastWhileAButtonIsDown) {
  OmbrevalisApp app;
  gui::Context ctx;
  const gui::Pos2 at(100, 100);
  frame(app, ctx, {gui::Event::PointerMoved{at}, gui::Event::PointerButton{at, gui::PointerButton::Primary, true, {}}});
  app.dragged = std::vector<PhotoId>{PhotoId(3), PhotoId(1)};
  frame(app, ctx, {gui::Event::PointerMoved{gui::pos2(140, 120)}});
  ASSERT_TRUE(app.dragged.has_value());
  EXPECT_EQ(app.dragged->size(), 2u);
  // Released over nothing: the list ends in that frame.
  frame(app, ctx, {gui::Event::PointerButton{gui::pos2(140, 120), gui::PointerButton::Primary, false, {}}});
  EXPECT_FALSE(app.dragged.has_value());
  app.dragged = std::vector<PhotoId>{PhotoId(3)};
  frame(app, ctx, {});  // no button down at all
  EXPECT_FALSE(app.dragged.has_value());
}

}  // namespace
}  // namespace ui::panels::grid
