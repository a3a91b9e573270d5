/*
 * Tests the grouping, label, row range and record helpers directly, then drives the whole panel
 * through simulated pointer input. The fixture draws the panel over a demo session and, after each
 * frame, keeps the widget rectangles and the hover label it produced. Tests find a widget by its
 * registered name, move or click at its rectangle, run the harness and then read the new
 * rectangles or the session's history. Rectangles are those of the last frame drawn, so input has
 * to be followed by a run before checking.
 */
#include "ui/panels/presets/presets.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::presets {
namespace {

using develop::presets::Preset;

// PresetsPanel: the panel of a demo library drawn alone in a headless window.
struct PresetsPanel {
  OmbrevalisApp app;
  widgets::Registry registry;
  std::optional<std::string> hover_label;
  // Declared last because its callback uses the members above: they are constructed before it and
  // destroyed after it.
  gui::testing::Harness h;

  PresetsPanel()
      : h(gui::testing::HarnessOptions{{320, 1400}, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
            // Drops whatever was registered before, so that the second call, after show, returns
            // this frame's widgets alone.
            widgets::take_registry(root.ctx());
            // The panel only ever sets the preview, so without this reset a label would outlast
            // its hover.
            app.hover_preview.reset();
            show(app, root);
            hover_label = app.hover_preview ? std::optional(app.hover_preview->label) : std::nullopt;
            registry = widgets::take_registry(root.ctx());
          }) {
    // The demo session has to be in place before the first explicit run, so that the registry
    // already lists its presets when a test begins.
    app.session = engine::Session::with_demo();
    h.run();
  }
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  std::vector<std::string> history() {
    auto r = app.session.execute("history.list", json::Value::object());
    std::vector<std::string> out;
    for (const json::Value& v : r->find("history")->as_array()) out.push_back(v.as_string());
    return out;
  }
  void idle() {
    for (int i = 0; i < 30; ++i) h.step();
  }
};

TEST(PresetsPure, GroupsInByteOrder) {
  engine::presets::PresetList list;
  // "beta" appears at positions 0 and 2 with different builtin flags, which covers a mixed group,
  // while "Beta" checks that case keeps groups apart.
  for (const auto& [id, group, builtin] : {std::tuple{"a", "beta", false}, std::tuple{"b", "Alpha", true},
                                           std::tuple{"c", "beta", true}, std::tuple{"d", "Beta", false}}) {
    Preset p;
    p.id = id;
    p.group = group;
    p.builtin = builtin;
    list.push_back(p);
  }
  const auto groups = grouped(list);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name, "Alpha");
  EXPECT_EQ(groups[1].name, "Beta");
  EXPECT_EQ(groups[2].name, "beta");
  EXPECT_EQ(groups[2].indices, (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(groups[2].builtin && groups[2].user);
  EXPECT_TRUE(groups[0].builtin && !groups[0].user);
}

TEST(PresetsPure, LabelsAndVisibleRows) {
  EXPECT_EQ(preview_label("Vivid"), "Preset: Vivid");
  EXPECT_EQ(updated_toast("Vivid"), "Updated “Vivid”");
  // The language is shared by the whole process, so it is set back to English below for the tests
  // that follow.
  i18n::set_language(i18n::Locale::Fr);
  EXPECT_EQ(preview_label("Vivid"), "Préréglage : Vivid");
  i18n::set_language(i18n::Locale::En);
  // 2,000 rows of 26 points from y = 100, seen from 500 to 900.
  EXPECT_EQ(visible_rows(2000, 26, 100, 500, 900), (std::pair<std::size_t, std::size_t>{14, 32}));
  // The raw range runs from -5 to 75 here, so both ends are clamped.
  EXPECT_EQ(visible_rows(5, 26, 100, 0, 2000), (std::pair<std::size_t, std::size_t>{0, 5}));
}

TEST(PresetsPure, AppliedPresetIsCurrentUntilAnythingChanges) {
  engine::Session s = engine::Session::with_demo();
  const Preset& p = s.presets.front();
  ASSERT_TRUE(s.execute("preset.apply", json::Value(json::Object{{"amount", 100}, {"id", p.id}})));
  const AppliedPreset applied = AppliedPreset::make(s, p.id, 100);
  EXPECT_TRUE(applied.is_current(s));
  AppliedPreset other = applied;
  // The session state still matches in this copy; only the lookup of the preset fails.
  other.preset_id = "no such preset";
  EXPECT_FALSE(other.is_current(s));
  // A further edit makes the record stale even though selection and photo are unchanged.
  ASSERT_TRUE(s.execute("develop.set", json::Value(json::Object{{"control", "light.exposure"}, {"value", 1.0}})));
  EXPECT_FALSE(applied.is_current(s));
}

TEST(PresetsFrame, HoverPreviewsClickAppliesAndTheAmountIsOneStep) {
  PresetsPanel p;
  const Preset preset = p.app.session.presets.front();
  const std::string row = "preset:" + preset.id;
  ASSERT_TRUE(p.rect(row));
  EXPECT_FALSE(p.rect("slider:presetAmount"));
  p.h.move_to(p.rect(row)->center());
  p.h.run();
  EXPECT_EQ(p.hover_label, "Preset: " + std::string(i18n::tr(preset.name)));
  p.h.click_at(p.rect(row)->center());
  p.h.run();
  EXPECT_EQ(p.history(), (std::vector<std::string>{"Preset: " + preset.name}));
  ASSERT_TRUE(p.rect("slider:presetAmount"));
  const gui::Rect track = *p.rect("slider:presetAmount");
  p.idle();
  p.h.drag(track.center(), track.center() - gui::vec2(track.width() * 0.3f, 0));
  p.h.run();
  // The drag changed the amount several times at most by undo and apply, so the history still
  // holds a single entry.
  EXPECT_EQ(p.history(), (std::vector<std::string>{"Preset: " + preset.name}));
  // The slider is still there only if the record was renewed after the drag's own commands.
  EXPECT_TRUE(p.rect("slider:presetAmount"));
  // Leaving the list ends the preview.
  p.h.move_to(gui::pos2(5, 1390));
  p.h.run();
  EXPECT_FALSE(p.hover_label);
}

}  // namespace
}  // namespace ui::panels::presets
