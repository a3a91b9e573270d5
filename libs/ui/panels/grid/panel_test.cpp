#include "ui/panels/grid/panel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "catalog/op.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/app/idle_pool.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/widgets.hpp"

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

// The cells beside the view (kept near so their thumbnails are ready) ask
// for the same thumbnails at the same priorities whether or not anything
// could reach them this frame (a button held, a screen reader), and only
// the cells in view are registered.
TEST(GridCells, TheCellsBesideTheViewAskForTheirThumbnailsWhateverCouldReachThem) {
  struct Case {
    const char* what;
    bool button_held;
    bool screen_reader;
  };
  const Case cases[] = {{"nothing could reach them", false, false},
                        {"a button is held", true, false},
                        {"a screen reader", false, true}};
  std::optional<std::map<std::string, std::uint32_t>> first_asked;
  std::optional<std::set<std::string>> first_cells;
  for (const Case& c : cases) {
    OmbrevalisApp app;
    app.renderer = render::Renderer(std::make_unique<render::IdlePool>(), render::Hooks::system());
    catalog::Catalog library;
    for (int i = 0; i < 400; ++i) {
      const PhotoId id = library.alloc_photo_id();
      const std::string name = "IMG_" + std::to_string(i) + ".JPG";
      auto p = catalog::model::Photo::create(id, catalog::model::FileSource{"/Photos/" + name}, name, "JPG", 6000, 4000,
                                             "2026-03-0" + std::to_string(1 + i / 100) + "T10:00:00");
      p.captured = p.imported;
      ASSERT_TRUE(library.apply(catalog::ops::AddPhoto{std::move(p)}));
    }
    app.session.catalog = std::move(library);
    app.state.view = state::ViewMode::photoGrid;
    app.state.thumbSize = 160;
    gui::Context ctx;
    ctx.set_accessibility_wanted(c.screen_reader);
    std::set<std::string> cells;
    for (int f = 0; f < 3; ++f) {
      gui::RawInput raw;
      raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1600, 1000));
      raw.time = f / 60.0;
      raw.events.push_back(gui::Event::PointerMoved{gui::pos2(1590, 990)});
      if (c.button_held && f == 1)
        raw.events.push_back(gui::Event::PointerButton{gui::pos2(1590, 990), gui::PointerButton::Primary, true, {}});
      cells.clear();
      ctx.run(std::move(raw), [&](gui::Context& cx) {
        gui::Ui ui = gui::Ui::root(cx);
        widgets::take_registry(cx);
        show(app, ui);
        for (const auto& [name, at] : widgets::take_registry(cx))
          if (name.starts_with("thumb:")) cells.insert(name);
      });
    }
    ASSERT_EQ(ctx.input().pointer.any_down(), c.button_held) << c.what;
    std::map<std::string, std::uint32_t> asked;
    for (const auto& [slot, job] : app.renderer.pending) asked[slot.text()] = job.second;
    EXPECT_GT(asked.size(), cells.size()) << c.what << ": the cells beside the view ask too";
    EXPECT_FALSE(cells.empty()) << c.what;
    if (!first_asked) {
      first_asked = asked;
      first_cells = cells;
      continue;
    }
    EXPECT_EQ(asked, *first_asked) << c.what;
    EXPECT_EQ(cells, *first_cells) << c.what;
  }
}

}  // namespace
}  // namespace ui::panels::grid
