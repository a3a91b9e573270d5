/*
 * Checks that develop edits are recorded as they should be: one undo step and one history step per
 * edit, one per finished gesture, and none for a cancelled one. Most cases drive a Session from
 * session_with directly and compare exposure, history length and the undo list; the last goes
 * through execute with command names. Photos start with exposure 0.0 and an empty history, which
 * the expected values rely on.
 */
#include <gtest/gtest.h>

#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"

namespace {

using namespace engine;
using engine::testing::exposure_of;
using engine::testing::j;
using engine::testing::P;
using engine::testing::with_exposure;

std::size_t history_of(const Session& s, std::uint64_t id) { return s.catalog.photo(P(id))->history.size(); }

TEST(DevelopEdit, OneSetIsOneUndoStepWithAHistoryStep) {
  auto s = engine::testing::session_with(2);
  ASSERT_TRUE(s.set_develop(P(1), with_exposure(s, 1, 1.0), "Exposure"));
  EXPECT_EQ(exposure_of(s, 1), 1.0);
  EXPECT_EQ(history_of(s, 1), 1u);
  EXPECT_EQ(s.catalog.photo(P(1))->edited, "2026-09-30T12:00:00");
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo[0].label, "Exposure");
  // The session holds photos 1 and 2 only. Both entry points must refuse photo 9, one with an
  // error and the other with no operation.
  auto missing = s.set_develop(P(9), with_exposure(s, 1, 1.0), "Exposure");
  EXPECT_EQ(missing.error().message(), "no such photo PhotoId(9)");
  EXPECT_FALSE(s.develop_op(P(9), with_exposure(s, 1, 1.0), "x").has_value());
}

// Covers the live path, a normal commit in the middle of it, and the single step written at the
// end.
TEST(DevelopEdit, AnInteractionRecordsTheWholeGestureOnce) {
  auto s = engine::testing::session_with(2);
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.begin_interaction("Exposure"));
  for (double ev : {0.5, 1.0, 1.5}) ASSERT_TRUE(s.set_develop(P(1), with_exposure(s, 1, ev), "Exposure"));
  EXPECT_EQ(exposure_of(s, 1), 1.5);
  // The three changes are visible in the catalog, yet nothing has been recorded or queued so far.
  EXPECT_TRUE(s.undo.empty());
  EXPECT_TRUE(s.queued_ops.empty());
  // Another photo commits normally during the drag.
  ASSERT_TRUE(s.set_develop(P(2), with_exposure(s, 2, -1.0), "Exposure"));
  EXPECT_EQ(s.undo.size(), 1u);
  ASSERT_TRUE(s.end_interaction());
  // One step is from photo 2 and the other from the gesture, which was recorded last and is
  // therefore undone first.
  EXPECT_EQ(s.undo.size(), 2u);
  EXPECT_EQ(history_of(s, 1), 1u);
  EXPECT_EQ(exposure_of(s, 1), 1.5);
  ASSERT_TRUE(s.undo_step());
  // Back to 0.0 and not to 1.0, since the values in between were never recorded.
  EXPECT_EQ(exposure_of(s, 1), 0.0);
}

TEST(DevelopEdit, AGestureThatEndsWhereItBeganOrIsCancelledLeavesNoTrace) {
  auto s = engine::testing::session_with(1);
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.begin_interaction("Exposure"));
  ASSERT_TRUE(s.set_develop(P(1), with_exposure(s, 1, 2.0), "Exposure"));
  // Returns to the starting value, so end_interaction finds equal settings and records nothing.
  ASSERT_TRUE(s.set_develop(P(1), with_exposure(s, 1, 0.0), "Exposure"));
  ASSERT_TRUE(s.end_interaction());
  EXPECT_TRUE(s.undo.empty());
  EXPECT_EQ(history_of(s, 1), 0u);

  ASSERT_TRUE(s.begin_interaction("Exposure"));
  ASSERT_TRUE(s.set_develop(P(1), with_exposure(s, 1, 3.0), "Exposure"));
  ASSERT_TRUE(s.cancel_interaction());
  EXPECT_EQ(exposure_of(s, 1), 0.0);
  EXPECT_FALSE(s.interaction.has_value());
  EXPECT_TRUE(s.queued_ops.empty());
  EXPECT_TRUE(s.undo.empty());
  EXPECT_TRUE(s.end_interaction());     // nothing open
  EXPECT_TRUE(s.cancel_interaction());  // nothing open
}

// Starting a second gesture without ending the first must not lose it: the exposure change becomes
// a step and the new label takes over.
TEST(DevelopEdit, BeginningAgainEndsTheOpenGestureFirst) {
  auto s = engine::testing::session_with(1);
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.begin_interaction("Exposure"));
  ASSERT_TRUE(s.set_develop(P(1), with_exposure(s, 1, 1.0), "Exposure"));
  ASSERT_TRUE(s.begin_interaction("Contrast"));
  EXPECT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.interaction->label, "Contrast");
}

