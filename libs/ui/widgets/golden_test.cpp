// Pixel goldens of the widget kit, painted by the toolkit's software
// painter. OMBREVALIS_UPDATE_GOLDEN=1 rewrites them.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "develop/controls.hpp"
#include "engine/exporting/fonts.hpp"
#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/control/testing.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui {
namespace {

using gui::pos2;
using gui::Rect;
using gui::vec2;

// The size is the whole canvas, so each test works it out from what it draws.
gui::testing::HarnessOptions options(gui::Vec2 size) {
  gui::testing::HarnessOptions o;
  o.size = size;
  o.golden_dir = testing::golden_dir();
  return o;
}

// The difference is empty on a match. The message after the macro is evaluated on failure alone,
// so an empty one is never dereferenced. A mismatch doesn't end the test: the loops go on to their
// next image.
void expect_golden(gui::testing::Harness& h, const std::string& name) {
  auto diff = h.check_golden(name);
  EXPECT_FALSE(diff) << *diff;
}

TEST(Golden, IconsAtThreeSizes) {
  for (float size : {16.0f, 20.0f, 32.0f}) {
    // Leaves 4 points around each icon. The sheet has 13 columns and 6 rows, room for 78 icons;
    // one more would fall below the canvas. At size 16 a cell is 24, so icon 14 sits in column 1,
    // row 1, at (28, 28).
    float cell = size + 8;
    gui::testing::Harness h(options(vec2(cell * 13, cell * 6)), [&](gui::Ui& ui) {
      for (std::size_t i = 0; i < icons::ICON_COUNT; ++i) {
        Rect r = Rect::from_min_size(pos2(4 + cell * static_cast<float>(i % 13), 4 + cell * static_cast<float>(i / 13)),
                                     gui::Vec2::splat(size));
        icons::paint_with(ui.painter(), r, static_cast<icons::Icon>(i), gui::Color32::from_gray(220));
      }
    });
    h.run();
    expect_golden(h, "icons_" + std::to_string(static_cast<int>(size)));
  }
}

// Draws one icon at 30, 90, 150 and 210 degrees, side by side. The boxes start at x = 8, 56, 104
// and 152, and the last ends at 192, inside the width of 200.
TEST(Golden, RotatedRotate) {
  gui::testing::HarnessOptions o = options(vec2(200, 56));
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    for (int k = 0; k < 4; ++k) {
      // The painter takes the rotation as a cosine and sine pair, hence the change to radians
      // first.
      float a = (30.0f + 60.0f * static_cast<float>(k)) * std::numbers::pi_v<float> / 180.0f;
      icons::paint_with(ui.painter(), Rect::from_min_size(pos2(8 + 48.0f * static_cast<float>(k), 8), vec2(40, 40)),
                        icons::Icon::Rotate, gui::colors::WHITE, std::pair{std::cos(a), std::sin(a)});
    }
  });
  h.run();
  expect_golden(h, "icon_rotate");
}

TEST(Golden, ColouredSliderTracks) {
  using develop::controls::Track;
  using develop::controls::TrackKind;
  // The specs differ in id and track alone, so a difference between two rows comes from the track
  // or the value.
  std::vector<develop::controls::ControlSpec> specs;
  const std::pair<const char*, Track> tracks[] = {
      {"temp", Track{TrackKind::Temp, 0, {}, {}}},
      {"tint", Track{TrackKind::Tint, 0, {}, {}}},
      {"gradient", Track{TrackKind::Gradient, 0, "#203060", "#f0c040"}},
      {"hue", Track{TrackKind::Hue, 2, {}, {}}},
      {"sat", Track{TrackKind::Sat, 5, {}, {}}},
      {"lum", Track{TrackKind::Lum, 6, {}, {}}},
      {"rainbow", Track{TrackKind::Rainbow, 0, {}, {}}},
  };
  for (const auto& [id, track] : tracks)
    specs.push_back({id, id, develop::controls::Section::Light, -100, 100, 0, 1, 0, track});
  gui::testing::Harness h(options(vec2(320, 45 * 7)), [&](gui::Ui& ui) {
    theme::apply_kind(ui.ctx(), theme::ThemeKind::Charcoal);
    ui.painter().rect_filled(ui.max_rect(), {}, theme::Tokens::for_kind(theme::ThemeKind::Charcoal).surface);
    // Set anew in each frame, so repeated frames draw the same picture. The seven sliders get -60,
    // -40 and so on up to 60, all within the range of -100 to 100. A further track also needs more
    // height than 45 * 7.
    double v = -60;
    for (const auto& s : specs) {
      widgets::slider(ui, s, true, std::nullopt, v);
      v += 20;
    }
  });
  h.run();
  expect_golden(h, "slider_tracks");
}

