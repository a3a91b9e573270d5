/*
 * Pins down the texts and the geometry of the loupe's small overlays by calling their pure
 * functions with hand-made photos and rectangles. No gui context is needed, since painting is not
 * exercised. Expected rectangles are written out as numbers, so a changed margin or pill height
 * shows up here. One test switches the global interface language and has to put it back.
 */
#include <gtest/gtest.h>

#include "ui/panels/detail/detail.hpp"

namespace ui::panels::detail {
namespace {

using catalog::model::Photo;
using catalog::model::PhotoId;
using gui::pos2;
using gui::Rect;

// The import time is set but no capture time is, and the metadata starts empty; each test fills in
// what it needs.
Photo photo_named(std::string name) { return Photo::create(PhotoId(1), {}, name, "JPEG", 4000, 3000, "2024-06-01T08:00:00"); }

TEST(LoupeOverlay, TheDateKeepsDateHoursAndMinutes) {
  Photo p = photo_named("a.jpg");
  struct Case {
    std::optional<std::string> captured;
    std::string shown;
  };
  // In turn: the seconds are cut, a text of exactly 16 characters is kept, and a missing capture
  // time falls back to the import time.
  for (const Case& c : {Case{"2024-05-01T10:22:31", "2024-05-01 10:22"}, {"2024-05-01T10:22", "2024-05-01 10:22"},
                        {std::nullopt, "2024-06-01 08:00"}}) {
    p.captured = c.captured;
    EXPECT_EQ(date_text(p), c.shown);
  }
  // Relies on the last case having left the capture time empty, hence the June date.
  EXPECT_EQ(info_lines(p, state::InfoOverlay::basic),
            (std::vector<std::string>{"a.jpg", "2024-06-01 08:00 \u00B7 4000 \u00D7 3000"}));
}

TEST(LoupeOverlay, TheExposureLinesShowWhatIsKnown) {
  Photo p = photo_named("b.nef");
  // Without camera and lens there is no gear line, so two lines are expected.
  EXPECT_EQ(info_lines(p, state::InfoOverlay::exposure), (std::vector<std::string>{"b.nef", "No exposure information"}));
  p.meta.shutter = "1/250";
  p.meta.aperture = 2.8f;
  p.meta.iso = 100;
  p.meta.focal_mm = 50.0f;
  p.meta.lens = "50mm f/1.8";
  EXPECT_EQ(info_lines(p, state::InfoOverlay::exposure),
            (std::vector<std::string>{"b.nef", "1/250 s  f/2.8  ISO 100  50 mm", "50mm f/1.8"}));
  p.meta.camera = "Z 6";
  EXPECT_EQ(info_lines(p, state::InfoOverlay::exposure)[2], "Z 6 \u00B7 50mm f/1.8");
  // A unit the stored text carries is not doubled; the decimal mark is
  // the language's.
  p.meta.shutter = "0.5s";
  EXPECT_EQ(info_lines(p, state::InfoOverlay::exposure)[1], "0.5 s  f/2.8  ISO 100  50 mm");
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(info_lines(p, state::InfoOverlay::exposure)[1], "0,5 s  f/2,8  ISO 100  50 mm");
  // The language is global state; left on German, it would change the decimal marks and templates
  // of later tests.
  i18n::set_language(i18n::Locale::En);
}

TEST(LoupeOverlay, TemplatesFollowTheLanguage) {
  using i18n::Locale;
  EXPECT_EQ(filter_pill_text(Locale::En, "3 stars"), "Filtered: 3 stars");
  EXPECT_EQ(filter_pill_text(Locale::Es, "x"), "Filtrado: x");
  EXPECT_EQ(proof_label(Locale::En, pipeline::output::OutputSpace::AdobeRgb), "Proof Preview \u00B7 Adobe RGB (1998) compatible");
  EXPECT_EQ(proof_label(Locale::Ja, pipeline::output::OutputSpace::Srgb), "\u6821\u6B63\u30D7\u30EC\u30D3\u30E5\u30FC\u30FBsRGB");
  EXPECT_EQ(proof_label(Locale::De, pipeline::output::OutputSpace::Rec2020), "Softproof-Vorschau \u00B7 Rec. 2020");
  EXPECT_EQ(preview_only_text(Locale::En, "Sony ARW"), "Preview only \u2014 editing the camera's embedded JPEG (Sony ARW)");
}

TEST(LoupeOverlay, TheGeometryGridHasTwelveColumns) {
  // The rows keep the cells about square: 12 × 200 / 300 gives 8. For 1000 by 10 that would be
  // 0.12, and the count stops at 2.
  EXPECT_EQ(grid_rows(100, 100), 12);
  EXPECT_EQ(grid_rows(300, 200), 8);
  EXPECT_EQ(grid_rows(1000, 10), 2);
}

TEST(LoupeOverlay, PillsSitAtTheBottomAndAvoidTheNavigator) {
  const Rect anchor(pos2(0, 0), pos2(400, 300));
  const Rect plain = pill_rect(anchor, 60, false, std::nullopt);
  // 60 of text plus 10 on each side makes 80, centred on 200; vertically it runs from 300 - 32 to
  // 300 - 12.
  EXPECT_EQ(plain, Rect(pos2(160, 268), pos2(240, 288)));
  EXPECT_EQ(pill_rect(anchor, 60, true, std::nullopt).width(), 99);
  // A navigator near the pill: the pill goes above it, right-aligned.
  const Rect nav(pos2(200, 250), pos2(390, 295));
  // The bottom lies 8 above the navigator's top, at 242, and the left edge is 390 - 80 = 310.
  EXPECT_EQ(pill_rect(anchor, 60, false, nav), Rect(pos2(310, 222), pos2(390, 242)));
  // Grown by 8, this rectangle reaches only to 18, far from the pill, so nothing moves.
  EXPECT_EQ(pill_rect(anchor, 60, false, Rect(pos2(0, 0), pos2(10, 10))), plain);
}

TEST(LoupeOverlay, TheNavigatorFollowsTheImageShape) {
  EXPECT_EQ(navigator_size(300, 200), gui::vec2(180, 120));
  EXPECT_EQ(navigator_size(200, 400), gui::vec2(90, 180));
  const Rect nav(pos2(10, 10), pos2(110, 60));
  EXPECT_EQ(navigator_pan(nav, pos2(110, 60)), (std::pair{1.0f, 1.0f}));
  // The pointer is above the navigator: (0 - 10) / 50 is negative and is clamped to 0.
  EXPECT_EQ(navigator_pan(nav, pos2(60, 0)), (std::pair{0.5f, 0.0f}));
}

TEST(LoupeOverlay, FilmstripStemsAreCut) {
  EXPECT_EQ(film_stem("ABCDEFGHIJKLMN.jpg"), "ABCDEFGHIJKLMN");          // 14: whole
  EXPECT_EQ(film_stem("ABCDEFGHIJKLMNO.jpg"), "ABCDEFGHIJKLM\u2026");    // 15: 13 + …
  EXPECT_EQ(film_stem("noext"), "noext");
  // Fourteen characters in 28 bytes stay whole, so the limit counts characters and not bytes.
  EXPECT_EQ(film_stem("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9.tif"),
            "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9");
}

TEST(LoupeOverlay, TexturesAreFittedAndLabelled) {
  // The scale is 400 / 200 = 2, giving 400 by 200, centred with 100 free above and below.
  EXPECT_EQ(fitted(Rect(pos2(0, 0), pos2(400, 400)), 200, 100), Rect(pos2(0, 100), pos2(400, 300)));
  EXPECT_EQ(quick_label(0), "cached");
  EXPECT_EQ(quick_label(1), "embedded");
  EXPECT_EQ(quick_label(2), "small");
  EXPECT_EQ(quick_label(255), "preview");
  // The split point is the centre of what is visible of the image.
  EXPECT_EQ(split_point(Rect(pos2(0, 0), pos2(100, 100)), Rect(pos2(50, -100), pos2(450, 300))), pos2(75, 50));
  // Nothing of the image is visible here, and the centre of the whole image is used instead.
  EXPECT_EQ(split_point(Rect(pos2(0, 0), pos2(100, 100)), Rect(pos2(200, 0), pos2(300, 100))), pos2(250, 50));
}

}  // namespace
}  // namespace ui::panels::detail
