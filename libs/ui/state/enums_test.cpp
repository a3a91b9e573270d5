/*
 * Pins the JSON names, the exact error texts and the stepping order of the UI enumerations. Texts
 * are parsed to a JSON value first and then read as the type, so a failure shows which of the two
 * went wrong.
 */
#include "ui/state/enums.hpp"

#include <gtest/gtest.h>

namespace ui::state {
namespace {

// Returns the reading error, or a word in brackets when the text is not JSON or was read after
// all, so a wrong outcome shows plainly in the failed comparison.
template <class T>
std::string error_of(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "(no JSON)";
  auto r = json::from_value<T>(*v);
  return r ? std::string("(read)") : r.error().message();
}

TEST(StateEnums, NamesAndErrors) {
  EXPECT_EQ(json::from_text<ViewMode>(R"("photoGrid")").value(), ViewMode::photoGrid);
  EXPECT_EQ(error_of<ViewMode>(R"("PhotoGrid")"),
            "unknown variant `PhotoGrid`, expected one of `photoGrid`, `squareGrid`, `detail`, `compare`, `survey`, "
            "`reference`, `people`");
  // Spaces are not trimmed from a name. The first 29 characters end at the comma after the quoted
  // text.
  EXPECT_EQ(error_of<ViewMode>(R"(" photoGrid")").substr(0, 29), "unknown variant ` photoGrid`,");
  // The object form takes exactly one key with null as its value; the cases below break each part
  // of that.
  EXPECT_EQ(json::from_value<CropOverlay>(json::parse(R"({"grid": null})").value()).value(), CropOverlay::grid);
  EXPECT_EQ(error_of<CropOverlay>(R"({"grid": 1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(error_of<CropOverlay>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of<CropOverlay>(R"({"grid": null, "none": null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of<CropOverlay>("3"), "invalid type: integer `3`, expected string or map");
  // With just two variants the text says "expected a or b" instead of "expected one of". The name
  // belongs to LightTheme, and tables are not shared between types.
  EXPECT_EQ(error_of<DarkTheme>(R"("paper")"), "unknown variant `paper`, expected `charcoal` or `midnight`");
  EXPECT_EQ(name(GridBadges::automatic), "auto");
  EXPECT_EQ(name(RightPanel::redEye), "redEye");
  EXPECT_EQ(json::to_text(EditSpace::displayP3), R"("displayP3")");
}

TEST(StateEnums, Zoom) {
  EXPECT_EQ(json::from_value<Zoom>(json::parse(R"({"percent": 100})").value()).value(), Zoom::percent(100));
  EXPECT_EQ(json::from_value<Zoom>(json::parse(R"({"percent": 100.0})").value()).value(), Zoom::percent(100));
  EXPECT_EQ(error_of<Zoom>(R"("percent")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(error_of<Zoom>(R"({"percent": "100"})"), "invalid type: string \"100\", expected f32");
  EXPECT_EQ(json::to_text(Zoom::fit()), R"("fit")");
  EXPECT_EQ(json::to_text(Zoom::percent(50)), R"({"percent":50.0})");
  // 0.1f has no exact decimal of few digits, so the written text must carry enough of them to give
  // back the same float.
  EXPECT_EQ(json::from_text<Zoom>(json::to_text(Zoom::percent(0.1f))).value(), Zoom::percent(0.1f));
  EXPECT_EQ(json::from_text<Zoom>(R"("fill")").value(), Zoom::fill());
}

TEST(StateEnums, Stepping) {
  EXPECT_EQ(step(CropOverlay::none), CropOverlay::thirds);
  EXPECT_EQ(step(LightsOut::off), LightsOut::on);
  EXPECT_EQ(step(LightsOut::on), LightsOut::dim);
  // Automatic goes to light although dark is the next enumerator.
  EXPECT_EQ(step(AppearanceMode::automatic), AppearanceMode::light);
  EXPECT_EQ(step(AppearanceMode::light), AppearanceMode::dark);
  EXPECT_EQ(step(AppearanceMode::dark), AppearanceMode::automatic);
  EXPECT_EQ(step(InfoOverlay::exposure), InfoOverlay::off);
  EXPECT_EQ(step(RightPanel::profiles), RightPanel::none);
}

}  // namespace
}  // namespace ui::state