// Like widgets appear with opposite flags, such as the two text buttons and the two section
// headers, so one image covers both states.
void kit(gui::Ui& ui) {
  // Looked up once and kept for later frames. Both are dereferenced below without a check, so
  // these ids must stay in the control table.
  static const develop::controls::ControlSpec* exposure = develop::controls::find("light.exposure");
  static const develop::controls::ControlSpec* temp = develop::controls::find("wb.temp");
  ui.horizontal([](gui::Ui& row) {
    widgets::text_button(row, "import", "Import", false);
    widgets::text_button(row, "export", "Export", true);
    widgets::icon_button(row, "gear", icons::Icon::Gear, false, vec2(28, 28), true, "");
    widgets::icon_button(row, "grid", icons::Icon::TilesGrid, true, vec2(28, 28), true, "");
    widgets::icon_button(row, "trash", icons::Icon::Trash, false, vec2(28, 28), false, "");
    // Read from the context, which the caller has already given its theme, so the dropdown's text
    // colour follows the theme under test.
    theme::Tokens t = theme::Tokens::get_or_charcoal(row.ctx());
    widgets::dropdown(row, "sort", "Capture Date", gui::FontId::proportional(13), t.text);
    widgets::stars(row, "rating", 3, 20);
  });
  std::vector<std::pair<std::string, std::string>> items = {{"Year", "y"}, {"Month", "m"}, {"Day", "d"}};
  ui.scope([&](gui::Ui& s) { widgets::segmented(s, "precision", items, 1, 3); });
  widgets::section_header(ui, "light", "Light", true, std::nullopt);
  widgets::section_header(ui, "detail", "Detail", false, widgets::Eye::Off);
  widgets::slider(ui, *exposure, true, std::nullopt, 1.25);
  widgets::slider(ui, *temp, false, std::nullopt, 5200);
  widgets::divider(ui);
  widgets::flyout_row(ui, "presets", "Presets", icons::Icon::Presets, false);
  widgets::preview_only_notice(ui, "edit", "Sony ARQ (pixel shift)");
}

TEST(Golden, EveryWidgetInTheFourThemes) {
  for (auto kind : {theme::ThemeKind::Charcoal, theme::ThemeKind::Midnight, theme::ThemeKind::Silver,
                    theme::ThemeKind::Paper}) {
    gui::testing::Harness h(options(vec2(420, 480)), [&](gui::Ui& ui) {
      // Must come before kit, which reads the theme's colours from the context. The background is
      // filled separately, from the same theme's tokens.
      theme::apply_kind(ui.ctx(), kind);
      ui.painter().rect_filled(ui.max_rect(), {}, theme::Tokens::for_kind(kind).surface);
      kit(ui);
    });
    h.run();
    expect_golden(h, "kit_" + std::string(theme::id(kind)));
  }
}

TEST(Golden, ALabelPerLanguageInTheBuiltFontSet) {
  // Room for ten rows of 22 with 4 above and below; the rows start at y = 4.
  gui::testing::HarnessOptions o = options(vec2(360, 10 * 22 + 8));
  std::vector<std::pair<i18n::Locale, gui::FontDefinitions>> sets;
  for (i18n::Locale l : i18n::ALL_LOCALES) {
    // The font call takes no locale, so the language is switched before each set is built, and the
    // set is stored beside its locale.
    i18n::set_language(l);
    sets.emplace_back(l, theme::font_definitions_with_chinese(engine::fonts::quolm_fonts(), std::nullopt));
  }
  // The language is global, so it is put back to English instead of staying at the last locale of
  // the loop.
  i18n::set_language(i18n::Locale::En);
  // The Japanese set covers every language's script; each row uses its own
  // language's order in a family of its own.
  gui::FontDefinitions all = sets[3].second;
  // Copies just the family's list of fonts, so the fonts it names must be in `all`. The set at
  // index 3 was picked by position, which ties this test to the order of ALL_LOCALES.
  for (const auto& [l, d] : sets) all.families["lang-" + std::string(i18n::tag(l))] = d.families.at("proportional");
  o.fonts = all;
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    float y = 4;
    for (i18n::Locale l : i18n::ALL_LOCALES) {
      std::string text = std::string(i18n::own_name(l)) + " · " + std::string(i18n::tr(l, "Preview only"));
      // The family name must be built exactly as the key above. The text is looked up by an
      // explicit locale and doesn't depend on the current language.
      ui.painter().text(pos2(6, y), gui::Align2::left_top(), text, gui::FontId{15, "lang-" + std::string(i18n::tag(l))},
                        gui::Color32::from_gray(230));
      y += 22;
    }
  });
  h.run();
  expect_golden(h, "languages");
}

}  // namespace
}  // namespace ui