TEST(DevelopEdit, AutoSyncCarriesOnlyTheChangeToTheOtherSelectedPhotos) {
  auto s = engine::testing::session_with(4);
  // Photo 3 has its own contrast, which the sync must not overwrite.
  auto three = *s.catalog.photo(P(3))->develop;
  three.light.contrast = 20;
  // Applied straight to the catalog, so this preparation adds no undo step and the count of 1
  // below belongs to the synced edit alone.
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(3), catalog::model::make_settings(three), "x", {}});
  s.auto_sync = true;
  // Photo 1 is active and 1 to 3 are selected. Photo 4 stays outside and shows that the sync is
  // limited to the selection.
  s.selection = {P(1), {P(1), P(2), P(3)}};
  ASSERT_TRUE(s.set_develop(P(1), with_exposure(s, 1, 0.7), "Exposure"));
  EXPECT_EQ(exposure_of(s, 2), 0.7);
  EXPECT_EQ(exposure_of(s, 3), 0.7);
  EXPECT_EQ(s.catalog.photo(P(3))->develop->light.contrast, 20);
  EXPECT_EQ(exposure_of(s, 4), 0.0);
  EXPECT_EQ(history_of(s, 2), 1u);
  // Three photos changed, but in one commit, so a single undo resets them all.
  ASSERT_EQ(s.undo.size(), 1u);
  ASSERT_TRUE(s.undo_step());
  EXPECT_EQ(exposure_of(s, 2), 0.0);
  EXPECT_EQ(exposure_of(s, 1), 0.0);

  // History navigation and version restores are never synced.
  ASSERT_TRUE(s.set_develop(P(1), with_exposure(s, 1, 0.3), "History: Exposure"));
  EXPECT_EQ(exposure_of(s, 2), 0.0);
  // Spots are never carried over.
  auto spotted = *s.catalog.photo(P(1))->develop;
  spotted.spots.emplace_back();
  // Only the spots differ, so once they are dropped nothing is left to sync. Photo 2 has no
  // history step either, as its earlier one went with the undo.
  ASSERT_TRUE(s.set_develop(P(1), catalog::model::make_settings(spotted), "Spot"));
  EXPECT_TRUE(s.catalog.photo(P(2))->develop->spots.empty());
  EXPECT_EQ(history_of(s, 2), 0u);
}

// Undo and redo during a drag must first close it as a step of its own, and only then act.
TEST(DevelopEdit, InteractionCommandsAndRedoDuringADrag) {
  auto s = engine::testing::session_with(2);
  ASSERT_TRUE(s.execute("library.select", j(R"({"ids":[1]})")));
  ASSERT_TRUE(s.execute("develop.set", j(R"({"control":"light.exposure","value":1})")));
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  // Leaves the exposure change waiting for redo, which the drag below has to discard.
  ASSERT_EQ(s.redo.size(), 1u);
  ASSERT_TRUE(s.execute("develop.beginInteraction", j(R"({"label":"Contrast"})")));
  ASSERT_TRUE(s.execute("develop.set", j(R"({"control":"light.contrast","value":30})")));
  // Redo ends the drag first: the drag becomes a step and the old redo goes.
  auto redo = s.execute("edit.redo", j("{}"));
  EXPECT_EQ(redo.error().message(), "nothing to redo");
  EXPECT_FALSE(s.interaction.has_value());
  EXPECT_EQ(s.catalog.photo(P(1))->develop->light.contrast, 30);
  EXPECT_EQ(s.undo.back().label, "Contrast");
  EXPECT_EQ(exposure_of(s, 1), 0.0);

  ASSERT_TRUE(s.execute("develop.beginInteraction", j("{}")));
  // Without a label parameter the gesture is called "Edit".
  EXPECT_EQ(s.interaction->label, "Edit");
  ASSERT_TRUE(s.execute("develop.set", j(R"({"control":"light.exposure","value":2})")));
  auto undone = s.execute("edit.undo", j("{}"));
  // The open drag is recorded and then undone at once, so exposure returns to 0.0 while contrast
  // 30 from the step before stays.
  EXPECT_EQ(json::to_text(undone.value()), R"({"undone":"Edit"})");
  EXPECT_EQ(exposure_of(s, 1), 0.0);
  EXPECT_EQ(s.catalog.photo(P(1))->develop->light.contrast, 30);
  ASSERT_TRUE(s.execute("develop.beginInteraction", j("{}")));
  ASSERT_TRUE(s.execute("develop.set", j(R"({"control":"light.exposure","value":2})")));
  ASSERT_TRUE(s.execute("develop.cancelInteraction", j("{}")));
  EXPECT_EQ(exposure_of(s, 1), 0.0);
}

}  // namespace
