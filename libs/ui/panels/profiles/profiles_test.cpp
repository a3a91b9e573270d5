/*
 * Checks the profile helpers as plain functions, drives the profile page through a gui test
 * harness, and tests the preset picker's rows and click. Browser owns the app and the harness; its
 * frame closure redraws the page and then copies out the hover label and the widget rectangles. A
 * test queues a pointer action, runs the harness, and reads those copies afterwards, so a
 * rectangle is as old as the last frame drawn.
 */
#include "ui/panels/profiles/profiles.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/presets/presets.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::profiles {
namespace {

// Both expected heights are three quarters of the width: 40 gives 30, and 109 gives 81.75, rounded
// to 82.
TEST(ProfilesPure, TileSettingsAndSizes) {
  develop::settings::DevelopSettings s;
  s.profile.id = "zv.vivid";
  s.profile.amount = 40;
  EXPECT_EQ(with_profile_id(s, "zv.vivid").profile.amount, 40);
  const auto other = with_profile_id(s, "zv.mono");
  EXPECT_EQ(other.profile.id, "zv.mono");
  EXPECT_EQ(other.profile.amount, 100);
  EXPECT_EQ(tile_size(100), (std::pair<float, float>{40, 30}));
  EXPECT_EQ(tile_size(270), (std::pair<float, float>{109, 82}));  // 81.75 → 82
}

// Browser: the page of a demo library's active photo drawn alone.
struct Browser {
  OmbrevalisApp app;
  widgets::Registry registry;
  std::optional<std::string> hover_label;
  // Declared last, since its closure writes to the members above: they are built before it and
  // outlive it.
  gui::testing::Harness h;

  Browser()
      : h(gui::testing::HarnessOptions{{300, 3000}, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
            // Taken once before drawing and dropped, so that the take after show holds this
            // frame's widgets.
            widgets::take_registry(root.ctx());
            // Cleared first, so a tile that is no longer hovered leaves no label behind.
            app.hover_preview.reset();
            root.style_mut().spacing.item_spacing.y = 0;
            show(app, root, *app.session.active());
            hover_label = app.hover_preview ? std::optional(app.hover_preview->label) : std::nullopt;
            registry = widgets::take_registry(root.ctx());
          }) {
    // The closure dereferences the active photo, so the demo session must be in place before this
    // run.
    app.session = engine::Session::with_demo();
    h.run();
  }
  // Empty when no widget of that name was drawn in the last frame, which is how the tests assert
  // absence.
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  std::string profile() { return app.session.develop_of(*app.session.active())->profile.id; }
};

TEST(ProfilesFrame, TilesPreviewApplyAndFavour) {
  Browser b;
  ASSERT_TRUE(b.rect("profileCell:zv.color"));
  ASSERT_TRUE(b.rect("profileCell:zv.mono"));
  EXPECT_FALSE(b.rect("slider:profile.amount"));
  EXPECT_FALSE(b.rect("profileGroup:Favorites"));
  // The current profile's tile previews nothing.
  b.h.move_to(b.rect("profileCell:zv.color")->center());
  b.h.run();
  EXPECT_FALSE(b.hover_label);
  b.h.move_to(b.rect("profileCell:zv.mono")->center());
  b.h.run();
  ASSERT_TRUE(b.hover_label);
  EXPECT_TRUE(b.hover_label->starts_with("Profile: "));
  b.h.click_at(b.rect("profileCell:zv.mono")->center());
  b.h.run();
  EXPECT_EQ(b.profile(), "zv.mono");
  EXPECT_TRUE(b.rect("slider:profile.amount"));
  // The star makes it a favourite, shown in Favorites with the key.
  for (int i = 0; i < 30; ++i) b.h.step();
  b.h.click_at(b.rect("profileStar:zv.mono")->center());
  b.h.run();
  // The session stores the bare id; the "fav:" in the widget names tells the Favorites copy from
  // the tile in its own group.
  EXPECT_EQ(b.app.session.profile_favorites, (std::vector<std::string>{"zv.mono"}));
  EXPECT_TRUE(b.rect("profileCell:fav:zv.mono"));
  EXPECT_TRUE(b.rect("profileStar:fav:zv.mono"));
  EXPECT_EQ(b.profile(), "zv.mono");
  // Back to the edit page.
  b.h.click_at(b.rect("icon:profilesBack")->center());
  b.h.run();
  EXPECT_EQ(b.app.state.right, state::RightPanel::edit);
}

// A header opens each run of neighbours with the same group, so G, H, G gives three headers and G
// appears twice. The numbers are indices into the list.
TEST(PresetPicker, HeadersPerRunAndTheClickedPreset) {
  engine::presets::PresetList list(3);
  list[0].id = "a", list[0].group = "G", list[0].name = "A";
  list[1].id = "b", list[1].group = "H", list[1].name = "B";
  list[2].id = "c", list[2].group = "G", list[2].name = "C";
  using presets::PickHeader;
  EXPECT_EQ(presets::pick_rows(list), (std::vector<presets::PickRow>{PickHeader{"G"}, std::size_t{0}, PickHeader{"H"},
                                                                      std::size_t{1}, PickHeader{"G"}, std::size_t{2}}));
  EXPECT_TRUE(presets::pick_rows({}).empty());

  std::optional<std::string> chosen;
  gui::testing::Harness h(gui::testing::HarnessOptions{{300, 400}, 1, std::nullopt, true,
                                                       gui::Color32::from_rgb(12, 12, 12), ""},
                          [&](gui::Ui& root) {
                            // Assigned only when a frame returns a choice, so the later frames of
                            // a run do not erase it.
                            if (auto c = presets::picker_rows(root, "test", list, 1, std::string("zz"))) chosen = c;
                          });
  h.run();
  const auto node = h.node("B");
  ASSERT_TRUE(node);
  h.click_at(node->rect.center());
  h.run();
  EXPECT_EQ(chosen, "b");
}

}  // namespace
}  // namespace ui::panels::profiles
