/*
 * Tests the culling views' logic without drawing anything. The first group checks the survey's
 * column choice and its note as plain functions; the second runs the Compare and Survey commands
 * on a demo session held by Demo and reads the results from the app's state. Positions in the
 * demo's visible list stand for photos, so no test depends on particular ids.
 */
#include "ui/panels/compare/compare.hpp"

#include <gtest/gtest.h>

#include "ui/app/app.hpp"

namespace ui::panels::compare {
namespace {

TEST(Survey, ColumnsMaximiseTheSmallerOfWidthAndOneAndAHalfHeights) {
  EXPECT_EQ(survey_columns(1, 1000, 600), 1u);
  EXPECT_EQ(survey_columns(2, 1000, 600), 2u);  // 500 against 450
  EXPECT_EQ(survey_columns(3, 1000, 600), 2u);  // 450 against 300 and 333
  // 8 columns make 6 rows with cells of 200 × 150, scoring 200; 7 columns need 7 rows and score
  // about 193, and 9 columns score about 178.
  EXPECT_EQ(survey_columns(48, 1600, 900), 8u);
}

TEST(Survey, TheNoteNamesShownAndSelectedInTheLanguageOrder) {
  i18n::set_language(i18n::Locale::En);
  EXPECT_EQ(survey_note(48, 60), "Showing 48 of 60");
  i18n::set_language(i18n::Locale::Ja);
  EXPECT_EQ(survey_note(48, 60), "60\u679A\u4E2D48\u679A\u3092\u8868\u793A");
  i18n::set_language(i18n::Locale::ZhHans);
  EXPECT_EQ(survey_note(48, 60), "\u663E\u793A 60 \u5F20\u4E2D\u7684 48 \u5F20");
  // The language is shared state that outlasts the test, so it goes back to English for tests that
  // expect English text.
  i18n::set_language(i18n::Locale::En);
}

}  // namespace
}  // namespace ui::panels::compare


namespace ui::panels::compare {
namespace {

// Each test builds its own, so selections and pairs don't leak between tests. The visible list is
// read once, after the demo session is in place.
struct Demo {
  OmbrevalisApp app;
  std::vector<PhotoId> visible;
  Demo() {
    app.session = engine::Session::with_demo();
    visible = app.session.visible_cloned();
  }
  void select(std::vector<PhotoId> ids) {
    json::Array a;
    for (const PhotoId id : ids) a.emplace_back(id.value);
    json::Value args = json::Value::object();
    args["ids"] = json::Value(std::move(a));
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(app.session.execute("library.select", args));
  }
  json::Value pair(PhotoId s, PhotoId c) {
    json::Value v = json::Value::object();
    v["select"] = json::Value(s.value);
    v["candidate"] = json::Value(c.value);
    return v;
  }
};

TEST(CompareNavigation, EnteringTakesTheActivePhotoAsTheSelect) {
  Demo d;
  const PhotoId a = d.visible[3], b = d.visible[7];
  d.select({b, a});  // the last selected is active
  const auto r = enter_compare(d.app);
  ASSERT_TRUE(r);
  EXPECT_EQ(d.app.state.view, state::ViewMode::compare);
  EXPECT_EQ(*r, d.pair(d.app.state.comparePair->first, d.app.state.comparePair->second));
  EXPECT_EQ(d.app.session.selection.active, d.app.state.comparePair->second);
  // A single selected photo pairs with the next visible one, the last with the one before.
  d.select({d.visible[2]});
  EXPECT_EQ(*enter_compare(d.app), d.pair(d.visible[2], d.visible[3]));
  // The last photo has no next neighbour, which exercises the step back to the previous one.
  d.select({d.visible.back()});
  EXPECT_EQ(*enter_compare(d.app), d.pair(d.visible.back(), d.visible[d.visible.size() - 2]));
}

TEST(CompareNavigation, StepsClampAndNeverOfferTheSelect) {
  Demo d;
  d.select({d.visible[0]});
  ASSERT_TRUE(enter_compare(d.app));  // (v0, v1)
  // 100 steps have to reach the end from the second photo, which holds for a visible list of up to
  // 102 photos.
  for (int i = 0; i < 100; ++i) (void)compare_step(d.app, 1);
  EXPECT_EQ(d.app.state.comparePair->second, d.visible.back());
  for (int i = 0; i < 100; ++i) (void)compare_step(d.app, -1);
  // Going back ends at the second photo because the first is the Select and is left out of the
  // stepping list.
  EXPECT_EQ(d.app.state.comparePair->second, d.visible[1]);
  EXPECT_EQ(d.app.state.comparePair->first, d.visible[0]);
}

TEST(CompareNavigation, SidesSwapAndSet) {
  Demo d;
  d.select({d.visible[0]});
  ASSERT_TRUE(enter_compare(d.app));
  ASSERT_TRUE(swap(d.app));
  EXPECT_EQ(*d.app.state.comparePair, (std::pair{d.visible[1], d.visible[0]}));
  const std::string left = "left";
  EXPECT_EQ(set_photo(d.app, d.visible[4], &left).error(), "unknown side `left` (select or candidate)");
  EXPECT_EQ(set_photo(d.app, PhotoId(999999), nullptr).error(), "no photo 999999");
  const std::string candidate = "candidate";
  EXPECT_EQ(*set_photo(d.app, d.visible[4], &candidate), d.pair(d.visible[1], d.visible[4]));
  // The Select given as the Candidate swaps them.
  EXPECT_EQ(*set_photo(d.app, d.visible[1], &candidate), d.pair(d.visible[4], d.visible[1]));
  // The pair is (v4, v1) here, so v1 is promoted and its next neighbour v2 becomes the Candidate.
  EXPECT_EQ(*make_select(d.app), d.pair(d.visible[1], d.visible[2]));
}

TEST(CompareNavigation, SurveyShowsTheSelectionAndStepsTheActivePhoto) {
  Demo d;
  // Selected out of order on purpose: the survey must follow the visible order.
  d.select({d.visible[5], d.visible[1], d.visible[3]});
  EXPECT_EQ(survey_photos(d.app), (std::vector<PhotoId>{d.visible[1], d.visible[3], d.visible[5]}));
  d.app.session.selection.active = d.visible[1];
  // From the first of three tiles a step of 5 is clamped to the last, and the selection keeps its
  // three photos.
  EXPECT_TRUE(survey_step(d.app, 5));
  EXPECT_EQ(d.app.session.selection.active, d.visible[5]);
  EXPECT_EQ(d.app.session.selection.ids.size(), 3u);
  // Culling aims at the active tile in Survey, and explicit ids win.
  d.app.state.view = state::ViewMode::survey;
  json::Value args = json::Value::object();
  target_active(d.app, args);
  EXPECT_EQ(json::to_text(args), "{\"ids\":[" + std::to_string(d.visible[5].value) + "]}");
  json::Value given = json::Value::object();
  given["ids"] = json::Value(json::Array{json::Value(1)});
  target_active(d.app, given);
  EXPECT_EQ(json::to_text(given), "{\"ids\":[1]}");
  // Outside Compare and Survey the arguments must come back unchanged.
  d.app.state.view = state::ViewMode::detail;
  json::Value plain = json::Value::object();
  target_active(d.app, plain);
  EXPECT_EQ(json::to_text(plain), "{}");
}

}  // namespace
}  // namespace ui::panels::compare
